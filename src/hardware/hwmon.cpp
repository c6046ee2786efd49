/*
 * Flattens the hwmon tree under the configured sys root into a list of sensors, then reduces such
 * a list to a processor figure and a hottest figure. Entries that cannot be listed, read or parsed
 * are left out, so a machine without hwmon gives an empty list and a reading with no values. The
 * two steps share nothing but the sensor records, so the reduction works on any list.
 */
#include "hardware/hwmon.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/ascii_text.hpp"
#include "platform/system_roots.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return std::string(trim_white_space(line));
}

// The number after `prefix` in a name such as "hwmon3" or "temp2_input".
std::optional<int> number_in(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Refuses "temp_input" too: at least one character must stand between prefix and suffix, which
  // also keeps the length taken below from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::vector<std::pair<int, fs::path>> numbered(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::pair<int, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto n = number_in(it->path().filename().string(), prefix, suffix)) out.emplace_back(*n, it->path());
  // Sorts by number, so hwmon10 comes after hwmon2; ties in the summary depend on this order.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_processor_sensor(const HwmonSensor& s) {
  // The label begins with the chip name, so words in that name count as well. The chip list below
  // catches labels such as "coretemp Core 0", which hold none of the words.
  const std::string label = platform::ascii_lower(trim_white_space(s.label));
  for (const char* word : {"cpu", "processor", "package"})
    if (label.find(word) != std::string::npos) return true;
  for (const char* chip : {"coretemp", "k10temp", "zenpower", "cpu_thermal"})
    if (s.chip == chip) return true;
  return false;
}

}  // namespace

std::vector<HwmonSensor> read_hwmon_sensors() {
  std::vector<HwmonSensor> sensors;
  for (const auto& [n, dir] : numbered(platform::system_roots().sys / "class" / "hwmon", "hwmon", "")) {
    const std::string chip = first_line(dir / "name");
    std::error_code ec;
    fs::path device = fs::canonical(dir / "device", ec);
    if (ec) device.clear();
    for (const auto& [m, input] : numbered(dir, "temp", "_input")) {
      const std::string text = first_line(input);
      long long milli = 0;
      const auto [end, parse_ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
      // The whole text must be one number; an empty or half-parsed input drops the sensor, not the
      // chip.
      if (text.empty() || parse_ec != std::errc() || end != text.data() + text.size()) continue;
      const std::string own = first_line(dir / ("temp" + std::to_string(m) + "_label"));
      const std::string label = chip + " " + (own.empty() ? "temp" + std::to_string(m) : own);
      // The kernel reports thousandths of a degree: 45125 becomes 45.125.
      sensors.push_back({label, chip, static_cast<float>(milli) / 1000.0f, device});
    }
  }
  return sensors;
}

TemperatureReading summarize_temperatures(const std::vector<HwmonSensor>& sensors) {
  const HwmonSensor* cpu = nullptr;
  const HwmonSensor* hottest = nullptr;
  for (const auto& s : sensors) {
    if (!std::isfinite(s.celsius) || s.celsius < -20.0f || s.celsius > 150.0f) continue;
    // With a processor sensor at 61 and a drive at 70, cpu_c is 61, system_c is 70 and the source
    // names the processor sensor.
    if (is_processor_sensor(s) && (cpu == nullptr || s.celsius > cpu->celsius)) cpu = &s;
    if (hottest == nullptr || s.celsius > hottest->celsius) hottest = &s;
  }
  TemperatureReading r;
  if (cpu != nullptr) r.cpu_c = cpu->celsius;
  if (hottest != nullptr) r.system_c = hottest->celsius;
  // Trimmed because a chip without a name leaves a label that starts with a space.
  if (const HwmonSensor* named = cpu != nullptr ? cpu : hottest)
    r.source = std::string(trim_white_space(named->label));
  return r;
}

}  // namespace mvd
