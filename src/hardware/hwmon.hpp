// The kernel's temperature sensors (hwmon), and the processor and hottest
// readings made from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mvd {

struct HwmonSensor {
  std::string label;        // "{name} {temp<M>_label}", else "{name} temp<M>"
  std::string chip;         // the hwmon name, e.g. "k10temp"
  float celsius = 0;
  std::filesystem::path device;  // canonical device path, empty when none
};

// Every temp<M>_input of {sys}/class/hwmon/hwmon<N>, by N then M.
std::vector<HwmonSensor> read_hwmon_sensors();

struct TemperatureReading {
  std::optional<float> cpu_c;
  std::optional<float> system_c;
  std::optional<std::string> source;
};

// A processor sensor by its label's words or by its chip; readings outside
// -20 to 150 °C are skipped; ties keep the earlier sensor.
TemperatureReading summarize_temperatures(const std::vector<HwmonSensor>& sensors);

}  // namespace mvd
