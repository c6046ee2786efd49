#include <filesystem>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_records.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "planning/auto_config/auto_config.hpp"
#include "platform/ascii_text.hpp"

namespace mvd {
namespace {

// Whole paths name one file when their keys agree (case counts here); a bare
// file name is matched in any ASCII case, as catalog file names are.
std::string evidence_key(const std::string& path) {
  if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos)
    return "\n" + platform::ascii_lower(path);
  return model_file_key(path);
}

LocalModelEvidence& entry_for(std::vector<LocalModelEvidence>& list, std::vector<std::string>& keys,
                              const std::string& path) {
  const std::string key = evidence_key(path);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (keys[i] == key) return list[i];
  keys.push_back(key);
  return list.emplace_back(LocalModelEvidence{path, std::nullopt});
}

}  // namespace

std::vector<LocalModelEvidence> collect_local_evidence() {
  std::vector<LocalModelEvidence> list;
  std::vector<std::string> keys;
  const auto path = model_calibration_file_path();
  auto file = path ? json_load_calibration(*path) : Result<CalibrationFile>(Error("no calibration file"));
  // The machine side of every fingerprint is read once for the whole run,
  // and only when there are records to fingerprint.
  FingerprintMachine machine;
  if (file && !file->records.empty()) {
    machine = read_fingerprint_machine();
  } else {
    machine.placements = load_saved_placements();
  }
  if (file) {
    const auto& records = file->records;
    // Each record is looked up among the records of its own file only, keyed
    // once, so the run stays linear in the records.
    std::vector<std::string> record_keys;
    record_keys.reserve(records.size());
    for (const auto& r : records) record_keys.push_back(model_file_key(r.model_path));
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& stored = records[i];
      std::vector<CalibrationRecord> same_file;
      for (std::size_t j = 0; j < records.size(); ++j)
        if (record_keys[j] == record_keys[i]) same_file.push_back(records[j]);
      const auto fresh = calibration_fingerprint(stored.model_path, machine);
      const auto record = current_calibration_record(same_file, stored.model_path, fresh, machine.available_ram_bytes);
      if (!record) continue;
      std::optional<std::uint32_t> declared =
          models::gguf_metadata_u32(std::filesystem::path(record->model_path), "context_length");
      if (declared && (*declared < 512 || *declared >= 1048576)) declared.reset();
      const auto context = largest_recommended_tier_context(record, declared);
      if (!context || *context < 512 || !record->valid || record->stale) continue;
      entry_for(list, keys, record->model_path).calibrated_context = *context;
    }
  }
  for (const auto& placement : machine.placements) entry_for(list, keys, placement.model_file);
  return list;
}

}  // namespace mvd
