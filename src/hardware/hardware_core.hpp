// "MVD Hardware Core": the processor package, memory-module and drive
// temperatures in one record. Processor and memory values come from the
// sensor bridge's output file while it is fresh (any program may write that
// documented file), else from the kernel's own sensors; drive temperatures
// are always read from the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/native_sensors.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::hardware_core {

struct HardwareCoreSnapshot {
  std::string provider = "MVD Hardware Core";
  std::optional<float> cpu_package_temperature_c;
  std::optional<std::string> cpu_source;
  std::vector<TemperatureReading> memory_temperatures;
  std::vector<TemperatureReading> storage_temperatures;
  bool low_level_available = false;
  std::vector<std::string> notes;

  static constexpr auto json_fields() {
    using S = HardwareCoreSnapshot;
    return codec::record<S>("HardwareCoreSnapshot", codec::field("provider", &S::provider),
                            codec::nullable("cpu_package_temperature_c", &S::cpu_package_temperature_c),
                            codec::nullable("cpu_source", &S::cpu_source),
                            codec::field("memory_temperatures", &S::memory_temperatures),
                            codec::field("storage_temperatures", &S::storage_temperatures),
                            codec::field("low_level_available", &S::low_level_available),
                            codec::field("notes", &S::notes));
  }
};

// What the bridge's output file gives.
struct BridgeSensorState {
  std::vector<TemperatureReading> memory_temperatures;  // file order
  std::optional<std::string> cpu_source;
  std::optional<float> cpu_package_temperature_c;
  std::vector<std::string> errors;  // file order
};

// The bridge's output is read whole only up to this size; a larger file
// counts as unreadable.
inline constexpr std::size_t kBridgeOutputLimit = 1024 * 1024;

// None when the output is missing, older than 15 s (or dated in the
// future), larger than the limit, not UTF-8 or not JSON.
std::optional<BridgeSensorState> read_bridge_sensor_state();
// The file's text as the reader takes it: leading byte-order marks dropped,
// then JSON; a value that is not an object is a state with nothing in it.
std::optional<BridgeSensorState> parse_bridge_sensor_state(std::string_view text);
// One entry of the bridge's `memory_temperatures`; none without a numeric
// temperature from -40 to 125 °C.
std::optional<TemperatureReading> bridge_memory_reading(const json::Value& entry);
// The string items, in order.
std::vector<std::string> collect_json_strings(const json::Array& items);

// Blocking; never fails: each failed reading is a note.
HardwareCoreSnapshot read_native_sensors(const std::vector<std::uint32_t>& disks);
// The answer when the reading job itself broke down.
HardwareCoreSnapshot fallback_hardware_core_snapshot(std::string_view reason);

}  // namespace mvd::hardware_core
