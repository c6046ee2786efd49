/*
 * Turns an installed guardrail entry into a launch record and refuses one whose program, folder or
 * arguments break the rules. The lookup picks an entry from the installed list, the next step
 * takes its stored record or derives one from the entry point, and the validator has the last word
 * on both. File status is read at call time and no state is kept between calls.
 */
#include "components/launch_spec.hpp"

#include <sys/stat.h>

#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view launch_rejection_name(LaunchSpecRejection kind) {
  switch (kind) {
    case LaunchSpecRejection::LauncherMissing: return "LauncherMissing";
    case LaunchSpecRejection::WorkingDirInvalid: return "WorkingDirInvalid";
    case LaunchSpecRejection::PathEscape: return "PathEscape";
    case LaunchSpecRejection::ShellRejected: return "ShellRejected";
  }
  // Reached only for a value outside the enumerators, as the switch has no default.
  return "";
}

// Compares whole pieces, so "a/../b" matches while "a..b" and "..." do not. Empty pieces, as in
// "a//b", are passed over, and the last piece is tested before the loop ends.
bool has_parent_segment(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find_first_of("/\\", start);
    if (text.substr(start, cut == std::string_view::npos ? text.npos : cut - start) == "..") return true;
    if (cut == std::string_view::npos) return false;
    start = cut + 1;
  }
}

bool has_shell_character(std::string_view text) { return text.find_first_of("\n\r&;<>`|") != std::string_view::npos; }

std::optional<LaunchSpecRejection> validate_launch_spec(const ProcessLaunchSpec& spec) {
  using R = LaunchSpecRejection;
  const std::string program(trim_unicode_space(spec.program));
  // Existence comes first, so a missing "../x" is reported as LauncherMissing and not as
  // PathEscape.
  if (program.empty() || !is_regular_file(program)) return R::LauncherMissing;
  if (has_parent_segment(program)) return R::PathEscape;
  if (has_shell_character(program)) return R::ShellRejected;
  const std::string dir(trim_unicode_space(spec.working_dir));
  if (has_parent_segment(dir)) return R::PathEscape;
  if (dir.empty() || !is_absolute_path(dir) || !is_folder(dir)) return R::WorkingDirInvalid;
  if (has_shell_character(dir)) return R::ShellRejected;
  for (const auto& arg : spec.args) {
    if (has_parent_segment(arg)) return R::PathEscape;
    if (has_shell_character(arg)) return R::ShellRejected;
  }
  return std::nullopt;
}

std::variant<InstalledComponent, GuardrailLookupRefusal> find_usable_installed_guardrail(
    const std::vector<InstalledComponent>& installations, std::string_view id) {
  const InstalledComponent* entry = find_installed_component(installations, ComponentType::Guardrail, id);
  if (!entry || entry->installation_status != InstallationStatus::Installed) return GuardrailLookupRefusal::NotInstalled;
  if (is_blank(entry->resolved_entrypoint)) return GuardrailLookupRefusal::EntrypointMissing;
  if (is_blank(entry->resolved_location)) return GuardrailLookupRefusal::LocationMissing;
  // A copy goes out, so the result does not depend on the list's lifetime.
  return *entry;
}

Result<ProcessLaunchSpec> launch_spec_for_entry(const InstalledComponent& entry) {
  ProcessLaunchSpec spec;
  if (entry.launch) {
    spec = *entry.launch;
  } else {
    spec.program = std::string(trim_unicode_space(entry.resolved_entrypoint));
    const auto slash = spec.program.rfind('/');
    // "/opt/g/run" gives "/opt/g", "/run" keeps its one slash and gives "/", and a bare "run"
    // gives an empty folder, which the next test refuses.
    spec.working_dir = slash == std::string::npos ? std::string() : spec.program.substr(0, slash == 0 ? 1 : slash);
    if (spec.working_dir.empty() || !is_folder(spec.working_dir))
      return fail("Guardrail working directory is unavailable");
  }
  if (const auto refused = validate_launch_spec(spec))
    return fail("Guardrail launch specification rejected: " + std::string(launch_rejection_name(*refused)));
  return spec;
}

}  // namespace mvd::components
