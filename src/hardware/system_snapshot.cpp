/*
 * Assembles one snapshot of processor, memory, own process, temperatures, GPUs and motherboard.
 * HardwareState keeps what must outlive a sample: the previous counters, cached readings and the
 * times they were taken. Its constructor takes the first counters, so even the first sample has an
 * interval to measure. Three mutexes guard separate parts of that state; a sample takes them one
 * after another, never nested, and queries the GPUs while holding none. Usage figures cover the
 * time since the last successful reading by whichever caller shares the state.
 */
#include "hardware/system_snapshot.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "hardware/hwmon.hpp"
#include "hardware/machine_profile.hpp"
#include "platform/file_text.hpp"
#include "platform/process_output.hpp"
#include "platform/process_usage.hpp"
#include "platform/system_memory.hpp"
#include "platform/system_roots.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
// Shared by three caches: the swap figures, the clocks from cpuinfo and the temperatures.
constexpr auto kSlowRefresh = std::chrono::seconds(8);

// An unreadable file looks the same as an empty one.
std::string read_text(const fs::path& p) { return platform::read_file_text(p).value_or(""); }

std::optional<std::string> trimmed_file(const fs::path& p) {
  const auto bytes = platform::read_file_text(p);
  if (!bytes) return std::nullopt;
  const std::string t(trim_white_space(platform::decode_utf8_lossy(*bytes)));
  if (t.empty()) return std::nullopt;
  return t;
}

