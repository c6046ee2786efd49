// Guardrail resolution: the built-in choices, automatic and by-id selection,
// the candidate checks in order, effective capabilities, and when an
// ACCEPTED counts as authoritative. Adapters come from real handshakes with
// the stand-in adapter; the policy decides what they may do.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "components/guardrail_resolution.hpp"
#include "components/guardrail_status.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;
namespace fs = std::filesystem;
namespace gc = guardrail_choice;
using V = GuardrailVerdict;
using F = GuardrailFailureCode;

struct Installed {
  // The mode sits in a file beside the link, so a test can rewrite it after the handshake and
  // change how the same installed adapter answers.
  explicit Installed(std::string id, std::string mode = "available") : id(std::move(id)) {
    fs::create_symlink(MVD_GUARDRAIL_ADAPTER, dir.path() / "adapter");
    test::write_file(dir.path() / "adapter-mode", mode);
  }
  // One path serves as both the resolved entrypoint and the launch program. The candidate checks
  // below rely on these being separate fields, since they spoil one and leave the other intact.
  InstalledComponent entry() const {
    const std::string p = (dir.path() / "adapter").string();
    return {ComponentType::Guardrail, id, "1", dir.path().string(), p, ComponentTrust::UserInstalled,
            InstallationStatus::Installed, ProcessLaunchSpec{p, {}, dir.path().string()}};
  }
  // Each call runs a new probe instead of reusing an earlier result; for id "ga" it passes
  // "probe-ga". The reason given by the probe is printed when no adapter comes back.
  ExternalGuardrailAdapter adapter() const {
    auto report = probe_external_guardrail_capabilities(entry(), "probe-" + id);
    EXPECT_TRUE(report.adapter) << report.reason;
    return *report.adapter;
  }
  std::string id;
  test::TempDir dir;
};

// Builds a context in which everything agrees, so that a test can break one thing at a time. The
// policy allows off and the capabilities operation; submit_task and authoritative verdicts keep
// their defaults, and tests that need them switch them on.
GuardrailResolutionContext context_for(GuardrailChoice choice, const std::vector<const Installed*>& guards) {
  GuardrailResolutionContext c;
  c.choice = std::move(choice);
  c.plan.task_id = "task-1";
  c.request_id = "req-1";
  c.policy.allow_off = true;
  c.policy.capabilities = true;
  // The four lists grow together, so index 0 in each belongs to the same guard. The cases that
  // edit adapters[0], manifests[0] or installations[0] depend on this.
  for (const auto* g : guards) {
    c.available.push_back({ComponentType::Guardrail, g->id});
    c.installations.push_back(g->entry());
    c.manifests.push_back(external_guardrail_provider(g->id));
    c.adapters.push_back(g->adapter());
  }
  return c;
}

// Built-in choices resolve with no installed component, hence the empty guard list. Only off is
// subject to allow_off here: basic and standard still resolve after it is cleared.
TEST(GuardrailResolution, BuiltinChoices) {
  auto c = context_for(gc::Off{}, {});
  // std::get throws if the outcome holds the other alternative, so a blocked result ends the test
  // here instead of being read as a decision.
  auto d = std::get<DecidedGuardrail>(resolve_guardrail(c));
  EXPECT_EQ(d.mode, "off");
  EXPECT_EQ(d.verdict, V::UNVERIFIED);
  EXPECT_EQ(d.task_id, "task-1");
  EXPECT_FALSE(d.provider_id);
  c.policy.allow_off = false;
  // Evaluating an operation runs into the same resolution, so a denied choice comes back blocked
  // and not as a decision. A policy denial is FAILED, while the unresolved external choice further
  // down is UNAVAILABLE.
  auto b = std::get<BlockedGuardrail>(evaluate_guardrail(c, GuardrailOperation::submit_task));
  EXPECT_EQ(b.message, "PolicyDenied");
  EXPECT_EQ(b.verdict, V::FAILED);
  EXPECT_EQ(b.failure, F::PolicyDenied);
  c.choice = gc::Basic{};
  EXPECT_EQ(std::get<DecidedGuardrail>(resolve_guardrail(c)).mode, "basic");
  c.choice = gc::Standard{};
  EXPECT_EQ(std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::capabilities)).mode, "standard");
  c.choice = gc::ExternalUnresolved{};
  b = std::get<BlockedGuardrail>(resolve_guardrail(c));
  EXPECT_EQ(b.message, "external guardrail requires selection auto or an explicit component id");
  EXPECT_EQ(b.verdict, V::UNAVAILABLE);
}

