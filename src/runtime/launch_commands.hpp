// The page's commands that start local servers: the configured runtime
// (`local_runtime_start`), a model for a role (`local_model_start`), a
// configured instance (`local_instance_start`) and the restart of a model
// with its new context (`local_model_context_reload`). Each launch runs as
// one job of the blocking pool; bind_runtime_commands (runtime_commands.hpp)
// binds them.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "runtime/local_runtime_config.hpp"

namespace mvd {

Result<LocalRuntimeStatus> local_runtime_start_body();
// `try_anyway`: this one start goes ahead beside the loaded models even
// where the memory check asks for a confirmation.
Result<void> local_model_start_body(const std::string& model_file, const std::string& role, bool try_anyway = false);
Result<void> local_model_context_reload_body(const std::string& model_file, const std::string& role);

}  // namespace mvd
