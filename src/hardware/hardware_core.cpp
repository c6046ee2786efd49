/*
 * Gathers processor, memory and disk temperatures into one snapshot. A recent output file from the
 * sensor bridge is preferred for processor and memory; without a usable one the native readers are
 * asked directly. Disks are read natively in both cases. A sensor that cannot be read adds a note
 * and does not end the snapshot, so callers get whatever was obtained.
 */
#include "hardware/hardware_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "hardware/sensor_bridge.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"

namespace mvd::hardware_core {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Closes the descriptor on each of the early returns below.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's bytes when it was modified within the freshness window and
// holds no more than the limit. One descriptor for the date and the bytes,
// so both belong to the same file.
std::optional<std::string> read_fresh_output(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the regular-file
  // test below then turns it away.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  const auto secs = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // This coarse check comes before the conversion to nanoseconds, which a far-off file date could
  // overflow. A date slightly in the future passes here and is left to the freshness rule.
  if (secs > 60 || secs < -60) return std::nullopt;
  // The nanosecond part may be negative and still adds up: 100.2 s against 98.7 s gives 2 s minus
  // 0.5 s, so 1.5 s.
  const auto age = std::chrono::seconds(secs) + std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  if (!bridge_output_age_fresh(age)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kBridgeOutputLimit) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (bytes.size() > kBridgeOutputLimit) return std::nullopt;
  }
  return bytes;
}

// A missing key and a value of another type give the same empty result, so callers apply one
// default for both.
std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<TemperatureReading> bridge_memory_reading(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json::Object& o = entry.as_object();
  const json::Value* t = o.find("temperature_c");
  if (t == nullptr || !t->is_number()) return std::nullopt;
  const auto celsius = static_cast<float>(t->as_number().f64());
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(celsius >= -40.0f && celsius <= 125.0f)) return std::nullopt;
  TemperatureReading r;
  r.key = string_member(o, "key").value_or("memory.dimm");
  r.label = string_member(o, "label").value_or("DIMM");
  r.temperature_c = celsius;
  r.source = string_member(o, "source").value_or("MVD Native · Elevated PawnIO bridge");
  r.detail = string_member(o, "detail");
  return r;
}

std::vector<std::string> collect_json_strings(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

// No value means the text was not valid UTF-8 or JSON, and read_native_sensors then asks the
// native readers. Valid JSON that is not an object gives an empty state, which still counts as an
// answer from the bridge. Inside an object, members of the wrong type are passed over one by one,
// so one bad memory entry does not cost the others.
std::optional<BridgeSensorState> parse_bridge_sensor_state(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  BridgeSensorState state;
  if (!parsed.value().is_object()) return state;
  const json::Object& o = parsed.value().as_object();
  if (const json::Value* t = o.find("cpu_package_temperature_c"); t != nullptr && t->is_number())
    state.cpu_package_temperature_c = static_cast<float>(t->as_number().f64());
  state.cpu_source = string_member(o, "cpu_source");
  if (const json::Value* m = o.find("memory_temperatures"); m != nullptr && m->is_array())
    for (const auto& entry : m->as_array())
      if (auto r = bridge_memory_reading(entry)) state.memory_temperatures.push_back(std::move(*r));
  if (const json::Value* e = o.find("errors"); e != nullptr && e->is_array()) state.errors = collect_json_strings(e->as_array());
  return state;
}

std::optional<BridgeSensorState> read_bridge_sensor_state() {
  const auto bytes = read_fresh_output(hardware_core_state_dir() / kBridgeOutputName);
  if (!bytes) return std::nullopt;
  return parse_bridge_sensor_state(*bytes);
}

HardwareCoreSnapshot read_native_sensors(const std::vector<std::uint32_t>& disks) {
  HardwareCoreSnapshot s;
  // The bridge's answer is taken whole: if it lacks a processor or memory value, the native
  // readers are not asked to fill the gap.
  if (auto bridge = read_bridge_sensor_state()) {
    s.cpu_package_temperature_c = bridge->cpu_package_temperature_c;
    s.cpu_source = std::move(bridge->cpu_source);
    s.memory_temperatures = std::move(bridge->memory_temperatures);
    for (const auto& e : bridge->errors) s.notes.push_back("MVD low-level bridge: " + e);
  } else {
    if (auto cpu = read_cpu_package_temperature()) {
      s.cpu_package_temperature_c = cpu.value().celsius;
      s.cpu_source = cpu.value().source;
    } else {
      s.notes.push_back("CPU native: " + cpu.message());
    }
    if (auto dimms = read_dimm_temperatures()) s.memory_temperatures = std::move(dimms).value();
    else s.notes.push_back("DIMM native: " + dimms.message());
  }
  for (const std::uint32_t disk : disks) {
    auto readings = read_storage_temperatures(disk);
    if (!readings) {
      // The failure is noted under the disk's number and the loop goes on, so one unreadable disk
      // does not hide the rest.
      s.notes.push_back("PhysicalDrive" + std::to_string(disk) + ": " + readings.message());
      continue;
    }
    for (auto& r : std::move(readings).value()) s.storage_temperatures.push_back(std::move(r));
  }
  // Disk temperatures do not count here; a snapshot holding nothing else reports false.
  s.low_level_available = s.cpu_package_temperature_c.has_value() || !s.memory_temperatures.empty();
  return s;
}

// The readings stay empty and the note carries the reason, so the caller gets an ordinary snapshot
// instead of an error.
HardwareCoreSnapshot fallback_hardware_core_snapshot(std::string_view reason) {
  HardwareCoreSnapshot s;
  s.notes.push_back("Hardware Core worker failed: " + std::string(reason));
  return s;
}

}  // namespace mvd::hardware_core