// Automatic selection succeeds with exactly one usable candidate. Two give DecisionRequired, and
// none gives Unavailable.
TEST(GuardrailResolution, AutomaticSelection) {
  Installed a("ga"), b("gb");
  auto c = context_for(gc::ExternalAuto{}, {&a});
  auto d = std::get<DecidedGuardrail>(resolve_guardrail(c));
  EXPECT_EQ(d.mode, "external");
  EXPECT_EQ(d.provider_id, "ga");
  EXPECT_EQ(d.entrypoint, a.entry().resolved_entrypoint);
  // Resolving only selects the guardrail. No operation has run yet, so the verdict is UNVERIFIED
  // even though the adapter is ready.
  EXPECT_FALSE(d.operation_attempted);
  EXPECT_EQ(d.verdict, V::UNVERIFIED);

  // Both candidates are valid, and list order does not break the tie; the choice is handed back to
  // the caller.
  c = context_for(gc::ExternalAuto{}, {&a, &b});
  auto blocked = std::get<BlockedGuardrail>(resolve_guardrail(c));
  EXPECT_EQ(blocked.message, "DecisionRequired");
  EXPECT_EQ(blocked.verdict, V::DECISION_REQUIRED);
  EXPECT_EQ(blocked.failure, F::Ambiguous);

  c = context_for(gc::ExternalAuto{}, {&a});
  // Two adapters now carry the one id "ga". That is reported as Duplicate, not as the ambiguity of
  // two different providers, and the first is not silently taken.
  c.adapters.push_back(c.adapters.front());
  blocked = std::get<BlockedGuardrail>(resolve_guardrail(c));
  EXPECT_EQ(blocked.message, "Duplicate");
  EXPECT_EQ(blocked.failure, F::Duplicate);

  // Automatic selection hides why a candidate was dropped. The by-id cases below report an unmet
  // requirement as "required capability is not effective", but here just "Unavailable" remains.
  c = context_for(gc::ExternalAuto{{"SUBMIT_TASK"}}, {&a});
  EXPECT_EQ(std::get<BlockedGuardrail>(resolve_guardrail(c)).message, "Unavailable") << "a failing candidate is dropped";
}

