// The llama-server command line pieces that belong to this host: the base
// arguments of every server, the override-tensor test of a help text, the
// calibration hooks that steer the next launch (its context size and extra
// option pairs), and the tuning options of the running server read back
// from its recorded arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mvd {

// "-m" model "--host" "127.0.0.1" "--port" port, then "--mmproj" and the
// projector when the model has one, then "--ctx-size" and the calibration
// context when that is above 511.
std::vector<std::string> build_server_args(std::string_view model_file, std::uint16_t port);
// The base arguments, plus "--n-gpu-layers" min(layers, 64) for "amd" or
// "nvidia" with a count above 0.
std::vector<std::string> server_args_with_gpu_layers(std::string_view model_file, std::uint16_t port,
                                                     std::string_view vendor, std::uint32_t gpu_layers);

bool help_offers_override_tensor(std::string_view help);

// 0 outside calibration launches.
std::uint32_t calibration_context_override();
void set_calibration_context_override(std::uint32_t tokens);

void set_calibration_launch_args(std::vector<std::string> args);
void clear_calibration_launch_args();
// Option pairs for one launch only: the launcher sets them once its lock is
// held and empties them when it lets the lock go, so no other launch sees
// them.
void set_locked_launch_args(std::vector<std::string> args);
// Appends the calibration pairs (the one launch's, then the process-wide
// ones) whose option the help text mentions and the
// arguments do not hold yet (an odd last element is ignored).
void append_calibration_launch_args(std::vector<std::string>& args, std::string_view help);

// The tuning options (and their values) of the first registered server
// whose process runs, joined by blanks; empty when none runs.
std::string running_instance_tuning_args();
// The same for the running server of that model file.
std::string instance_tuning_args(std::string_view model_file);
std::string tuning_args_of(std::string_view recorded_arguments);

}  // namespace mvd
