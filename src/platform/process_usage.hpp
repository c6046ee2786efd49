// What a running process costs, read from /proc: resident memory, processor
// ticks and, for processes with a DRM client open, GPU memory and engine time
// from their fdinfo entries. A process that cannot be read gives nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace mvd::platform {

// statm's resident pages times the page size.
std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid, const char* proc_root = "/proc");
// The process's memory pushed out to swap: VmSwap of status, in bytes.
std::optional<std::uint64_t> process_swap_bytes(std::uint32_t pid, const char* proc_root = "/proc");
// utime + stime of stat, in clock ticks.
std::optional<std::uint64_t> process_cpu_ticks(std::uint32_t pid, const char* proc_root = "/proc");
std::uint64_t clock_ticks_per_second();
// The "cpu" line of /proc/stat (user nice system idle iowait irq softirq
// steal; guest time is already in user and nice), in clock ticks summed
// over every processor: all of it, and all but idle and iowait.
struct MachineCpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<MachineCpuTicks> machine_cpu_ticks(const char* proc_root = "/proc");
// The online processor count; 1 when the system reports none.
std::uint32_t online_processors();

// The DRM clients of one process, each counted once by drm-client-id.
struct DrmUsage {
  std::uint64_t vram_bytes = 0;                     // drm-memory-vram summed
  std::map<std::string, std::uint64_t> engine_ns;   // drm-engine-<name> summed
  bool engines_readable = true;                     // false when an engine value did not parse
};
// None when the process has no DRM client (or its fds cannot be listed).
std::optional<DrmUsage> process_drm_usage(std::uint32_t pid, const char* proc_root = "/proc");
// The highest engine's share of the interval, percent (0 to 100); 0 when
// the engines cannot be read.
float drm_engine_percent(const DrmUsage& before, const DrmUsage& after, std::uint64_t interval_ns);

}  // namespace mvd::platform
