/*
 * Decides which guardrail applies to a task and, when asked, runs one operation through it.
 * Built-in choices are settled at once, while external ones go through selection, where manifest,
 * adapter, installation and policy must all agree. The outcome is either a blocked result with a
 * reason or a decided one. resolve_guardrail stops after the selection, and evaluate_guardrail
 * goes on to run the operation and weigh its verdict. An ACCEPTED from the adapter survives only
 * if every source of authority allows it.
 */
#include "components/guardrail_resolution.hpp"

#include "components/launch_spec.hpp"

namespace mvd::components {
namespace {

using V = GuardrailVerdict;
using F = GuardrailFailureCode;

BlockedGuardrail blocked(const GuardrailResolutionContext& c, std::string message, V verdict, F failure) {
  return {std::move(message), c.plan.task_id, c.request_id, verdict, failure};
}

// Starts from UNVERIFIED, so a path that runs no operation cannot end up looking accepted.
DecidedGuardrail decided(const GuardrailResolutionContext& c, std::string mode) {
  DecidedGuardrail d;
  d.mode = std::move(mode);
  d.task_id = c.plan.task_id;
  d.request_id = c.request_id;
  d.verdict = V::UNVERIFIED;
  return d;
}

bool is_available_guardrail(const GuardrailResolutionContext& c, std::string_view id) {
  for (const auto& a : c.available)
    if (a.type == ComponentType::Guardrail && a.id == id) return true;
  return false;
}

// The pointers refer to the context's own adapters and last only as long as those do. All matches
// are returned because callers treat none, one and several differently.
std::vector<const ExternalGuardrailAdapter*> adapters_for(const GuardrailResolutionContext& c, std::string_view id) {
  std::vector<const ExternalGuardrailAdapter*> out;
  for (const auto& a : c.adapters)
    if (a.provider_id() == id) out.push_back(&a);
  return out;
}

// A selection, or for the built-in modes their outcome; nullopt means "go external".
std::optional<GuardrailOutcome> builtin_outcome(const GuardrailResolutionContext& c) {
  return std::visit(
      [&](const auto& choice) -> std::optional<GuardrailOutcome> {
        using T = std::decay_t<decltype(choice)>;
        if constexpr (std::is_same_v<T, guardrail_choice::Off>) {
          // Switching the guardrail off is a choice the policy may forbid. Basic and standard have
          // no such test.
          if (c.policy.allow_off) return decided(c, "off");
          return blocked(c, "PolicyDenied", V::FAILED, F::PolicyDenied);
        } else if constexpr (std::is_same_v<T, guardrail_choice::Basic>) {
          return decided(c, "basic");
        } else if constexpr (std::is_same_v<T, guardrail_choice::Standard>) {
          return decided(c, "standard");
        } else if constexpr (std::is_same_v<T, guardrail_choice::ExternalUnresolved>) {
          return blocked(c, "external guardrail requires selection auto or an explicit component id", V::UNAVAILABLE,
                         F::Unavailable);
        } else {
          // Takes the two external choices that select can handle. A new alternative without its
          // own branch would also land here, and the std::get in select would then throw.
          return std::nullopt;
        }
      },
      c.choice);
}

GuardrailSelection select(const GuardrailResolutionContext& c) {
  if (const auto* a = std::get_if<guardrail_choice::ExternalAuto>(&c.choice))
    return select_external_guardrail_auto(c, a->required);
  // Relies on builtin_outcome having run first: only ExternalAuto and ExternalComponent may get
  // this far.
  const auto& component = std::get<guardrail_choice::ExternalComponent>(c.choice);
  return select_external_guardrail_component(c, component.id, component.required);
}

}  // namespace

bool GuardrailPolicy::allows(GuardrailOperation op) const {
  switch (op) {
    case GuardrailOperation::capabilities: return capabilities;
    case GuardrailOperation::submit_task: return submit_task;
    case GuardrailOperation::revalidate_task: return revalidate_task;
    case GuardrailOperation::get_task_status: return get_task_status;
    case GuardrailOperation::get_task_events: return get_task_events;
    case GuardrailOperation::cancel_task: return cancel_task;
  }
  // A value outside the enumerators is not allowed.
  return false;
}

// Intersects what the manifest declares, what the live adapter reports and what the policy
// permits. A missing consent from any one of them switches the item off.
EffectiveGuardrailCapabilities effective_guardrail_capabilities(const GuardrailOperations& declared_operations,
                                                                const GuardrailCapabilities& declared,
                                                                const GuardrailAdapterDescriptor& adapter,
                                                                const GuardrailPolicy& policy) {
  EffectiveGuardrailCapabilities e;
  // The index doubles as the enumerator value, so slot 0 is capabilities and slot 5 is
  // cancel_task. A new operation needs this bound and the table in required_capabilities_met
  // extended.
  for (std::size_t i = 0; i < 6; ++i) {
    const auto op = static_cast<GuardrailOperation>(i);
    // DeclaredUnverified does not pass on either side, as only Supported counts.
    e.operations[i] = operation_state(declared_operations, op) == CapabilityState::Supported &&
                      operation_state(adapter.operations, op) == CapabilityState::Supported && policy.allows(op);
  }
  // Every capability flag below depends on the capabilities operation being effective. If the
  // policy forbids it, events comes out false even when manifest and adapter both offer it,
  // although the get_task_events slot above may still be true.
  const bool probe = e.operations[0];
  const auto& live = adapter.capabilities;
  auto both = [&](bool d, bool l) { return probe && d && l; };
  auto& out = e.capabilities;
  // Submission, revalidation, events and authoritative verdicts have a policy switch of their own
  // on top of the shared rule. The other flags do not.
  out.task_submission = both(declared.task_submission, live.task_submission) && policy.submit_task;
  out.scope_validation = both(declared.scope_validation, live.scope_validation);
  out.candidate_validation = both(declared.candidate_validation, live.candidate_validation);
  out.revalidation = both(declared.revalidation, live.revalidation) && policy.revalidate_task;
  out.targeted_tests = both(declared.targeted_tests, live.targeted_tests);
  out.regression_tests = both(declared.regression_tests, live.regression_tests);
  out.events = both(declared.events, live.events) && policy.get_task_events;
  out.candidate_state = both(declared.candidate_state, live.candidate_state);
  out.authoritative_verdicts =
      both(declared.authoritative_verdicts, live.authoritative_verdicts) && policy.allow_authoritative_verdicts;
  out.fail_closed = both(declared.fail_closed, live.fail_closed);
  return e;
}

// Accepts operation names and capability names in one list. An empty list is met.
bool required_capabilities_met(const EffectiveGuardrailCapabilities& e, const std::vector<std::string>& names) {
  const auto& c = e.capabilities;
  const std::pair<std::string_view, bool> table[] = {
      {"capabilities", e.operations[0]},
      {"submit_task", e.operations[1]},
      {"revalidate_task", e.operations[2]},
      {"get_task_status", e.operations[3]},
      {"get_task_events", e.operations[4]},
      {"cancel_task", e.operations[5]},
      {"task_submission", c.task_submission},
      {"scope_validation", c.scope_validation},
      {"candidate_validation", c.candidate_validation},
      {"revalidation", c.revalidation},
      {"targeted_tests", c.targeted_tests},
      {"regression_tests", c.regression_tests},
      {"events", c.events},
      {"candidate_state", c.candidate_state},
      {"authoritative_verdicts", c.authoritative_verdicts},
      {"fail_closed", c.fail_closed},
  };
  for (const auto& name : names) {
    // Starting at false makes an unknown or misspelled name fail, so such a requirement blocks the
    // candidate instead of being ignored.
    bool met = false;
    for (const auto& [key, effective] : table)
      if (key == name) met = effective;
    if (!met) return false;
  }
  return true;
}

// The first failing check decides the reason reported, so reordering them changes what the user
// sees. Identity and protocol come before installation and capabilities.
GuardrailSelection validate_guardrail_candidate(const GuardrailResolutionContext& c, const GuardrailManifest& manifest,
                                                const ExternalGuardrailAdapter& adapter,
                                                const std::vector<std::string>& required) {
  if (adapter.provider_id() != manifest.id)
    return blocked(c, "GUARDRAIL_PROVIDER_ID_MISMATCH", V::UNAVAILABLE, F::ProviderIdMismatch);
  const auto descriptor = adapter.descriptor();
  if (manifest.provider.protocol != kGuardrailProtocol || descriptor.protocol != kGuardrailProtocol)
    return blocked(c, "PROTOCOL_MISMATCH", V::PROTOCOL_ERROR, F::ProtocolMismatch);
  const auto& transport = manifest.provider.transport;
  // Shares its failure code with the general transport refusal below. It stands first so that this
  // mode gets its own message.
  if ((transport.type == "process-json" && transport.mode == "persistent-stream") ||
      descriptor.transport_mode == "persistent-stream")
    return blocked(c, "persistent-stream is recognized but not implemented", V::UNAVAILABLE, F::TransportUnsupported);
  if (descriptor.transport_type != "process-json" || descriptor.transport_mode != "single-request")
    return blocked(c, "TransportUnsupported", V::UNAVAILABLE, F::TransportUnsupported);
  // is_ready validates the launch spec again at this moment, so an adapter can be refused here
  // although its handshake succeeded earlier.
  if (!adapter.is_ready() || adapter.problem()) return blocked(c, "Unavailable", V::UNAVAILABLE, F::Unavailable);
  auto usable = find_usable_installed_guardrail(c.installations, manifest.id);
  if (const auto* refusal = std::get_if<GuardrailLookupRefusal>(&usable)) {
    // Each refusal must return. A new value without a case would fall through to the std::get at
    // the end, which throws when the variant holds a refusal.
    switch (*refusal) {
      case GuardrailLookupRefusal::NotInstalled:
        return blocked(c, "MISSING_INSTALLED_COMPONENT", V::UNAVAILABLE, F::MissingInstalledComponent);
      case GuardrailLookupRefusal::EntrypointMissing:
        return blocked(c, "ENTRYPOINT_REQUIRED", V::UNAVAILABLE, F::Misconfigured);
      case GuardrailLookupRefusal::LocationMissing:
        return blocked(c, "Misconfigured", V::UNAVAILABLE, F::Misconfigured);
    }
  }
  const auto effective =
      effective_guardrail_capabilities(manifest.operations, manifest.capabilities, descriptor, c.policy);
  // Requirements are tested against the intersection, so a capability the manifest declares but
  // the adapter does not confirm fails here.
  if (!required_capabilities_met(effective, required))
    return blocked(c, "required capability is not effective", V::UNAVAILABLE, F::Unavailable);
  // Moving out of usable is left to the last step. The manifest's own claim to authority is kept
  // beside the effective set because run_guardrail_operation checks it separately.
  return ResolvedExternalGuardrail{std::get<InstalledComponent>(std::move(usable)), "external", effective, adapter,
                                   manifest.capabilities.authoritative_verdicts};
}

// Tries every available manifest and succeeds only if exactly one candidate passes. The individual
// refusals are dropped, so a failed search reports a general reason.
GuardrailSelection select_external_guardrail_auto(const GuardrailResolutionContext& c,
                                                  const std::vector<std::string>& required) {
  bool ambiguity = false;
  std::vector<ResolvedExternalGuardrail> kept;
  for (const auto& manifest : c.manifests) {
    if (!is_available_guardrail(c, manifest.id)) continue;
    const auto adapters = adapters_for(c, manifest.id);
    // Several adapters for one id rule out that id, not the search. If X has two adapters and Y
    // has one that passes, Y is chosen, and the flag matters only when nothing is kept.
    if (adapters.size() > 1) ambiguity = true;
    if (adapters.size() != 1) continue;
    auto checked = validate_guardrail_candidate(c, manifest, *adapters.front(), required);
    if (auto* ok = std::get_if<ResolvedExternalGuardrail>(&checked)) kept.push_back(std::move(*ok));
  }
  if (kept.size() == 1) return std::move(kept.front());
  // Several good candidates are not ranked. The choice is handed back as DECISION_REQUIRED.
  if (kept.size() > 1) return blocked(c, "DecisionRequired", V::DECISION_REQUIRED, F::Ambiguous);
  if (ambiguity) return blocked(c, "Duplicate", V::UNAVAILABLE, F::Duplicate);
  return blocked(c, "Unavailable", V::UNAVAILABLE, F::Unavailable);
}

// Looks at one named component, so the exact refusal from validate_guardrail_candidate reaches the
// caller, unlike in the automatic search.
GuardrailSelection select_external_guardrail_component(const GuardrailResolutionContext& c, std::string_view id,
                                                       const std::vector<std::string>& required) {
  const GuardrailManifest* manifest = nullptr;
  // The first manifest with this id wins, and later ones are ignored.
  for (const auto& m : c.manifests)
    if (m.id == id) {
      manifest = &m;
      break;
    }
  const auto adapters = adapters_for(c, id);
  if (is_available_guardrail(c, id) && manifest) {
    if (adapters.size() == 1) return validate_guardrail_candidate(c, *manifest, *adapters.front(), required);
    if (adapters.size() > 1) return blocked(c, "Duplicate", V::UNAVAILABLE, F::Duplicate);
  }
  // Covers a component that is not available, one without a manifest and one without an adapter,
  // all with the same answer.
  return blocked(c, "REQUESTED_COMPONENT_UNAVAILABLE", V::UNAVAILABLE, F::Unavailable);
}

DecidedGuardrail run_guardrail_operation(const GuardrailResolutionContext& c, const ResolvedExternalGuardrail& g,
                                         GuardrailOperation operation) {
  DecidedGuardrail d = decided(c, "external");
  d.provider_id = g.adapter.provider_id();
  d.entrypoint = g.installed.resolved_entrypoint;
  // The argument tells the two refusals apart: false when the effective set excludes the
  // operation, true when call_adapter_operation turned it down.
  auto refused = [&](bool attempted) {
    d.operation_attempted = attempted;
    d.unsupported_operation = operation;
    d.verdict = V::FAILED;
    d.failure = F::UnsupportedOperation;
    return d;
  };
  if (!g.effective.operation(operation)) return refused(false);

  const auto descriptor = g.adapter.descriptor();
  GuardrailOperationResult result;
  if (operation == GuardrailOperation::capabilities) {
    // Answered from the handshake, without starting the adapter again.
    result.operation = operation;
    result.task_id = c.plan.task_id;
    result.request_id = c.request_id;
    // Exit code 0 and the flags below imitate a finished run, so the shared verdict steps further
    // down treat this like a real exchange and arrive at COMPLETED.
    result.exit_code = 0;
    result.invoked = true;
    result.protocol_ok = result.response_ok = descriptor.protocol == kGuardrailProtocol;
    result.verdict = V::COMPLETED;
  } else {
    result = call_adapter_operation(g.adapter, operation, c.request_id, c.plan);
    if (!result.invoked) return refused(true);
  }

  V verdict;
  bool authoritative = false;
  // An empty exit code is not clean, so a run whose end was not seen cannot succeed.
  const bool clean_exit = result.exit_code && *result.exit_code == 0;
  // The order matters. A timeout has no exit code and would read as FAILED if tested later. With
  // exit code 0, an INVALID_RESPONSE also becomes PROTOCOL_ERROR, because protocol_ok is false for
  // both.
  if (result.timed_out) verdict = V::TIMEOUT;
  else if (!clean_exit) verdict = V::FAILED;
  else if (!result.protocol_ok) verdict = V::PROTOCOL_ERROR;
  else if (result.verdict != V::ACCEPTED) verdict = result.verdict;
  else {
    // Any single missing consent withdraws authority, and only submit and revalidate can carry it.
    // An "accepted" answer to get_task_status therefore becomes FAILED, not a weaker success.
    authoritative = g.manifest_authoritative && descriptor.capabilities.authoritative_verdicts &&
                    g.effective.operation(GuardrailOperation::capabilities) &&
                    descriptor.operations.capabilities == CapabilityState::Supported &&
                    (operation == GuardrailOperation::submit_task || operation == GuardrailOperation::revalidate_task) &&
                    c.policy.allow_authoritative_verdicts;
    verdict = authoritative ? V::ACCEPTED : V::FAILED;
  }
  d.task_id = result.task_id;
  d.request_id = result.request_id;
  d.operation_attempted = true;
  d.verdict = verdict;
  // Taken over even where the verdict was replaced. An exchange refused for its transport has no
  // exit code, so it shows FAILED here but keeps TransportUnsupported as the cause.
  d.failure = result.failure;
  d.authoritative = authoritative;
  return d;
}

// Names the guardrail that would be used without sending it an operation, so an external result
// keeps the verdict UNVERIFIED.
GuardrailOutcome resolve_guardrail(const GuardrailResolutionContext& c) {
  if (auto builtin = builtin_outcome(c)) return std::move(*builtin);
  auto selection = select(c);
  if (auto* b = std::get_if<BlockedGuardrail>(&selection)) return std::move(*b);
  // Refers into selection, which must outlive the reads below.
  const auto& g = std::get<ResolvedExternalGuardrail>(selection);
  DecidedGuardrail d = decided(c, "external");
  d.provider_id = g.adapter.provider_id();
  d.entrypoint = g.installed.resolved_entrypoint;
  return d;
}

// For the built-in modes the operation has no influence, and the outcome equals that of
// resolve_guardrail.
GuardrailOutcome evaluate_guardrail(const GuardrailResolutionContext& c, GuardrailOperation operation) {
  if (auto builtin = builtin_outcome(c)) return std::move(*builtin);
  auto selection = select(c);
  if (auto* b = std::get_if<BlockedGuardrail>(&selection)) return std::move(*b);
  return run_guardrail_operation(c, std::get<ResolvedExternalGuardrail>(selection), operation);
}

}  // namespace mvd::components
