// mvd_runtime (src/runtime/): the local runtime host (llama-server launches,
// the managed runtime, scans and stops), the runtime selection and settings,
// and the Ollama client the keep-alive rules use. Calls the hardware, gguf,
// storage and context libraries, mvd_app, mvd_ipc, mvd_net, records and
// mvd_platform. A higher library reaches it only through the neighbours
// installed at start-up (launch_neighbours).
//
// The one launcher that makes a local llama-server serve a GGUF file
// (`launch_local_instance`). One strictly ordered procedure under the
// process-wide launch lock: configuration, model check, instance record
// chosen or created, reuse of a ready server or join of a starting one,
// replacement of an old placement, residency, executable and back end,
// capabilities read between two stamps, context size, the full command line,
// spawn and registration; then, with the lock released, the readiness wait,
// the outcome in the registry and the start log. It answers the server's
// base address or a French text that keeps the outcome's cause (a stop is a
// stop, a refused endpoint is a refused endpoint, an early exit quotes the
// server's output).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"

namespace mvd {

struct LaunchRequest {
  std::string model_file;
  std::optional<std::string> instance_id;
  bool allow_swap = false;
  bool is_restore = false;
  bool try_anyway = false;
  bool reuse_any_ready = false;
  // The readiness wait instead of startup_deadline_s of the model's size
  // (tests, so that a server that never answers costs them a second).
  std::optional<std::uint64_t> startup_deadline_s;
};

Result<std::string> launch_local_instance(const LaunchRequest& request);

// 30 s below 2 GiB (and for an unknown size), 60 s below 8 GiB, else 120 s.
std::uint64_t startup_deadline_s(std::uint64_t model_size);

// The back end word the server starts for, and whether the placement asks
// for a GPU.
struct BackendChoice {
  std::string word;
  bool gpu_wanted = false;
};
Result<BackendChoice> choose_backend_word(const LaunchFit& plan, const std::optional<PlanGpuRow>& row,
                                          std::string_view fit_word);

// The first "--host" followed by a value names exactly 127.0.0.1, and no
// argument is "0.0.0.0".
bool binds_loopback_only(const std::vector<std::string>& args);

// The calibration override, else the plan's context, else (both 0) the
// calibrated context, else min(declared, 4096) for a declared context of at
// least 512, else 4096.
std::uint32_t launch_context_size(std::uint32_t calibration_override, std::uint32_t plan_context,
                                  std::optional<std::uint32_t> declared,
                                  const std::function<std::optional<std::uint32_t>()>& calibrated);

// The contract's arguments, then the input table on the GPU, the
// calibration pairs, the processor offload options and the cache cap.
Result<std::vector<std::string>> finish_launch_arguments(const planning::LaunchPlan& contract,
                                                         const LaunchFit& plan, std::string_view help,
                                                         const planning::RuntimeBinaryCaps& caps);

// The refusal a failed start answers: the failure itself when there is one,
// else the memory text for a "slow" or "not_recommended" verdict (with the
// code refusal::kTooLarge), else "local.spawn_failed".
Error startup_failure(std::string_view failure, std::string_view fit_class);

// A launch whose context is `context_tokens`: the calibration override is
// set once the launch lock is held and cleared when the lock is released, so
// no other launch ever sees it. `extra_args` (option pairs) are held the
// same way.
Result<std::string> launch_with_calibration_context(const LaunchRequest& request, std::uint32_t context_tokens,
                                                    std::vector<std::string> extra_args = {});

}  // namespace mvd
