/*
 * Decides whether an agent request may go ahead, in two stages. evaluate_agent_request checks ids
 * and workspace, selects the components, resolves the agent into a plan and lets the guardrail
 * judge it; its result then goes to authorize_agent_execution, which compares it with the
 * permissions and the workspace given at that moment. Nothing is executed here: the furthest
 * outcome is a prepared execution. The checks run in order and the first that fails gives the
 * answer, so moving one changes which reason is reported. Read-only modes may continue without an
 * agent plan; mutating modes may not.
 */
#include "components/agent_contract.hpp"

#include <algorithm>

#include "components/launch_spec.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

using S = ContractStatus;
using V = GuardrailVerdict;
using R = ContractReason;

namespace resolution {
// The three ways resolve_agent can fail. evaluate_agent_request maps them to different statuses
// for mutating modes and ignores them for read-only ones.
struct Blocked {
  std::vector<R> reasons;
};
struct MissingComponent {
  std::string agent_id;
};
struct DecisionRequired {
  std::string agent_id;
  std::vector<R> reasons;
};
}  // namespace resolution
using ResolutionFailure = std::variant<resolution::Blocked, resolution::MissingComponent, resolution::DecisionRequired>;

bool read_only(TaskMode m) { return !is_mutating_mode(m); }

// Review has no flag of its own and follows the agent flag. A value outside the enum is refused.
bool mode_allowed(TaskMode m, const ModeFlags& f) {
  switch (m) {
    case TaskMode::ask: return f.ask;
    case TaskMode::plan: return f.plan;
    case TaskMode::debug: return f.debug;
    case TaskMode::agent:
    case TaskMode::review: return f.agent;
    case TaskMode::multitask: return f.multitask;
  }
  return false;
}

bool is_external(const GuardrailChoice& c) {
  return std::holds_alternative<guardrail_choice::ExternalAuto>(c) ||
         std::holds_alternative<guardrail_choice::ExternalComponent>(c);
}

bool is_off(const GuardrailChoice& c) { return std::holds_alternative<guardrail_choice::Off>(c); }

bool has_available(const std::vector<AvailableComponent>& list, ComponentType t, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& a) { return a.type == t && a.id == id; });
}

// Trims first, so blanks around the path cannot hide a parent segment at its edge.
bool has_dotdot_component(std::string_view path) { return has_parent_segment(trim_unicode_space(path)); }

// The request shown to the guardrail when there is no agent plan, or when policy forbids the Off
// choice. It is marked fail-closed with execution disabled.
PlanRequest runtime_request(const AgentContractRequest& r, const RoleSelection& sel, const std::string& task_id) {
  PlanRequest p;
  p.task_id = task_id;
  p.interaction_mode = std::string(task_mode_name(r.mode));
  p.task_type = "runtime-request";
  p.original_request = r.task_text;
  p.objective = r.task_text;
  p.coding_model = sel.coding_model;
  p.profile_id = sel.front_model;
  p.agent = sel.agent.value_or("");
  p.workspace = r.workspace;
  p.fail_closed = true;
  p.execution_enabled = false;
  return p;
}

AgentPlan build_agent_plan(const AgentContractRequest& r, const RoleSelection& sel, const std::string& agent_id,
                           bool code_change_granted) {
  AgentPlan plan;
  plan.agent_id = agent_id;
  plan.guardrail_mode = guardrail_mode_name(sel.guardrail);
  plan.workspace = r.workspace;
  if (!sel.coding_model.empty()) plan.coding_model = sel.coding_model;
  // Needs all three: the granted code change, host[6] and a guardrail that is not Off. The grant
  // exists in agent mode alone, so plans for other modes get false.
  plan.may_mutate = code_change_granted && r.host[6] && !is_off(sel.guardrail);
  plan.mode = r.mode;
  PlanRequest& p = plan.request;
  // A placeholder: evaluate_agent_request replaces it with the real task id, which
  // authorize_agent_execution later compares.
  p.task_id = "plan-only";
  p.interaction_mode = std::string(task_mode_name(r.mode));
  p.task_type = "agent-plan";
  p.original_request = r.task_text;
  p.objective = r.task_text;
  p.validation = plan.texts;
  p.coding_model = sel.coding_model;
  p.agent = agent_id;
  p.guardrail_mode = plan.guardrail_mode;
  p.guardrail = plan.guardrail_mode;
  p.workspace = r.workspace;
  return plan;
}

