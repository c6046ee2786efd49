// The agent component contract and the execution authorization: identity,
// workspace, missing components by mode, the native provider's grants, the
// guardrail's outcome (a real adapter for the external case) and the
// authorization's rules in order.
#include <gtest/gtest.h>

#include <filesystem>

#include "components/agent_contract.hpp"
#include "components/guardrail_status.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;
namespace fs = std::filesystem;
namespace gc = guardrail_choice;
using S = ContractStatus;
using V = GuardrailVerdict;

// A set of preferences in which every mode is enabled and both model roles are filled. Tests spoil
// one value at a time, so that the reason they get back belongs to that value.
ProfilePreferences preferences(GuardrailChoice guardrail = gc::Basic{}) {
  ProfilePreferences p;
  p.schema_version = "1.0";
  p.front_model = "qwen3.5-4b-front";
  p.coding_model = "qwen3.6-35b-coding";
  p.front_effort = p.coding_effort = "auto";
  p.agent = "mvd-native";
  p.guardrail = std::move(guardrail);
  p.modes = {true, true, true, true, true};
  p.legacy_v10 = true;
  return p;
}

// Holds a request that passes the contract in ask mode, together with the provider it points to.
// Tests change fields of r and call run, which evaluates r as it stands and keeps nothing between
// calls; reset returns to the starting point.
struct Contract {
  explicit Contract(bool ready = true, GuardrailChoice guardrail = gc::Basic{}) : native(ready, ready) {
    reset(ready, std::move(guardrail));
  }
  // r.providers holds the address of this object's native member. A copy would keep pointing into
  // the object it was copied from.
  Contract(const Contract&) = delete;
  void reset(bool ready = true, GuardrailChoice guardrail = gc::Basic{}) {
    // The provider is assigned in place, so its address stays the same, while r is rebuilt from an
    // empty request so that no field of the previous case survives.
    native = NativeAgentProvider(ready, ready);
    r = AgentContractRequest{};
    r.workspace = "/home/u/proj";
    r.request_id = "req-1";
    r.task_text = "modifie main.rs";
    r.preferences = preferences(std::move(guardrail));
    r.mode = TaskMode::ask;
    r.available = {{ComponentType::Model, "qwen3.5-4b-front"},
                   {ComponentType::Model, "qwen3.6-35b-coding"},
                   {ComponentType::Agent, "mvd-native"}};
    r.agent_manifests = {native_agent_manifest()};
    r.providers = {&native};
    r.host.fill(true);
    r.policy.allow_off = true;
    r.policy.capabilities = true;
  }
  AgentContractResult run() const { return evaluate_agent_request(r); }
  NativeAgentProvider native;
  AgentContractRequest r;
};

TEST(AgentContract, IdentityWorkspaceAndMissingComponents) {
  Contract s;
  // An id of blanks counts as missing, and no task id is derived from it.
  s.r.request_id = " ";
  auto out = s.run();
  EXPECT_EQ(out.status, S::FAILED);
  EXPECT_EQ(out.reason, "request_id is required");
  EXPECT_FALSE(out.task_id);

  s.reset();
  // A blank task id is replaced by "task-" followed by the request id. One with visible characters
  // is kept exactly, spaces included, so later identity comparisons must use the same text.
  s.r.task_id = "  ";
  EXPECT_EQ(s.run().task_id, "task-req-1");
  s.r.task_id = " t 1 ";
  EXPECT_EQ(s.run().task_id, " t 1 ") << "kept as given";

  // Two dots are refused when they form a whole path segment, with either kind of separator. The
  // counterpart below, "..x/x..", has the dots inside longer names and is accepted.
  for (const char* bad : {"proj/../x", "C:\\proj\\..\\x", "  "}) {
    s.reset();
    s.r.workspace = bad;
    EXPECT_EQ(s.run().reason, "workspace is invalid") << bad;
  }
  s.reset();
  s.r.workspace = "..x/x..";
  EXPECT_NE(s.run().reason, "workspace is invalid");

  s.reset();
  s.r.preferences.front_model = "";
  EXPECT_EQ(s.run().reason, "Aucun modèle Front sélectionné.");
  s.reset();
  // Ask mode resolves the front model alone, so the bad coding model and the absent agent go
  // unnoticed.
  s.r.preferences.coding_model = "missing-model";
  s.r.preferences.agent.reset();
  EXPECT_EQ(s.run().status, S::READONLY) << "ask does not need the coding model or the agent";
  s.r.mode = TaskMode::agent;
  s.r.preferences.coding_model = "";
  // Agent mode is the reverse: the front model is now the unknown one and is not reported. The
  // reasons that follow come in order: first the coding model, then the choice of an agent, then
  // whether that agent is available.
  s.r.preferences.front_model = "gone";
  EXPECT_EQ(s.run().reason, "model role is unresolved");
  s.r.preferences.coding_model = "qwen3.6-35b-coding";
  EXPECT_EQ(s.run().reason, "agent is unavailable");
  s.r.preferences.agent = "other";
  EXPECT_EQ(s.run().reason, "missing component other");
}

