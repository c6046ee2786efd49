// The external guardrail protocol "mvd-guardrail/1.0": one child process per
// request, one compact JSON envelope on its standard input (no line end),
// one JSON answer on its standard output, exit code 0 within the limit.
// Here are the operations, verdicts and failure codes, the envelope and its
// payload, and how one exchange's output is judged. Nothing is kept between
// exchanges; every problem is expressed in the exchange, never thrown.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/component_registry.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"
#include "records/plan_request.hpp"

namespace mvd::components {

inline constexpr std::string_view kGuardrailProtocol = "mvd-guardrail/1.0";

enum class GuardrailOperation : std::uint8_t {
  capabilities,
  submit_task,
  revalidate_task,
  get_task_status,
  get_task_events,
  cancel_task
};
inline constexpr std::array<std::string_view, 6> kGuardrailOperationNames = {
    "capabilities", "submit_task", "revalidate_task", "get_task_status", "get_task_events", "cancel_task"};
inline std::string_view operation_wire_name(GuardrailOperation op) {
  return kGuardrailOperationNames[static_cast<std::size_t>(op)];
}

enum class GuardrailVerdict : std::uint8_t {
  ACCEPTED,
  REJECTED,
  COMPLETED,
  UNVERIFIED,
  FAILED,
  UNAVAILABLE,
  PROTOCOL_ERROR,
  TIMEOUT,
  INVALID_RESPONSE,
  DECISION_REQUIRED
};
std::string_view verdict_name(GuardrailVerdict v);
std::optional<GuardrailVerdict> verdict_from_wire(std::string_view wire);

enum class GuardrailFailureCode : std::uint8_t {
  Unavailable,
  ProviderIdMismatch,
  ProtocolMismatch,
  NotImplemented,
  PolicyDenied,
  Ambiguous,
  Duplicate,
  MissingInstalledComponent,
  InstalledComponentIdMismatch,
  Misconfigured,
  TransportUnsupported,
  UnsupportedOperation,
  NonZeroExit
};
std::string_view failure_text(GuardrailFailureCode code);

using mvd::PlanRequest;  // the envelope's payload

struct GuardrailEnvelope {
  std::string protocol = std::string(kGuardrailProtocol);
  std::string operation;
  std::string request_id;
  std::string task_id;
  PlanRequest payload;

  static constexpr auto json_fields() {
    using E = GuardrailEnvelope;
    return codec::record<E>("GuardrailEnvelope", codec::field("protocol", &E::protocol),
                            codec::field("operation", &E::operation), codec::field("request_id", &E::request_id),
                            codec::field("task_id", &E::task_id), codec::field("payload", &E::payload));
  }
};

// Compact, members in declared order, no line end.
std::string serialize_guardrail_envelope(const GuardrailEnvelope& envelope);

struct GuardrailResponse {
  std::string protocol;
  std::string operation;
  std::string request_id;
  std::string task_id;  // empty for "capabilities"
  std::optional<std::string> status;
  std::optional<std::string> version;
  std::optional<json::Value> capabilities;
  std::optional<GuardrailVerdict> verdict;
};

struct ProcessRunRequest {
  ProcessLaunchSpec launch;
  std::string input;
  std::chrono::milliseconds timeout{5000};
};

struct ProcessRunOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when the end was not seen
  bool timed_out = false;
  bool launch_failed = false;
  bool stdout_overflow = false;  // the adapter wrote more than the kept maximum
};

class GuardrailProcessRunner {
 public:
  virtual ~GuardrailProcessRunner() = default;
  virtual ProcessRunOutput run(const ProcessRunRequest& request) const = 0;
};

struct GuardrailExchange {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<GuardrailResponse> response;
  std::optional<std::int32_t> exit_code;
  bool runner_invoked = false;
  bool timed_out = false;
  GuardrailVerdict verdict = GuardrailVerdict::FAILED;
  std::optional<GuardrailFailureCode> failure;
};

// Checks the transport and the program's `ProcessLaunchSpec`, runs the envelope, judges the output.
GuardrailExchange run_guardrail_request(const GuardrailProcessRunner& runner, std::chrono::milliseconds timeout,
                                        std::string_view transport_type, std::string_view transport_mode,
                                        const ProcessLaunchSpec& launch, const GuardrailEnvelope& envelope);
GuardrailExchange interpret_guardrail_exchange(const GuardrailEnvelope& sent, ProcessRunOutput output);

// The answer's kept members, or none when the answer is invalid for the operation.
std::optional<GuardrailResponse> read_guardrail_response(std::string_view operation, std::string_view task_id,
                                                         const json::Value& answer);

struct GuardrailOperationResult {
  std::string task_id;
  std::string request_id;
  std::optional<std::int32_t> exit_code;
  bool invoked = false;
  bool timed_out = false;
  bool protocol_ok = false;
  bool response_ok = false;
  GuardrailOperation operation = GuardrailOperation::capabilities;
  GuardrailVerdict verdict = GuardrailVerdict::FAILED;
  std::optional<GuardrailFailureCode> failure;
};

}  // namespace mvd::components
