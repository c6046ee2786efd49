/*
 * Finds a server's GPU memory by asking one source after another and returning at the first figure
 * large enough for the model's size. The text of nvidia-smi is cut into lines and fields, parsed
 * into rows and added up; when those rows give nothing acceptable, NVML totals, a barer process
 * query and the growth between two snapshots follow. Without a pid, only the card query and the
 * snapshots are used. Sums and unit conversions stop at the largest 64-bit value instead of
 * wrapping, so a huge figure cannot turn into a small one.
 */
#include "models/calibration/vram_measurement.hpp"

#include <charconv>
#include <limits>

#include "platform/nvml.hpp"
#include "platform/saturating.hpp"
#include "runtime/process_scans.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// 4 GiB. The 64-bit operand is needed, since shifting a 32-bit int by 32 is undefined.
constexpr std::uint64_t kLargeModel = std::uint64_t{1} << 32;
constexpr std::uint64_t kMinimumDifference = 64 * kMiB;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Comma-separated fields, each trimmed.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into `line`, so the text behind it must outlive them. Empty fields are
  // kept: "a,,b" gives three, and an empty line gives one.
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = line.find(',');
    out.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// An unsigned decimal with an optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Refuses a second sign and text such as "[N/A]" before any conversion.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "812 MiB" stops early and gives nothing, and so does a
  // value too large for T, such as 4294967296 for 32 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // "a\nb\n" gives two lines, as a final line feed adds no empty one. A '\r' stays on its line
  // until the fields are trimmed.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool plausible(std::uint64_t bytes, std::uint64_t model_size) {
  return bytes > vram_plausibility_threshold(model_size);
}

// Marks the figure as measured without testing it, so callers check plausibility first. It carries
// no per-GPU rows.
VramReading summary(std::uint64_t bytes) { return VramReading{{}, std::string(kVramSourceSummary), true, bytes}; }

std::uint64_t sum_of(const std::vector<GpuMemory>& rows) {
  std::uint64_t s = 0;
  for (const auto& r : rows) s = platform::add_saturating(s, r.bytes);
  return s;
}

}  // namespace

std::uint64_t vram_plausibility_threshold(std::uint64_t model_size) {
  return model_size >= kLargeModel ? 536870911u : 33554431u;
}

std::uint64_t mib_to_bytes(std::uint64_t mib) {
  // Compared before multiplying: 17592186044416 MiB is exactly 2^64 bytes and would wrap to 0.
  return mib > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max()
                                                                 : mib * kMiB;
}

std::optional<GpuMemory> parse_card_memory_line(std::string_view line) {
  const auto f = fields_of(line);
  if (f.size() < 3) return std::nullopt;
  const auto mib = parse_unsigned<std::uint64_t>(f[2]);
  if (!mib) return std::nullopt;
  // "0, X, 812" becomes "X (GPU 0)" with 851443712 bytes. The index keeps two cards of the same
  // model apart.
  return GpuMemory{std::string(f[1]) + " (GPU " + std::string(f[0]) + ")", mib_to_bytes(*mib),
                   std::string(kVramSourceCard)};
}

std::optional<GpuMemory> parse_process_memory_line(std::string_view line, std::uint32_t pid) {
  const auto f = fields_of(line);
  if (f.size() < 3) return std::nullopt;
  const auto listed = parse_unsigned<std::uint32_t>(f[0]);
  // A heading line is dropped here too, since its first field is no number.
  if (!listed || *listed != pid) return std::nullopt;
  const auto mib = parse_unsigned<std::uint64_t>(f[2]);
  if (!mib) return std::nullopt;
  return GpuMemory{std::string(f[1]), mib_to_bytes(*mib), std::string(kVramSourceProcess)};
}

VramReading measure_server_vram(std::optional<std::uint32_t> pid, std::uint64_t model_size,
                                const VramSnapshot& before, const VramSnapshot& after) {
  // 1. Per card. An nvidia-smi that cannot start gives no text, like one
  // that prints nothing usable.
  std::vector<GpuMemory> rows;
  // Held in a named string because the lines, and the fields cut from them, point into it during
  // the loop.
  const std::string cards = nvidia_smi_query("--query-gpu=index,name,memory.used");
  for (auto line : lines_of(cards))
    if (auto row = parse_card_memory_line(line)) rows.push_back(std::move(*row));
  if (!rows.empty()) {
    // 2. Per process: the server's own figures replace the cards'.
    if (pid) {
      std::vector<GpuMemory> own;
      const std::string processes = nvidia_smi_query("--query-compute-apps=pid,gpu_uuid,used_memory");
      for (auto line : lines_of(processes))
        if (auto row = parse_process_memory_line(line, *pid)) own.push_back(std::move(*row));
      // All rows are replaced at once, never mixed, so the first row's source holds for the whole
      // reading.
      if (!own.empty()) rows = std::move(own);
    }
    // 3.
    const std::uint64_t s = sum_of(rows);
    // With an unknown size any sum is accepted, even 0, which is then returned as not measured.
    // With a 5 GiB model, a sum of 300 MiB is refused, the rows are dropped and the next sources
    // are tried.
    if (model_size == 0 || plausible(s, model_size)) {
      // Copied out before `rows` is moved into the reading; afterwards there would be no first row
      // to read.
      std::string source = rows.front().source;
      return VramReading{std::move(rows), std::move(source), s != 0, s};
    }
  }
  if (pid) {
    // 4. The devices the server runs on, their whole used memory.
    std::uint64_t devices = 0;
    for (const auto& d : platform::nvml_device_stats(*pid))
      if (d.vram_bytes) devices = platform::add_saturating(devices, *d.vram_bytes);
    if (plausible(devices, model_size)) return summary(devices);
    // 5. The server's own memory over all devices.
    if (const auto own = platform::nvml_process_gpu_usage(*pid).vram_bytes; own && plausible(*own, model_size))
      return summary(*own);
    // 6. Per process, without GPU identity.
    std::uint64_t listed = 0;
    const std::string bare = nvidia_smi_query("--query-compute-apps=pid,used_memory");
    for (auto line : lines_of(bare)) {
      const auto f = fields_of(line);
      if (f.size() < 2) continue;
      const auto p = parse_unsigned<std::uint32_t>(f[0]);
      const auto mib = parse_unsigned<std::uint64_t>(f[1]);
      if (p && *p == *pid && mib) listed = platform::add_saturating(listed, mib_to_bytes(*mib));
    }
    if (plausible(listed, model_size)) return summary(listed);
  }
  // 7. What the cards took between the two snapshots.
  std::uint64_t grown = 0;
  // A card missing from `before` adds nothing, and one whose use went down adds 0 rather than
  // cancelling another's growth: +900 MiB and -200 MiB count as 900 MiB.
  for (const auto& [name, bytes] : after) {
    for (const auto& [old_name, old_bytes] : before) {
      if (old_name != name) continue;
      if (bytes > old_bytes) grown = platform::add_saturating(grown, bytes - old_bytes);
      break;
    }
  }
  // The 64 MiB floor matters for small or unknown sizes, where 40 MiB of growth would pass the
  // plausibility test alone.
  if (grown >= kMinimumDifference && plausible(grown, model_size)) return summary(grown);
  // The refused growth is still in `total_bytes`, so `measured` has to be looked at first.
  return VramReading{{}, {}, false, grown};
}

}  // namespace mvd