template <class T>
std::optional<T> parse_number(std::string_view t) {
  t = trim_white_space(t);
  T v{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text must be a number: "2400.000" is accepted as a double, but "2400 MHz"
  // gives none.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

struct Processor {
  // The kernel's own number, used for the cpuN folder. It can differ from the position in the
  // list, for example 0, 1, 3 when processor 2 is offline.
  std::uint32_t number = 0;
  std::optional<double> mhz;  // cpuinfo's "cpu MHz"
};

struct CpuInfo {
  std::string brand;
  std::vector<Processor> processors;
};

// A "processor" line opens a new entry, and a "cpu MHz" line after it belongs to the last entry
// opened. A clock line before any processor is ignored.
CpuInfo read_cpuinfo(const fs::path& proc) {
  CpuInfo info;
  std::istringstream in(read_text(proc / "cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key(trim_white_space(std::string_view(line).substr(0, colon)));
    const std::string_view value = trim_white_space(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      info.processors.push_back({parse_number<std::uint32_t>(value).value_or(
                                     static_cast<std::uint32_t>(info.processors.size())),
                                 std::nullopt});
    } else if (key == "model name" && info.brand.empty()) {
      // `value` is a view into `line`, which the next getline overwrites, so the text is copied.
      // Only the first model name that is not empty is kept.
      info.brand = std::string(value);
    } else if (key == "cpu MHz" && !info.processors.empty()) {
      info.processors.back().mhz = parse_number<double>(value);
    }
  }
  return info;
}

fs::path cpu_dir(const fs::path& sys, std::uint32_t n) {
  return sys / "devices" / "system" / "cpu" / ("cpu" + std::to_string(n));
}

// `cpufreq[i]`: processor i has a cpufreq folder (checked once).
std::optional<std::uint32_t> average_frequency(const fs::path& sys, const CpuInfo& info,
                                               const std::vector<bool>& cpufreq) {
  // A processor without any reading is left out of both sum and count, so it does not pull the
  // average down: 3400, 2000 and one unknown give 2700. cpufreq reports kHz, hence the division by
  // 1000; cpuinfo's clock is the fallback for each processor separately.
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < info.processors.size(); ++i) {
    const Processor& p = info.processors[i];
    std::optional<double> mhz;
    if (i < cpufreq.size() && cpufreq[i])
      if (auto khz = trimmed_file(cpu_dir(sys, p.number) / "cpufreq" / "scaling_cur_freq"))
      if (auto v = parse_number<std::uint64_t>(*khz)) mhz = static_cast<double>(*v) / 1000.0;
    if (!mhz) mhz = p.mhz;
    if (mhz && *mhz > 0) {
      sum += *mhz;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return static_cast<std::uint32_t>(sum / count);
}

std::optional<std::uint32_t> physical_cores(const fs::path& sys, const CpuInfo& info) {
  if (info.processors.empty()) return std::nullopt;
  // Core ids may repeat between packages, so a core is the pair of both ids. Threads of one core
  // share the pair: 16 processors with two threads per core leave 8 entries.
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& p : info.processors) {
    const fs::path topology = cpu_dir(sys, p.number) / "topology";
    auto package = trimmed_file(topology / "physical_package_id");
    auto core = trimmed_file(topology / "core_id");
    // One missing id voids the whole answer, since counting the rest would give too few cores.
    if (!package || !core) return std::nullopt;
    cores.emplace(*package, *core);
  }
  return static_cast<std::uint32_t>(cores.size());
}

// statm's size and resident pages, in bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> own_memory_bytes() {
  // Reads the real /proc rather than the configured root, because the figures concern this very
  // process.
  std::istringstream in(read_text("/proc/self/statm"));
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  // statm counts pages: 2000 pages of 4096 bytes are 8,192,000 bytes. `sysconf` answers -1 on
  // failure, and 4096 is then assumed.
  const auto bytes = static_cast<std::uint64_t>(page > 0 ? page : 4096);
  return std::make_pair(size * bytes, resident * bytes);
}

MotherboardInfo read_motherboard(const fs::path& sys) {
  const fs::path dmi = sys / "class" / "dmi" / "id";
  return {trimmed_file(dmi / "board_vendor"), trimmed_file(dmi / "board_name"), trimmed_file(dmi / "board_version")};
}

}  // namespace

struct HardwareState::Impl {
  // Drives the ages of the cached readings only; the process's own usage is timed with
  // steady_clock directly.
  Clock clock;
  MotherboardInfo motherboard;
  // The machine's cards do not change while the program runs.
  bool nvidia_card = false;

  // Guards only the decision to refresh the swap figures; the figures themselves are under
  // system_mutex.
  std::mutex pagefile_mutex;
  std::optional<steady_clock::time_point> pagefile_refreshed;

  // Guards the members from here down to swap_used, and is held for the whole processor, memory
  // and own-process part of a sample.
  std::mutex system_mutex;
  // /proc/cpuinfo costs the kernel a visit to every processor: its list and
  // names are kept until the online processors change, and its clocks
  // (used where cpufreq gives none) refreshed at most every 8 seconds.
  CpuInfo cpuinfo;
  // The raw text of the kernel's online list, such as "0-7", compared as it stands.
  std::string cpuinfo_online;
  std::optional<steady_clock::time_point> cpuinfo_read;
  // The processors' topology does not change while the program runs.
  std::optional<std::uint32_t> physical_cores;
  // Indexed by position in cpuinfo.processors, not by processor number, so it must be rebuilt with
  // that list.
  std::vector<bool> cpufreq;
  std::uint32_t topology_of_count = 0;
  bool topology_read = false;
  std::optional<platform::MachineCpuTicks> cpu_ticks;
  std::optional<std::uint64_t> own_ticks;
  // When own_ticks was read. The two must move together, or the ticks would be divided by the
  // wrong time span.
  steady_clock::time_point own_at;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_used = 0;

  std::mutex temperature_mutex;
  std::optional<steady_clock::time_point> sensors_read;
  TemperatureReading temperatures;
};

HardwareState::HardwareState(Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = std::move(clock);
  const platform::SystemRoots roots = platform::system_roots();
  impl_->motherboard = read_motherboard(roots.sys);
  impl_->nvidia_card = drm_card_of_vendor("nvidia");
  // These first readings are the baseline from which the first sample computes its differences.
  impl_->cpu_ticks = platform::machine_cpu_ticks(roots.proc.c_str());
  impl_->own_ticks = platform::process_cpu_ticks(static_cast<std::uint32_t>(::getpid()));
  impl_->own_at = steady_clock::now();
}

// Defined here, where Impl is a complete type, because destroying its owner needs the full
// definition.
HardwareState::~HardwareState() = default;

HardwareState& hardware_state() {
  // Never deleted, so a thread still sampling while the process exits does not meet a destroyed
  // state. The static's initialisation runs once even when several threads arrive together.
  static HardwareState* state = new HardwareState();  // lives to the end of the process
  return *state;
}

SystemSnapshot sample_system_snapshot(HardwareState& hardware) {
  HardwareState::Impl& s = hardware.impl();
  const platform::SystemRoots roots = platform::system_roots();
  SystemSnapshot snap;

  bool refresh_pagefile = false;
  {
    std::lock_guard lock(s.pagefile_mutex);
    const auto now = s.clock();
    if (!s.pagefile_refreshed || now - *s.pagefile_refreshed >= kSlowRefresh) {
      refresh_pagefile = true;
      // Stamped under the same lock as the test, so of several callers arriving together only one
      // takes on the refresh.
      s.pagefile_refreshed = now;
    }
  }
  {
    std::lock_guard lock(s.system_mutex);
    CpuSample& cpu = snap.cpu;
    const auto ticks = platform::machine_cpu_ticks(roots.proc.c_str());
    // NaN stands for no figure and remains when a reading is missing, no time has passed or a
    // counter went back. Otherwise 120 busy ticks out of 400 give 30 %.
    cpu.utilization_pct = std::numeric_limits<float>::quiet_NaN();
    if (ticks && s.cpu_ticks && ticks->total > s.cpu_ticks->total && ticks->busy >= s.cpu_ticks->busy)
      cpu.utilization_pct = static_cast<float>(100.0 * static_cast<double>(ticks->busy - s.cpu_ticks->busy) /
                                               static_cast<double>(ticks->total - s.cpu_ticks->total));
    // After a failed read the old baseline stays, and the next good sample simply covers a longer
    // interval.
    if (ticks) s.cpu_ticks = ticks;
    const std::string online = read_text(roots.sys / "devices" / "system" / "cpu" / "online");
    // Once every processor has a cpufreq folder the cached clocks are not needed, and age alone no
    // longer causes a new read of cpuinfo.
    const bool clocks_from_cpuinfo =
        !s.topology_read || std::find(s.cpufreq.begin(), s.cpufreq.end(), false) != s.cpufreq.end();
    const auto now = s.clock();
    if (!s.cpuinfo_read || online != s.cpuinfo_online ||
        (clocks_from_cpuinfo && now - *s.cpuinfo_read >= kSlowRefresh)) {
      s.cpuinfo = read_cpuinfo(roots.proc);
      s.cpuinfo_online = online;
      s.cpuinfo_read = now;
    }
    const CpuInfo& info = s.cpuinfo;
    cpu.name = info.brand.empty() ? "CPU" : info.brand;
    cpu.logical_cores = static_cast<std::uint32_t>(info.processors.size());
    // A changed number of processors also rebuilds the core count and the cpufreq flags, keeping
    // the flags in step with the list's positions.
    if (!s.topology_read || s.topology_of_count != cpu.logical_cores) {
      s.topology_read = true;
      s.physical_cores = physical_cores(roots.sys, info);
      s.cpufreq.clear();
      for (const auto& p : info.processors) {
        std::error_code ec;
        s.cpufreq.push_back(fs::is_directory(cpu_dir(roots.sys, p.number) / "cpufreq", ec));
      }
      s.topology_of_count = cpu.logical_cores;
    }
    cpu.frequency_mhz = average_frequency(roots.sys, info, s.cpufreq);
    cpu.physical_cores = s.physical_cores;

    const auto m = platform::read_system_memory();
    // Memory is read for each sample, but the swap figures change only on a refresh; between
    // refreshes the stored ones are reported.
    if (refresh_pagefile) {
      s.swap_total = m.swap_total;
      // The values are unsigned, so the comparison keeps a free figure above the total from
      // wrapping to a huge number.
      s.swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
    }
    snap.memory = {m.total > m.available ? m.total - m.available : 0, m.total, m.available, s.swap_used, s.swap_total};

    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto own = platform::process_cpu_ticks(pid);
    const auto at = steady_clock::now();
    const double seconds = std::chrono::duration<double>(at - s.own_at).count();
    if (own && s.own_ticks && *own >= *s.own_ticks && seconds > 0) {
      // The share of the whole machine: 50 ticks in 2 s at 100 ticks per second are 25 % of one
      // processor, and with 8 processors 3.125 %.
      double pct = 100.0 * static_cast<double>(*own - *s.own_ticks) /
                   (seconds * static_cast<double>(platform::clock_ticks_per_second()));
      if (cpu.logical_cores > 0) pct /= cpu.logical_cores;
      snap.app.cpu_usage_pct = static_cast<float>(pct);
    }
    // Ticks and time move on only after a good reading, so they stay a matching pair.
    if (own) {
      s.own_ticks = own;
      s.own_at = at;
      if (const auto bytes = own_memory_bytes()) {
        snap.app.virtual_memory_bytes = bytes->first;
        snap.app.memory_bytes = bytes->second;
      }
    }
  }
  {
    std::lock_guard lock(s.temperature_mutex);
    const auto now = s.clock();
    // The sensors are read with the lock held: other callers wait, then use the same reading
    // instead of starting their own.
    if (!s.sensors_read || now - *s.sensors_read >= kSlowRefresh) {
      s.temperatures = summarize_temperatures(read_hwmon_sensors());
      s.sensors_read = now;
    }
    snap.cpu.temperature_c = s.temperatures.cpu_c;
    snap.cpu.system_temperature_c = s.temperatures.system_c;
    snap.cpu.temperature_source = s.temperatures.source;
  }
  // Run outside the locks, so a slow query does not hold up other samples. A failure only fills
  // nvidia_error; the rest of the snapshot stands.
  if (auto gpus = query_nvidia_smi_gpus(); gpus.ok()) {
    snap.nvidia_available = true;
    snap.gpus = std::move(gpus).value();
  } else {
    snap.nvidia_error = gpus.message();
  }
  // A card found at start still counts as present when the query fails, which separates a query
  // that does not work from a machine without such a card.
  snap.nvidia_present = snap.nvidia_available || s.nvidia_card;
  snap.motherboard = s.motherboard;
  return snap;
}

}  // namespace mvd
