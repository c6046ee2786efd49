// Pulling a model into the local Ollama server: one acquisition tracked at a
// time in the whole process, in a slot behind its own lock (the status and
// the job's TaskControl), nothing saved. The pull runs on a thread of its
// own and streams the server's NDJSON progress into the slot; every write of
// a job applies only while the slot still holds that job's control, so an
// older job stopping after a cancel never touches a newer one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::models {

inline constexpr std::string_view kOllamaPullAddress = "http://127.0.0.1:11434";
// A progress line is far shorter; a longer one is dropped up to its line feed.
inline constexpr std::size_t kPullLineCap = 1u << 20;
inline constexpr std::size_t kPullErrorBodyCap = 65536;

// Phases: "" (none yet), "pending", "downloading", "installing",
// "succeeded", "failed", "cancelled".
struct AcquireStatus {
  std::string phase;
  std::optional<std::uint32_t> percent;
  std::string model_ref;
  std::string detail;
  friend bool operator==(const AcquireStatus&, const AcquireStatus&) = default;
  static constexpr auto json_fields() {
    using S = AcquireStatus;
    return codec::record<S>("AcquireStatus", codec::field("phase", &S::phase), codec::field("percent", &S::percent),
                            codec::field("model_ref", &S::model_ref), codec::field("detail", &S::detail));
  }
};

// {"model": the trimmed reference, "stream": true}, or the refusal of the
// runtime ("acquire.unsupported") or of the reference ("acquire.invalid").
Result<json::Value> ollama_pull_body(std::string_view runtime_id, std::string_view reference);
AcquireStatus parse_pull_progress(const json::Value& line);
void apply_pull_progress(const TaskControlPtr& control, const std::string& reference, const json::Value& line);
// Replaces the slot's status when the slot is filled.
void store_acquire_status(AcquireStatus status);
// One acquisition to its end; it finishes by writing the slot.
void run_ollama_pull(std::string address, std::string reference, TaskControlPtr control);

// Fills the slot for a new job (unless one runs: its status is the answer)
// and starts the pull at `address` on its own thread.
Result<AcquireStatus> model_acquire_start_at(std::string_view address, std::string_view model_ref);
Result<AcquireStatus> model_acquire_start(std::string_view model_ref);
AcquireStatus model_acquire_status();
AcquireStatus model_acquire_cancel();

}  // namespace mvd::models
