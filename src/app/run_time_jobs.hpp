// The blocking jobs that decide something themselves before they run the
// operation they carry: a model start refused once the application closes, a
// context reload refused while a running task uses the model, and the
// context and time budget of a diagnostic. The operations belong to the local
// runtime host and to calibration; a job receives them from its caller, so
// these rules hold whoever supplies them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace mvd {

// The process-wide flag raised when the window's exit event is handled;
// after it no local model server starts. Read without a lock.
bool app_closing();
void raise_app_closing();

inline constexpr const char* kAppClosingText = "Application en fermeture";
inline constexpr const char* kBusyModelText = "Disponible après la tâche.";

// The three launch options of the local runtime host, by position.
struct LaunchOptions {
  bool first = false;
  bool second = false;
  bool third = false;
};

// What a model start or reload job calls in the local runtime host.
struct LocalModelOps {
  std::function<void(const std::string& model_file)> stop_mark_clear;
  std::function<bool(const std::string& model_file)> model_in_use;
  std::function<Result<void>(const std::string& model_file, bool forced)> stop_model_process;
  std::function<Result<void>(const std::string& model_file, const std::string& role, LaunchOptions)>
      resolve_role_instance;
};

// Start of a model for a role: the stop mark is cleared first, then the
// start is refused while the application closes.
Result<void> local_model_start_job(const LocalModelOps& ops, const std::string& model_file, const std::string& role);

// Restart of a model's server with its configured context; refused, touching
// nothing, while a running task uses the model.
Result<void> local_model_context_reload_job(const LocalModelOps& ops, const std::string& model_file,
                                            const std::string& role);

// The context of a diagnostic run: the model's own context length when it
// is known and lies in [512, 1048576), else 8192.
std::uint32_t diagnostic_context(std::optional<std::uint32_t> model_context_length);

inline constexpr std::chrono::seconds kDiagnosticBudget{10800};
inline constexpr std::chrono::seconds kCalibrationBudget{180};

}  // namespace mvd
