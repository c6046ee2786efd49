// Calibration records and their file, `model-calibration.json`: one record
// per model file and fingerprint, each with the tiers measured. The file is
// read strictly (any fault makes the whole file unreadable, and then every
// reader sees no records) and written pretty-printed through the JSON store
// with its backups. Nullable fields are std::optional; null anywhere else is
// a wrong type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct GpuMemory {
  std::string name;
  std::uint64_t bytes = 0;
  std::string source;

  static constexpr auto json_fields() {
    using R = GpuMemory;
    return codec::record<R>("GpuMemory", codec::field("name", &R::name), codec::field("bytes", &R::bytes),
                            codec::field("source", &R::source));
  }
  friend bool operator==(const GpuMemory&, const GpuMemory&) = default;
};

struct TierSummary {
  std::uint32_t tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  bool tested = false;
  std::string tier_class;  // "class": recommended, limited, very_slow, pagefile, underfilled, interrupted, failed
  std::optional<double> tok_s;
  std::optional<std::uint64_t> ram_bytes;
  std::optional<std::uint64_t> vram_bytes;
  bool pagefile_estimated = false;
  std::optional<bool> pagefile_observed;
  std::optional<std::uint64_t> free_ram_bytes;
  std::optional<std::uint64_t> free_vram_bytes;
  std::uint64_t startup_ms = 0;
  std::string failure;
  std::uint64_t prompt_ms = 0;
  std::uint64_t decode_ms = 0;
  float fill_ratio = 0;
  std::vector<GpuMemory> gpus;
  std::string vram_source;
  std::string placement;
  std::string pagefile_note;
  std::string proposal;

  static constexpr auto json_fields() {
    using R = TierSummary;
    return codec::record<R>(
        "TierSummary", codec::field("tokens", &R::tokens), codec::defaulted("prompt_tokens", &R::prompt_tokens),
        codec::defaulted("generated_tokens", &R::generated_tokens), codec::field("tested", &R::tested),
        codec::field("class", &R::tier_class), codec::field("tok_s", &R::tok_s),
        codec::field("ram_bytes", &R::ram_bytes), codec::field("vram_bytes", &R::vram_bytes),
        codec::field("pagefile_estimated", &R::pagefile_estimated),
        codec::field("pagefile_observed", &R::pagefile_observed), codec::field("free_ram_bytes", &R::free_ram_bytes),
        codec::field("free_vram_bytes", &R::free_vram_bytes), codec::defaulted("startup_ms", &R::startup_ms),
        codec::defaulted("failure", &R::failure), codec::defaulted("prompt_ms", &R::prompt_ms),
        codec::defaulted("decode_ms", &R::decode_ms), codec::defaulted("fill_ratio", &R::fill_ratio),
        codec::defaulted("gpus", &R::gpus), codec::defaulted("vram_source", &R::vram_source),
        codec::defaulted("placement", &R::placement), codec::defaulted("pagefile_note", &R::pagefile_note),
        codec::defaulted("proposal", &R::proposal));
  }
  friend bool operator==(const TierSummary&, const TierSummary&) = default;
};

struct CalibrationFingerprint {
  std::uint32_t schema = 0;
  std::string file_digest;
  std::string quant;
  std::string runtime_id;
  std::string runtime_version;
  std::string backend;
  std::vector<std::string> gpus;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t vram_bytes = 0;
  std::string split;

  static constexpr auto json_fields() {
    using R = CalibrationFingerprint;
    return codec::record<R>(
        "CalibrationFingerprint", codec::field("schema", &R::schema), codec::field("file_digest", &R::file_digest),
        codec::field("quant", &R::quant), codec::field("runtime_id", &R::runtime_id),
        codec::field("runtime_version", &R::runtime_version), codec::field("backend", &R::backend),
        codec::field("gpus", &R::gpus), codec::field("total_ram_bytes", &R::total_ram_bytes),
        codec::field("vram_bytes", &R::vram_bytes), codec::defaulted("split", &R::split));
  }
  // All ten fields equal (texts byte for byte, `gpus` in order).
  static bool matches(const CalibrationFingerprint& a, const CalibrationFingerprint& b);
  friend bool operator==(const CalibrationFingerprint&, const CalibrationFingerprint&) = default;
};

inline constexpr std::uint32_t kCalibrationSchema = 5;

struct CalibrationRecord {
  bool valid = false;
  std::string model_path;
  CalibrationFingerprint fingerprint;
  std::uint32_t declared_context = 0;
  std::uint32_t recommended_context = 0;
  std::string recommended_class;
  bool front = false;
  bool agent = false;
  bool vision = false;
  std::vector<TierSummary> tiers;
  bool stale = false;
  std::string proposal;

  static constexpr auto json_fields() {
    using R = CalibrationRecord;
    return codec::record<R>(
        "CalibrationRecord", codec::field("valid", &R::valid), codec::field("model_path", &R::model_path),
        codec::field("fingerprint", &R::fingerprint), codec::field("declared_context", &R::declared_context),
        codec::field("recommended_context", &R::recommended_context),
        codec::field("recommended_class", &R::recommended_class), codec::field("front", &R::front),
        codec::field("agent", &R::agent), codec::field("vision", &R::vision), codec::field("tiers", &R::tiers),
        codec::field("stale", &R::stale), codec::defaulted("proposal", &R::proposal));
  }
  // The compact form that crosses the IPC boundary.
  std::string to_json() const;
  friend bool operator==(const CalibrationRecord&, const CalibrationRecord&) = default;
};

struct CalibrationFile {
  std::vector<CalibrationRecord> records;

  static constexpr auto json_fields() {
    return codec::record<CalibrationFile>("CalibrationFile", codec::defaulted("records", &CalibrationFile::records));
  }
  static Result<CalibrationFile> from_json(std::string_view bytes);
  // Pretty-printed, two-space indentation, no final line feed.
  std::string to_json() const;
  friend bool operator==(const CalibrationFile&, const CalibrationFile&) = default;
};

// MVD_MODEL_CALIBRATION trimmed when usable, else model-calibration.json in
// the data folder; nothing without either.
std::optional<std::filesystem::path> model_calibration_file_path();
// What the calibration file has to tell when it does not serve.
std::optional<std::string> calibration_file_notice();
// How the user's texts name the calibration file.
inline constexpr StateFileKind kCalibrationKind{"les mesures de calibration", "Le fichier des mesures de calibration"};
// The file, else its newest readable backup, else "No valid saved state: ".
Result<CalibrationFile> json_load_calibration(const std::filesystem::path& path);
// Rotates the backups and writes the file; refuses to replace data that no
// longer reads.
Result<void> json_save_calibration(const std::filesystem::path& path, const CalibrationFile& file);
// Every reader's road: no path or no readable file means no records.
std::vector<CalibrationRecord> load_calibration_records();

// The largest tested, recommended tier of a valid, fresh, recommended
// record, from 512 tokens up to the record's recommendation and the cap
// (when given), outside the pagefile.
std::optional<std::uint32_t> largest_recommended_tier_context(const std::optional<CalibrationRecord>& record,
                                                              std::optional<std::uint32_t> cap);

}  // namespace mvd
