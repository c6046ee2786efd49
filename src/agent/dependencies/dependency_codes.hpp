// The vocabulary of dependency refusals: one upper-case code per reason, the
// French sentence the user and the agent model are shown for it, the
// rejected outcome of a dependency tool call, and the architecture check
// that refuses an npm package the project could not load without a bundler.
// Everything here is a pure function of its arguments; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/change_set.hpp"
#include "records/json/value.hpp"

namespace mvd {

namespace dependency_code {
inline constexpr std::string_view kNoArbitraryCommand = "DEPENDENCY_NO_ARBITRARY_COMMAND";
inline constexpr std::string_view kNoArbitraryFlags = "DEPENDENCY_NO_ARBITRARY_FLAGS";
inline constexpr std::string_view kNameValidation = "DEPENDENCY_NAME_VALIDATION";
inline constexpr std::string_view kGitSourceRejected = "DEPENDENCY_GIT_SOURCE_REJECTED";
inline constexpr std::string_view kUrlSourceRejected = "DEPENDENCY_URL_SOURCE_REJECTED";
inline constexpr std::string_view kPathSourceRejected = "DEPENDENCY_PATH_SOURCE_REJECTED";
inline constexpr std::string_view kUnsupportedEcosystem = "DEPENDENCY_UNSUPPORTED_ECOSYSTEM";
inline constexpr std::string_view kSandboxOnly = "DEPENDENCY_SANDBOX_ONLY";
inline constexpr std::string_view kNotFound = "DEPENDENCY_NOT_FOUND";
inline constexpr std::string_view kNetworkUnavailable = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view kOfficialRegistryOnly = "DEPENDENCY_OFFICIAL_REGISTRY_ONLY";
inline constexpr std::string_view kApprovalRequired = "DEPENDENCY_APPROVAL_REQUIRED";
inline constexpr std::string_view kInstallScriptRequired = "DEPENDENCY_INSTALL_SCRIPT_REQUIRED";
inline constexpr std::string_view kArchitectureIncompatible = "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE";
inline constexpr std::string_view kInstallFailed = "INSTALL_FAILED";
inline constexpr std::string_view kInstallTimedOut = "INSTALL_TIMED_OUT";
inline constexpr std::string_view kPackageManagerMissing = "PACKAGE_MANAGER_MISSING";
inline constexpr std::string_view kUnused = "DEPENDENCY_UNUSED";
inline constexpr std::string_view kSourceMismatch = "DEPENDENCY_SOURCE_MISMATCH";
inline constexpr std::string_view kVersionMismatch = "DEPENDENCY_VERSION_MISMATCH";
inline constexpr std::string_view kCdnSubstitutionRejected = "DEPENDENCY_CDN_SUBSTITUTION_REJECTED";
}  // namespace dependency_code

// What a check answers: nothing when it passes, else the code of the first
// rule that failed.
using DependencyCheck = std::optional<std::string_view>;

// The result of one call of an agent dependency tool.
struct DependencyToolOutcome {
  std::string status;       // "ok", "approval" or "rejected"
  std::string message;      // what the model receives as the tool's output
  std::string note;         // the tool trace's note (a code for a refusal)
  std::string stop_reason;  // the task's stop reason when ends_task is set
  std::optional<TaskChangeSet> change_set;  // the applied set of a change carried out
  std::uint32_t bytes = 0;
  bool ends_task = false;

  friend bool operator==(const DependencyToolOutcome&, const DependencyToolOutcome&) = default;
};

// The user's sentence for a code, compared byte for byte; any code the
// table does not hold (a workspace failure text too) gets the general one.
std::string_view dependency_error_message(std::string_view code);

// "rejected", the code's sentence, the code as the note; the install-script
// and architecture codes end the task for the user with their stop reason.
DependencyToolOutcome dependency_rejection_outcome(std::string_view code);

// Cargo passes; any other ecosystem than npm is unsupported; an npm package
// passes when the manifest names a bundler in quotes, or the package's
// registry metadata offers a browser or module entry, or its main export is
// browser-ready; else DEPENDENCY_ARCHITECTURE_INCOMPATIBLE. `manifest` is
// the workspace's package.json text (empty when missing or unreadable).
DependencyCheck check_dependency_architecture(std::string_view ecosystem, std::string_view manifest,
                                              const json::Value& metadata);

// The "." export (a text, or its first text among "default", "browser",
// "import") is neither a ".cjs" file nor under a "dist-node" folder.
bool main_export_is_browser_ready(const json::Value& metadata);

}  // namespace mvd
