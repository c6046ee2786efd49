/*
 * Builds the status that the page reads and merges tier measurements into the stored records. A
 * status read computes the model's fingerprint, loads the records, picks the one that applies,
 * marks it stale or lowers its recommendation for memory, and only then adds the shared live
 * state. That lowering works on a copy and is not written back. Cancel and finish-stage raise a
 * request flag and answer with the live state alone. Tiers go the other way: store_tiers_so_far
 * works the record out again and hands it to store_calibration_record, which loads, merges and
 * saves under one mutex.
 */
#include "app/save_failure.hpp"
#include "models/calibration/calibration_status.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "hardware/machine_profile.hpp"
#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/calibration/context_fill.hpp"
#include "platform/private_files.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kMemoryHeadroom = 536'870'912;  // 512 MiB
// Files of 4 GiB or more need 512 MiB of measured GPU memory in each counted tier, smaller ones 32
// MiB; apply_tiers_to_record applies the floor.
constexpr std::uint64_t kLargeModelBytes = std::uint64_t{1} << 32;
constexpr std::uint64_t kLargeModelVramFloor = 536'870'912;
constexpr std::uint64_t kSmallModelVramFloor = 33'554'432;

// Without the cap, a huge ram_bytes plus the headroom would wrap to a small sum and seem to fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Unlike calibration_stage_active, this looks at the phase alone, not at the guard, and does not
// count "stop_requested".
bool status_active(std::string_view phase) {
  return phase.starts_with("tier") || phase == "prep" || phase == "capabilities";
}

std::optional<CalibrationProgress> current_progress() {
  const auto live = live_generation();
  if (!live) return std::nullopt;
  // The values are positional and must follow the field order of CalibrationProgress; the three
  // 64-bit ones could be swapped without a compile error.
  return CalibrationProgress{live->context_tokens, live->elapsed_secs, live->inactive_secs, live->generated_tokens,
                             live->generation_target};
}

// The state of whatever runs, without a record.
CalibrationStatus state_snapshot(bool active) {
  // Each value is copied under its own lock, so a snapshot taken during a run can pair a phase
  // with tiers appended just after it.
  CalibrationStatus s;
  s.active = active;
  s.phase = calibration_phase();
  s.detail = calibration_notice();
  s.progress = current_progress();
  s.live_tiers = live_tiers();
  return s;
}

bool counts_as_measured(const TierSummary& t) {
  return t.tested && t.tier_class != "failed" && t.tier_class != "interrupted";
}

}  // namespace

// With 10 GiB available, a recommended tier that used 10 GiB needs 10.5 GiB and is given up; a
// smaller "recommended" tier that used 8 GiB needs 8.5 GiB and replaces it. If none fits,
// recommended_context stays and only the class changes. A recommended tier that is not in the
// list, or has no ram_bytes, leaves the record as it is.
void step_down_for_memory(CalibrationRecord& record, std::uint64_t available) {
  if (available == 0) return;
  const auto at = std::find_if(record.tiers.begin(), record.tiers.end(),
                               [&](const TierSummary& t) { return t.tokens == record.recommended_context; });
  if (at == record.tiers.end() || !at->ram_bytes) return;
  if (available >= saturating_add(*at->ram_bytes, kMemoryHeadroom)) return;
  const TierSummary* fit = nullptr;
  for (const auto& t : record.tiers)
    if (t.tested && t.tier_class == "recommended" && t.tokens < record.recommended_context && t.ram_bytes &&
        saturating_add(*t.ram_bytes, kMemoryHeadroom) <= available && (!fit || t.tokens >= fit->tokens))
      fit = &t;
  if (fit) {
    record.recommended_context = fit->tokens;
    record.recommended_class = fit->tier_class;
  } else {
    record.recommended_class = "limited";
  }
}

CalibrationStatus model_calibration_status(std::string_view model_file) {
  return model_calibration_status(model_file, detect_machine_profile().available_ram_bytes);
}

std::optional<CalibrationRecord> current_calibration_record(const std::vector<CalibrationRecord>& records,
                                                            std::string_view model_file,
                                                            const CalibrationFingerprint& fresh,
                                                            std::uint64_t available_memory_bytes) {
  // Two passes, so that a record with a matching fingerprint wins even when an outdated one of the
  // same model and runtime stands before it. A record of another runtime_id is not returned, not
  // even as stale.
  const CalibrationRecord* found = nullptr;
  for (const auto& r : records)
    if (same_model_path(r.model_path, model_file) && r.fingerprint.runtime_id == fresh.runtime_id &&
        CalibrationFingerprint::matches(r.fingerprint, fresh)) {
      found = &r;
      break;
    }
  if (!found)
    for (const auto& r : records)
      if (same_model_path(r.model_path, model_file) && r.fingerprint.runtime_id == fresh.runtime_id) {
        found = &r;
        break;
      }
  std::optional<CalibrationRecord> record;
  if (found) {
    record = *found;
    record->stale = !CalibrationFingerprint::matches(found->fingerprint, fresh);
    // A stale record keeps its stored recommendation; only a current one is compared with the
    // memory available now.
    if (!record->stale) step_down_for_memory(*record, available_memory_bytes);
  }
  return record;
}

