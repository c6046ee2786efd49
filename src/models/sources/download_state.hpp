// The one Hugging Face download of the process: its status (the reply of
// the download commands), the speed window and the job's TaskControl, all
// behind one lock held only for short sections without input or output;
// and download_running beside it, read without the lock, which is set from
// just before the task is spawned until the task's final write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::models {

// Phases: "pending", "resuming", "downloading", "verifying", "installing",
// "available", "failed", "cancelled"; empty before any download. Absent
// figures are written as null. A failure's `code` says what failed (its
// text's key, a net.* code for an exchange, hf.disk for a full disk),
// beside the `detail` that is only shown; empty otherwise.
struct DownloadStatus {
  std::string phase;
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint32_t> percent;
  std::string detail;
  std::string code;
  std::string repository;
  std::string file;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_seconds;
  friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
  static constexpr auto json_fields() {
    using S = DownloadStatus;
    return codec::record<S>("DownloadStatus", codec::field("phase", &S::phase),
                            codec::field("completed", &S::completed), codec::field("total", &S::total),
                            codec::field("percent", &S::percent), codec::field("detail", &S::detail),
                            codec::field("code", &S::code),
                            codec::field("repository", &S::repository), codec::field("file", &S::file),
                            codec::field("bytes_per_sec", &S::bytes_per_sec),
                            codec::field("eta_seconds", &S::eta_seconds));
  }
};

// One point of the speed window: a monotonic instant and the bytes then.
struct SpeedSample {
  std::chrono::nanoseconds time{};
  std::uint64_t completed = 0;
};

struct DownloadState {
  std::mutex mutex;
  std::optional<DownloadStatus> status;  // none until the first start
  std::vector<SpeedSample> samples;      // oldest first
  TaskControlPtr control;
};

DownloadState& download_state();
std::atomic<bool>& download_running();

// The only writer of progress. Nothing changes without a status, once the
// phase is "cancelled" or when the stored control is cancelled. Otherwise
// phase and figures are set, percent computed without overflow, and speed
// and time left taken over the samples of the last six whole seconds (none
// while the oldest is under 0.4 s old or nothing came since).
void publish_download_progress(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total);

// The task's final write, in one locked section that also clears
// download_running: "cancelled" stays (or is set when the control is
// cancelled) with `detail` kept; a failure gives "failed" with its text and
// code; else "available" with `notice` as its detail (empty when none). Percent
// becomes null; the other figures keep their last values. Nothing is
// written without a status.
void write_download_final(const TaskControl& control, const std::optional<Error>& failure,
                          std::string notice = {});

// A copy of the status; the empty status before any download.
DownloadStatus download_status_copy();

// True when no download is under way: download_running is clear and the
// phase is empty, "failed", "available" or "cancelled".
bool model_download_idle();

// The monotonic clock of the speed window, replaceable by tests; an empty
// function puts the steady clock back.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
void set_download_clock(MonotonicClock clock);

}  // namespace mvd::models