// Looks for one available agent with a manifest and exactly one provider, then checks
// requirements, then capabilities. Success gives a plan, anything else a ResolutionFailure.
std::variant<AgentPlan, ResolutionFailure> resolve_agent(const AgentContractRequest& r, const RoleSelection& sel) {
  const std::string agent_id = sel.agent.value_or("");
  const auto missing = [&] { return ResolutionFailure{resolution::MissingComponent{agent_id}}; };
  const auto blocked = [](R reason) { return ResolutionFailure{resolution::Blocked{{reason}}}; };
  if (!has_available(r.available, ComponentType::Agent, agent_id) || r.providers.empty()) return missing();
  const AgentManifest* manifest = nullptr;
  for (const auto& m : r.agent_manifests)
    if (m.id == agent_id) {
      manifest = &m;
      break;
    }
  std::vector<const AgentProvider*> matching;
  for (const auto* p : r.providers)
    if (p && p->id() == agent_id) matching.push_back(p);
  // Two providers with the same id count as missing, just like none, since nothing here could
  // choose between them.
  if (!manifest || matching.size() != 1) return missing();
  const AgentProvider& provider = *matching.front();
  if (provider.id() != manifest->id) return blocked(R::ProviderIdMismatch);
  const AgentProviderDescriptor d = provider.descriptor();
  // The descriptor states its id separately from the provider, so it is compared as well.
  if (d.id != manifest->id) return blocked(R::ProviderIdMismatch);
  for (const auto requirement : manifest->requirements) {
    if (requirement == AgentRequirement::Workspace) {
      if (!r.workspace || is_blank(*r.workspace)) return blocked(R::WorkspaceInvalid);
    } else if (is_blank(sel.coding_model)) {
      return blocked(R::ModelRoleUnresolved);
    }
  }
  // Status 0 alone can lead to a plan. Status 3 asks for a decision, and the others block with the
  // reason the descriptor gives.
  if (d.status == 0) {
    const auto granted =
        grant_agent_capabilities(manifest->capabilities, d.restrictions, r.host, r.mode, sel.modes.agent, sel.modes.multitask);
    // Must precede the grant check: restriction 2 also makes granted[0] false, so further down the
    // same case would end as blocked instead of asking for a decision.
    if (r.mode == TaskMode::agent && manifest->capabilities.code_change && d.restrictions[0] == 2)
      return ResolutionFailure{resolution::DecisionRequired{agent_id, {R::CapabilityUnavailable}}};
    if (is_off(sel.guardrail) && !r.host[7]) return blocked(R::PolicyDenied);
    // The reason tells who refused: with the host and the agent flag both allowing the change, the
    // agent's own declaration or restriction is at fault, otherwise policy.
    if (r.mode == TaskMode::agent && !granted[0])
      return blocked(r.host[0] && sel.modes.agent ? R::CapabilityUnavailable : R::PolicyDenied);
    return build_agent_plan(r, sel, agent_id, granted[0]);
  }
  if (d.status == 3) return ResolutionFailure{resolution::DecisionRequired{agent_id, {R::CapabilityUnavailable}}};
  return blocked(d.reason);
}

