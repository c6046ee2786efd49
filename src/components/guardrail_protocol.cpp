/*
 * Turns a request envelope into one run of the guardrail program and judges what came back.
 * run_guardrail_request checks the transport and launch spec, hands the serialized envelope to the
 * runner, and passes the output to interpret_guardrail_exchange. That function rules out process
 * failures first, then checks the answer's shape and identity, and leaves the members specific to
 * an operation to read_guardrail_response. The enum-to-text tables rely on their entries standing
 * in enumerator order.
 */
#include "components/guardrail_protocol.hpp"

#include "components/launch_spec.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

// Indexed by the numeric value of GuardrailVerdict, so a new or moved enumerator needs the same
// change here and in kVerdictWire.
constexpr std::array<std::string_view, 10> kVerdictNames = {
    "ACCEPTED",    "REJECTED",       "COMPLETED", "UNVERIFIED",       "FAILED",
    "UNAVAILABLE", "PROTOCOL_ERROR", "TIMEOUT",   "INVALID_RESPONSE", "DECISION_REQUIRED"};
constexpr std::array<std::string_view, 10> kVerdictWire = {
    "accepted",    "rejected",       "completed", "unverified",       "failed",
    "unavailable", "protocol_error", "timeout",   "invalid_response", "decision_required"};
// Indexed by GuardrailFailureCode, and the text need not resemble the enumerator: Misconfigured
// has value 9 and yields "ENTRYPOINT_REQUIRED".
constexpr std::array<std::string_view, 13> kFailureTexts = {
    "REQUESTED_COMPONENT_UNAVAILABLE", "GUARDRAIL_PROVIDER_ID_MISMATCH", "PROTOCOL_MISMATCH",
    "NotImplemented",                  "PolicyDenied",                   "Ambiguous",
    "Duplicate",                       "MISSING_INSTALLED_COMPONENT",    "INSTALLED_COMPONENT_ID_MISMATCH",
    "ENTRYPOINT_REQUIRED",             "TransportUnsupported",           "UnsupportedOperation",
    "NonZeroExit"};

// Builds an exchange that stopped before any process was run, so runner_invoked stays false and
// there is no exit code.
GuardrailExchange ended(GuardrailVerdict verdict, std::optional<GuardrailFailureCode> failure = std::nullopt) {
  GuardrailExchange e;
  e.verdict = verdict;
  e.failure = failure;
  return e;
}

// Returns a pointer into the object, valid only while that object lives. A member of another type
// looks the same as a missing one.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::string_view verdict_name(GuardrailVerdict v) { return kVerdictNames[static_cast<std::size_t>(v)]; }

// The position found in the table is the enumerator's value. Matching is exact, so "accepted" is
// known but "ACCEPTED" is not.
std::optional<GuardrailVerdict> verdict_from_wire(std::string_view wire) {
  for (std::size_t i = 0; i < kVerdictWire.size(); ++i)
    if (kVerdictWire[i] == wire) return static_cast<GuardrailVerdict>(i);
  return std::nullopt;
}

std::string_view failure_text(GuardrailFailureCode code) { return kFailureTexts[static_cast<std::size_t>(code)]; }

std::string serialize_guardrail_envelope(const GuardrailEnvelope& envelope) { return codec::to_compact(envelope); }

std::optional<GuardrailResponse> read_guardrail_response(std::string_view operation, std::string_view task_id,
                                                         const json::Value& answer) {
  GuardrailResponse r;
  // A missing verdict is tolerated here, but one that is present and not a known string spoils the
  // whole answer.
  if (const json::Value* v = answer.get("verdict")) {
    if (!v->is_string()) return std::nullopt;
    r.verdict = verdict_from_wire(v->as_string());
    if (!r.verdict) return std::nullopt;
  }
  if (const std::string* s = string_member(answer, "status")) r.status = *s;
  if (const std::string* s = string_member(answer, "version")) r.version = *s;
  if (const json::Value* v = answer.get("capabilities")) r.capabilities = *v;
  const std::string* answered_task = string_member(answer, "task_id");
  const bool same_task = answered_task && *answered_task == task_id;

  if (operation == "submit_task" || operation == "revalidate_task") {
    const json::Value* result = answer.get("result");
    // Either a verdict or a result object is enough. An answer with only a result passes and later
    // gets the verdict UNVERIFIED.
    if (!same_task || !(r.verdict || (result && result->is_object()))) return std::nullopt;
  } else if (operation == "get_task_status") {
    if (!same_task || !r.status) return std::nullopt;
  } else if (operation == "get_task_events") {
    const json::Value* events = answer.get("events");
    if (!same_task || !events || !events->is_array()) return std::nullopt;
  } else if (operation == "capabilities") {
    if (!r.status || !r.capabilities || !r.capabilities->is_object()) return std::nullopt;
    return r;  // task id stays empty
  } else {
    // cancel_task has no branch above, so an answer to it is refused here and its exchange ends as
    // INVALID_RESPONSE.
    return std::nullopt;
  }
  // The pointer cannot be null here, since each branch that reaches this line has required
  // same_task.
  r.task_id = *answered_task;
  return r;
}

