#include "components/guardrail_adapter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "components/launch_spec.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace mvd::components {
namespace {

using Clock = std::chrono::steady_clock;

// What the pump threads share: a stop event the run raises when their time
// is up, and a count of the pumps still working.
struct PumpBoard {
  int stop_fd = -1;
  std::mutex lock;
  std::condition_variable idle;
  int working = 0;

  void finished() {
    std::lock_guard g(lock);
    --working;
    idle.notify_all();
  }
};

// Waits until fd is ready for `events` or the stop event fires; false on stop.
bool wait_ready(int fd, short events, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

void write_input(int fd, std::string input, PumpBoard* board) {
  // A closed pipe must fail the write, not end the program.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::size_t sent = 0;
  while (sent < input.size() && wait_ready(fd, POLLOUT, board->stop_fd)) {
    const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);  // the adapter sees the end of its input
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  board->finished();
}

void read_output(int fd, std::size_t limit, std::string* sink, bool* overflow, PumpBoard* board) {
  char buffer[65536];
  while (wait_ready(fd, POLLIN, board->stop_fd)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::size_t room = limit - std::min(limit, sink->size());
    const std::size_t got = static_cast<std::size_t>(n);
    sink->append(buffer, std::min(room, got));
    if (got > room) *overflow = true;  // drained and dropped, so the adapter is never stuck on a full pipe
  }
  ::close(fd);
  board->finished();
}

std::string utf8_or_empty(std::string bytes) { return platform::is_valid_utf8(bytes) ? std::move(bytes) : std::string(); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

GuardrailProbeReport unavailable(std::string verdict, std::string reason) {
  GuardrailProbeReport r;
  r.state = "UNAVAILABLE";
  r.verdict = std::move(verdict);
  r.reason = std::move(reason);
  return r;
}

CapabilityState follows(const json::Value& capabilities, std::string_view key) {
  const json::Value* v = capabilities.get(key);
  if (!v || !v->is_bool()) return CapabilityState::DeclaredUnverified;
  return v->as_bool() ? CapabilityState::Supported : CapabilityState::Unsupported;
}

bool flag(const json::Value& capabilities, std::string_view key) {
  const json::Value* v = capabilities.get(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

ProcessRunOutput run_child_process(const ProcessRunRequest& request) {
  ProcessRunOutput out;
  if (validate_launch_spec(request.launch)) {
    out.stderr_text = "launch rejected";
    out.launch_failed = true;
    return out;
  }
  platform::ProcessSpec spec = platform::ProcessSpec::of(request.launch.program, request.launch.args);
  spec.working_dir = request.launch.working_dir;
  spec.stdin_mode = platform::StreamMode::Pipe;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  const auto start = Clock::now();
  auto spawned = platform::ChildProcess::spawn(spec);
  if (!spawned) {
    out.stderr_text = "spawn failed: " + spawned.message();
    out.launch_failed = true;
    return out;
  }
  platform::ChildProcess& child = **spawned;
  const int in_fd = child.take_stdin();
  const int out_fd = child.take_stdout();
  const int err_fd = child.take_stderr();
  for (int fd : {in_fd, out_fd, err_fd}) set_nonblocking(fd);

  PumpBoard board;
  board.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  std::string out_bytes, err_bytes;
  bool out_overflow = false, err_overflow = false;
  std::vector<std::thread> pumps;
  bool pumps_started = board.stop_fd >= 0;
  int pending[3] = {in_fd, out_fd, err_fd};
  if (pumps_started) {
    try {
      board.working = 3;
      pumps.emplace_back(write_input, in_fd, request.input, &board);
      pending[0] = -1;
      pumps.emplace_back(read_output, out_fd, kGuardrailStdoutLimit, &out_bytes, &out_overflow, &board);
      pending[1] = -1;
      pumps.emplace_back(read_output, err_fd, kGuardrailStderrLimit, &err_bytes, &err_overflow, &board);
      pending[2] = -1;
    } catch (const std::system_error&) {
      pumps_started = false;
      std::lock_guard g(board.lock);
      board.working -= static_cast<int>(3 - pumps.size());
    }
  }
  auto stop_pumps = [&] {
    if (board.stop_fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(board.stop_fd, &one, sizeof one);
    }
    for (auto& t : pumps) t.join();
    for (int& fd : pending)
      if (fd >= 0) ::close(fd);
    if (board.stop_fd >= 0) ::close(board.stop_fd);
  };
  if (!pumps_started) {
    // The adapter runs, but nothing could feed or drain it: end it.
    child.kill_group();
    child.wait_exit(kGuardrailReaderGrace, std::chrono::milliseconds(5));
    stop_pumps();
    out.stderr_text = "spawn failed: the adapter's input and output threads could not start";
    out.launch_failed = true;
    return out;
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const auto left = request.timeout > elapsed ? request.timeout - elapsed : std::chrono::milliseconds(0);
  if (child.wait_exit(left, std::chrono::milliseconds(5))) {
    if (const auto code = child.exit_code()) out.exit_code = static_cast<std::int32_t>(*code);
  } else {
    child.kill_group();
    child.wait_exit(kGuardrailReaderGrace, std::chrono::milliseconds(5));
    out.timed_out = true;
  }
  {
    // Whatever still holds the pipes (something the adapter left behind)
    // gets a moment, then the pumps let go.
    std::unique_lock g(board.lock);
    board.idle.wait_for(g, kGuardrailReaderGrace, [&] { return board.working == 0; });
  }
  stop_pumps();
  out.stdout_text = utf8_or_empty(std::move(out_bytes));
  out.stderr_text = utf8_or_empty(std::move(err_bytes));
  out.stdout_overflow = out_overflow;
  return out;
}

std::shared_ptr<const GuardrailProcessRunner> ChildProcessRunner::shared() {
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
  return CapabilityState::Unsupported;
}

bool ExternalGuardrailAdapter::is_ready() const { return !validate_launch_spec(launch); }

GuardrailAdapterDescriptor ExternalGuardrailAdapter::descriptor() const {
  return {protocol, transport_type, transport_mode, capabilities, operations};
}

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
  if (e.response) {
    r.task_id = e.response->task_id;
    r.request_id = e.response->request_id;
  }
  r.exit_code = e.exit_code;
  r.timed_out = e.timed_out;
  r.invoked = true;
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
  envelope.payload = capabilities_probe_plan();
  const auto runner = ChildProcessRunner::shared();
  GuardrailExchange e =
      run_guardrail_request(*runner, kGuardrailTimeout, "process-json", "single-request", *launch, envelope);
  const std::string verdict(verdict_name(e.verdict));
  if (!e.response)
    return unavailable(verdict, e.failure ? std::string(failure_text(*e.failure))
                                          : std::string("External guardrail capabilities probe failed"));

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
  adapter.provider_id_ = component.component_id;
  adapter.protocol = answer.protocol;
  adapter.capabilities = {flag(caps, "task_submission"),   flag(caps, "scope_validation"),
                          flag(caps, "candidate_validation"), flag(caps, "revalidation"),
                          flag(caps, "targeted_tests"),    flag(caps, "regression_tests"),
                          flag(caps, "events"),            flag(caps, "candidate_state"),
                          flag(caps, "authoritative_verdicts"), flag(caps, "fail_closed")};
  adapter.operations = {CapabilityState::Supported,           follows(caps, "task_submission"),
                        follows(caps, "revalidation"),        follows(caps, "candidate_state"),
                        follows(caps, "events"),              CapabilityState::DeclaredUnverified};
  adapter.launch = *launch;
  adapter.version_ = answer.version;
  adapter.runner = runner;

  GuardrailProbeReport r;
  r.state = "AVAILABLE";
  r.verdict = verdict;
  r.reason = "Live capabilities handshake succeeded";
  r.version = answer.version;
  r.authoritative = adapter.capabilities.authoritative_verdicts;
  r.adapter = std::move(adapter);
  return r;
}

}  // namespace mvd::components