// Picks one reason by priority, not by position: {WorkspaceInvalid, PolicyDenied} gives
// "PolicyDenied". Outside the three ranked reasons the first in the list wins, and an empty list
// gives "blocked".
std::string blocked_reason_text(const std::vector<R>& reasons) {
  const auto holds = [&](R r) { return std::find(reasons.begin(), reasons.end(), r) != reasons.end(); };
  if (holds(R::PolicyDenied)) return "PolicyDenied";
  if (holds(R::ModelRoleUnresolved)) return std::string(contract_reason_text(R::ModelRoleUnresolved));
  if (holds(R::WorkspaceInvalid)) return std::string(contract_reason_text(R::WorkspaceInvalid));
  if (!reasons.empty()) return std::string(contract_reason_text(reasons.front()));
  return "blocked";
}

S status_of(const GuardrailOutcome& outcome) {
  if (const auto* d = std::get_if<DecidedGuardrail>(&outcome)) {
    switch (d->verdict) {
      // An acceptance that is not authoritative counts as unverified, so it cannot make a request
      // ready.
      case V::ACCEPTED: return d->authoritative ? S::ACCEPTED : S::UNVERIFIED;
      case V::FAILED:
      case V::TIMEOUT:
      case V::INVALID_RESPONSE: return S::FAILED;
      case V::REJECTED: return S::REJECTED;
      default: return S::UNVERIFIED;
    }
  }
  const auto& b = std::get<BlockedGuardrail>(outcome);
  using F = GuardrailFailureCode;
  // The order settles overlaps: a guardrail that is not implemented is unavailable even when its
  // verdict asks for a decision, and a decision request wins over the remaining failure codes.
  if (b.failure == F::NotImplemented) return S::UNAVAILABLE;
  if (b.verdict == V::DECISION_REQUIRED || b.failure == F::Ambiguous) return S::DECISION_REQUIRED;
  if (b.failure == F::Unavailable || b.failure == F::MissingInstalledComponent ||
      b.failure == F::InstalledComponentIdMismatch)
    return S::UNAVAILABLE;
  if (b.failure == F::PolicyDenied) return S::BLOCKED;
  return S::FAILED;
}

V verdict_of(const GuardrailOutcome& outcome) {
  return std::visit([](const auto& o) { return o.verdict; }, outcome);
}

// Fills empty ids and leaves others alone, so a guardrail that answered for another request keeps
// its foreign id and authorize_agent_execution can notice the mismatch.
void fill_identity(GuardrailOutcome& outcome, const std::string& request_id, const std::string& task_id) {
  std::visit(
      [&](auto& o) {
        if (o.request_id.empty()) o.request_id = request_id;
        if (o.task_id.empty()) o.task_id = task_id;
      },
      outcome);
}

GuardrailResolutionContext guardrail_context(const AgentContractRequest& r, const RoleSelection& sel,
                                             PlanRequest plan) {
  GuardrailResolutionContext c;
  c.choice = sel.guardrail;
  c.plan = std::move(plan);
  c.request_id = r.request_id;
  c.policy = r.policy;
  c.available = r.available;
  c.installations = r.installations;
  c.manifests = r.guardrail_manifests;
  c.adapters = r.adapters;
  return c;
}

}  // namespace

// The status value is the index, so the names must stay in the order of the enum; a new status
// needs its name at the same place.
std::string_view contract_status_name(ContractStatus status) {
  static constexpr std::string_view kNames[] = {"READY",    "BLOCKED",  "DECISION_REQUIRED", "UNAVAILABLE", "UNVERIFIED",
                                                "READONLY", "ACCEPTED", "REJECTED",          "FAILED"};
  return kNames[static_cast<std::size_t>(status)];
}

std::string task_mode_upper_name(TaskMode mode) {
  std::string name(task_mode_name(mode));
  // Shifts each letter by the distance from 'a' to 'A', which holds for names made of a to z
  // alone; a hyphen or digit would become another character.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return name;
}

