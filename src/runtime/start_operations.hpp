// How the commands, the model restore and other subsystems get a local model
// served: for a role (`resolve_role_instance`, `ensure_local_model_running`),
// by configured instance (`start_configured_instance`), for the configured
// runtime (`launch_saved_instance`) and for a calibration trial
// (`launch_instance_for_calibration`). Every start goes through the one
// launcher; the asynchronous forms run it as one job of the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd {
class RunTime;

inline constexpr std::string_view kUnknownInstanceText = "Instance inconnue";

// Blocking.
// `try_anyway`: the user accepted this one launch beside the loaded models.
Result<std::string> resolve_role_instance(const std::string& model_file, const std::string& role, bool allow_swap,
                                          bool is_restore, bool reuse_any_ready, bool try_anyway = false);
// A live local server of the model for the role, started when none is; a
// start that breaks down gives "Le processus local n’a pas pu démarrer.".
Result<std::string> ensure_local_model_serving(const std::string& model_file, const std::string& role,
                                               bool reuse_any_ready);
Result<std::string> launch_saved_instance(const std::string& model_file, bool allow_swap, bool is_restore);
std::optional<std::uint32_t> served_context_size(std::string_view model_file);
// The port of the running server of the model once started with a context
// of `context_tokens`; `extra_args` (option pairs) go to this launch alone.
Result<std::uint16_t> launch_instance_for_calibration(const std::string& model_file, std::uint32_t context_tokens,
                                                      std::vector<std::string> extra_args = {});

// Asynchronous: `done` gets the endpoint or the failure text, once.
using EndpointDone = std::function<void(Result<std::string>)>;
void ensure_local_model_running(RunTime& run_time, std::string model_file, std::string role, bool reuse_any_ready,
                                EndpointDone done);
void start_configured_instance(RunTime& run_time, std::string instance_id, bool try_anyway, EndpointDone done);

}  // namespace mvd
