// What the page reads and sets of a running calibration (status, cancel,
// finish-stage), and the storing of calibration records: one store at a
// time across load, merge and save, so that the stores after each tier and
// at the end of a run never lose one another's tiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/calibration/calibration_records.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
namespace ipc {
class CommandRegistry;
}

inline constexpr std::string_view kTierSaveNotice =
    "Impossible de sauvegarder ce palier. Ne fermez pas l’application.";
inline constexpr std::string_view kCalibrationSavePrefix = "Sauvegarde des contextes impossible : ";

struct CalibrationProgress {
  std::uint32_t context_tokens = 0;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t inactive_secs = 0;
  std::uint64_t generated_tokens = 0;
  std::uint32_t generation_target = 0;
  static constexpr auto json_fields() {
    using R = CalibrationProgress;
    return codec::record<R>("CalibrationProgress", codec::field("context_tokens", &R::context_tokens),
                            codec::field("elapsed_secs", &R::elapsed_secs),
                            codec::field("inactive_secs", &R::inactive_secs),
                            codec::field("generated_tokens", &R::generated_tokens),
                            codec::field("generation_target", &R::generation_target));
  }
  friend bool operator==(const CalibrationProgress&, const CalibrationProgress&) = default;
};

struct CalibrationStatus {
  bool active = false;
  std::string phase;
  std::string detail;
  std::optional<CalibrationProgress> progress;
  std::optional<CalibrationRecord> record;
  std::vector<TierSummary> live_tiers;
  static constexpr auto json_fields() {
    using R = CalibrationStatus;
    return codec::record<R>("CalibrationStatus", codec::field("active", &R::active), codec::field("phase", &R::phase),
                            codec::field("detail", &R::detail), codec::field("progress", &R::progress),
                            codec::field("record", &R::record), codec::field("live_tiers", &R::live_tiers));
  }
};

// The record of the model file as it applies now (marked stale when its
// fingerprint no longer matches), stepped down to what the available
// memory holds, beside the state of whatever calibration runs. Never fails.
CalibrationStatus model_calibration_status(std::string_view model_file);
CalibrationStatus model_calibration_status(std::string_view model_file, std::uint64_t available_memory_bytes);
// The record that status carries, over records loaded beforehand and a
// fingerprint computed beforehand: for reading many files in one go.
std::optional<CalibrationRecord> current_calibration_record(const std::vector<CalibrationRecord>& records,
                                                            std::string_view model_file,
                                                            const CalibrationFingerprint& fresh,
                                                            std::uint64_t available_memory_bytes);
CalibrationStatus model_calibration_cancel();
CalibrationStatus model_calibration_finish_stage();

// A fresh record's recommendation lowered to the largest tested
// "recommended" tier whose memory fits in `available` (or its class made
// "limited" when none does); 0 means unknown and changes nothing.
void step_down_for_memory(CalibrationRecord& record, std::uint64_t available);

// The GPU memory floor counts only for a record measured on a GPU back end.
bool vram_floor_applies(const CalibrationFingerprint& fingerprint);
// The tiers set, the recommendation and `valid` worked out again.
CalibrationRecord apply_tiers_to_record(CalibrationRecord record, std::vector<TierSummary> tiers);
// The stored record, or "calibration" (folder) or the save's refusal.
Result<CalibrationRecord> store_calibration_record(const std::filesystem::path& path, const CalibrationRecord& record);
// The store after each tier; a failure goes to the slot and the notice.
void store_tiers_so_far(const std::optional<std::filesystem::path>& path, const CalibrationRecord& record,
                        const std::vector<TierSummary>& tiers, std::optional<std::string>& error_slot);

class RunTime;
void bind_calibration_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
