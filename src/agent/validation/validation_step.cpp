/*
 * Turns one tool call into a finished check: the arguments are parsed, the run goes through a
 * ValidationRunner, and the record it yields moves the loop's state before it becomes the reply
 * text. The runner either blocks the caller until a pool thread delivers or runs the job in place.
 * Both report a job without a record as an empty optional, which the step replaces with an
 * unavailable record. The counters and the last failure hash live behind the references in
 * ValidationStepView, so they carry over from one call to the next.
 */
#include "agent/validation/validation_step.hpp"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tools/result_texts.hpp"
#include "app/task_control.hpp"
#include "records/content_hash.hpp"

namespace mvd {

namespace {

// Held by shared_ptr in the waiting caller and in both pool callbacks, so it lasts until the last
// of them lets go.
struct Delivery {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<ValidationRunRecord> record;

  void deliver(std::optional<ValidationRunRecord> r) {
    {
      std::lock_guard hold(mutex);
      // The first delivery wins, so a later nullopt cannot erase a record already handed over.
      if (done) return;
      done = true;
      record = std::move(r);
    }
    ready.notify_all();
  }
};

// Stays at the maximum instead of wrapping to 0, which would put the counter back under the round
// limit.
void count_round(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::string_view result_status(std::string_view run_status) {
  if (run_status == kRunPassed) return "ok";
  if (run_status == kRunUnavailable) return "unavailable";
  if (run_status == kRunCancelled) return "cancelled";
  return "failed";
}

}  // namespace

ValidationRunner blocking_pool_runner(RunTime& run_time) {
  return [&run_time](ValidationJob job) -> std::optional<ValidationRunRecord> {
    auto delivery = std::make_shared<Delivery>();
    auto shared_job = std::make_shared<ValidationJob>(std::move(job));
    run_time.spawn_blocking(
        [delivery, shared_job] {
          delivery->deliver((*shared_job)());
          return true;
        },
        [delivery](JobOutcome<bool> outcome) {
          if (!outcome.ok()) delivery->deliver(std::nullopt);
        });
    std::unique_lock hold(delivery->mutex);
    // The predicate covers a job that delivered before the wait began as well as spurious wakeups.
    delivery->ready.wait(hold, [&] { return delivery->done; });
    return std::move(delivery->record);
  };
}

ValidationRunner validation_runner_for(const NativeLoopInput& input) {
  if (input.run_time != nullptr) return blocking_pool_runner(*input.run_time);
  return [](ValidationJob job) -> std::optional<ValidationRunRecord> {
    try {
      return job();
    } catch (...) {
      return std::nullopt;
    }
  };
}

ToolCallResult run_validation_step(const json::Value& arguments, ValidationStepView task,
                                   const ValidationRunner& runner) {
  Result<std::string> action = parse_validation_action(arguments);
  if (!action) return ToolCallResult{"rejected", action.message(), action.message(), 0};
  const std::string id = action.value();
  // Like the parse failure above, this returns before the runner and the counters, so a refused
  // call uses up no round.
  if (resume_marker_covers_tool(task.input.user_input, id))
    return ToolCallResult{"rejected", std::string(kTimeoutResultKeptText), "timeout result kept", 0};

  const NativeLoopInput& input = task.input;
  TaskControlPtr control = input.control;  // the job holds it, so a cancel reaches the command
  std::optional<ValidationRunRecord> delivered =
      runner([workspace = input.workspace, id, request_id = input.request_id, task_id = input.task_id, control] {
        return run_validation(workspace, id, request_id, task_id, control.get());
      });
  ValidationRunRecord record = delivered ? std::move(*delivered) : unavailable_validation_record("cargo_check", "", "", unix_millis_now(), "Workspace invalide.");

  if (task.auto_apply_allowed) {
    count_round(task.validation_rounds);
    // The round just counted is included: entering with validation_rounds at 5 makes it 6, and the
    // turn stops after this check has run, with its record still returned.
    if (task.validation_rounds >= 6 || task.auto_applied_count >= 5 || task.auto_applied_files >= 30) {
      task.status = "limit";
      task.turn_stop = true;
    }
  }
  if (record.status == kRunFailed) {
    task.fix_loop_active = true;
    if (task.auto_apply_allowed) {
      const std::uint64_t hash = content_hash(record.stderr_excerpt);
      // Compares with the previous failure before storing the new hash. When a sixth round also
      // repeats that failure, "no-progress" replaces the "limit" set above.
      if (task.last_failure_hash == hash) {
        task.status = "no-progress";
        task.turn_stop = true;
      }
      task.last_failure_hash = hash;
    }
  }
  if (record.status == kRunCancelled) {
    task.status = "cancelled";
    task.turn_stop = true;
  }

  std::string instruction;
  // forbid_changes is tested first, so it wins when auto_apply_allowed is set too.
  if (record.status == kRunFailed && task.forbid_changes) instruction = kDiagnosisOnlyFailedText;
  else if (record.status == kRunFailed && task.auto_apply_allowed) instruction = kAuthorizedFailedText;
  else instruction = validation_result_instruction(record);

  std::string text = record.to_json();
  if (text.empty()) text = "{}";
  text += "\n" + instruction;

  ToolCallResult result{std::string(result_status(record.status)), std::move(text), record.status, 0};
  // Copy first, move second: the record must not be read after the next line, and the result has
  // already taken its status and text.
  task.validation_runs.push_back(record);
  task.last_validation = std::move(record);
  return result;
}

}  // namespace mvd