CalibrationStatus model_calibration_status(std::string_view model_file, std::uint64_t available_memory_bytes) {
  const CalibrationFingerprint fresh = calibration_fingerprint(model_file);
  const std::vector<CalibrationRecord> records = load_calibration_records();
  auto record = current_calibration_record(records, model_file, fresh, available_memory_bytes);
  CalibrationStatus s = state_snapshot(false);
  // Derived from the phase already copied, not from a second read, so `active` and `phase` agree
  // within one status.
  s.active = status_active(s.phase);
  s.record = std::move(record);
  return s;
}

CalibrationStatus model_calibration_cancel() {
  calibration_cancel_requested().store(true);
  // With nothing running there is nothing to stop: the phase stays.
  if (!calibration_guard_held()) return state_snapshot(true);
  set_calibration_phase("stop_requested");
  CalibrationStatus s = state_snapshot(true);
  // The run may have set another phase since the line that stored this one; the reply still shows
  // the request.
  s.phase = "stop_requested";
  return s;
}

CalibrationStatus model_calibration_finish_stage() {
  calibration_finish_stage_requested().store(true);
  return state_snapshot(true);
}

bool vram_floor_applies(const CalibrationFingerprint& fingerprint) { return fingerprint.backend != "cpu"; }

CalibrationRecord apply_tiers_to_record(CalibrationRecord record, std::vector<TierSummary> tiers) {
  record.tiers = std::move(tiers);
  auto [context, tier_class] = recommended_tier(record.tiers);
  record.recommended_context = context;
  record.recommended_class = std::move(tier_class);
  std::error_code ec;
  const auto size = std::filesystem::file_size(record.model_path, ec);
  // `!ec` must come first: on failure file_size returns the largest value, which would pass for a
  // large model. A file whose size can't be read gets the small floor.
  const std::uint64_t floor = !ec && size >= kLargeModelBytes ? kLargeModelVramFloor : kSmallModelVramFloor;
  const bool floor_applies = vram_floor_applies(record.fingerprint);
  bool any = false;
  // Starts true and is cleared by one counted tier with missing or too little GPU memory; `any`
  // keeps a record without a counted tier from being valid.
  bool all_have_vram = true;
  for (const auto& t : record.tiers) {
    if (!counts_as_measured(t)) continue;
    any = true;
    if (!t.vram_bytes || *t.vram_bytes < floor) all_have_vram = false;
  }
  record.valid = any && (!floor_applies || all_have_vram);
  return record;
}

Result<CalibrationRecord> store_calibration_record(const std::filesystem::path& path, const CalibrationRecord& record) {
  std::lock_guard lock(store_mutex());
  auto loaded = json_load_calibration(path);
  CalibrationFile file = loaded.ok() ? std::move(loaded).value() : CalibrationFile{};
  CalibrationRecord stored;
  const auto same = std::find_if(file.records.begin(), file.records.end(), [&](const CalibrationRecord& r) {
    return same_model_path(r.model_path, record.model_path) &&
           CalibrationFingerprint::matches(r.fingerprint, record.fingerprint);
  });
  // Only a record of the same model with a matching fingerprint is merged into; otherwise the new
  // one is appended and older ones stay in the file.
  if (same != file.records.end()) {
    std::vector<TierSummary> merged = same->tiers;
    for (const auto& t : record.tiers) {
      const auto kept = std::find_if(merged.begin(), merged.end(),
                                     [&](const TierSummary& m) { return m.tokens == t.tokens; });
      // An untested tier never replaces a tested one: if 8192 tokens was measured before and comes
      // in untested now, the measurement stays.
      if (kept == merged.end()) merged.push_back(t);
      else if (t.tested || !kept->tested) *kept = t;
    }
    // recommended_tier compares each tier with the one accepted before it, so the merged list must
    // be in ascending token order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TierSummary& a, const TierSummary& b) { return a.tokens < b.tokens; });
    stored = apply_tiers_to_record(record, std::move(merged));
    *same = stored;
  } else {
    // Stored as given, so the caller must already have worked out the recommendation and `valid`,
    // as store_tiers_so_far does.
    stored = record;
    file.records.push_back(stored);
  }
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    platform::make_private_folders(parent, ec);
    // The quoted "calibration", then what stood in the way.
    if (ec) return Error(quoted_failure_text("calibration: ", Error(ec.message()), kCalibrationKind, parent, false));
  }
  if (auto saved = json_save_calibration(path, file); !saved.ok())
    return Error(std::string(kCalibrationSavePrefix) + saved.message());
  return stored;
}

void store_tiers_so_far(const std::optional<std::filesystem::path>& path, const CalibrationRecord& record,
                        const std::vector<TierSummary>& tiers, std::optional<std::string>& error_slot) {
  if (!path) return;
  auto stored = store_calibration_record(*path, apply_tiers_to_record(record, tiers));
  if (stored.ok()) return;
  // The run is not stopped here. A later successful store leaves the slot as it is, so an earlier
  // error remains there.
  error_slot = stored.message();
  set_calibration_notice(std::string(kTierSaveNotice));
}

}  // namespace mvd
