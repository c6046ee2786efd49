/*
 * Loads recorded runs in two steps, file to bytes and bytes to records, and turns a failure at any
 * step into an empty list, so callers cannot tell a missing file from one without runs.
 */
#include "planning/offload_measurements.hpp"

#include "app/data_dir.hpp"
#include "platform/atomic_file.hpp"

namespace mvd::planning {

std::vector<OffloadMeasurement> parse_offload_measurements(std::string_view text) {
  auto file = codec::from_text<OffloadMeasurementFile>(text);
  if (!file) return {};
  return std::move(file).value().results;
}

std::vector<OffloadMeasurement> read_offload_measurements() {
  const auto path = app_data_path("offload-measurements.json");
  if (!path) return {};
  auto read = platform::read_regular_file(*path);
  if (!read) return {};
  return parse_offload_measurements(read->bytes);
}

}  // namespace mvd::planning
