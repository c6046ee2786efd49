/*
 * Measures one running server in three steps: copy its identity under the registry lock, probe it
 * with the lock released, then lock again to confirm that the same process still runs. The process
 * id taken in the first step ties the steps together. A server that stops or is replaced in
 * between yields a refusal instead of figures mixed from two processes.
 */
#include "runtime/live/instance_report.hpp"

#include "ipc/command_registry.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"

namespace mvd {
namespace {

// Each row becomes a two-element array, so a card named A with 512 MiB is written as ["A", 512].
json::Value name_mib_rows(const std::vector<std::pair<std::string, std::uint64_t>>& rows) {
  json::Array out;
  for (const auto& [name, mib] : rows) out.push_back(json::Array{json::Value(name), json::Value(mib)});
  return out;
}

}  // namespace

std::optional<GpuProcessRow> find_compute_app_of_pid(std::vector<GpuProcessRow> rows, std::uint32_t pid) {
  for (auto& r : rows)
    if (r.pid == pid) return std::move(r);
  return std::nullopt;
}

Result<InstanceReport> measure_instance_report(const std::string& instance_id) {
  InstanceReport report;
  std::uint16_t port = 0;
  {
    // The lock ends with this block. All that is needed later is copied out here, because the
    // entry pointer may no longer be valid once other threads can change the registry.
    auto reg = lock_instance_registry();
    LocalInstance* found = nullptr;
    for (auto& e : reg.entries())
      if (e.instance_id == instance_id && e.state == InstanceState::available) {
        found = &e;
        break;
      }
    // The recorded state can lag behind a process that has exited, so liveness is tested as well.
    if (!found || !instance_alive(*found)) return fail(kInstanceNotLoadedText);
    port = found->port;
    report.pid = process_id(found->job);
    report.instance_id = found->instance_id;
    report.endpoint = found->endpoint;
    report.executable = found->executable;
    report.arguments = found->arguments;
    report.environment = found->environment;
    report.gpus_used = found->gpu_ids;
    report.vram_before_mib = name_mib_rows(found->vram_before);
  }
  report.observed_context = probe_props_n_ctx(port);
  std::vector<std::pair<std::string, std::uint64_t>> after;
  for (const auto& r : nvidia_smi_gpu_memory()) after.emplace_back(r.name, r.memory_used);
  report.vram_after_mib = name_mib_rows(after);
  if (auto row = find_compute_app_of_pid(nvidia_smi_compute_apps(), report.pid))
    report.process_memory_mib = row->used_memory;
  // The entry is searched for afresh. The instance id alone is not enough, since a restart may
  // keep it; the process id must match too.
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries())
    if (e.instance_id == instance_id && process_id(e.job) == report.pid && instance_alive(e)) return report;
  return fail(kInstanceReplacedText);
}

void bind_instance_report_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking(
      "instance_report", run_time, [](std::string id) { return measure_instance_report(id); },
      ipc::arg<std::string>("instanceId"));
}

}  // namespace mvd
