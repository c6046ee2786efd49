/*
 * Turns the profile's guardrail choice into a single status row, and records the external program
 * a user has confirmed. The two paths meet in the machine-local registry: saving a profile goes
 * through confirm_guardrail_program and resolve_guardrail_adapter, which write the legacy entry,
 * while the status path only loads it. For an external choice, the status path first compares the
 * entry with the profile's program, then runs the handshake, then copies the report into a row. A
 * program must therefore have been confirmed by a save before a status request will start it.
 */
#include "components/guardrail_status.hpp"

#include <sys/stat.h>

#include "app/refusal_codes.hpp"
#include "components/agent_providers.hpp"
#include "components/launch_spec.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "platform/ascii_text.hpp"
#include "platform/known_folders.hpp"
#include "profiles/profile_store.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

constexpr std::string_view kNotConfirmed = "External guardrail program is not confirmed: ";

// Compared without regard to ASCII case, so "External" and "external" are the same mode.
bool is_external_mode(const profile::GuardrailProfile& g) { return platform::ascii_iequal(g.mode, "external"); }

// A missing field and one holding only whitespace both give an empty string, which the callers
// treat as no program named.
std::string profile_program(const profile::GuardrailProfile& g) {
  return g.executable_or_endpoint ? std::string(trim_unicode_space(*g.executable_or_endpoint)) : std::string();
}

// stat follows symbolic links, so a link to a regular file passes; a directory or a failing stat
// gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// How a program path is started: no arguments, its folder as the working folder.
ProcessLaunchSpec program_launch_spec(const std::string& program) {
  // "/opt/g/run" gives "/opt/g", and "/run" gives "/" because the slash at position 0 is kept. A
  // bare "run" gives an empty folder, which resolve_guardrail_adapter declines to record.
  const auto slash = program.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : program.substr(0, slash == 0 ? 1 : slash);
  return {program, {}, std::move(folder)};
}

// Used for rows built before the registry is loaded, where a resolvable data folder is the only
// evidence of persistence at hand.
bool local_data_home_resolves() { return platform::local_app_data_dir().has_value(); }

GuardrailBackendStatus builtin_row(std::string mode, std::string state, std::string reason) {
  GuardrailBackendStatus s;
  s.mode = std::move(mode);
  // The verdict copies the state and must do so before the next line moves it away.
  s.verdict = state;
  s.state = std::move(state);
  s.reason = std::move(reason);
  s.registry_persistent = local_data_home_resolves();
  return s;
}

GuardrailBackendStatus external_row(std::string state, std::string reason) {
  GuardrailBackendStatus s;
  s.mode = "external";
  s.verdict = state;
  s.state = std::move(state);
  s.reason = std::move(reason);
  // True without a check, because guardrail_backend_status builds these rows only after the
  // registry has loaded.
  s.registry_persistent = true;
  return s;
}

GuardrailProbeReport unavailable_report(std::string reason) {
  GuardrailProbeReport r;
  r.state = "UNAVAILABLE";
  r.verdict = "UNAVAILABLE";
  r.reason = std::move(reason);
  return r;
}

// The handshake of `id`, unless the consent rule keeps the entry from starting.
std::optional<GuardrailProbeReport> consented_probe(const profile::GuardrailProfile& guardrail,
                                                    const std::vector<InstalledComponent>& installations,
                                                    std::string_view id) {
  // Looked up first because both branches below need it. An empty result means there is nothing to
  // report: an unregistered id that is not refused, or a refusal where neither an entry nor a
  // program exists.
  const bool registered = find_installed_component(installations, ComponentType::Guardrail, id) != nullptr;
  // The consent check has to come before find_installed_guardrail, since that call performs the
  // handshake. With "/opt/g/run" in the profile and no legacy entry, the result is an UNAVAILABLE
  // report carrying the refusal's code, not an empty one.
  if (auto refused = unconfirmed_guardrail_reason(guardrail, installations, id)) {
    // A program named in the profile but never confirmed is told as such.
    if (!registered && profile_program(guardrail).empty()) return std::nullopt;
    GuardrailProbeReport report = unavailable_report(std::move(refused->message));
    report.reason_code = std::move(refused->code);
    return report;
  }
  if (!registered) return std::nullopt;
  return find_installed_guardrail(installations, id, "guardrail-status-" + std::string(id));
}

}  // namespace

