/*
 * Takes one reading of the registered servers and returns it as snapshots plus figures by model
 * key. The registry is copied first and its lock released, because the measuring that follows
 * sleeps for a window and probes servers. Processor and DRM figures come from two readings around
 * that window; NVML figures and the generation state are then added server by server.
 */
#include "runtime/live/telemetry_sampler.hpp"

#include <chrono>
#include <thread>

#include "app/data_dir.hpp"
#include "platform/nvml.hpp"
#include "platform/process_usage.hpp"
#include "hardware/gpu_inventory.hpp"
#include "hardware/multi_gpu.hpp"
#include "runtime/instance_registry.hpp"

namespace mvd {
namespace {

struct ProcessFigures {
  std::optional<std::uint64_t> ram_bytes;
  std::optional<float> cpu_pct;
  std::optional<std::uint64_t> dedicated_bytes;
  std::optional<float> engine_pct;
  bool has_drm = false;
};

// The copies hold plain values and no job handle, so the pass can use them after the lock is gone.
// A server may therefore end in the meantime, and the later readings must cope with a missing
// process.
std::vector<InstanceSnapshot> copy_registry() {
  std::vector<InstanceSnapshot> out;
  auto reg = lock_instance_registry();
  for (auto& e : reg.entries()) {
    // May change the entry, so it precedes the reading of state and liveness.
    instance_crash_check(e);
    InstanceSnapshot s;
    s.model_file = e.model_file;
    s.key = model_path_key(e.model_file);
    s.state = std::string(instance_state_name(e.state));
    s.endpoint = e.endpoint;
    s.instance_id = e.instance_id;
    s.backend = e.backend;
    s.pid = process_id(e.job);
    s.port = e.port;
    s.alive = instance_alive(e);
    s.gpu_label = e.gpu_names;
    out.push_back(std::move(s));
  }
  return out;
}

// Two readings of /proc (processor ticks and DRM engine time) one window apart.
std::map<std::uint32_t, ProcessFigures> measure_processes(const std::vector<std::uint32_t>& pids) {
  using Clock = std::chrono::steady_clock;
  std::map<std::uint32_t, std::optional<std::uint64_t>> ticks_before;
  std::map<std::uint32_t, std::optional<platform::DrmUsage>> drm_before;
  const auto start = Clock::now();
  for (auto pid : pids) {
    ticks_before[pid] = platform::process_cpu_ticks(pid);
    drm_before[pid] = platform::process_drm_usage(pid);
  }
  // One sleep serves all processes, so the window's cost does not grow with the number of servers.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSampleWindowMs));
  std::map<std::uint32_t, ProcessFigures> out;
  const double processors = platform::online_processors();
  const double tck = static_cast<double>(platform::clock_ticks_per_second());
  for (auto pid : pids) {
    const auto ticks = platform::process_cpu_ticks(pid);
    const auto drm = platform::process_drm_usage(pid);
    // Measured anew for each process, since the readings themselves take time and the real
    // interval exceeds the nominal window.
    const auto interval_ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    ProcessFigures f;
    f.ram_bytes = platform::process_resident_bytes(pid);
    // A missing reading or a counter that went backwards leaves the figure absent; the unsigned
    // subtraction below would otherwise wrap.
    if (ticks && ticks_before[pid] && *ticks >= *ticks_before[pid] && interval_ns > 0) {
      const double busy_s = static_cast<double>(*ticks - *ticks_before[pid]) / tck;
      // Share of the whole machine, not of one processor: 24 ticks at 100 per second are 0.24 s
      // busy, which over 0.12 s is 200, and on 8 processors gives 25 percent.
      f.cpu_pct = static_cast<float>(busy_s / (static_cast<double>(interval_ns) / 1e9) * 100.0 / processors);
    }
    if (drm) {
      f.has_drm = true;
      f.dedicated_bytes = drm->vram_bytes;
      f.engine_pct = drm_before[pid] ? platform::drm_engine_percent(*drm_before[pid], *drm, interval_ns) : 0.0f;
    }
    if (!f.ram_bytes && !ticks) continue;  // the process is gone
    out[pid] = f;
  }
  return out;
}

}  // namespace

SamplingPass run_sampling_pass() {
  SamplingPass pass;
  pass.snapshots = copy_registry();
  std::vector<std::uint32_t> pids;
  for (const auto& s : pass.snapshots)
    if (s.alive) pids.push_back(s.pid);
  std::map<std::uint32_t, ProcessFigures> figures;
  if (!pids.empty()) figures = measure_processes(pids);

  // Carried from one snapshot to the next: an entry with a blank label takes the last device name
  // seen so far in registry order.
  std::string latest_nvml_name;
  std::map<std::string, bool> alive_sample;
  for (auto& s : pass.snapshots) {
    LiveModelSample sample;
    if (s.alive) {
      auto nvml = platform::nvml_process_gpu_usage(s.pid);
      if (!nvml.device_name.empty()) latest_nvml_name = nvml.device_name;
      sample.vram_bytes = nvml.vram_bytes;
      sample.gpu_pct = nvml.gpu_pct;
    }
    const auto f = s.alive ? figures.find(s.pid) : figures.end();
    if (f != figures.end()) {
      // DRM figures replace the NVML ones only where they are present.
      if (f->second.has_drm) {
        if (f->second.dedicated_bytes) sample.vram_bytes = f->second.dedicated_bytes;
        if (f->second.engine_pct) sample.gpu_pct = f->second.engine_pct;
      }
      sample.ram_bytes = f->second.ram_bytes;
      sample.cpu_pct = f->second.cpu_pct;
    }
    if (s.alive && s.state == "available") {
      const auto g = probe_generation_counter(s.port);
      sample.token_count = g.token_count;
      sample.busy = g.busy;
    }
    const auto& key = s.key;
    const auto had = alive_sample.find(key);
    // Several entries may share a model key. A live one replaces what is there, and a dead one
    // never replaces a live one: dead, live, dead keeps the second.
    if (had == alive_sample.end() || s.alive || !had->second) {
      pass.samples[key] = sample;
      alive_sample[key] = s.alive;
    }
    if (trim_white_space(s.gpu_label).empty()) s.gpu_label = latest_nvml_name;
    // A server that is not alive lists its saved device names, without figures.
    if (s.alive)
      for (auto& d : platform::nvml_device_stats(s.pid))
        s.devices.push_back(LiveGpu{short_gpu_name(d.name), d.vram_bytes, d.gpu_pct});
    else
      for (auto& name : saved_multi_gpu_devices(s.model_file)) s.devices.push_back(LiveGpu{name, {}, {}});
  }
  pass.now = unix_now();
  return pass;
}

}  // namespace mvd
