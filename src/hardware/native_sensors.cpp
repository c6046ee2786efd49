/*
 * Reads processor, memory-module and drive temperatures from the kernel's hwmon chips. Each public
 * reader lists the chips anew, picks those of its kind by name or device, checks the raw
 * millidegrees against a range and only then converts them to degrees. Nothing is cached between
 * calls. A reader gives either usable values or an error text that says whether the sensor was
 * absent or its values were unusable.
 */
#include "hardware/native_sensors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "hardware/storage_snapshot.hpp"
#include "platform/file_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::hardware_core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSourcePrefix = "MVD Native · hwmon ";

// A missing label file gives empty text, which matches none of the labels looked for. Only the
// first line counts; without a newline the whole text is used.
std::string label_of(const HwmonChip& chip, int n) {
  auto text = platform::read_file_text(chip.dir / ("temp" + std::to_string(n) + "_label"), 4096);
  if (!text) return {};
  return std::string(trim_white_space(std::string_view(*text).substr(0, text->find('\n'))));
}

// "Package id 3" → 3.
std::optional<int> package_id(std::string_view label) {
  constexpr std::string_view prefix = "Package id ";
  if (!label.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = label.substr(prefix.size());
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits must fill the rest of the label, so "Package id 3 x" and a bare prefix are refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// A reading not yet checked for range, still in thousandths of a degree; the caller does the
// check.
struct Candidate {
  long long milli = 0;
  std::string chip;
};

// Chips are searched in list order, whatever the order of names. A matching sensor that cannot be
// read is passed over and the search goes on.
std::optional<Candidate> first_labelled(const std::vector<HwmonChip>& chips, std::initializer_list<std::string_view> names,
                                        std::string_view wanted) {
  for (const auto& chip : chips) {
    if (std::find(names.begin(), names.end(), chip.name) == names.end()) continue;
    for (const auto& [n, input] : chip.temp_inputs)
      if (label_of(chip, n) == wanted)
        if (auto m = read_millidegrees(input)) return Candidate{*m, chip.name};
  }
  return std::nullopt;
}

// Tries sources from most to least specific: the coretemp package sensor, then Tdie, then Tctl,
// then any readable cpu_thermal input.
std::optional<Candidate> cpu_package_candidate(const std::vector<HwmonChip>& chips) {
  std::optional<std::pair<int, Candidate>> package;
  for (const auto& chip : chips) {
    if (chip.name != "coretemp") continue;
    for (const auto& [n, input] : chip.temp_inputs) {
      const auto id = package_id(label_of(chip, n));
      // Keeps the lowest package number: if package 1 is met first, package 0 later replaces it.
      // An unreadable sensor is not recorded, so a higher number can still win.
      if (!id || (package && package->first <= *id)) continue;
      if (auto m = read_millidegrees(input)) package = {*id, Candidate{*m, chip.name}};
    }
  }
  if (package) return package->second;
  // Tdie is looked for on all chips before Tctl, because on some AMD processors Tctl includes an
  // offset above the real die temperature.
  if (auto c = first_labelled(chips, {"k10temp", "zenpower"}, "Tdie")) return c;
  if (auto c = first_labelled(chips, {"k10temp", "zenpower"}, "Tctl")) return c;
  for (const auto& chip : chips) {
    if (chip.name != "cpu_thermal") continue;
    for (const auto& [n, input] : chip.temp_inputs)
      if (auto m = read_millidegrees(input)) return Candidate{*m, chip.name};
  }
  return std::nullopt;
}

// An I2C client's device name, "{bus}-00{address}": the bus in decimal and
// the address as two hexadecimal digits.
std::optional<std::pair<unsigned, unsigned>> i2c_client(const fs::path& device) {
  const std::string name = device.filename().string();
  const auto dash = name.find('-');
  // Exactly four characters must follow the first dash, beginning with "00". "1-0051" passes as
  // bus 1, address 0x51; "i2c-1" is too short.
  if (dash == std::string::npos || dash == 0 || name.size() != dash + 5 || name.compare(dash + 1, 2, "00") != 0)
    return std::nullopt;
  unsigned bus = 0, address = 0;
  const char* b = name.data();
  if (auto [end, ec] = std::from_chars(b, b + dash, bus); ec != std::errc() || end != b + dash) return std::nullopt;
  const char* a = name.data() + dash + 3;
  // Both characters must be hexadecimal digits; stopping after one refuses the name.
  if (auto [end, ec] = std::from_chars(a, a + 2, address, 16); ec != std::errc() || end != a + 2) return std::nullopt;
  return std::pair{bus, address};
}

// Writes the low eight bits only: 0x1a is "1a" in keys and "1A" in labels.
std::string hex2(unsigned v, bool upper) {
  static constexpr char lower_digits[] = "0123456789abcdef";
  static constexpr char upper_digits[] = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  return {d[(v >> 4) & 0xF], d[v & 0xF]};
}

// Both limits are included and compared in thousandths, so with a high limit of 125 the value
// 125000 passes and 125001 does not.
bool within(long long milli, long long low_c, long long high_c) { return milli >= low_c * 1000 && milli <= high_c * 1000; }

}  // namespace

Result<CpuPackageTemperature> read_cpu_package_temperature() {
  const auto found = cpu_package_candidate(list_hwmon_chips());
  if (!found) return Error("no CPU package sensor exposed by the kernel");
  // The range is tested after the source is chosen, so a value outside it is an error and no other
  // sensor is tried.
  if (!within(found->milli, 0, 125)) {
    const long long whole = std::llround(static_cast<double>(found->milli) / 1000.0);
    return Error("CPU package temperature out of range: " + std::to_string(whole));
  }
  return CpuPackageTemperature{static_cast<float>(found->milli) / 1000.0f, std::string(kSourcePrefix) + found->chip};
}

Result<std::vector<TemperatureReading>> read_dimm_temperatures() {
  // Separates the two failures at the end: no module sensor found at all, or sensors found but
  // none with a usable value.
  bool present = false;
  std::vector<TemperatureReading> readings;
  for (const auto& chip : list_hwmon_chips()) {
    const bool ddr5 = chip.name == "spd5118";
    if (!ddr5 && chip.name != "jc42") continue;
    if (chip.device.empty()) continue;
    const auto client = i2c_client(chip.device);
    // The bus and address make up the key, so a chip whose device name does not give them cannot
    // be reported.
    if (!client || chip.temp_inputs.empty()) continue;
    present = true;
    // One reading per module, from the first input in the chip's list.
    const auto [n, input] = chip.temp_inputs.front();
    const auto milli = read_millidegrees(input);
    if (!milli || !within(*milli, 5, 105)) continue;
    const std::string bus = std::to_string(client->first);
    const unsigned address = client->second;
    TemperatureReading r;
    // Bus 1 with address 0x51 gives "memory.spd5118.bus1.51", so the key follows the slot's
    // address and not the hwmon number, which can change between boots.
    r.key = std::string(ddr5 ? "memory.spd5118.bus" : "memory.jc42.bus") + bus + "." + hex2(address, false);
    r.label = ddr5 ? "DDR5 DIMM bus " + bus + " · SPD5118 0x" + hex2(address, true)
                   : "DIMM bus " + bus + " · TSOD 0x" + hex2(address, true);
    r.temperature_c = static_cast<float>(*milli) / 1000.0f;
    r.source = ddr5 ? "MVD Native · hwmon spd5118 · SPD5118" : "MVD Native · hwmon jc42 · JC42.4";
    r.detail = chip.folder + " " + input.filename().string();
    readings.push_back(std::move(r));
  }
  if (!present) return Error("no DDR5 SPD5118 or JC42 temperature sensor exposed by the kernel");
  if (readings.empty()) return Error("no DDR5 SPD5118 or JC42 temperature sensor responded");
  // Sorted as text: jc42 comes before spd5118, and bus10 before bus2.
  std::sort(readings.begin(), readings.end(),
            [](const TemperatureReading& a, const TemperatureReading& b) { return a.key < b.key; });
  return readings;
}

Result<std::vector<TemperatureReading>> read_storage_temperatures(std::uint32_t disk) {
  auto listed = list_block_disks();
  // The disk number is an index into the list, so it must be below the list's size. The
  // failed-list test comes first because value() needs a successful result.
  if (!listed || disk >= listed.value().size()) return Error("no disk " + std::to_string(disk));
  const BlockDisk& d = listed.value()[disk];
  const auto chip = disk_hwmon(d, list_hwmon_chips());
  if (!chip || chip->temp_inputs.empty()) return Error("no temperature sensor exposed for " + d.block);
  const bool nvme = d.block.starts_with("nvme");
  std::vector<TemperatureReading> readings;
  for (const auto& [n, input] : chip->temp_inputs) {
    const auto milli = read_millidegrees(input);
    // The key uses n - 1, so an input numbered 0 is refused. One bad input drops only itself.
    if (n < 1 || !milli || !within(*milli, -40, 150)) continue;
    const std::string index = std::to_string(n - 1);
    TemperatureReading r;
    r.key = "storage." + std::to_string(disk) + ".temperature." + index;
    // The key counts from 0 and the hwmon inputs from 1. On NVMe, temp1 is the composite value
    // with index 0, and temp2 becomes "NVMe Sensor 1" with index 1.
    r.label = nvme ? (n == 1 ? "NVMe Composite" : "NVMe Sensor " + index) : "Disk Sensor " + index;
    r.temperature_c = static_cast<float>(*milli) / 1000.0f;
    r.source = std::string(kSourcePrefix) + chip->name;
    r.detail = d.block + " · hwmon";
    readings.push_back(std::move(r));
  }
  if (readings.empty()) return Error("the kernel returned no valid storage temperature entries");
  return readings;
}

}  // namespace mvd::hardware_core