GuardrailManifest external_guardrail_provider(std::string_view id) {
  GuardrailManifest m;
  m.schema_version = "1.0";
  m.component_version = "1.0.0";
  m.id = std::string(id);
  m.type = ComponentType::Guardrail;
  m.provider = {std::string(kGuardrailProtocol), {"process-json", "single-request"}, "machine-local"};
  const auto s = CapabilityState::Supported;
  // Positional: the sixth slot is cancel_task, the only unsupported one. The values must follow
  // the declaration order of the operations, as those on the next line must follow the
  // capabilities.
  m.operations = {s, s, s, s, s, CapabilityState::Unsupported};
  m.capabilities = {true, true, true, true, true, true, true, true, false, true};
  return m;
}

// The report is taken by value so its strings can be moved into the row; state and verdict are
// passed on exactly as the probe gave them.
GuardrailBackendStatus external_guardrail_status_row(std::string_view id, GuardrailProbeReport report,
                                                     bool registry_persistent) {
  GuardrailBackendStatus s;
  s.mode = "external";
  s.state = std::move(report.state);
  s.verdict = std::move(report.verdict);
  s.reason = std::move(report.reason);
  s.provider_id = std::string(id);
  s.version = std::move(report.version);
  s.authoritative_verdicts = report.authoritative;
  s.registry_persistent = registry_persistent;
  s.reason_code = std::move(report.reason_code);
  return s;
}

