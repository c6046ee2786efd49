// Scans of the system's process table (read from /proc, no shell) for
// language-model servers that the registry does not track, and the queries
// of nvidia-smi. No scan ends a process; the callers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd {

struct RuntimeProcess {
  std::string label;  // "ollama", "lmstudio" or "mvd-llama"
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t start_time = 0;  // of the scan, so that a later signal can check the id still names it
};

// Runtime label of a process from its Linux name and command line.
std::optional<std::string> classify_runtime_process(std::string_view name, std::string_view command_line);

// A llama-server counts as this program's own when its process group is one
// the program started, wherever it runs from, or when the managed runtime's
// folder name shows in its path or command line.
std::vector<RuntimeProcess> find_foreign_runtimes();
std::vector<std::uint32_t> find_own_server_processes();
// This program's llama-server processes that serve `model_file` (the same
// file name as a whole command-line argument) and belong to no other live
// instance; "Impossible de vérifier que le processus est arrêté." when the
// process table cannot be read.
Result<std::vector<std::uint32_t>> find_model_server_processes(std::string_view model_file);

struct GpuMemoryRow {
  std::string name;
  std::uint64_t memory_used = 0;  // MiB
};
struct GpuProcessRow {
  std::uint32_t pid = 0;
  std::string process_name;
  std::uint64_t used_memory = 0;  // MiB
};

// nvidia-smi runs at most this long before it is killed.
inline constexpr int kNvidiaSmiLimitMs = 5000;

// The CSV text nvidia-smi prints for one query (empty when it cannot run).
std::string nvidia_smi_query(const char* query);
std::vector<GpuMemoryRow> nvidia_smi_gpu_memory();
std::vector<GpuProcessRow> nvidia_smi_compute_apps();
std::vector<GpuMemoryRow> parse_gpu_memory_lines(std::string_view text);
std::vector<GpuProcessRow> parse_compute_app_lines(std::string_view text);

}  // namespace mvd