GuardrailExchange interpret_guardrail_exchange(const GuardrailEnvelope& sent, ProcessRunOutput output) {
  GuardrailExchange e;
  e.stdout_text = std::move(output.stdout_text);
  e.stderr_text = std::move(output.stderr_text);
  e.exit_code = output.exit_code;
  e.timed_out = output.timed_out;
  e.runner_invoked = true;
  // Moves the exchange out, so each path may call it once and must not touch e afterwards.
  auto decide = [&](GuardrailVerdict v, std::optional<GuardrailFailureCode> f = std::nullopt) {
    e.verdict = v;
    e.failure = f;
    return std::move(e);
  };
  using V = GuardrailVerdict;
  if (output.launch_failed) return decide(V::FAILED);
  // Must come before the exit code test: a timed-out run has no exit code and would otherwise be
  // reported as NonZeroExit.
  if (output.timed_out) return decide(V::TIMEOUT);
  if (!output.exit_code || *output.exit_code != 0) return decide(V::FAILED, GuardrailFailureCode::NonZeroExit);
  // An answer past the kept maximum is cut, so it is no answer.
  if (output.stdout_overflow) return decide(V::INVALID_RESPONSE);
  // The view refers to e.stdout_text, so it has to be parsed before decide moves the exchange
  // away.
  const std::string_view trimmed = trim_unicode_space(e.stdout_text);
  if (trimmed.empty()) return decide(V::INVALID_RESPONSE);
  json::Value answer;
  // parse_into gives a truthy result on failure, hence the test without negation.
  if (json::parse_into(trimmed, answer) || !answer.is_object()) return decide(V::INVALID_RESPONSE);
  const std::string* protocol = string_member(answer, "protocol");
  const std::string* operation = string_member(answer, "operation");
  const std::string* request_id = string_member(answer, "request_id");
  if (!protocol || !operation || !request_id) return decide(V::INVALID_RESPONSE);
  if (*protocol != kGuardrailProtocol || *protocol != sent.protocol)
    return decide(V::PROTOCOL_ERROR, GuardrailFailureCode::ProtocolMismatch);
  // An answer to another operation or request is rejected even when well formed, so a stale or
  // mixed-up reply cannot pass for this one.
  if (*operation != sent.operation || *request_id != sent.request_id) return decide(V::INVALID_RESPONSE);
  auto response = read_guardrail_response(sent.operation, sent.task_id, answer);
  if (!response) return decide(V::INVALID_RESPONSE);
  response->protocol = *protocol;
  response->operation = *operation;
  response->request_id = *request_id;
  // Read before the response is moved into the exchange. An answer that names no verdict counts as
  // UNVERIFIED, not as a success.
  const V verdict = response->verdict.value_or(V::UNVERIFIED);
  e.response = std::move(response);
  return decide(verdict);
}

GuardrailExchange run_guardrail_request(const GuardrailProcessRunner& runner, std::chrono::milliseconds timeout,
                                        std::string_view transport_type, std::string_view transport_mode,
                                        const ProcessLaunchSpec& launch, const GuardrailEnvelope& envelope) {
  if (transport_type != "process-json" || transport_mode != "single-request")
    return ended(GuardrailVerdict::UNAVAILABLE, GuardrailFailureCode::TransportUnsupported);
  // Checked before serializing, so a refused spec gets the Misconfigured code. A launch failure
  // found later by the runner ends as FAILED without a code.
  if (validate_launch_spec(launch)) return ended(GuardrailVerdict::FAILED, GuardrailFailureCode::Misconfigured);
  ProcessRunRequest request{launch, serialize_guardrail_envelope(envelope), timeout};
  return interpret_guardrail_exchange(envelope, runner.run(request));
}

}  // namespace mvd::components