// Success does not mean an entry was written: another mode, a missing file, an unusable folder or
// a refused launch spec all return success and leave the registry alone. The list passed in is
// changed before saving, so it already holds the new entry if the save fails.
Result<void> resolve_guardrail_adapter(const profile::GuardrailProfile& guardrail,
                                       std::vector<InstalledComponent>& installations) {
  if (!is_external_mode(guardrail)) return {};
  const std::string program = profile_program(guardrail);
  if (program.empty() || !is_regular_file(program)) return {};
  const ProcessLaunchSpec spec = program_launch_spec(program);
  struct stat st {};
  if (spec.working_dir.empty() || ::stat(spec.working_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // A value here is a rejection, so the spec is recorded only when the validator returns none.
  if (validate_launch_spec(spec)) return {};

  InstalledComponent entry;
  entry.component_type = ComponentType::Guardrail;
  entry.component_id = std::string(kLegacyGuardrailAdapterId);
  entry.component_version = "legacy";
  entry.resolved_location = spec.working_dir;
  entry.resolved_entrypoint = program;
  entry.trust = ComponentTrust::ExternalUntrusted;
  entry.installation_status = InstallationStatus::Installed;
  entry.launch = spec;
  for (auto& existing : installations) {
    if (existing.component_type != ComponentType::Guardrail || existing.component_id != kLegacyGuardrailAdapterId)
      continue;
    // An identical entry skips the save, so storing the same profile again does not rewrite the
    // registry.
    if (existing == entry) return {};
    existing = std::move(entry);  // a new program replaces the entry where it stands
    return save_machine_local_registry(installations);
  }
  installations.push_back(std::move(entry));
  return save_machine_local_registry(installations);
}

// Leaves before touching the registry when there is no external program to confirm. Otherwise a
// load or save error goes back to the caller, and the loaded list is dropped afterwards.
Result<void> confirm_guardrail_program(const profile::MvdProfile& profile) {
  if (!is_external_mode(profile.guardrail) || profile_program(profile.guardrail).empty()) return {};
  auto installations = TRY(load_machine_local_registry());
  return resolve_guardrail_adapter(profile.guardrail, installations);
}

std::optional<Error> unconfirmed_guardrail_reason(const profile::GuardrailProfile& guardrail,
                                                        const std::vector<InstalledComponent>& installations,
                                                        std::string_view id) {
  // Only the legacy id is tied to the profile's program; other ids pass here without a comparison.
  if (id != kLegacyGuardrailAdapterId) return std::nullopt;
  const std::string program = profile_program(guardrail);
  const InstalledComponent* entry = find_installed_component(installations, ComponentType::Guardrail, id);
  // The entry as this program's save wrote it: its launch, when it has one, starts that same program.
  const bool same_program = entry && !program.empty() && entry->resolved_entrypoint == program &&
                            (!entry->launch || trim_unicode_space(entry->launch->program) == program);
  if (same_program) return std::nullopt;
  // A program the launch rules reject gets that reason, without the unconfirmed code, because
  // confirming it again would not get it recorded. If the entry holds "/opt/g/run" and the profile
  // now names a launchable "/opt/h/run", the code is attached until a save replaces the entry.
  if (!program.empty())
    if (const auto refused = validate_launch_spec(program_launch_spec(program)))
      return Error("Guardrail launch specification rejected: " + std::string(launch_rejection_name(*refused)));
  return Error(std::string(kNotConfirmed) + program, std::string(refusal::kGuardrailUnconfirmed));
}

std::optional<GuardrailProbeReport> find_installed_guardrail(const std::vector<InstalledComponent>& installations,
                                                             std::string_view id, std::string_view request_id) {
  const InstalledComponent* entry = find_installed_component(installations, ComponentType::Guardrail, id);
  if (!entry) return std::nullopt;
  return probe_external_guardrail_capabilities(*entry, request_id);
}

Result<GuardrailBackendStatus> guardrail_backend_status() {
  auto active = TRY(active_profile_preferences());
  ProfilePreferences& prefs = active.preferences;
  // Must run before the choice is tested, as the branches below act on the adjusted preferences.
  apply_external_guardrail_default(prefs, active.profile);
  using namespace guardrail_choice;
  // The built-in and unresolved choices answer before the registry is loaded, so a registry error
  // cannot hide their rows.
  if (std::holds_alternative<Off>(prefs.guardrail))
    return builtin_row("off", "UNVERIFIED", "Guardrail Off is explicitly unverified");
  if (std::holds_alternative<Basic>(prefs.guardrail))
    return builtin_row("basic", "BASIC",
                       "MVD Basic vérifie les mutations. Ce n'est pas MVD Standard et ce n'est jamais ACCEPTED.");
  if (std::holds_alternative<Standard>(prefs.guardrail))
    return builtin_row("standard", "STANDARD",
                       "MVD Standard ajoute l'impact voisin et les tests ciblés. Un test échoué ou incomplet reste "
                       "UNVERIFIED. Ce n'est jamais ACCEPTED.");
  if (std::holds_alternative<ExternalUnresolved>(prefs.guardrail))
    return builtin_row("external", "UNAVAILABLE", "External guardrail requires a resolved machine-local component");

  // The registry is only read here: entries are written when the user saves a program.
  const auto installations = TRY(load_machine_local_registry());
  const auto& guardrail = active.profile.guardrail;
  // An explicit component is probed alone; no other candidate stands in for it when it fails.
  if (const auto* component = std::get_if<ExternalComponent>(&prefs.guardrail)) {
    auto report = consented_probe(guardrail, installations, component->id);
    if (!report)
      report = unavailable_report("Machine-local external guardrail '" + component->id + "' is not registered");
    return external_guardrail_status_row(component->id, std::move(*report), true);
  }

  const auto ids = guardrail_candidate_ids(prefs.guardrail, installations);
  if (ids.empty()) return external_row("UNAVAILABLE", "No machine-local external guardrail installation is registered");
  std::vector<std::pair<std::string, GuardrailProbeReport>> available, others;
  // Candidates are probed one after another, so the time taken grows with their number.
  for (const auto& id : ids) {
    auto report = consented_probe(guardrail, installations, id);
    if (!report) continue;
    (report->state == "AVAILABLE" ? available : others).emplace_back(id, std::move(*report));
  }
  // A single available provider wins whatever the rest report: one AVAILABLE and two UNAVAILABLE
  // gives the row of the first. Two AVAILABLE select neither and ask for a decision.
  if (available.size() == 1)
    return external_guardrail_status_row(available.front().first, std::move(available.front().second), true);
  if (available.size() > 1)
    return external_row("DECISION_REQUIRED", "Multiple available external guardrail providers match automatic selection");
  // With nothing available, a lone candidate keeps its own reason and reason code; two or more
  // fall through to the general row below.
  if (others.size() == 1)
    return external_guardrail_status_row(others.front().first, std::move(others.front().second), true);
  return external_row("UNAVAILABLE", "No registered external guardrail provider is currently available");
}

// Looks at the path without starting anything. The "://" test comes before the file test so that
// an endpoint is reported as a transport and not as a missing file.
std::string guardrail_probe_path(std::string_view path) {
  const std::string trimmed(trim_unicode_space(path));
  if (trimmed.empty()) return "Aucun garde-fou externe configuré";
  if (trimmed.find("://") != std::string::npos) return "Ce transport n'est pas disponible.";
  if (is_regular_file(trimmed)) return "Fichier trouvé. La validation externe n'est pas connectée.";
  return "Fichier introuvable.";
}

}  // namespace mvd::components

namespace mvd::ipc {

void bind_agent_component_commands(CommandRegistry& r, RunTime& run_time) {
  using namespace components;
  // Installs the hook through which the profile store reaches the registry write; without it,
  // saving a program would not create the entry the status path checks.
  profile::set_program_confirmation(&confirm_guardrail_program);
  // Status can run several handshakes in a row, hence the blocking binding; the path probe makes
  // at most one stat call.
  r.bind_blocking("guardrail_backend_status", run_time, [] { return guardrail_backend_status(); });
  r.bind("guardrail_probe_path", [](std::string path) { return guardrail_probe_path(path); }, arg<std::string>("path"));
}

}  // namespace mvd::ipc