// Selection by id keeps the specific reason for a refusal. Each case spoils one part of a working
// context and expects the message of the check that catches it.
TEST(GuardrailResolution, ComponentSelectionAndCandidateChecks) {
  Installed a("ga");
  auto c = context_for(gc::ExternalComponent{"ga", {}}, {&a});
  EXPECT_EQ(std::get<DecidedGuardrail>(resolve_guardrail(c)).provider_id, "ga");

  auto without_adapter = c;
  without_adapter.adapters.clear();
  EXPECT_EQ(std::get<BlockedGuardrail>(resolve_guardrail(without_adapter)).message, "REQUESTED_COMPONENT_UNAVAILABLE");

  struct Case {
    std::string name;
    std::function<void(GuardrailResolutionContext&)> change;
    std::string message;
    V verdict;
  };
  // Renaming the adapter to "other" means none is found for "ga", so the first row reports an
  // unavailable component and not an id mismatch. A foreign protocol is the one case with
  // PROTOCOL_ERROR. A blank entrypoint counts as absent, and an unknown capability gets the same
  // answer as a known one that the policy forbids.
  const std::vector<Case> cases = {
      {"provider id", [](auto& x) { x.adapters[0].provider_id_ = "other"; x.manifests[0].id = "ga"; }, "REQUESTED_COMPONENT_UNAVAILABLE", V::UNAVAILABLE},
      {"protocol", [](auto& x) { x.manifests[0].provider.protocol = "mvd-guardrail/2.0"; }, "PROTOCOL_MISMATCH", V::PROTOCOL_ERROR},
      {"persistent manifest", [](auto& x) { x.manifests[0].provider.transport.mode = "persistent-stream"; },
       "persistent-stream is recognized but not implemented", V::UNAVAILABLE},
      {"adapter transport", [](auto& x) { x.adapters[0].transport_type = "http"; }, "TransportUnsupported", V::UNAVAILABLE},
      {"not ready", [](auto& x) { x.adapters[0].launch.program = "/nonexistent"; }, "Unavailable", V::UNAVAILABLE},
      {"problem", [](auto& x) { x.adapters[0].problem_ = "broken"; }, "Unavailable", V::UNAVAILABLE},
      {"missing entry", [](auto& x) { x.installations[0].installation_status = InstallationStatus::Missing; },
       "MISSING_INSTALLED_COMPONENT", V::UNAVAILABLE},
      {"blank entrypoint", [](auto& x) { x.installations[0].resolved_entrypoint = " "; }, "ENTRYPOINT_REQUIRED", V::UNAVAILABLE},
      {"blank location", [](auto& x) { x.installations[0].resolved_location = ""; }, "Misconfigured", V::UNAVAILABLE},
      {"unknown capability", [](auto& x) { x.choice = gc::ExternalComponent{"ga", {"teleport"}}; },
       "required capability is not effective", V::UNAVAILABLE},
      {"policy forbids submit", [](auto& x) { x.choice = gc::ExternalComponent{"ga", {"submit_task"}}; },
       "required capability is not effective", V::UNAVAILABLE},
  };
  for (const auto& k : cases) {
    // A fresh copy for each row: the changes edit the context in place, so damage from one row
    // would otherwise mask the check meant for the next.
    auto x = c;
    k.change(x);
    const auto outcome = resolve_guardrail(x);
    // Stops before std::get could throw on a decided outcome, and names the row that resolved
    // unexpectedly.
    ASSERT_TRUE(std::holds_alternative<BlockedGuardrail>(outcome)) << k.name;
    EXPECT_EQ(std::get<BlockedGuardrail>(outcome).message, k.message) << k.name;
    EXPECT_EQ(std::get<BlockedGuardrail>(outcome).verdict, k.verdict) << k.name;
  }
  // The adapter of another provider under the manifest's id.
  auto mismatch = c;
  // The validator is called directly because resolve_guardrail, given a renamed adapter, already
  // stops at REQUESTED_COMPONENT_UNAVAILABLE. The lambda is invoked on the spot to pass a modified
  // copy and leave c untouched.
  auto report = validate_guardrail_candidate(mismatch, mismatch.manifests[0],
                                             [&] { auto x = c.adapters[0]; x.provider_id_ = "zz"; return x; }(), {});
  EXPECT_EQ(std::get<BlockedGuardrail>(report).message, "GUARDRAIL_PROVIDER_ID_MISMATCH");
}

// An operation or capability is effective only when manifest, adapter and policy all allow it. The
// policy is varied here while the other two stay fixed.
TEST(GuardrailResolution, EffectiveCapabilities) {
  Installed a("ga");
  const auto adapter = a.adapter();
  const auto manifest = external_guardrail_provider("ga");
  GuardrailPolicy policy;
  policy.capabilities = true;
  auto e = effective_guardrail_capabilities(manifest.operations, manifest.capabilities, adapter.descriptor(), policy);
  EXPECT_TRUE(e.operation(GuardrailOperation::capabilities));
  EXPECT_FALSE(e.operation(GuardrailOperation::submit_task)) << "the policy forbids it";
  EXPECT_FALSE(e.capabilities.task_submission);
  EXPECT_TRUE(e.capabilities.scope_validation);
  EXPECT_FALSE(e.capabilities.authoritative_verdicts) << "the manifest does not declare it";
  // One list may mix operation names and capability names: "capabilities" is an operation,
  // "scope_validation" a capability. Names match by exact case, and an empty list is always met.
  EXPECT_TRUE(required_capabilities_met(e, {"capabilities", "scope_validation"}));
  EXPECT_FALSE(required_capabilities_met(e, {"Capabilities"}));
  EXPECT_TRUE(required_capabilities_met(e, {}));
  // Granting submit_task also brings the task_submission capability with it, but opens no other
  // operation: cancel_task stays off.
  policy.submit_task = true;
  e = effective_guardrail_capabilities(manifest.operations, manifest.capabilities, adapter.descriptor(), policy);
  EXPECT_TRUE(e.operation(GuardrailOperation::submit_task));
  EXPECT_TRUE(e.capabilities.task_submission);
  EXPECT_FALSE(e.operation(GuardrailOperation::cancel_task));
  policy.capabilities = false;
  e = effective_guardrail_capabilities(manifest.operations, manifest.capabilities, adapter.descriptor(), policy);
  EXPECT_FALSE(e.capabilities.scope_validation) << "every capability needs the capabilities operation";
}