TEST(AgentContract, ModesWithTheNativeProvider) {
  Contract s;
  auto out = s.run();
  EXPECT_EQ(out.status, S::READONLY);
  EXPECT_EQ(out.reason, "read-only task; mutation authority none");
  EXPECT_EQ(out.mutation_authority, "none");
  ASSERT_TRUE(out.plan);
  EXPECT_EQ(out.plan->request.task_id, "task-req-1");
  EXPECT_EQ(out.plan->request.task_type, "agent-plan");

  // With the guardrail switched off, policy.allow_off decides: allowed gives UNVERIFIED, so the
  // result does not pass as checked, and forbidden gives BLOCKED.
  Contract off(true, gc::Off{});
  out = off.run();
  EXPECT_EQ(out.status, S::UNVERIFIED);
  EXPECT_EQ(out.reason, "closed");
  off.r.policy.allow_off = false;
  out = off.run();
  EXPECT_EQ(out.status, S::BLOCKED);
  EXPECT_EQ(out.reason, "PolicyDenied");
  ASSERT_TRUE(out.guardrail);
  EXPECT_EQ(std::get<BlockedGuardrail>(*out.guardrail).task_id, "task-req-1");

  s.r.mode = TaskMode::agent;
  out = s.run();
  EXPECT_EQ(out.status, S::BLOCKED);
  EXPECT_EQ(out.reason, "CapabilityUnavailable") << "the native provider never grants code change";
  EXPECT_EQ(out.mutation_authority, "required");
  s.r.mode = TaskMode::multitask;
  EXPECT_EQ(s.run().reason, "CapabilityUnavailable");
  // The flag for TaskMode::review itself stays true; clearing the agent flag is enough to refuse
  // that mode.
  s.r.preferences.modes.agent = false;
  s.r.mode = TaskMode::review;
  EXPECT_EQ(s.run().reason, "PolicyDenied") << "review needs the agent flag";

  // Both provider flags are false here and the reason is ConfigNotFound. With the first true and
  // the second false, the reason changes to RequestedComponentUnavailable.
  Contract unreachable(false);
  unreachable.r.mode = TaskMode::multitask;
  EXPECT_EQ(unreachable.run().reason, "ConfigNotFound");
  NativeAgentProvider unlisted(true, false);
  unreachable.r.providers = {&unlisted};
  EXPECT_EQ(unreachable.run().reason, "RequestedComponentUnavailable");
  // The same id offered twice is refused, and neither entry is picked over the other.
  unreachable.r.providers = {&unlisted, &unlisted};
  EXPECT_EQ(unreachable.run().reason, "missing component");
}

