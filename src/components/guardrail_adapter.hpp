// The external guardrail adapter process: the standard runner every
// exchange goes through, the live capabilities handshake, and the adapter
// object a successful handshake yields, through which the task operations
// are called. Each run is one child in its own group, started without a
// shell; its input is written by a thread of its own, its output read by two
// more, and the whole group is killed at the limit, so neither a silent
// adapter nor one that fills its pipes first can hold the caller past it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "components/component_manifest.hpp"
#include "components/guardrail_protocol.hpp"
#include "records/capability.hpp"

namespace mvd::components {

inline constexpr std::chrono::milliseconds kGuardrailTimeout{5000};
// How long the readers may still drain after the adapter ended or was killed.
inline constexpr std::chrono::milliseconds kGuardrailReaderGrace{1000};
inline constexpr std::size_t kGuardrailStdoutLimit = 1u << 20;
inline constexpr std::size_t kGuardrailStderrLimit = 64u << 10;

// The one process runner of the protocol, on the platform's bounded run.
// Never fails: a refused `ProcessLaunchSpec`, a process that cannot start and a
// run past its limit are all told in the output.
ProcessRunOutput run_child_process(const ProcessRunRequest& request);

class ChildProcessRunner final : public GuardrailProcessRunner {
 public:
  ProcessRunOutput run(const ProcessRunRequest& request) const override { return run_child_process(request); }
  static std::shared_ptr<const GuardrailProcessRunner> shared();
};

struct GuardrailAdapterDescriptor {
  std::string protocol;
  std::string transport_type;
  std::string transport_mode;
  GuardrailCapabilities capabilities;
  GuardrailOperations operations;
};

CapabilityState operation_state(const GuardrailOperations& operations, GuardrailOperation op);

class ExternalGuardrailAdapter {
 public:
  std::string provider_id_;
  std::string protocol = std::string(kGuardrailProtocol);
  std::string transport_type = "process-json";
  std::string transport_mode = "single-request";
  GuardrailCapabilities capabilities;
  GuardrailOperations operations;
  ProcessLaunchSpec launch;
  std::optional<std::string> version_;
  std::optional<std::string> problem_;
  std::shared_ptr<const GuardrailProcessRunner> runner = ChildProcessRunner::shared();
  std::chrono::milliseconds timeout = kGuardrailTimeout;

  const std::string& provider_id() const { return provider_id_; }
  // Its `ProcessLaunchSpec` would be accepted now.
  bool is_ready() const;
  const std::optional<std::string>& version() const { return version_; }
  GuardrailAdapterDescriptor descriptor() const;
  std::optional<std::string> problem() const { return problem_; }

  GuardrailOperationResult submit_task(std::string_view request_id, const PlanRequest& plan) const;
  GuardrailOperationResult revalidate_task(std::string_view request_id, const PlanRequest& plan) const;
  GuardrailOperationResult get_task_status(std::string_view request_id, const PlanRequest& plan) const;
  GuardrailOperationResult get_task_events(std::string_view request_id, const PlanRequest& plan) const;
  GuardrailOperationResult cancel_task(std::string_view request_id, const PlanRequest& plan) const;
};

// One task operation (not capabilities); nothing starts unless the
// adapter's live state for it is supported.
GuardrailOperationResult call_adapter_operation(const ExternalGuardrailAdapter& adapter, GuardrailOperation operation,
                                                std::string_view request_id, const PlanRequest& plan);

struct GuardrailProbeReport {
  std::optional<ExternalGuardrailAdapter> adapter;  // only when AVAILABLE
  std::string state;                                // AVAILABLE or UNAVAILABLE
  std::string verdict;
  std::string reason;
  std::optional<std::string> version;
  bool authoritative = false;
  std::string reason_code;  // beside `reason` when the page acts on it
};

// The request's payload of every handshake.
PlanRequest capabilities_probe_plan();

// One "capabilities" exchange with the component's adapter; never fails.
GuardrailProbeReport probe_external_guardrail_capabilities(const InstalledComponent& component,
                                                           std::string_view request_id);

}  // namespace mvd::components
