/*
 * Runs an external guardrail program as a child process, asks it what it can do, and turns a good
 * answer into an adapter object through which task operations are called. The probe sends a
 * capabilities envelope through run_guardrail_request and the shared runner, then copies the
 * answered flags into the adapter's capabilities and operation states. Later task calls go through
 * call_adapter_operation, which consults those states before it builds an envelope. Failures
 * travel back as verdicts, failure codes and reason texts in the returned structs.
 */
#include "components/guardrail_adapter.hpp"

#include "components/launch_spec.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace mvd::components {
namespace {

// Text that is not valid UTF-8 is dropped whole, not repaired. For stdout this means an otherwise
// good run ends as INVALID_RESPONSE, because an empty answer is refused later.
std::string utf8_or_empty(std::string bytes) { return platform::is_valid_utf8(bytes) ? std::move(bytes) : std::string(); }

GuardrailProbeReport unavailable(std::string verdict, std::string reason) {
  GuardrailProbeReport r;
  r.state = "UNAVAILABLE";
  r.verdict = std::move(verdict);
  r.reason = std::move(reason);
  return r;
}

// Keeps three cases apart: true is Supported, false is Unsupported, and a missing or non-boolean
// member is DeclaredUnverified. Only the first lets call_adapter_operation proceed.
CapabilityState follows(const json::Value& capabilities, std::string_view key) {
  const json::Value* v = capabilities.get(key);
  if (!v || !v->is_bool()) return CapabilityState::DeclaredUnverified;
  return v->as_bool() ? CapabilityState::Supported : CapabilityState::Unsupported;
}

// Unlike follows, this folds a missing or non-boolean member into false, so a capability must be
// stated as true to count.
bool flag(const json::Value& capabilities, std::string_view key) {
  const json::Value* v = capabilities.get(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

ProcessRunOutput run_child_process(const ProcessRunRequest& request) {
  ProcessRunOutput out;
  // validate_launch_spec yields something truthy when it objects. run_guardrail_request makes the
  // same check first, so this one covers callers that use the runner directly.
  if (validate_launch_spec(request.launch)) {
    out.stderr_text = "launch rejected";
    out.launch_failed = true;
    return out;
  }
  platform::ProcessSpec spec = platform::ProcessSpec::of(request.launch.program, request.launch.args);
  spec.working_dir = request.launch.working_dir;
  platform::BoundedRun run;
  run.limit = request.timeout;
  run.pipe_input = true;
  run.input = request.input;
  run.max_out = kGuardrailStdoutLimit;
  run.max_err = kGuardrailStderrLimit;
  run.grace = kGuardrailReaderGrace;
  platform::RunOutput ran = platform::run_bounded(std::move(spec), run);
  if (!ran.started) {
    out.stderr_text = "spawn failed: " + ran.start_error;
    out.launch_failed = true;
    return out;
  }
  out.timed_out = ran.timed_out;
  // The exit code stays empty after a timeout or any end other than a normal exit.
  // interpret_guardrail_exchange treats an empty code like a non-zero one.
  if (!ran.timed_out && ran.status.state == platform::ProcessState::Exited)
    out.exit_code = static_cast<std::int32_t>(ran.status.exit_code);
  // Output cut at the limit may end inside a multi-byte character and so become empty here. The
  // overflow flag is taken separately from the run, so the cut is still reported.
  out.stdout_text = utf8_or_empty(std::move(ran.out));
  out.stderr_text = utf8_or_empty(std::move(ran.err));
  out.stdout_overflow = ran.out_truncated;
  return out;
}

std::shared_ptr<const GuardrailProcessRunner> ChildProcessRunner::shared() {
  // The static local is built once, on first use, and that initialisation is thread-safe. One
  // instance can serve every adapter because the class holds no state.
  static const auto runner = std::make_shared<const ChildProcessRunner>();
  return runner;
}

CapabilityState operation_state(const GuardrailOperations& o, GuardrailOperation op) {
  switch (op) {
    case GuardrailOperation::capabilities: return o.capabilities;
    case GuardrailOperation::submit_task: return o.submit_task;
    case GuardrailOperation::revalidate_task: return o.revalidate_task;
    case GuardrailOperation::get_task_status: return o.get_task_status;
    case GuardrailOperation::get_task_events: return o.get_task_events;
    case GuardrailOperation::cancel_task: return o.cancel_task;
  }
  // Reached only for a value outside the enumerators, which is then refused like an unsupported
  // operation.
  return CapabilityState::Unsupported;
}

bool ExternalGuardrailAdapter::is_ready() const { return !validate_launch_spec(launch); }

GuardrailAdapterDescriptor ExternalGuardrailAdapter::descriptor() const {
  return {protocol, transport_type, transport_mode, capabilities, operations};
}

// The macro argument serves as both the method name and the GuardrailOperation enumerator, so the
// two must be spelled alike.
#define MVD_ADAPTER_OPERATION(name)                                                                             \
  GuardrailOperationResult ExternalGuardrailAdapter::name(std::string_view request_id, const PlanRequest& plan) \
      const {                                                                                                   \
    return call_adapter_operation(*this, GuardrailOperation::name, request_id, plan);                         \
  }
MVD_ADAPTER_OPERATION(submit_task)
MVD_ADAPTER_OPERATION(revalidate_task)
MVD_ADAPTER_OPERATION(get_task_status)
MVD_ADAPTER_OPERATION(get_task_events)
MVD_ADAPTER_OPERATION(cancel_task)
#undef MVD_ADAPTER_OPERATION

GuardrailOperationResult call_adapter_operation(const ExternalGuardrailAdapter& adapter, GuardrailOperation operation,
                                                std::string_view request_id, const PlanRequest& plan) {
  GuardrailOperationResult r;
  r.operation = operation;
  r.task_id = plan.task_id;
  r.request_id = std::string(request_id);
  // This return leaves invoked false, which run_guardrail_operation reads as a refusal by the
  // adapter. The handshake has its own path, so capabilities is turned away here whatever its
  // state.
  if (operation == GuardrailOperation::capabilities ||
      operation_state(adapter.operations, operation) != CapabilityState::Supported) {
    r.verdict = GuardrailVerdict::FAILED;
    r.failure = GuardrailFailureCode::UnsupportedOperation;
    return r;
  }
  GuardrailEnvelope envelope;
  envelope.operation = std::string(operation_wire_name(operation));
  envelope.request_id = std::string(request_id);
  envelope.task_id = plan.task_id;
  envelope.payload = plan;
  const GuardrailExchange e = run_guardrail_request(*adapter.runner, adapter.timeout, adapter.transport_type,
                                                    adapter.transport_mode, adapter.launch, envelope);
  // Without an accepted response the ids set from the request above remain, so the result can
  // still be matched to its task.
  if (e.response) {
    r.task_id = e.response->task_id;
    r.request_id = e.response->request_id;
  }
  r.exit_code = e.exit_code;
  r.timed_out = e.timed_out;
  r.invoked = true;
  // Both flags say only that the verdict is neither of these two. A timeout or a non-zero exit
  // therefore leaves them true, and callers must look at timed_out and exit_code first.
  r.protocol_ok = r.response_ok =
      e.verdict != GuardrailVerdict::PROTOCOL_ERROR && e.verdict != GuardrailVerdict::INVALID_RESPONSE;
  r.verdict = e.verdict;
  r.failure = e.failure;
  return r;
}

PlanRequest capabilities_probe_plan() {
  PlanRequest p;
  p.task_id = "guardrail-capabilities-probe";
  p.interaction_mode = "ask";
  p.task_type = "guardrail-capabilities";
  p.objective = "Inspect external guardrail capabilities";
  p.guardrail_mode = "external";
  p.guardrail = "external-guardrail-adapter";
  p.fail_closed = true;
  p.execution_enabled = false;
  return p;
}

GuardrailProbeReport probe_external_guardrail_capabilities(const InstalledComponent& component,
                                                           std::string_view request_id) {
  auto launch = launch_spec_for_entry(component);
  if (!launch) return unavailable("UNAVAILABLE", launch.message());

  GuardrailEnvelope envelope;
  envelope.operation = "capabilities";
  envelope.request_id = std::string(request_id);
  // The envelope's own task_id stays empty, and the probe's task id travels only in the payload.
  // read_guardrail_response compares no task id for this operation.
  envelope.payload = capabilities_probe_plan();
  const auto runner = ChildProcessRunner::shared();
  GuardrailExchange e =
      run_guardrail_request(*runner, kGuardrailTimeout, "process-json", "single-request", *launch, envelope);
  const std::string verdict(verdict_name(e.verdict));
  // Not every failed exchange has a code: a non-zero exit gives "NonZeroExit" as the reason, while
  // a timeout has none and gets the general sentence.
  if (!e.response)
    return unavailable(verdict, e.failure ? std::string(failure_text(*e.failure))
                                          : std::string("External guardrail capabilities probe failed"));

  // status and capabilities are dereferenced below without a check. That relies on
  // read_guardrail_response accepting a capabilities answer only with a string status and an
  // object of capabilities.
  const GuardrailResponse& answer = *e.response;
  const std::string& status = *answer.status;
  if (!platform::ascii_iequal(status, "available")) {
    auto r = unavailable(verdict, status.empty() ? std::string("External guardrail did not report an available status")
                                                 : "External guardrail status: " + status);
    r.version = answer.version;
    return r;
  }
  const json::Value& caps = *answer.capabilities;
  ExternalGuardrailAdapter adapter;
  // The id comes from the installed component, not from the answer. validate_guardrail_candidate
  // later compares it with the manifest's id.
  adapter.provider_id_ = component.component_id;
  adapter.protocol = answer.protocol;
  adapter.capabilities = {flag(caps, "task_submission"),   flag(caps, "scope_validation"),
                          flag(caps, "candidate_validation"), flag(caps, "revalidation"),
                          flag(caps, "targeted_tests"),    flag(caps, "regression_tests"),
                          flag(caps, "events"),            flag(caps, "candidate_state"),
                          flag(caps, "authoritative_verdicts"), flag(caps, "fail_closed")};
  // The handshake itself proves the first state. The last is fixed at DeclaredUnverified whatever
  // the answer says, and call_adapter_operation refuses an operation in that state.
  adapter.operations = {CapabilityState::Supported,           follows(caps, "task_submission"),
                        follows(caps, "revalidation"),        follows(caps, "candidate_state"),
                        follows(caps, "events"),              CapabilityState::DeclaredUnverified};
  adapter.launch = *launch;
  adapter.version_ = answer.version;
  adapter.runner = runner;

  GuardrailProbeReport r;
  r.state = "AVAILABLE";
  // AVAILABLE does not imply a favourable verdict: an answer with status "available" and no
  // verdict member is reported with verdict UNVERIFIED.
  r.verdict = verdict;
  r.reason = "Live capabilities handshake succeeded";
  r.version = answer.version;
  r.authoritative = adapter.capabilities.authoritative_verdicts;
  r.adapter = std::move(adapter);
  return r;
}

}  // namespace mvd::components