// An agent provider that may do everything, for the paths the native one never takes.
class CodingAgent final : public AgentProvider {
 public:
  std::string id() const override { return "coder"; }
  bool detected() const override { return true; }
  AgentProviderDescriptor descriptor() const override {
    AgentProviderDescriptor d;
    d.id = "coder";
    d.status = 0;
    d.listed = true;
    return d;
  }
  // Starts from the external manifest, whose capabilities include code change, and replaces the
  // id. That id must equal the one in the descriptor, as the request refers to the agent by it.
  AgentManifest manifest() const {
    auto m = external_agent_manifest();
    m.id = "coder";
    return m;
  }
};

// Links the adapter program into a temporary folder, next to a mode file that the test can write
// without touching the build folder. The entry it returns holds paths into that folder, so the
// Adapter must outlive every probe or run that uses them.
struct Adapter {
  Adapter() {
    fs::create_symlink(MVD_GUARDRAIL_ADAPTER, dir.path() / "adapter");
    test::write_file(dir.path() / "adapter-mode", "available");
  }
  InstalledComponent entry() const {
    const std::string p = (dir.path() / "adapter").string();
    return {ComponentType::Guardrail, "ga", "1", dir.path().string(), p, ComponentTrust::UserInstalled,
            InstallationStatus::Installed, ProcessLaunchSpec{p, {}, dir.path().string()}};
  }
  test::TempDir dir;
};

TEST(AgentContract, ExternalGuardrailThroughARealAdapter) {
  Adapter a;
  Contract s(true, gc::ExternalComponent{"ga", {}});
  // An external guardrail has to be known in several places under one id: the available list, the
  // installations, the manifests and the adapters obtained from a handshake.
  s.r.available.push_back({ComponentType::Guardrail, "ga"});
  s.r.available.push_back({ComponentType::Agent, "coder"});
  s.r.installations = {a.entry()};
  auto manifest = external_guardrail_provider("ga");
  s.r.guardrail_manifests = {manifest};
  s.r.adapters = {*probe_external_guardrail_capabilities(a.entry(), "req-1-ga").adapter};
  auto out = s.run();
  EXPECT_EQ(out.status, S::READONLY);
  EXPECT_EQ(out.verdict, V::COMPLETED) << "ask evaluates capabilities";
  EXPECT_FALSE(out.ready);

  // An agent that can change code, and every side allowing authority: the
  // adapter's ACCEPTED for the submitted plan makes the task ready.
  CodingAgent coder;
  s.r.providers = {&coder};
  s.r.agent_manifests = {coder.manifest()};
  s.r.preferences.agent = "coder";
  // Authority needs consent from more than one side: the manifest here and the policy below.
  // Withdrawing the manifest's part later turns the same adapter answer into FAILED.
  s.r.guardrail_manifests[0].capabilities.authoritative_verdicts = true;
  s.r.policy.submit_task = true;
  s.r.policy.allow_authoritative_verdicts = true;
  s.r.mode = TaskMode::agent;
  out = s.run();
  EXPECT_TRUE(out.ready);
  EXPECT_EQ(out.status, S::ACCEPTED);
  EXPECT_EQ(out.verdict, V::ACCEPTED);
  EXPECT_EQ(out.reason, "READY_FOR_EXECUTION");
  ASSERT_TRUE(out.plan);
  EXPECT_TRUE(out.plan->may_mutate);
  // The same answer without authority in the manifest is no acceptance.
  s.r.guardrail_manifests[0].capabilities.authoritative_verdicts = false;
  out = s.run();
  EXPECT_FALSE(out.ready);
  EXPECT_EQ(out.status, S::FAILED);

  // The component is available but its handshake failed: no adapter.
  s.r.adapters.clear();
  out = s.run();
  EXPECT_EQ(out.status, S::UNAVAILABLE);
  // The blocked guardrail is read from the variant; std::get throws if it holds another
  // alternative, which would also fail the test.
  EXPECT_EQ(std::get<BlockedGuardrail>(*out.guardrail).message, "REQUESTED_COMPONENT_UNAVAILABLE");
}

