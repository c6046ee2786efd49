/*
 * Builds the argument lists for npm and cargo to add or remove one dependency, and sorts a failed
 * run's output into one dependency code. Each builder checks the name, and the version where it
 * takes one, before using them, so a refused value returns its code and no list. The npm lists
 * begin with the CLI path, while the cargo lists begin with the subcommand.
 */
#include "agent/dependency_run.hpp"

#include "agent/dependency_checks.hpp"
#include "agent/dependency_codes.hpp"
#include "platform/ascii_text.hpp"

namespace mvd {
namespace {

// Turns a set refusal code into an Error, so that TRY in the builders can return it at once.
Result<void> check(DependencyCheck refused) {
  if (refused) return Error(std::string(*refused));
  return {};
}

std::string registry_argument(std::string_view registry) { return "--registry=" + std::string(registry); }

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Any ecosystem other than "cargo", even an empty one, gets npm's pair.
DependencyFiles dependency_files(std::string_view ecosystem) {
  if (ecosystem == "cargo") return {"Cargo.toml", "Cargo.lock"};
  return {"package.json", "package-lock.json"};
}

Result<std::vector<std::string>> npm_install_arguments(std::string_view npm_cli, std::string_view name,
                                                       std::string_view version, std::string_view registry) {
  TRY(check(validate_dependency_name("npm", name)));
  TRY(check(validate_dependency_version(version)));
  return std::vector<std::string>{std::string(npm_cli), "install", std::string(name) + "@" + std::string(version),
                                  "--save-exact", "--ignore-scripts", "--no-audit", "--no-fund",
                                  registry_argument(registry)};
}

Result<std::vector<std::string>> npm_uninstall_arguments(std::string_view npm_cli, std::string_view name,
                                                         std::string_view registry) {
  TRY(check(validate_dependency_name("npm", name)));
  return std::vector<std::string>{std::string(npm_cli), "uninstall",   std::string(name),          "--ignore-scripts",
                                  "--no-audit",         "--no-fund", registry_argument(registry)};
}

Result<std::vector<std::string>> cargo_add_arguments(std::string_view name, std::string_view version) {
  TRY(check(validate_dependency_name("cargo", name)));
  TRY(check(validate_dependency_version(version)));
  return std::vector<std::string>{"add", std::string(name) + "@" + std::string(version)};
}

Result<std::vector<std::string>> cargo_remove_arguments(std::string_view name) {
  TRY(check(validate_dependency_name("cargo", name)));
  return std::vector<std::string>{"remove", std::string(name)};
}

// Stops at the first argument holding one of these marks anywhere in it: "a;b" is refused, and "|"
// covers "||" too. An empty list passes.
Result<void> refuse_chained_arguments(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments)
    if (mentions_any(a, {"&&", "|", ";"})) return Error(std::string(dependency_code::kNoArbitraryCommand));
  return {};
}

std::string_view classify_dependency_failure(std::string_view stdout_excerpt, std::string_view stderr_excerpt) {
  std::string text(stdout_excerpt);
  // The space keeps the end of one excerpt and the start of the other from joining into a false
  // "404".
  text += ' ';
  text += stderr_excerpt;
  text = platform::ascii_lower(text);
  // The first match wins, so output with both "404" and "network" counts as not found.
  // Lower-casing lets "ENOTFOUND" match below; it has no space, so "not found" does not catch it
  // here.
  if (mentions_any(text, {"404", "not found", "e404"})) return dependency_code::kNotFound;
  if (mentions_any(text, {"network", "enotfound", "etimedout"})) return dependency_code::kNetworkUnavailable;
  return dependency_code::kInstallFailed;
}

std::string dependency_manifest_summary(const PendingDependencyRequest& request) {
  return request.operation + " " + request.package + " " + request.version;
}

std::string dependency_lockfile_summary(const PendingDependencyRequest& request) {
  return "lockfile " + request.package + " " + request.version;
}

}  // namespace mvd
