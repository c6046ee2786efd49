/*
 * Builds the list of physical disks from small sysfs text files below the configured sys root. A
 * query lists the disks and the hwmon chips, reads the I/O counters of each disk, waits once, then
 * reads them again and turns the differences into rates. The first readings are matched to their
 * disks by index, so the list must keep its order during a query. A missing or malformed file
 * leaves its own field at a default or null; only a failed listing sets the snapshot's error.
 * Nothing is kept from one query to the next.
 */
#include "hardware/storage_snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/file_text.hpp"
#include "platform/system_roots.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSampleWindow = 250ms;

// Without a newline, `find` answers npos and `substr` takes the whole text, so an unterminated
// file still counts as one line. An empty file gives an empty string rather than none, which is
// why callers test for both.
std::optional<std::string> first_line(const fs::path& p) {
  auto text = platform::read_file_text(p, 4096);
  if (!text) return std::nullopt;
  const auto nl = text->find('\n');
  return std::string(trim_white_space(std::string_view(*text).substr(0, nl)));
}

std::optional<std::uint64_t> read_u64(const fs::path& p) {
  const auto text = first_line(p);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The parse must use up the whole line: "12 kB" and "-1" both give none instead of a partial or
  // wrapped number.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The number after `prefix` and before `suffix` in a name such as "temp2_input".
std::optional<int> number_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The name must be longer than both parts together, so at least one digit is left and prefix and
  // suffix cannot overlap: "temp_input" (10 characters, 4 + 6) is refused, while "temp2_input"
  // leaves "2".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // `from_chars` accepts a minus sign for an int, so "temp-1_input" parses and has to be refused
  // here.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The order of the tests decides when several could match: a USB disk is recognised by its path
// before the "/ata" test and the SCSI fallback, which takes whatever is left.
std::string bus_type_of(const BlockDisk& d) {
  if (d.block.starts_with("nvme")) return "NVMe";
  if (contains(d.device_path, "/usb")) return "USB";
  if (d.block.starts_with("mmcblk")) return "MMC";
  if (contains(d.device_path, "/virtio")) return "Virtio";
  if (contains(d.device_path, "/ata")) return "SATA";
  return "SCSI";
}

std::string media_type_of(const BlockDisk& d) {
  const auto rotational = read_u64(d.dir / "queue" / "rotational");
  // Past this line the value can only be 0 or 1; an unreadable flag is reported as unspecified,
  // not taken for an SSD.
  if (!rotational || *rotational > 1) return "Unspecified";
  return *rotational == 0 ? "SSD" : "HDD";
}

// The counters of {block}/stat that the activity needs.
struct IoCounters {
  std::uint64_t read_sectors = 0;
  std::uint64_t write_sectors = 0;
  std::uint64_t io_ticks_ms = 0;
};

std::optional<IoCounters> read_io_counters(const BlockDisk& d) {
  const auto text = platform::read_file_text(d.dir / "stat", 4096);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  // The kernel's block stat line begins with these ten counters: index 2 is sectors read, 6
  // sectors written and 9 the milliseconds the device was busy. Any further columns are ignored,
  // but a line with fewer than ten numbers gives none.
  std::array<std::uint64_t, 10> f{};
  for (auto& v : f)
    if (!(in >> v)) return std::nullopt;
  return IoCounters{f[2], f[6], f[9]};
}

// Needs a positive `elapsed`, which fill_activity checks first: zero would divide by zero and a
// negative count would turn into a huge unsigned one. The product is taken in 128 bits because
// bytes times a billion leaves 64 bits from about 18 GB on; a rate that is still too large is
// clamped.
std::uint64_t per_second(std::uint64_t amount, std::chrono::nanoseconds elapsed) {
  const unsigned __int128 v = static_cast<unsigned __int128>(amount) * 1'000'000'000u /
                              static_cast<unsigned __int128>(elapsed.count());
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

void fill_activity(DiskSample& s, const std::optional<IoCounters>& a, const std::optional<IoCounters>& b,
                   std::chrono::nanoseconds elapsed) {
  // The three figures stay null, not zero, so an unknown activity is not shown as an idle disk.
  if (!a || !b || elapsed.count() <= 0) return;
  // A counter that went back (the device was reset) gives no figure.
  if (b->io_ticks_ms >= a->io_ticks_ms) {
    // 100 ms busy in a 250 ms window gives 1e8 * 100 / 2.5e8 = 40 %. The cap is needed because the
    // second reading is taken after the window was measured, so the busy time can exceed it.
    const double busy_ns = static_cast<double>(b->io_ticks_ms - a->io_ticks_ms) * 1e6;
    s.utilization_pct = static_cast<float>(std::min(100.0, busy_ns * 100.0 / static_cast<double>(elapsed.count())));
  }
  // These sectors are 512 bytes whatever block size the disk uses: 2048 sectors in 250 ms are
  // 1,048,576 bytes, thus 4,194,304 bytes per second.
  if (b->read_sectors >= a->read_sectors)
    s.read_bytes_per_sec = per_second((b->read_sectors - a->read_sectors) * 512u, elapsed);
  if (b->write_sectors >= a->write_sectors)
    s.write_bytes_per_sec = per_second((b->write_sectors - a->write_sectors) * 512u, elapsed);
}

std::uint64_t saturating_bytes(std::uint64_t sectors) {
  // Tested by division before multiplying, since the product itself would wrap silently.
  return sectors > std::numeric_limits<std::uint64_t>::max() / 512u ? std::numeric_limits<std::uint64_t>::max()
                                                                    : sectors * 512u;
}

// Removing the root lets the path tests work under any sys root: with /sys,
// "/sys/devices/virtual/block/loop0" becomes "/devices/virtual/block/loop0". The root is made
// canonical too, or a symlink in it would spoil the prefix match. If it cannot be resolved, the
// full path is kept.
std::string relative_to_root(const fs::path& canonical_path, const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  const std::string full = canonical_path.generic_string();
  const std::string prefix = ec ? std::string() : base.generic_string();
  if (!prefix.empty() && full.starts_with(prefix)) return full.substr(prefix.size());
  return full;
}

// A sleep may last longer than asked, so the rates use the measured time and not the nominal
// window.
std::chrono::nanoseconds wait_sample_window() {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSampleWindow);
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

Result<std::vector<BlockDisk>> list_block_disks() {
  const fs::path sys = platform::system_roots().sys;
  const fs::path block = sys / "block";
  std::error_code ec;
  fs::directory_iterator it(block, ec);
  if (ec) return Error(ec.message());
  std::vector<BlockDisk> disks;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code link_ec;
    const fs::path real = fs::canonical(it->path(), link_ec);
    // An entry that no longer resolves, as when a device is unplugged during the listing, is
    // skipped without failing the rest.
    if (link_ec) continue;
    const std::string device_path = relative_to_root(real, sys);
    if (contains(device_path, "/devices/virtual/") || name.starts_with("sr")) continue;
    const auto sectors = read_u64(it->path() / "size");
    if (!sectors || *sectors == 0) continue;
    disks.push_back({name, it->path(), device_path});
  }
  // A failed increment ends the loop with `ec` set, so a partly read folder is an error and not a
  // short list.
  if (ec) return Error(ec.message());
  // Directory order is unspecified, and query_storage_disks uses the position in this list as the
  // disk's id.
  std::sort(disks.begin(), disks.end(), [](const BlockDisk& a, const BlockDisk& b) { return a.block < b.block; });
  return disks;
}

std::vector<HwmonChip> list_hwmon_chips() {
  std::vector<std::pair<int, HwmonChip>> found;
  std::error_code ec;
  for (fs::directory_iterator it(platform::system_roots().sys / "class" / "hwmon", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    const auto n = number_in(folder, "hwmon", "");
    if (!n) continue;
    HwmonChip chip;
    chip.folder = folder;
    chip.dir = it->path();
    chip.name = first_line(it->path() / "name").value_or("");
    std::error_code dev_ec;
    chip.device = fs::canonical(it->path() / "device", dev_ec);
    // An empty path marks a chip without a device; disk_hwmon must pass over it.
    if (dev_ec) chip.device.clear();
    std::error_code inner;
    for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner))
      if (auto m = number_in(f->path().filename().string(), "temp", "_input")) chip.temp_inputs.emplace_back(*m, f->path());
    std::sort(chip.temp_inputs.begin(), chip.temp_inputs.end());
    found.emplace_back(*n, std::move(chip));
  }
  // Sorted by number because text order would put "hwmon10" before "hwmon2".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HwmonChip> chips;
  for (auto& [n, chip] : found) chips.push_back(std::move(chip));
  return chips;
}

