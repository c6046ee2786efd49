#include "models/calibration/calibration_records.hpp"

#include "app/data_dir.hpp"
#include "app/json_store.hpp"

namespace mvd {
namespace {

constexpr JsonStore<CalibrationFile> calibration_store{env::model_calibration, kCalibrationKind};

}  // namespace

bool CalibrationFingerprint::matches(const CalibrationFingerprint& a, const CalibrationFingerprint& b) {
  return a.schema == b.schema && a.file_digest == b.file_digest && a.quant == b.quant &&
         a.runtime_id == b.runtime_id && a.runtime_version == b.runtime_version && a.backend == b.backend &&
         a.gpus == b.gpus && a.total_ram_bytes == b.total_ram_bytes && a.vram_bytes == b.vram_bytes &&
         a.split == b.split;
}

std::string CalibrationRecord::to_json() const { return codec::to_compact(*this); }

Result<CalibrationFile> CalibrationFile::from_json(std::string_view bytes) {
  return codec::from_text<CalibrationFile>(bytes);
}

std::string CalibrationFile::to_json() const { return codec::to_pretty(*this); }

std::optional<std::filesystem::path> model_calibration_file_path() { return calibration_store.path(); }

std::optional<std::string> calibration_file_notice() {
  const auto path = calibration_store.path();
  return path ? calibration_store.notice(*path) : std::nullopt;
}

Result<CalibrationFile> json_load_calibration(const std::filesystem::path& path) {
  return calibration_store.load(path);
}

Result<void> json_save_calibration(const std::filesystem::path& path, const CalibrationFile& file) {
  return calibration_store.save(path, file);
}

std::vector<CalibrationRecord> load_calibration_records() { return calibration_store.load_or_default().records; }

std::optional<std::uint32_t> largest_recommended_tier_context(const std::optional<CalibrationRecord>& record,
                                                              std::optional<std::uint32_t> cap) {
  if (!record || !record->valid || record->stale || record->recommended_class != "recommended") return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const auto& t : record->tiers) {
    if (!t.tested || t.tier_class != "recommended" || t.pagefile_estimated) continue;
    if (t.pagefile_observed.value_or(false)) continue;
    if (t.tokens < 512 || t.tokens > record->recommended_context || (cap && t.tokens > *cap)) continue;
    if (!best || t.tokens > *best) best = t.tokens;
  }
  return best;
}

}  // namespace mvd
