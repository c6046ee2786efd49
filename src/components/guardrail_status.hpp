// What the profile's guardrail choice amounts to right now, for the page's
// guardrail settings: the live status of the chosen backend (with the
// automatic choice among registered external guardrails) and a quick check
// of a typed program path.
//
// Consent: the legacy "external-guardrail-adapter" entry of the registry is
// written only when the user sets a program (saving the profile, or
// importing one with its program confirmed). Status and task evaluation
// only check: the entry runs only while its entry point is the profile's
// trimmed program; otherwise nothing starts and the row says the program is
// not confirmed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "components/guardrail_adapter.hpp"
#include "components/profile_preferences.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::components {

struct GuardrailBackendStatus {
  std::string mode;
  std::string state;
  std::string verdict;
  std::string reason;
  std::optional<std::string> provider_id;
  std::optional<std::string> version;
  bool authoritative_verdicts = false;
  bool registry_persistent = false;
  // The reason code the page decides on (an unconfirmed program); empty
  // when `reason` is only shown.
  std::string reason_code;

  friend bool operator==(const GuardrailBackendStatus&, const GuardrailBackendStatus&) = default;
  static constexpr auto json_fields() {
    using G = GuardrailBackendStatus;
    return codec::record<G>("GuardrailBackendStatus", codec::field("mode", &G::mode),
                            codec::field("state", &G::state), codec::field("verdict", &G::verdict),
                            codec::field("reason", &G::reason), codec::nullable("provider_id", &G::provider_id),
                            codec::nullable("version", &G::version),
                            codec::field("authoritative_verdicts", &G::authoritative_verdicts),
                            codec::field("registry_persistent", &G::registry_persistent),
                            codec::defaulted("reason_code", &G::reason_code));
  }
};

// The manifest standing for an external adapter: every operation supported
// but cancel_task, every capability but authoritative verdicts.
GuardrailManifest external_guardrail_provider(std::string_view id);
GuardrailBackendStatus external_guardrail_status_row(std::string_view id, GuardrailProbeReport report,
                                                     bool registry_persistent);

// Records (or replaces in place) the legacy adapter entry for the program
// the profile names, when its mode is external and the program may be
// launched; a registry error is the answer. Called only on the user's save.
Result<void> resolve_guardrail_adapter(const profile::GuardrailProfile& guardrail,
                                       std::vector<InstalledComponent>& installations);
Result<void> confirm_guardrail_program(const profile::MvdProfile& profile);

// Why the entry of `id` may not run for this profile (a program never
// confirmed carries the code guardrail_unconfirmed), or none when it may.
std::optional<Error> unconfirmed_guardrail_reason(const profile::GuardrailProfile& guardrail,
                                                        const std::vector<InstalledComponent>& installations,
                                                        std::string_view id);

// The handshake of the first guardrail entry of `id` (status not looked
// at); none when there is no such entry.
std::optional<GuardrailProbeReport> find_installed_guardrail(const std::vector<InstalledComponent>& installations,
                                                             std::string_view id, std::string_view request_id);

Result<GuardrailBackendStatus> guardrail_backend_status();
std::string guardrail_probe_path(std::string_view path);

}  // namespace mvd::components

namespace mvd {
class RunTime;
}
namespace mvd::ipc {
class CommandRegistry;
// The guardrail status and probe, the agent provider status and choice;
// also sets the profile store's program confirmation.
void bind_agent_component_commands(CommandRegistry& registry, RunTime& run_time);
}  // namespace mvd::ipc