// Indexed by the enum value like contract_status_name, with the same rule about order.
std::string_view authorization_state_name(AuthorizationState state) {
  static constexpr std::string_view kNames[] = {"PREPARED",          "PREPARED_UNVERIFIED",
                                                "BLOCKED",           "DECISION_REQUIRED",
                                                "UNAVAILABLE",       "POLICY_DENIED",
                                                "GUARDRAIL_REQUIRED", "AUTHORITATIVE_VERDICT_REQUIRED",
                                                "IDENTITY_MISMATCH", "INVALID_WORKSPACE"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string guardrail_mode_name(const GuardrailChoice& choice) {
  if (std::holds_alternative<guardrail_choice::Off>(choice)) return "off";
  if (std::holds_alternative<guardrail_choice::Basic>(choice)) return "basic";
  if (std::holds_alternative<guardrail_choice::Standard>(choice)) return "standard";
  return "external";
}

// Copies the preferences and collects what is not available without failing; the caller decides
// which gaps matter for its mode.
RoleSelection select_required_components(const ProfilePreferences& p, const std::vector<AvailableComponent>& available) {
  RoleSelection s;
  s.front_model = p.front_model;
  s.coding_model = p.coding_model;
  s.front_effort = p.front_effort;
  s.coding_effort = p.coding_effort;
  s.agent = p.agent;
  s.guardrail = p.guardrail;
  s.modes = p.modes;
  if (!has_available(available, ComponentType::Model, p.front_model))
    s.missing.push_back({p.front_model, "front", ComponentType::Model});
  if (!has_available(available, ComponentType::Model, p.coding_model))
    s.missing.push_back({p.coding_model, "coding", ComponentType::Model});
  if (p.modes.agent) {
    // An agent that was never chosen is recorded with an empty id, which evaluate_agent_request
    // uses to word its answer differently from a named but absent agent.
    if (!p.agent) s.missing.push_back({"", "agent", ComponentType::Agent});
    else if (!has_available(available, ComponentType::Agent, *p.agent))
      s.missing.push_back({*p.agent, "agent", ComponentType::Agent});
  }
  // The automatic external choice names no component, so there is nothing to look up for it here.
  if (const auto* c = std::get_if<guardrail_choice::ExternalComponent>(&p.guardrail))
    if (!has_available(available, ComponentType::Guardrail, c->id))
      s.missing.push_back({c->id, "guardrail", ComponentType::Guardrail});
  return s;
}

std::array<bool, 6> grant_agent_capabilities(const AgentCapabilities& declared,
                                             const std::array<std::uint8_t, 6>& restrictions,
                                             const HostCapabilities& host, TaskMode mode, bool agent_flag,
                                             bool multitask_flag) {
  // Fixes the meaning of the indexes: 0 code change, 1 plan, 2 debug, 3 review, 4 multitask, 5
  // tools. Restrictions and the first six host entries are read with the same numbers.
  const bool declares[6] = {declared.code_change, declared.plan,      declared.debug,
                            declared.review,      declared.multitask, declared.tools};
  std::array<bool, 6> granted{};
  // Any restriction other than 0 takes the capability away, whatever its value.
  for (std::size_t i = 0; i < 6; ++i) granted[i] = declares[i] && restrictions[i] == 0 && host[i];
  // Code change also depends on the mode and the flag: declared, unrestricted and allowed by the
  // host, it is still false in plan mode.
  granted[0] = granted[0] && mode == TaskMode::agent && agent_flag;
  granted[4] = granted[4] && multitask_flag;
  return granted;
}

// The same conditions as granted[4] in grant_agent_capabilities, but found from the agent id. It
// is called once a plan exists, when resolve_agent has already found one manifest and one
// provider.
bool multitask_supported(const AgentContractRequest& r, std::string_view agent_id, bool multitask_flag) {
  const AgentManifest* manifest = nullptr;
  for (const auto& m : r.agent_manifests)
    if (m.id == agent_id) {
      manifest = &m;
      break;
    }
  const AgentProvider* provider = nullptr;
  for (const auto* p : r.providers)
    if (p && p->id() == agent_id) {
      provider = p;
      break;
    }
  if (!manifest || !provider) return false;
  return manifest->capabilities.multitask && provider->descriptor().restrictions[4] == 0 && r.host[4] && multitask_flag;
}

// Compares the two workspaces as trimmed text, without touching the disk: " /work/app " matches
// "/work/app", but "/work/app/" does not. The trimmed form is returned and goes into the prepared
// execution.
Result<std::string> check_authorized_workspace(const std::optional<std::string>& workspace, const AgentPlan& plan) {
  if (!workspace || is_blank(*workspace)) return fail("workspace is missing");
  if (has_dotdot_component(*workspace)) return fail("workspace is invalid");
  if (!plan.workspace) return fail("workspace is missing");
  const std::string_view mine = trim_unicode_space(*workspace);
  if (trim_unicode_space(*plan.workspace) != mine) return fail("workspace mismatch");
  return std::string(mine);
}

AgentContractResult evaluate_agent_request(const AgentContractRequest& r) {
  AgentContractResult out;
  out.request_id = r.request_id;
  out.mode = r.mode;
  out.mutation_authority = read_only(r.mode) ? "none" : "required";
  // A missing or blank task id is derived from the request: request "42" gives "task-42".
  const std::string task_id =
      r.task_id && !is_blank(*r.task_id) ? *r.task_id : "task-" + r.request_id;
  // Returns a copy of everything filled in so far, so a field must be set before the answer that
  // should carry it.
  auto answer = [&](S status, V verdict, std::string reason) {
    out.status = status;
    out.verdict = verdict;
    out.reason = std::move(reason);
    return out;
  };
  // Comes before the task id is stored, since an id derived from a blank request would identify
  // nothing.
  if (is_blank(r.request_id)) return answer(S::FAILED, V::FAILED, "request_id is required");
  out.task_id = task_id;
  if (!r.workspace || is_blank(*r.workspace) || has_dotdot_component(*r.workspace))
    return answer(S::BLOCKED, V::FAILED, "workspace is invalid");

  const RoleSelection sel = select_required_components(r.preferences, r.available);
  if (read_only(r.mode)) {
    for (const auto& m : sel.missing) {
      // Reading needs neither the agent nor the coding model; a missing front model or external
      // guardrail does stop it.
      if (m.role == "agent" || m.role == "coding") continue;
      if (m.role == "front" && is_blank(m.id))
        return answer(S::UNAVAILABLE, V::UNAVAILABLE, "Aucun modèle Front sélectionné.");
      return answer(S::UNAVAILABLE, V::UNAVAILABLE, "missing component " + m.id);
    }
  } else {
    // Tested ahead of the list so that a blank choice is blocked as unresolved, while a named
    // model that is absent is reported as unavailable.
    if (is_blank(sel.coding_model)) return answer(S::BLOCKED, V::FAILED, "model role is unresolved");
    for (const auto& m : sel.missing) {
      // The reverse of the read-only rule: a mutating task does not need the front model.
      if (m.role == "front") continue;
      if (m.role == "agent" && is_blank(m.id)) return answer(S::UNAVAILABLE, V::UNAVAILABLE, "agent is unavailable");
      return answer(S::UNAVAILABLE, V::UNAVAILABLE, "missing component " + m.id);
    }
  }
  if (!mode_allowed(r.mode, sel.modes)) return answer(S::BLOCKED, V::FAILED, "PolicyDenied");

  // The request is refused in any case; the guardrail is still resolved so that its outcome, with
  // ids, goes into the result.
  if (is_off(sel.guardrail) && !r.policy.allow_off) {
    GuardrailOutcome outcome = resolve_guardrail(guardrail_context(r, sel, runtime_request(r, sel, task_id)));
    fill_identity(outcome, r.request_id, task_id);
    out.guardrail = std::move(outcome);
    return answer(S::BLOCKED, V::FAILED, "PolicyDenied");
  }

  auto resolved = resolve_agent(r, sel);
  if (auto* failure = std::get_if<ResolutionFailure>(&resolved)) {
    // For a read-only mode the failure is dropped and the work continues with no plan.
    if (!read_only(r.mode)) {
      if (const auto* b = std::get_if<resolution::Blocked>(failure))
        return answer(S::BLOCKED, V::FAILED, blocked_reason_text(b->reasons));
      if (std::holds_alternative<resolution::MissingComponent>(*failure))
        return answer(S::UNAVAILABLE, V::FAILED, "missing component");
      return answer(S::DECISION_REQUIRED, V::FAILED, "DecisionRequired");
    }
  } else {
    AgentPlan& plan = std::get<AgentPlan>(resolved);
    plan.request.task_id = task_id;
    out.plan = std::move(plan);
    // The plan is already stored here, so the blocked answer still shows which agent was meant.
    if (r.mode == TaskMode::multitask && !multitask_supported(r, out.plan->agent_id, sel.modes.multitask))
      return answer(S::BLOCKED, V::FAILED, "CapabilityUnavailable");
  }

  // The guardrail judges the agent plan when there is one, otherwise a general request carrying
  // the same task text and workspace.
  PlanRequest judged = out.plan ? out.plan->request : runtime_request(r, sel, task_id);
  const auto context = guardrail_context(r, sel, std::move(judged));
  GuardrailOutcome outcome = [&] {
    // An external guardrail is asked about its capabilities alone for a read-only task and
    // receives the task itself for a mutating one. The last branch serves the built-in choices and
    // Off, because a mutating request without a plan has already been answered.
    if (is_external(sel.guardrail) && read_only(r.mode))
      return evaluate_guardrail(context, GuardrailOperation::capabilities);
    if (is_external(sel.guardrail) && out.plan) return evaluate_guardrail(context, GuardrailOperation::submit_task);
    return resolve_guardrail(context);
  }();
  fill_identity(outcome, r.request_id, task_id);

  const auto* decided = std::get_if<DecidedGuardrail>(&outcome);
  out.ready = decided && decided->verdict == V::ACCEPTED && decided->authoritative;
  out.status = status_of(outcome);
  out.verdict = out.ready ? V::ACCEPTED : verdict_of(outcome);
  out.reason = out.ready ? "READY_FOR_EXECUTION" : "closed";
  // A read-only task becomes READONLY even when the guardrail failed or was unavailable, as it
  // needs no mutation authority. The verdict keeps what the guardrail said; a blocked status and
  // the Off choice are left as they are.
  if (read_only(r.mode) && out.status != S::BLOCKED && !is_off(sel.guardrail)) {
    out.status = S::READONLY;
    out.reason = "read-only task; mutation authority none";
  }
  out.guardrail = std::move(outcome);
  return out;
}

// Checks in turn the result, the identities, the mode, the permissions, the plan and the
// workspace, and fills in prepared when they all hold. The input is read, never changed.
AuthorizationOutcome authorize_agent_execution(const AuthorizationInput& in) {
  using A = AuthorizationState;
  const AgentContractResult& result = in.result;
  AuthorizationOutcome out;
  out.request_id = result.request_id;
  out.task_id = result.task_id;
  out.mode = in.mode;
  out.verdict = result.verdict;
  if (result.plan) {
    out.agent_id = result.plan->agent_id;
    out.coding_model = result.plan->coding_model;
  }
  auto answer = [&](A state, std::string reason) {
    out.state = state;
    out.reason = std::move(reason);
    return out;
  };
  // The flag records whether a change was at stake: ask, plan and review pass false, the other
  // refusals made through here keep true.
  auto blocked_for_mutation = [&](bool considered = true) {
    out.mutation_considered = considered;
    return answer(A::BLOCKED, "BlockedForMutation");
  };
  const std::string task_id = result.task_id.value_or("");
  // Two or more providers call for a decision before anything else is looked at.
  if (in.provider_count >= 2) return answer(A::DECISION_REQUIRED, "DecisionRequired");
  if (result.status == S::UNAVAILABLE) return answer(A::UNAVAILABLE, "agent is unavailable");
  if (result.status == S::DECISION_REQUIRED) return answer(A::DECISION_REQUIRED, "DecisionRequired");
  if (is_blank(task_id)) return answer(A::IDENTITY_MISMATCH, "task_id is missing");
  if (is_blank(result.request_id)) return answer(A::IDENTITY_MISMATCH, "request_id is missing");
  if (result.status == S::BLOCKED || result.status == S::REJECTED || result.status == S::FAILED ||
      result.mode != in.mode)
    return blocked_for_mutation();
  if (result.guardrail) {
    const auto [g_request, g_task] = std::visit([](const auto& o) { return std::pair{o.request_id, o.task_id}; },
                                                *result.guardrail);
    // An empty guardrail id is accepted as not stated; one that is filled in must match exactly.
    if ((!g_request.empty() && g_request != result.request_id) || (!g_task.empty() && g_task != task_id))
      return answer(A::IDENTITY_MISMATCH, "identity mismatch");
  }
  if (in.mode == TaskMode::ask || in.mode == TaskMode::plan) return blocked_for_mutation(false);
  if (in.mode == TaskMode::debug && !in.grants[3]) return blocked_for_mutation();
  if (in.mode == TaskMode::review) return blocked_for_mutation(false);
  if (in.mode == TaskMode::multitask && (!in.multitask_permission || !in.modes.multitask))
    return answer(A::BLOCKED, "CapabilityUnavailable");
  if (!in.modes.agent || !in.host[0] || !in.grants[0]) return answer(A::POLICY_DENIED, "PolicyDenied");
  if (!result.plan) return answer(A::UNAVAILABLE, "agent is unavailable");
  const AgentPlan& plan = *result.plan;
  // The plan must carry the very task id of the result, so a plan made for another task cannot be
  // used.
  if (plan.request.task_id != task_id || plan.foreign_plan) return answer(A::IDENTITY_MISMATCH, "identity mismatch");
  if (plan.mode != in.mode) return blocked_for_mutation();
  auto workspace = check_authorized_workspace(in.workspace, plan);
  if (!workspace) return answer(A::INVALID_WORKSPACE, workspace.message());
  if (is_blank(plan.agent_id)) return answer(A::UNAVAILABLE, "agent is unavailable");

  auto prepared = [&](A state, std::string reason) {
    // Copies the reason into the record first; the next line moves it away, so the two cannot
    // change places.
    out.prepared = PreparedExecution{result.request_id, task_id,    *workspace, plan.agent_id, plan.coding_model,
                                     plan.request,      plan.mode, state,      reason};
    return answer(state, std::move(reason));
  };
  const auto* decided = result.guardrail ? std::get_if<DecidedGuardrail>(&*result.guardrail) : nullptr;
  // The full state needs the permission, the confirmation and an authoritative acceptance, found
  // both in the guardrail outcome and in the overall verdict.
  if (result.guardrail && in.prepare_permission && in.prepare_confirmed && decided && decided->authoritative &&
      decided->verdict == V::ACCEPTED && result.verdict == V::ACCEPTED)
    return prepared(A::PREPARED, "AUTHORIZED_TO_PREPARE");
  // Without that acceptance, an unverified preparation remains possible when grants[1] is set and
  // both grants[2] and host[6] are off. host[6] is also what lets a plan mutate, so such a plan
  // does not get through unverified.
  if (in.grants[2] || in.host[6] || !in.grants[1]) {
    // An accepted verdict is lowered to UNVERIFIED, so the refusal does not carry a verdict that
    // reads as approval; other verdicts pass unchanged.
    out.verdict = result.verdict == V::ACCEPTED ? V::UNVERIFIED : result.verdict;
    return answer(result.guardrail ? A::AUTHORITATIVE_VERDICT_REQUIRED : A::GUARDRAIL_REQUIRED,
                  "NOT_AUTHORIZED_FOR_EXECUTION");
  }
  return prepared(A::PREPARED_UNVERIFIED, "PreparedUnverified");
}

}  // namespace mvd::components
