/*
 * Runs npm or cargo for an approved request and records what changed. The state of the manifest,
 * lock file and node_modules is noted first, then validated arguments are built and the controlled
 * runner is started. Only an exit code of 0 leads on to the finishing step, which compares the
 * files with the noted state, records the differences as a change set and writes the journal. The
 * earlier snapshot is the sole basis for that comparison, so it must be taken before the package
 * manager starts.
 */
#include "agent/dependencies/dependency_run.hpp"

#include "agent/dependencies/dependency_checks.hpp"
#include "agent/dependencies/dependency_codes.hpp"
#include "agent/dependencies/dependency_policy.hpp"
#include "agent/dependencies/registry_resolver.hpp"
#include "agent/front/task_helpers.hpp"
#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/task_activity.hpp"
#include "platform/ascii_text.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd {
namespace {

// Turns a check's answer into a Result whose error text is the code, so that the argument builders
// can pass a refusal on with TRY.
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

namespace fs = std::filesystem;

// The file's text when it is a regular UTF-8 file inside the folder.
std::optional<std::string> file_text(const fs::path& folder, std::string_view name) {
  return workspace::read_text_within_root(folder, folder / name);
}

bool is_folder(const fs::path& path) {
  // The error_code overload does not throw; a missing or unreadable path simply counts as no
  // folder.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

Result<DependencyRunResult> run_dependency_change(const PendingDependencyRequest& request, const fs::path& folder,
                                                  const TaskControlPtr& control) {
  const DependencyRunBefore before = note_dependency_run_before(request, folder);
  record_task_activity(request.request_id, request.task_id, "dependency.downloading", request.package);
  // Any operation other than "remove" takes the add path.
  const bool removal = request.operation == "remove";
  fs::path program;
  std::vector<std::string> arguments;
  if (request.ecosystem == "cargo") {
    auto cargo = find_program_on_path("cargo");
    // The program is looked up before the arguments are built, so a missing package manager is
    // reported ahead of an invalid name.
    if (!cargo) return Error(std::string(dependency_code::kPackageManagerMissing));
    program = *cargo;
    arguments = TRY(removal ? cargo_remove_arguments(request.package)
                            : cargo_add_arguments(request.package, request.version));
  } else if (request.ecosystem == "npm") {
    auto npm = resolve_npm_cli();
    if (!npm) return Error(std::string(dependency_code::kPackageManagerMissing));
    // Node is the program that runs; npm's own script goes in as the first argument.
    program = npm->node;
    // The registry the request was checked against, over any .npmrc.
    const std::string registry = request.registry.empty() ? npm_registry_base_url() : request.registry;
    arguments = TRY(removal ? npm_uninstall_arguments(npm->cli.string(), request.package, registry)
                            : npm_install_arguments(npm->cli.string(), request.package, request.version, registry));
  } else {
    return Error(std::string(dependency_code::kUnsupportedEcosystem));
  }
  // Checks the finished list, so the npm script path and the registry address are covered as well
  // as the name and version.
  TRY(refuse_chained_arguments(arguments));

  const ControlledRunOutcome outcome =
      run_controlled_command(program, std::move(arguments), folder, kDependencyRunLimit, control.get());
  // The specific outcomes are tested before the exit code, because a run without one would
  // otherwise be classified from its output and lose its real cause.
  if (outcome.cancelled) return Error("CANCELLED");
  if (outcome.timeout) return Error(std::string(dependency_code::kInstallTimedOut));
  if (!outcome.process_started) return Error(std::string(dependency_code::kPackageManagerMissing));
  if (!outcome.exit_code || *outcome.exit_code != 0)
    return Error(std::string(classify_dependency_failure(outcome.stdout_excerpt, outcome.stderr_excerpt)));
  return finish_dependency_change(request, folder, before);
}

DependencyRunBefore note_dependency_run_before(const PendingDependencyRequest& request, const fs::path& folder) {
  const DependencyFiles names = dependency_files(request.ecosystem);
  DependencyRunBefore before;
  before.started_at = unix_time_ms();
  // A file that is missing or not readable as UTF-8 text is noted as none, which later stands for
  // "no earlier text".
  before.manifest = file_text(folder, names.manifest);
  before.lockfile = file_text(folder, names.lockfile);
  before.node_modules_existed = is_folder(folder / "node_modules");
  return before;
}

Result<DependencyRunResult> finish_dependency_change(const PendingDependencyRequest& request, const fs::path& folder,
                                                     const DependencyRunBefore& before) {
  const DependencyFiles names = dependency_files(request.ecosystem);
  record_task_activity(request.request_id, request.task_id, "dependency.manifest", names.manifest);
  record_task_activity(request.request_id, request.task_id, "dependency.lockfile", names.lockfile);

  std::vector<DependencyFileChange> changes;
  // Comparing optionals also catches a file that appears or vanishes. If package-lock.json was
  // absent and now exists, none differs from its text and the change is recorded with no previous
  // content, hence as "create". Absent both times is equal and adds nothing.
  if (std::optional<std::string> after = file_text(folder, names.manifest); after != before.manifest)
    changes.push_back({std::string(names.manifest), dependency_manifest_summary(request), before.manifest});
  if (std::optional<std::string> after = file_text(folder, names.lockfile); after != before.lockfile)
    changes.push_back({std::string(names.lockfile), dependency_lockfile_summary(request), before.lockfile});
  // Set only when this run brought the folder into being; one that was already there, or any cargo
  // run, gives false.
  const bool created = request.ecosystem == "npm" && !before.node_modules_existed && is_folder(folder / "node_modules");

  const std::string workspace = workspace::path_text(folder);
  DependencyRunResult result;
  // Called even when no file changed, so a successful run without edits still asks for a cycle in
  // the task history.
  Result<TaskChangeSet> recorded = record_dependency_manifest_changes(request.request_id, request.task_id, workspace, changes);
  if (recorded) {
    result.change_set = std::move(recorded).value();
  } else if (!changes.empty()) {
    // With real file changes a failed recording is an error, and the function returns before any
    // journal is written.
    return Error(recorded.message());
  } else {
    // Nothing changed, so there is no edit to lose: an empty applied set is built by hand, with
    // cycle 1 as the lowest number the recorder would give.
    result.change_set.request_id = request.request_id;
    result.change_set.task_id = request.task_id;
    result.change_set.workspace = workspace;
    result.change_set.cycle = 1;
    result.change_set.applied = true;
  }

  DependencyEffectRecord& r = result.record;
  r.task_id = request.task_id;
  r.request_id = request.request_id;
  r.workspace = workspace;
  r.ecosystem = request.ecosystem;
  r.operation = request.operation;
  r.package = request.package;
  r.version = request.version;
  r.registry = request.registry;
  r.manifest = std::string(names.manifest);
  r.lockfile = std::string(names.lockfile);
  r.node_modules_existed = before.node_modules_existed;
  r.node_modules_created = created;
  r.cargo_cache_touched = request.ecosystem == "cargo";
  r.started_at = before.started_at;
  // Taken after the change set is recorded, so the span from started_at covers that work as well
  // as the package manager run.
  r.completed_at = unix_time_ms();
  // A removal is not an installed dependency: the usage check must not
  // look for it.
  r.status = std::string(request.operation == "remove" ? kDependencyStatusRemoved : kDependencyStatusInstalled);
  // "blocked" holds because both npm argument lists carry --ignore-scripts; keep the two in step.
  r.scripts = request.ecosystem == "npm" ? "blocked" : "not-applicable";
  // The files are already changed at this point, so a failed journal write is handed back beside
  // the result instead of turning it into an error.
  if (Result<void> written = write_dependency_journal(r); !written) result.journal_error = written.message();
  return result;
}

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
  // A removal names the package alone, so there is no version to check.
  TRY(check(validate_dependency_name("npm", name)));
  return std::vector<std::string>{std::string(npm_cli), "uninstall",   std::string(name),          "--ignore-scripts",
                                  "--no-audit",         "--no-fund", registry_argument(registry)};
}

Result<std::vector<std::string>> cargo_add_arguments(std::string_view name, std::string_view version) {
  // The first word of the list is cargo's subcommand, as the program itself is passed separately.
  // The request's registry is not among the arguments; for cargo it only goes into the effect
  // record.
  TRY(check(validate_dependency_name("cargo", name)));
  TRY(check(validate_dependency_version(version)));
  return std::vector<std::string>{"add", std::string(name) + "@" + std::string(version)};
}

Result<std::vector<std::string>> cargo_remove_arguments(std::string_view name) {
  TRY(check(validate_dependency_name("cargo", name)));
  return std::vector<std::string>{"remove", std::string(name)};
}

Result<void> refuse_chained_arguments(const std::vector<std::string>& arguments) {
  // The search looks inside each argument, so a version range such as "1 || 2" is refused for its
  // "|" although no shell would interpret it.
  for (const std::string& a : arguments)
    if (mentions_any(a, {"&&", "|", ";"})) return Error(std::string(dependency_code::kNoArbitraryCommand));
  return {};
}

std::string_view classify_dependency_failure(std::string_view stdout_excerpt, std::string_view stderr_excerpt) {
  std::string text(stdout_excerpt);
  // The space keeps the two excerpts apart: output ending in "40" and errors starting with "4" do
  // not read as "404".
  text += ' ';
  text += stderr_excerpt;
  text = platform::ascii_lower(text);
  // Tested first, so output that mentions both a 404 and the network counts as not found. A failed
  // host lookup, "ENOTFOUND", is lowered to "enotfound", which lacks the space of "not found" and
  // so falls through to the network test.
  if (mentions_any(text, {"404", "not found", "e404"})) return dependency_code::kNotFound;
  // A refused connection (registry down) is a network failure too.
  if (mentions_any(text, {"network", "enotfound", "etimedout", "econnrefused"}))
    return dependency_code::kNetworkUnavailable;
  return dependency_code::kInstallFailed;
}

std::string dependency_manifest_summary(const PendingDependencyRequest& request) {
  // An add of left-pad 1.3.0 gives "add left-pad 1.3.0", which the recorder stores as the file's
  // diff text.
  return request.operation + " " + request.package + " " + request.version;
}

std::string dependency_lockfile_summary(const PendingDependencyRequest& request) {
  return "lockfile " + request.package + " " + request.version;
}

}  // namespace mvd
