// The exclusive test of one local model file: the machine freed first (this
// program's servers stopped, Ollama's models unloaded and its process ended,
// LM Studio and stray servers ended, the GPU checked idle), then the model's
// calibration with a three-hour budget, then the tested server stopped and
// the models that ran before started again, on every way out. Blocking; one
// job of the blocking pool. One calibration at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/calibration/calibration_records.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "runtime/process_scans.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

inline constexpr std::string_view kDiagnosticBusy = "Des ressources GPU sont encore utilisées.";
inline constexpr std::uint64_t kBusyGpuMib = 4096;
inline constexpr std::uint64_t kBusyGpuProcessMib = 256;
inline constexpr std::chrono::seconds kDiagnosticBudget{10800};
inline constexpr std::uint32_t kDiagnosticFallbackContext = 8192;

// Everything the diagnostic reaches beyond itself; the defaults are the
// real host, Ollama, nvidia-smi and the calibration run.
struct DiagnosticNeighbours {
  std::function<std::vector<std::string>()> running_models;
  std::function<void(const std::string& model)> stop_model;
  std::function<std::vector<RuntimeProcess>()> outside_runtimes;
  std::function<std::vector<std::uint32_t>()> own_servers;
  // This program's own servers: the process-tree kill.
  std::function<void(std::uint32_t pid)> kill_own_tree;
  // An outside process as the scan saw it: left alone when a service
  // manager supervises it, when its id now names another process or when
  // this user may not signal it.
  std::function<void(const RuntimeProcess& process)> end_outside;
  std::function<Result<json::Value>()> ollama_models;
  std::function<void(const std::string& name)> ollama_unload;
  std::function<std::vector<GpuMemoryRow>()> gpu_memory;
  std::function<std::vector<GpuProcessRow>()> gpu_processes;
  // The notice's last lines: free RAM and the GPUs in use.
  std::function<std::string()> machine_lines;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<CalibrationRecord(const std::string& model, std::uint32_t declared, std::chrono::seconds budget)> run;
  std::function<void(const std::string& model)> restart;
};
DiagnosticNeighbours default_diagnostic_neighbours();

// The outside process ending of the defaults: the identity check, the
// service check, SIGTERM then SIGKILL after 2 s.
void end_outside_runtime(const RuntimeProcess& process);

// The busy message of a machine that still holds GPU resources, or nothing.
std::optional<std::string> machine_busy_message(const std::vector<RuntimeProcess>& outside,
                                                const std::vector<GpuMemoryRow>& gpus,
                                                const std::vector<GpuProcessRow>& processes, bool own_server_left);

// The declared context the run gets: the file's, from 512 to 1,048,575, else 8192.
std::uint32_t diagnostic_declared_context(const std::string& model_file);

// "benchmark" for a blank path, a calibration already running or a stop
// during the preparation; the busy message when the machine is not free;
// otherwise the run's record.
Result<CalibrationRecord> model_diagnostic(const std::string& model_file, const DiagnosticNeighbours& n);

// `model_diagnostic_start` (modelFile): one job of the blocking pool;
// closing the application cancels the run.
void bind_model_diagnostic_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
