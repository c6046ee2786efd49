// The package registry lookup behind the dependency tools: which version of
// an npm package or a crate to use, whether that version declares install
// scripts, and (npm) the registry's metadata of it. One GET per call to the
// ecosystem's registry, no redirect followed, nothing retried or cached;
// every failure is one dependency code. The call blocks its thread (the
// agent task's tool call) for at most the 20-second total time-out.
//
// The registries are settings: MVD_NPM_REGISTRY_URL and
// MVD_CRATES_REGISTRY_URL (data_dir.hpp), defaults the public registries.
// A setting that is not an absolute http or https URL makes its resolves
// NETWORK_UNAVAILABLE with no request sent.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::string_view kRegistryUserAgent = "Mirvalde dependency resolver";
inline constexpr std::chrono::seconds kRegistryTimeout{20};

struct ResolvedPackage {
  std::string version;
  // npm: the version to be installed declares install scripts. Cargo: false.
  bool install_scripts = false;
  // npm: the document's member "/versions/<version>", null when absent.
  json::Value metadata;
};

struct NpmRegistryAnswer {
  std::string latest;
  bool install_scripts = false;  // of the latest version
};

// The registry bases as configured (the `registry` of resolutions too).
std::string npm_registry_base_url();
std::string crates_registry_base_url();
// The base of "npm" or "cargo"; empty for any other ecosystem.
std::string registry_base_url(std::string_view ecosystem);

// The name with every "/" as "%2F"; nothing else is escaped.
std::string encode_npm_package_path(std::string_view name);

// The latest tag's version and whether it declares install scripts, or
// DEPENDENCY_NOT_FOUND. The document form reads an already parsed body.
Result<NpmRegistryAnswer> read_npm_registry_answer(std::string_view body);
Result<NpmRegistryAnswer> read_npm_registry_document(const json::Value& document);
// Under "/versions/<version>": "hasInstallScript" is true, or an "install",
// "postinstall" or "preinstall" script is present with any value.
bool npm_version_declares_install_scripts(const json::Value& document, std::string_view version);

// "/crate/max_version", only when absent "/crate/newest_version", as a
// text; else DEPENDENCY_NOT_FOUND.
Result<std::string> read_crates_registry_answer(std::string_view body);
Result<std::string> read_crates_registry_document(const json::Value& document);

// One registry GET in the shared form: its two headers, the total
// time-out, no redirect.
net::HttpResult send_registry_request(const std::string& url, std::stop_token cancel = {});

// Checks the name and the version policy ("latest" or an exact version),
// asks the ecosystem's registry and picks the version: the latest tag, or
// the exact version when the registry lists it. The caller passes the
// trimmed arguments of the tool call.
Result<ResolvedPackage> resolve_registry_package(std::string_view ecosystem, std::string_view name,
                                                 std::string_view version_policy, std::stop_token cancel = {});

}  // namespace mvd