std::optional<HwmonChip> disk_hwmon(const BlockDisk& disk, const std::vector<HwmonChip>& chips) {
  std::error_code ec;
  // Both sides are canonical paths, so two different links to the same device compare equal.
  const fs::path device = fs::canonical(disk.dir / "device", ec);
  if (ec) return std::nullopt;
  for (const auto& chip : chips)
    if (!chip.device.empty() && chip.device == device) return chip;
  return std::nullopt;
}

std::optional<long long> read_millidegrees(const fs::path& file) {
  const auto text = first_line(file);
  if (!text || text->empty()) return std::nullopt;
  // Signed, since a temperature may be below zero: "-5000" is -5 degrees.
  long long v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

StorageSnapshot query_storage_disks() { return query_storage_disks(wait_sample_window); }

StorageSnapshot query_storage_disks(const StorageSampleWait& wait) {
  StorageSnapshot snapshot;
  auto listed = list_block_disks();
  if (!listed) {
    snapshot.error = "Lecture du stockage impossible: " + listed.message();
    return snapshot;
  }
  const auto& disks = listed.value();
  // Without disks there is nothing to sample, so the wait is skipped.
  if (disks.empty()) return snapshot;
  const auto chips = list_hwmon_chips();
  std::vector<std::optional<IoCounters>> before;
  for (const auto& d : disks) before.push_back(read_io_counters(d));
  // One wait serves all disks, so the query's waiting time does not grow with their number.
  const auto elapsed = wait();
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const BlockDisk& d = disks[i];
    DiskSample s;
    s.id = std::to_string(i);
    const auto model = first_line(d.dir / "device" / "model");
    s.name = model && !model->empty() ? *model : d.block;
    s.media_type = media_type_of(d);
    s.bus_type = bus_type_of(d);
    s.size_bytes = saturating_bytes(read_u64(d.dir / "size").value_or(0));
    s.operational_status = first_line(d.dir / "device" / "state").value_or("");
    if (const auto chip = disk_hwmon(d, chips)) {
      // The inputs are in order of N, and the first readable one is used: 43850 gives 43.85
      // degrees.
      for (const auto& [n, input] : chip->temp_inputs)
        if (const auto m = read_millidegrees(input)) {
          s.temperature_c = static_cast<float>(*m) / 1000.0f;
          break;
        }
      if (const auto m = read_millidegrees(chip->dir / "temp1_highest")) s.temperature_max_c = static_cast<float>(*m) / 1000.0f;
    }
    fill_activity(s, before[i], read_io_counters(d), elapsed);
    snapshot.disks.push_back(std::move(s));
  }
  return snapshot;
}

StorageSnapshot fallback_storage_snapshot() {
  StorageSnapshot s;
  s.error = "Lecture du stockage interrompue";
  return s;
}

}  // namespace mvd
