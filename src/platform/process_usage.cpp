/*
 * Turns the text of /proc files into plain figures: memory and swap in bytes, processor time in
 * ticks, GPU memory and engine time. The readers keep no state between calls and give none when
 * their file cannot be read. Times are running totals, so a load comes from two readings some
 * interval apart; drm_engine_percent does that step for GPU engines, while the tick readers leave
 * it to the caller.
 */
#include "platform/process_usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/file_text.hpp"

namespace mvd::platform {
namespace {

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes the leading digits and ignores what follows, so "12abc" gives 12. A sign, a leading blank,
// an empty text or a number beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// "<n>", "<n> KiB" or "<n> MiB" in bytes.
std::optional<std::uint64_t> parse_bytes(std::string_view s) {
  s = trim(s);
  const auto space = s.find(' ');
  auto n = parse_u64(s.substr(0, space));
  if (!n) return std::nullopt;
  // A bare number has no blank and counts as bytes; "2 MiB" gives 2097152. GiB is accepted as
  // well, and an unknown unit gives none rather than a wrongly scaled figure.
  const std::string_view unit = space == std::string_view::npos ? "" : trim(s.substr(space + 1));
  if (unit.empty()) return *n;
  if (unit == "KiB") return *n * 1024;
  if (unit == "MiB") return *n * 1024 * 1024;
  if (unit == "GiB") return *n * 1024 * 1024 * 1024;
  return std::nullopt;
}

std::filesystem::path pid_dir(const char* proc_root, std::uint32_t pid) {
  return std::filesystem::path(proc_root) / std::to_string(pid);
}

}  // namespace

std::optional<std::uint64_t> process_resident_bytes(std::uint32_t pid, const char* proc_root) {
  const auto text = read_file_text(pid_dir(proc_root, pid) / "statm");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t size = 0, resident = 0;
  // statm counts in pages, total size first and resident second: "5000 300 ..." with 4096-byte
  // pages gives 1228800.
  if (!(in >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::optional<std::uint64_t> process_swap_bytes(std::uint32_t pid, const char* proc_root) {
  const auto text = read_file_text(pid_dir(proc_root, pid) / "status");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmSwap:")) continue;
    std::istringstream fields(line.substr(7));
    std::uint64_t kib = 0;
    std::string unit;
    // The limit on kib keeps the product below from wrapping. "VmSwap: 128 kB" gives 131072.
    if (!(fields >> kib >> unit) || unit != "kB" || kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  // Reached when status has no VmSwap line, as for kernel threads, so none differs from a swap use
  // of 0.
  return std::nullopt;
}

std::optional<std::uint64_t> process_cpu_ticks(std::uint32_t pid, const char* proc_root) {
  const auto text = read_file_text(pid_dir(proc_root, pid) / "stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the last ")".
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The first word after ")" is the state, field 3, which is where the count below starts.
  std::istringstream in(text->substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields 3 to 13 (state .. cmajflt), then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i)
    if (!(in >> field)) return std::nullopt;
  if (!(in >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

std::optional<MachineCpuTicks> machine_cpu_ticks(const char* proc_root) {
  const auto text = read_file_text(std::filesystem::path(proc_root) / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string name;
  // The summed line comes first and is named exactly "cpu"; the lines for single processors are
  // "cpu0", "cpu1" and so on.
  if (!(in >> name) || name != "cpu") return std::nullopt;
  std::uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && in >> v[n]) ++n;
  // Idle is the fourth figure, so fewer than four cannot be split into busy and idle.
  if (n < 4) return std::nullopt;
  MachineCpuTicks t;
  for (int i = 0; i < n; ++i) t.total += v[i];
  // "cpu 100 0 50 800 50 0 0 0" has a total of 1000 and, less idle 800 and iowait 50, a busy part
  // of 150.
  t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
  return t;
}

std::uint64_t clock_ticks_per_second() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<std::uint64_t>(t) : 100;
}

std::uint32_t online_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

std::optional<DrmUsage> process_drm_usage(std::uint32_t pid, const char* proc_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(pid_dir(proc_root, pid) / "fdinfo", ec);
  if (ec) return std::nullopt;
  DrmUsage usage;
  std::set<std::string> clients;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off midway keeps the clients gathered so far.
    if (ec) break;
    const auto text = read_file_text(it->path());
    if (!text || text->find("drm-driver:") == std::string::npos) continue;
    // Figures are held per descriptor first, since only the whole text tells whether its client
    // was already counted.
    std::string client;
    std::optional<std::uint64_t> vram;
    std::map<std::string, std::optional<std::uint64_t>> engines;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view key = trim(std::string_view(line).substr(0, colon));
      const std::string_view value = trim(std::string_view(line).substr(colon + 1));
      if (key == "drm-client-id") client = std::string(value);
      else if (key == "drm-memory-vram") vram = parse_bytes(value);
      else if (key.starts_with("drm-engine-") && !key.starts_with("drm-engine-capacity-")) {
        std::string_view v = value;
        if (v.ends_with(" ns")) v.remove_suffix(3);
        // The prefix is 11 characters long: "drm-engine-render: 5000 ns" stores 5000 under
        // "render". A value that does not parse is stored as none.
        engines[std::string(key.substr(11))] = parse_u64(trim(v));
      }
    }
    // Several fds of one client report the same figures.
    if (client.empty() || !clients.insert(client).second) continue;
    usage.vram_bytes += vram.value_or(0);
    for (const auto& [name, ns] : engines) {
      // The bad value adds 0 to the sum, and the flag makes drm_engine_percent return 0 instead of
      // a figure that is too low.
      if (!ns) usage.engines_readable = false;
      usage.engine_ns[name] += ns.value_or(0);
    }
  }
  if (clients.empty()) return std::nullopt;
  return usage;
}

float drm_engine_percent(const DrmUsage& before, const DrmUsage& after, std::uint64_t interval_ns) {
  if (!before.engines_readable || !after.engines_readable || interval_ns == 0) return 0.0f;
  double best = 0;
  for (const auto& [name, ns] : after.engine_ns) {
    const auto was = before.engine_ns.find(name);
    // An engine new since the first reading has no base to compare with. A sum can also drop when
    // a client closes, and the unsigned difference would then wrap.
    if (was == before.engine_ns.end() || ns < was->second) continue;
    // 250000000 ns more over an interval of 1000000000 ns is 25 percent.
    best = std::max(best, static_cast<double>(ns - was->second) * 100.0 / static_cast<double>(interval_ns));
  }
  // Sums over several clients can exceed the interval, hence the cap.
  return static_cast<float>(std::min(best, 100.0));
}

}  // namespace mvd::platform