// Follows one adapter through refusal, handshake answer and submission, then varies who grants
// authority. An accepted answer needs that authority to stand; a rejection does not.
TEST(GuardrailResolution, OperationsAndAuthority) {
  Installed a("ga"), rejecting("gr", "verdict:rejected");
  auto c = context_for(gc::ExternalComponent{"ga", {}}, {&a});
  // The runtime evaluation's policy: submit_task is never run.
  auto d = std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::submit_task));
  // The guardrail was selected, so this is a decision and not a block. operation_attempted
  // separates a refusal beforehand from an exchange that ran and failed.
  EXPECT_EQ(d.verdict, V::FAILED);
  EXPECT_EQ(d.failure, F::UnsupportedOperation);
  EXPECT_EQ(d.unsupported_operation, GuardrailOperation::submit_task);
  EXPECT_FALSE(d.operation_attempted);
  // capabilities is answered from the handshake.
  d = std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::capabilities));
  // A successful capabilities call ends as COMPLETED, which says nothing about the task and is
  // never authoritative here.
  EXPECT_EQ(d.verdict, V::COMPLETED);
  EXPECT_TRUE(d.operation_attempted);
  EXPECT_FALSE(d.authoritative);

  // The adapter answers "accepted", but the manifest declares no authority.
  c.policy.submit_task = true;
  c.policy.allow_authoritative_verdicts = true;
  d = std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::submit_task));
  EXPECT_TRUE(d.operation_attempted);
  // An acceptance without authority turns into FAILED instead of passing through in a weaker form.
  // The operation did run, as operation_attempted shows.
  EXPECT_EQ(d.verdict, V::FAILED);
  EXPECT_FALSE(d.authoritative);
  // With every side agreeing, ACCEPTED stands.
  c.manifests[0].capabilities.authoritative_verdicts = true;
  d = std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::submit_task));
  EXPECT_EQ(d.verdict, V::ACCEPTED);
  EXPECT_TRUE(d.authoritative);
  EXPECT_EQ(d.task_id, "task-1");
  EXPECT_EQ(d.request_id, "req-1");
  // Taking back the policy's consent alone is enough to bring FAILED back, with manifest and
  // adapter still agreeing.
  c.policy.allow_authoritative_verdicts = false;
  EXPECT_EQ(std::get<DecidedGuardrail>(evaluate_guardrail(c, GuardrailOperation::submit_task)).verdict, V::FAILED);

  auto r = context_for(gc::ExternalComponent{"gr", {}}, {&rejecting});
  // Authoritative verdicts are not enabled in this policy, yet REJECTED comes through unchanged: a
  // negative answer needs no authority.
  r.policy.submit_task = true;
  EXPECT_EQ(std::get<DecidedGuardrail>(evaluate_guardrail(r, GuardrailOperation::submit_task)).verdict, V::REJECTED);
  // The adapter stops answering: the exchange fails, nothing is accepted.
  test::write_file(rejecting.dir.path() / "adapter-mode", "exit3");
  // The context still holds the adapter from the earlier handshake, so resolution succeeds and the
  // failure arises in the exchange itself.
  EXPECT_EQ(std::get<DecidedGuardrail>(evaluate_guardrail(r, GuardrailOperation::submit_task)).verdict, V::FAILED);
}

}  // namespace
}  // namespace mvd
