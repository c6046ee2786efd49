// The early answers of a task evaluation, its verification texts, the
// guardrail summary and the preferred models taken from the runtime
// selection; the early answer checked as the whole JSON text the page reads.
#include "agent/loop/evaluation_outcomes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {

// GoogleTest finds this function through the argument's namespace, so it must stay in mvd and
// outside the unnamed namespace below. Without it, a failed row of the verification table would
// not show the five fields as readable words.
void PrintTo(const VerificationFields& f, std::ostream* os) {
  *os << "{" << f.state << " | " << f.reason << " | " << f.gate_state << " | " << f.gate_reason << " | "
      << f.task_operation_state << "}";
}

namespace {

using components::TaskMode;

// The mode is fixed to "agent" here, while the outcome functions take the mode as a separate
// argument. The parameters are the fields whose trimming or fallback the tests check.
RuntimeEvaluationRequest request(std::string request_id, std::optional<std::string> task_id, std::string effort) {
  RuntimeEvaluationRequest r;
  r.request_id = std::move(request_id);
  r.task_id = std::move(task_id);
  r.user_input = "u";
  r.mode = "agent";
  r.work_effort = std::move(effort);
  return r;
}

// Comparing the whole text pins the key order, the nulls and the empty arrays, which checks on
// single fields would let slip.
TEST(EvaluationOutcomes, UnavailableAnswerIsTheWholeRecordInOrder) {
  // The request id is echoed with its spaces, but the blank task id is replaced by "task-" and the
  // trimmed id: " r1 " gives "task-r1". "Rapide" becomes "fast", and the message fills both reason
  // and gate_reason.
  const auto r = unavailable_outcome(request(" r1 ", "   ", "Rapide"), TaskMode::agent, "unknown agent provider foo");
  // The context record is serialised by its own writer and spliced in, so a change to its fields
  // does not break this test; its place in the answer is still checked.
  const std::string context = codec::to_compact(unmeasured_agent_context_usage());
  EXPECT_EQ(write_evaluation_result(r),
            R"({"request_id":" r1 ","task_id":"task-r1","state":"UNAVAILABLE","mode":"AGENT",)"
            R"("verification":"UNAVAILABLE","reason":"unknown agent provider foo","execution_performed":false,)"
            R"("ready_for_execution":false,"gate_state":"UNAVAILABLE","gate_reason":"unknown agent provider foo",)"
            R"("prepared_execution":false,"guardrail":null,"agent_provider_id":"","task_operation_state":"UNAVAILABLE",)"
            R"("mutation_authority":"required","model":"","tool_activity":"NONE","native_answer":"","tool_traces":[],)"
            R"("cancellation":"none","candidate_state":"NONE","candidate_files":[],"change_set":null,"activities":[],)"
            R"("validation":null,"authorization_required":false,"structural_authorization_required":false,)"
            R"("applied_change_sets":[],"validation_history":[],"autonomy":"always_ask","agent_context":)" +
                context + R"(,"stopped":"not-started","applied_effort":"fast","proposal_note":""})");
}

// Asking, planning and debugging carry no right to change files; agent and multitask answers say
// that authority is required.
TEST(EvaluationOutcomes, DecisionRequiredAndModes) {
  struct Case {
    TaskMode mode;
    std::string name, authority;
  };
  for (const auto& c : std::vector<Case>{{TaskMode::ask, "ASK", "none"},
                                         {TaskMode::plan, "PLAN", "none"},
                                         {TaskMode::debug, "DEBUG", "none"},
                                         {TaskMode::agent, "AGENT", "required"},
                                         {TaskMode::multitask, "MULTITASK", "required"}}) {
    // The request says "agent" in every row, so the expected names can come only from the mode
    // argument. The task id " t2 " is trimmed, not replaced, because it is not blank.
    const auto r = decision_required_outcome(request("r2", " t2 ", "max"), c.mode, "multiple model manifests match x");
    EXPECT_EQ(r.mode, c.name);
    EXPECT_EQ(r.mutation_authority, c.authority) << c.name;
    EXPECT_EQ(r.state, "DECISION_REQUIRED");
    // Here gate_reason is a fixed word and the message goes to reason alone, unlike the
    // unavailable answer, where both carry the message.
    EXPECT_EQ(r.gate_reason, "DecisionRequired");
    EXPECT_EQ(r.reason, "multiple model manifests match x");
    EXPECT_EQ(r.task_id, "t2");
    EXPECT_EQ(r.applied_effort, "max");
  }
}

// Words are matched after trimming and without regard to case. An empty word and an unknown one
// such as "high" both fall back to "balanced".
TEST(EvaluationOutcomes, AppliedEffortWords) {
  for (const auto& [word, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "balanced"}, {"RAPIDE", "fast"}, {" Approfondi ", "thorough"}, {"max", "max"}, {"high", "balanced"}})
    EXPECT_EQ(applied_effort_name(word), want) << word;
}

