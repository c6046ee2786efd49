// Whether a `ProcessLaunchSpec` is safe to start, whether an installed
// guardrail entry is usable, and how an entry becomes a child process's
// program, arguments and working folder. Pure checks over the records plus
// existence tests on the file system; nothing is started or changed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "components/component_registry.hpp"
#include "platform/result.hpp"

namespace mvd::components {

enum class LaunchSpecRejection { LauncherMissing, WorkingDirInvalid, PathEscape, ShellRejected };
std::string_view launch_rejection_name(LaunchSpecRejection kind);

// A piece, split at "/" and "\", that is exactly "..".
bool has_parent_segment(std::string_view text);
// Line feed, carriage return, "&", ";", "<", ">", "`" or "|".
bool has_shell_character(std::string_view text);

// The first refusal, in the order program, working folder, arguments; none
// when the record may be started as stored.
std::optional<LaunchSpecRejection> validate_launch_spec(const ProcessLaunchSpec& spec);

enum class GuardrailLookupRefusal { NotInstalled, EntrypointMissing, LocationMissing };
std::variant<InstalledComponent, GuardrailLookupRefusal> find_usable_installed_guardrail(
    const std::vector<InstalledComponent>& installations, std::string_view id);

// The stored launch record, or one derived from the entry point (its folder
// as the working folder, no arguments), checked: "Guardrail working directory
// is unavailable" or "Guardrail launch specification rejected: " + the kind.
Result<ProcessLaunchSpec> launch_spec_for_entry(const InstalledComponent& entry);

}  // namespace mvd::components
