// Which guardrail stands behind a task and what it says. The built-in modes
// answer at once that nothing is verified; an external guardrail is picked
// (automatically or by id), checked against its manifest, its registry entry
// and the host's permissions, and, when asked, runs one operation, whose
// ACCEPTED counts as authoritative only when every side allows it. Nothing
// is stored; refusals are blocked outcomes, never errors.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/builtin_model_manifests.hpp"
#include "components/guardrail_adapter.hpp"
#include "components/profile_preferences.hpp"

namespace mvd::components {

// Each flag starts false, so a host that fills in nothing grants nothing; permissions have to be
// switched on one by one.
struct GuardrailPolicy {
  bool allow_off = false;
  bool allow_authoritative_verdicts = false;
  bool capabilities = false;
  bool submit_task = false;
  bool revalidate_task = false;
  bool get_task_status = false;
  bool get_task_events = false;
  bool cancel_task = false;

  bool allows(GuardrailOperation op) const;
};

using mvd::AvailableComponent;

// The lists are held by value, so filling a context from existing vectors copies them, and later
// changes to the originals do not reach it.
struct GuardrailResolutionContext {
  GuardrailChoice choice;
  PlanRequest plan;
  std::string request_id;
  GuardrailPolicy policy;
  std::vector<AvailableComponent> available;
  std::vector<InstalledComponent> installations;
  std::vector<GuardrailManifest> manifests;
  std::vector<ExternalGuardrailAdapter> adapters;
};

// The six operations in protocol order, then the ten capabilities.
struct EffectiveGuardrailCapabilities {
  // Indexed by the numeric value of GuardrailOperation, with no bounds check in operation(): the
  // enumerators must stay within 0 to 5 and in the same order as whatever fills the array. A
  // seventh operation needs a larger array.
  std::array<bool, 6> operations{};
  GuardrailCapabilities capabilities;
  bool operation(GuardrailOperation op) const { return operations[static_cast<std::size_t>(op)]; }
};

// The success half of GuardrailSelection. It carries the registry entry, the adapter and the
// effective capabilities together, so run_guardrail_operation receives them as one value.
struct ResolvedExternalGuardrail {
  InstalledComponent installed;
  std::string mode = "external";
  EffectiveGuardrailCapabilities effective;
  ExternalGuardrailAdapter adapter;
  bool manifest_authoritative = false;
};

// The defaults describe the weakest answer: UNVERIFIED, not authoritative, nothing attempted. Code
// that fills this in must raise each of them explicitly.
struct DecidedGuardrail {
  std::string mode;
  std::string task_id;
  std::string request_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> entrypoint;
  bool authoritative = false;
  bool operation_attempted = false;
  std::optional<GuardrailOperation> unsupported_operation;
  GuardrailVerdict verdict = GuardrailVerdict::UNVERIFIED;
  std::optional<GuardrailFailureCode> failure;
};

// Starts as FAILED with Unavailable, so a refusal that sets only its message and ids still reads
// as a failure.
struct BlockedGuardrail {
  std::string message;
  std::string task_id;
  std::string request_id;
  GuardrailVerdict verdict = GuardrailVerdict::FAILED;
  GuardrailFailureCode failure = GuardrailFailureCode::Unavailable;
};

using GuardrailOutcome = std::variant<DecidedGuardrail, BlockedGuardrail>;
using GuardrailSelection = std::variant<ResolvedExternalGuardrail, BlockedGuardrail>;

// Callers must test which alternative came back, since std::get on the other one throws. A
// default-constructed outcome holds DecidedGuardrail, the first alternative, and so reads as
// UNVERIFIED rather than blocked.
GuardrailOutcome resolve_guardrail(const GuardrailResolutionContext& context);
GuardrailOutcome evaluate_guardrail(const GuardrailResolutionContext& context, GuardrailOperation operation);

// A refusal comes back as the BlockedGuardrail alternative, which also converts into a
// GuardrailOutcome.
GuardrailSelection select_external_guardrail_auto(const GuardrailResolutionContext& context,
                                                  const std::vector<std::string>& required);
GuardrailSelection select_external_guardrail_component(const GuardrailResolutionContext& context,
                                                       std::string_view id, const std::vector<std::string>& required);
GuardrailSelection validate_guardrail_candidate(const GuardrailResolutionContext& context,
                                                const GuardrailManifest& manifest,
                                                const ExternalGuardrailAdapter& adapter,
                                                const std::vector<std::string>& required);
// Takes the manifest's declarations, the adapter's descriptor and the host's policy side by side,
// so a change on any of these sides has to be considered here.
EffectiveGuardrailCapabilities effective_guardrail_capabilities(const GuardrailOperations& declared_operations,
                                                                const GuardrailCapabilities& declared_capabilities,
                                                                const GuardrailAdapterDescriptor& adapter,
                                                                const GuardrailPolicy& policy);
bool required_capabilities_met(const EffectiveGuardrailCapabilities& effective,
                               const std::vector<std::string>& names);
// Returns DecidedGuardrail directly, not an outcome: blocking belongs to the selection step before
// it, and a failed run has to be expressed through the failure field.
DecidedGuardrail run_guardrail_operation(const GuardrailResolutionContext& context,
                                         const ResolvedExternalGuardrail& guardrail, GuardrailOperation operation);

}  // namespace mvd::components