// Checks when the contract's verdict gives way to how the run really ended. That happens only if
// the reason is exactly "CapabilityUnavailable": the lower-case spelling in the second row leaves
// the inputs as they were.
TEST(EvaluationOutcomes, Verification) {
  // The first four inputs are the contract's verdict; the last three tell how the run stopped,
  // what tool activity it had and what became of its candidate.
  struct Case {
    std::string state, reason, gate_state, gate_reason, stopped, activity, candidate;
    VerificationFields want;
  };
  const std::string unverified = "Le contenu demandé n'a pas été vérifié.";
  // "completed" and "candidate" give READY even with no candidate. "stalled" needs CANDIDATE_VALID
  // and "partial" needs APPLIED in these rows; "partial" with NONE stays BLOCKED. "cancelled"
  // stays BLOCKED even with APPLIED. For "not-started" the activity decides: NONE and CONTEXT keep
  // the contract's words, "called" puts "not-started" in both reasons. READY rows leave the gate
  // reason empty.
  const std::vector<Case> cases = {
      // No capability block: the inputs unchanged, the operation state = the state.
      {"READONLY", "read-only", "READONLY", "mutation authority none", "completed", "x", "NONE",
       {"READONLY", "read-only", "READONLY", "mutation authority none", "READONLY"}},
      {"BLOCKED", "capabilityunavailable", "BLOCKED", "x", "completed", "x", "NONE",
       {"BLOCKED", "capabilityunavailable", "BLOCKED", "x", "BLOCKED"}},
      // The block, but nothing ran.
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "CapabilityUnavailable", "not-started", "NONE", "none",
       {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "CapabilityUnavailable", "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "CapabilityUnavailable", "completed", "NONE", "NONE",
       {"READY", "completed", "READY", "", "READY"}},
      {"x", "CapabilityUnavailable", "x", "CapabilityUnavailable", "candidate", "NONE", "NONE",
       {"READY", "candidate", "READY", "", "READY"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "unverified", "NONE", "NONE",
       {"BLOCKED", unverified, "BLOCKED", unverified, "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "unverified", "NONE", "applied",
       {"BLOCKED", unverified, "BLOCKED", unverified, "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "stalled", "NONE", "CANDIDATE_VALID",
       {"READY", "candidate", "READY", "", "READY"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "partial", "NONE", "APPLIED",
       {"READY", "partial", "READY", "", "READY"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "partial", "NONE", "NONE",
       {"BLOCKED", "partial", "BLOCKED", "partial", "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "cancelled", "NONE", "APPLIED",
       {"BLOCKED", "cancelled", "BLOCKED", "cancelled", "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "model_preflight", "MODEL_PREFLIGHT", "NONE",
       {"BLOCKED", "model_preflight", "BLOCKED", "model_preflight", "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "context_unmeasured", "CONTEXT", "NONE",
       {"BLOCKED", "context_unmeasured", "BLOCKED", "context_unmeasured", "BLOCKED"}},
      // A local start that failed: nothing was called, the contract's words stay.
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "not-started", "CONTEXT", "NONE",
       {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "BLOCKED"}},
      {"BLOCKED", "CapabilityUnavailable", "BLOCKED", "", "not-started", "called", "NONE",
       {"BLOCKED", "not-started", "BLOCKED", "not-started", "BLOCKED"}},
  };
  // The stop word and the candidate are printed because some rows share a stop word and differ by
  // candidate, as the two "partial" rows do.
  for (const auto& c : cases)
    EXPECT_EQ(evaluation_verification(c.state, c.reason, c.gate_state, c.gate_reason, c.stopped, c.activity, c.candidate),
              c.want)
        << c.stopped << " / " << c.candidate;
}

// Two kinds of result are summarised: a guardrail that reached a decision, and one that was
// blocked with a message. They fill the same status record from different sources.
TEST(EvaluationOutcomes, GuardrailSummary) {
  using namespace components;
  // With no failure code set, the verdict's word fills state, verdict and reason alike.
  // operation_attempted is what shows up as provider_invoked.
  DecidedGuardrail timed_out;
  timed_out.mode = "external";
  timed_out.verdict = GuardrailVerdict::TIMEOUT;
  timed_out.provider_id = "g1";
  timed_out.operation_attempted = true;
  auto s = component_outcome_status(timed_out);
  EXPECT_EQ(s.mode, "external");
  EXPECT_EQ(s.state, "TIMEOUT");
  EXPECT_EQ(s.verdict, "TIMEOUT");
  EXPECT_EQ(s.reason, "TIMEOUT");
  EXPECT_EQ(s.provider_id, "g1");
  EXPECT_TRUE(s.provider_invoked);

  // A failure code is more precise than the verdict, so the reason reads PROTOCOL_MISMATCH and not
  // PROTOCOL_ERROR.
  DecidedGuardrail mismatch;
  mismatch.mode = "external";
  mismatch.verdict = GuardrailVerdict::PROTOCOL_ERROR;
  mismatch.failure = GuardrailFailureCode::ProtocolMismatch;
  EXPECT_EQ(component_outcome_status(mismatch).reason, "PROTOCOL_MISMATCH");

  // A blocked result has no mode to report, so the field stays empty, and the reason is its own
  // message.
  BlockedGuardrail later{"Le garde-fou externe n'est pas encore disponible.", "t", "r", GuardrailVerdict::UNAVAILABLE,
                         GuardrailFailureCode::NotImplemented};
  s = component_outcome_status(later);
  EXPECT_EQ(s.mode, "");
  EXPECT_EQ(s.state, "NOT_IMPLEMENTED");
  EXPECT_EQ(s.verdict, "UNAVAILABLE");
  EXPECT_EQ(s.reason, later.message);
  // The verdict is still UNAVAILABLE and only the failure code changes, which shows that the state
  // follows the code: NotImplemented has a state of its own, PolicyDenied becomes BLOCKED.
  later.failure = GuardrailFailureCode::PolicyDenied;
  EXPECT_EQ(component_outcome_status(later).state, "BLOCKED");
}

// The three calls share one list of references. Its size staying at 1 shows that a call that fills
// nothing adds no reference either.
TEST(EvaluationOutcomes, FillBlankPreference) {
  std::vector<ComponentRef> refs;
  std::string field = "  ";
  // A field holding only spaces counts as blank, and the value is trimmed before it goes into both
  // the field and the reference.
  fill_blank_preference(field, " qwen ", refs);
  EXPECT_EQ(field, "qwen");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0], (ComponentRef{ComponentType::Model, "qwen"}));

  std::string set = " mine ";
  fill_blank_preference(set, "other", refs);
  EXPECT_EQ(set, " mine ");  // kept as written
  std::string blank;
  // A blank suggestion must not produce a reference to a model with an empty name.
  fill_blank_preference(blank, "   ", refs);
  EXPECT_EQ(blank, "");
  EXPECT_EQ(refs.size(), 1u);
}

// A user's own choice wins over the runtime selection, and the selection fills the gaps.
TEST(EvaluationOutcomes, PreferredModelsFromTheRuntimeSelection) {
  test::TempDir dir;
  test::ScopedEnv env;
  // front_and_agent_bindings takes no path, so this variable is how the test directs it to its own
  // file; it must be set before the call.
  env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "selection.json").string());
  test::write_file(dir / "selection.json",
                   R"({"runtime_id":"ollama","front_role":{"runtime_id":"ollama","model_id":"front-m"},)"
                   R"("agent_role":{"runtime_id":"ollama","model_id":"agent-m"}})");
  components::ProfilePreferences prefs;
  // Already filled, so "agent-m" is ignored and the list ends up holding "front-m" alone.
  prefs.coding_model = "chosen";
  std::vector<ComponentRef> refs;
  front_and_agent_bindings(prefs, refs);
  EXPECT_EQ(prefs.coding_model, "chosen");
  EXPECT_EQ(prefs.front_model, "front-m");
  EXPECT_EQ(refs, (std::vector<ComponentRef>{{ComponentType::Model, "front-m"}}));

  // An unreadable selection changes nothing.
  test::write_file(dir / "selection.json", "{not json");
  // Fresh preferences and a cleared list, so values left from the first half cannot hide a change
  // made by the unreadable file.
  components::ProfilePreferences untouched;
  refs.clear();
  front_and_agent_bindings(untouched, refs);
  EXPECT_EQ(untouched.front_model, "");
  EXPECT_TRUE(refs.empty());
}

}  // namespace
}  // namespace mvd
