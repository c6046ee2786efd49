/*
 * Keeps the status of one download behind a mutex, with a separate atomic flag for whether its
 * task still runs. Progress calls rewrite the phase and figures and derive percent, speed and time
 * left from a short window of timed samples. The final write settles the phase and then clears the
 * flag, and the idle check reads both.
 */
#include "models/sources/download_state.hpp"

#include <limits>

namespace mvd::models {
namespace {

using namespace std::chrono;

std::mutex clock_mutex;
MonotonicClock& clock_seam() {
  static auto* c = new MonotonicClock();
  return *c;
}

nanoseconds now() {
  MonotonicClock clock;
  {
    // The clock is copied under its lock and called after release, so a replacement clock may take
    // time or call set_download_clock without deadlock.
    std::lock_guard lock(clock_mutex);
    clock = clock_seam();
  }
  return clock ? clock() : duration_cast<nanoseconds>(steady_clock::now().time_since_epoch());
}

bool idle_phase(std::string_view phase) {
  return phase.empty() || phase == "failed" || phase == "available" || phase == "cancelled";
}

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

}  // namespace

DownloadState& download_state() {
  static auto* state = new DownloadState();
  return *state;
}

std::atomic<bool>& download_running() {
  static std::atomic<bool> running{false};
  return running;
}

void publish_download_progress(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total) {
  // Read before the state lock is taken, so the clock never runs while that lock is held.
  const nanoseconds at = now();
  auto& state = download_state();
  std::lock_guard lock(state.mutex);
  if (!state.status || state.status->phase == "cancelled" || (state.control && state.control->cancelled())) return;
  DownloadStatus& s = *state.status;
  s.phase = std::string(phase);
  s.completed = completed;
  s.total = total;
  s.percent.reset();
  if (total && *total != 0) {
    // The product needs 128 bits because completed * 100 can exceed 64. 50 of 200 gives 25; 250 of
    // 200 gives 125, capped at 100.
    const unsigned __int128 share = static_cast<unsigned __int128>(completed) * 100 / *total;
    s.percent = static_cast<std::uint32_t>(share > 100 ? 100 : share);
  }
  auto& samples = state.samples;
  // Added before the pruning: its own age is 0, so it survives and front() below always has an
  // element.
  samples.push_back({at, completed});
  // Whole seconds of age, the fraction cut off; the new sample is 0 s old.
  std::erase_if(samples,
                [&](const SpeedSample& sample) { return duration_cast<seconds>(at - sample.time).count() > 6; });
  const SpeedSample& oldest = samples.front();
  const double age = duration<double>(at - oldest.time).count();
  s.bytes_per_sec.reset();
  s.eta_seconds.reset();
  // Also keeps the unsigned subtraction below from wrapping when a restarted transfer reports
  // fewer bytes than the oldest sample.
  if (age < 0.4 || completed <= oldest.completed) return;
  const double rate_value = static_cast<double>(completed - oldest.completed) / age;
  // Converting a double of 2^64 or more to uint64_t is undefined, hence the cap first.
  const std::uint64_t rate = rate_value >= 18446744073709551616.0 ? kMost : static_cast<std::uint64_t>(rate_value);
  // A rate below 1 byte per second truncates to 0 and would divide by zero below.
  if (rate == 0) return;
  s.bytes_per_sec = rate;
  // Rounded down: 600 bytes left at 250 per second gives 2.
  if (total && *total > completed) s.eta_seconds = (*total - completed) / rate;
}

void write_download_final(const TaskControl& control, const std::optional<Error>& failure, std::string notice) {
  auto& state = download_state();
  std::lock_guard lock(state.mutex);
  if (state.status) {
    DownloadStatus& s = *state.status;
    // Tested before the failure, so an error that arrives after a cancel is not reported as
    // "failed".
    if (s.phase == "cancelled" || control.cancelled()) {
      s.phase = "cancelled";
    } else if (failure) {
      s.phase = "failed";
      s.detail = failure->message;
      s.code = failure->code;
    } else {
      s.phase = "available";
      s.detail = std::move(notice);
    }
    s.percent.reset();
  }
  // Cleared even when there is no status, and still under the lock, after the phase is final.
  download_running().store(false);
}

DownloadStatus download_status_copy() {
  auto& state = download_state();
  std::lock_guard lock(state.mutex);
  return state.status.value_or(DownloadStatus{});
}

bool model_download_idle() {
  if (download_running().load()) return false;
  return idle_phase(download_status_copy().phase);
}

void set_download_clock(MonotonicClock clock) {
  std::lock_guard lock(clock_mutex);
  clock_seam() = std::move(clock);
}

}  // namespace mvd::models
