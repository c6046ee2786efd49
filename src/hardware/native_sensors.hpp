// The program's own low-level temperature readings: the processor package,
// the memory modules and the drives. The kernel's drivers (coretemp,
// k10temp, jc42, spd5118, nvme, drivetemp) read the registers and publish
// them under hwmon; nothing here talks to a bus or a register itself, so no
// bus lock is needed. Each reading answers its values or one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::hardware_core {

struct TemperatureReading {
  std::string key;
  std::string label;
  float temperature_c = 0;
  std::string source;
  std::optional<std::string> detail;

  static constexpr auto json_fields() {
    using S = TemperatureReading;
    return codec::record<S>("TemperatureReading", codec::field("key", &S::key), codec::field("label", &S::label),
                            codec::field("temperature_c", &S::temperature_c), codec::field("source", &S::source),
                            codec::nullable("detail", &S::detail));
  }
};

struct CpuPackageTemperature {
  float celsius = 0;
  std::string source;  // "MVD Native · hwmon coretemp"
};

// All three block on sysfs reads.
Result<CpuPackageTemperature> read_cpu_package_temperature();
// Non-empty, sorted by key.
Result<std::vector<TemperatureReading>> read_dimm_temperatures();
// Non-empty, in sensor order; `disk` is the number of the storage listing.
Result<std::vector<TemperatureReading>> read_storage_temperatures(std::uint32_t disk);

}  // namespace mvd::hardware_core
