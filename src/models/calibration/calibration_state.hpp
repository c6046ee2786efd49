// The process-wide state of the one calibration that may run: its phase, a
// notice for the user, the tiers measured so far, the live progress of the
// current generation, and the cancel and finish-stage requests. The run and
// its context fill write it from their threads; the page's commands read it
// from theirs. Each value has its own lock, held only to copy or replace it,
// so a reader never waits on a measurement; the requests are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/calibration/calibration_records.hpp"

namespace mvd {

struct LiveGeneration {
  bool active = false;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t inactive_secs = 0;
  std::uint64_t generated_tokens = 0;
  std::uint32_t context_tokens = 0;
  std::uint32_t generation_target = 0;
  friend bool operator==(const LiveGeneration&, const LiveGeneration&) = default;
};

void set_calibration_phase(std::string phase);
std::string calibration_phase();
// The notice keeps its last text until another replaces it.
void set_calibration_notice(std::string notice);
std::string calibration_notice();

// The tiers of the current (or last) run, in the order they finished.
void clear_live_tiers();
void append_live_tier(TierSummary tier);
std::vector<TierSummary> live_tiers();

// A copy while a generation runs, else nothing.
std::optional<LiveGeneration> live_generation();
void set_live_generation(LiveGeneration generation);
void clear_live_generation();

// Set by the page's commands at any time; only taking the guard clears
// them, so that a request sent while a holder prepares is not lost.
std::atomic<bool>& calibration_cancel_requested();
std::atomic<bool>& calibration_finish_stage_requested();

// The one-calibration-at-a-time guard: the start command and the model
// diagnostic take it without waiting and hold it through their probe, run
// and server stop. Two interleaved runs would clear each other's tiers and
// requests and stop each other's servers.
class CalibrationGuard {
 public:
  // Nothing while another holder has it. Taking it clears both requests.
  static std::optional<CalibrationGuard> try_take();
  CalibrationGuard(CalibrationGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
  CalibrationGuard& operator=(CalibrationGuard&&) = delete;
  CalibrationGuard(const CalibrationGuard&) = delete;
  CalibrationGuard& operator=(const CalibrationGuard&) = delete;
  ~CalibrationGuard();

 private:
  CalibrationGuard() = default;
  bool held_ = true;
};

// Whether a calibration or a diagnostic holds the guard now.
bool calibration_guard_held();

// The one calibration-busy test: while a holder runs, a tier phase, "prep",
// "capabilities" or "stop_requested".
bool calibration_stage_active();

// Two model paths name the same file: their canonical forms compared as the
// file system compares them (no case folding; a link and its target are
// one file).
bool same_model_path(std::string_view a, std::string_view b);

}  // namespace mvd