TEST(AgentAuthorization, RulesInOrder) {
  Contract s;
  s.r.mode = TaskMode::agent;
  AuthorizationInput in;
  in.workspace = "/home/u/proj";
  in.provider_count = 1;
  in.modes = s.r.preferences.modes;
  in.host.fill(true);
  // The contract result comes from the native provider in agent mode, which ends BLOCKED. These
  // grants come into play once that result is replaced further down.
  in.grants = {false, false, true, false};
  in.mode = TaskMode::agent;
  in.result = s.run();

  auto out = authorize_agent_execution(in);
  EXPECT_EQ(out.state, AuthorizationState::BLOCKED);
  EXPECT_EQ(out.reason, "BlockedForMutation") << "the contract said BLOCKED";

  // The stored result is still BLOCKED, yet the answer is DECISION_REQUIRED, so the number of
  // providers is judged before the contract's status.
  in.provider_count = 2;
  EXPECT_EQ(authorize_agent_execution(in).state, AuthorizationState::DECISION_REQUIRED);
  in.provider_count = 1;

  // A contract that let the task through: the evaluation's grants still refuse it.
  AgentContractResult ok = in.result;
  ok.status = S::UNVERIFIED;
  ok.verdict = V::UNVERIFIED;
  AgentPlan plan;
  plan.agent_id = "mvd-native";
  plan.request.task_id = "task-req-1";
  plan.workspace = "/home/u/proj";
  plan.mode = TaskMode::agent;
  ok.plan = plan;
  in.result = ok;
  out = authorize_agent_execution(in);
  EXPECT_EQ(out.state, AuthorizationState::POLICY_DENIED);
  // Setting grants[0] moves the answer from POLICY_DENIED to GUARDRAIL_REQUIRED, so a grant is
  // checked before the guardrail's verdict.
  in.grants[0] = true;
  out = authorize_agent_execution(in);
  EXPECT_EQ(out.state, AuthorizationState::GUARDRAIL_REQUIRED);
  EXPECT_EQ(out.reason, "NOT_AUTHORIZED_FOR_EXECUTION");
  // With these three values changed, an UNVERIFIED verdict is enough to prepare the execution, and
  // the state's name keeps saying that it was not verified.
  in.grants[2] = false;
  in.host[6] = false;
  in.grants[1] = true;
  out = authorize_agent_execution(in);
  EXPECT_EQ(out.state, AuthorizationState::PREPARED_UNVERIFIED);
  ASSERT_TRUE(out.prepared);
  EXPECT_EQ(out.prepared->workspace, "/home/u/proj");

  // From here each case breaks one thing in an input that was just accepted. The workspace is
  // restored before the task id is changed, otherwise the workspace reason would come first.
  in.workspace = " /home/u/other ";
  EXPECT_EQ(authorize_agent_execution(in).reason, "workspace mismatch");
  in.workspace = "/home/u/proj";
  in.result.plan->request.task_id = "someone-else";
  EXPECT_EQ(authorize_agent_execution(in).state, AuthorizationState::IDENTITY_MISMATCH);
  in.result.plan->request.task_id = "task-req-1";
  in.mode = TaskMode::ask;
  // Both modes change together, so the refusal is about ask being read-only and not about a
  // disagreement. mutation_considered tells this case apart from the first one, which has the same
  // reason.
  in.result.mode = TaskMode::ask;
  out = authorize_agent_execution(in);
  EXPECT_EQ(out.reason, "BlockedForMutation");
  EXPECT_FALSE(out.mutation_considered);
  in.mode = in.result.mode = TaskMode::multitask;
  EXPECT_EQ(authorize_agent_execution(in).reason, "CapabilityUnavailable");
  // The mode is still multitask, which was refused a moment ago; the new reason shows that a blank
  // task id is noticed earlier.
  in.result.task_id = " ";
  EXPECT_EQ(authorize_agent_execution(in).reason, "task_id is missing");
}

}  // namespace
}  // namespace mvd
