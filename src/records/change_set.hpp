// The change records of an agent task: a TaskChangeSet is one proposal of
// file changes (reviewed, applied, undone, kept in the task history), a
// TaskFileChange one file of it. Both read from an object (unknown keys
// skipped) or from an array of their values in field order; trailing
// defaulted fields may be left out. The two hashes must be present, null
// meaning none, and travel as decimal strings. Values only: a set is copied
// whole wherever it goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/content_hash_field.hpp"
#include "records/review_line.hpp"

namespace mvd {

struct TaskFileChange {
  std::string relative_path;
  std::string operation;  // create, modify, delete, rename, move
  std::string destination;
  OptionalHash before_hash;
  OptionalHash after_hash;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string diff;
  std::vector<ReviewLine> lines;
  std::string disposition;  // retained, discarded, reverted
  std::string previous_content;
  std::string proposed_content;

  friend bool operator==(const TaskFileChange&, const TaskFileChange&) = default;

  static constexpr auto json_fields() {
    using F = TaskFileChange;
    return codec::record<F>(
        "TaskFileChange", codec::field("relative_path", &F::relative_path), codec::field("operation", &F::operation),
        codec::defaulted("destination", &F::destination), codec::nullable("before_hash", &F::before_hash),
        codec::nullable("after_hash", &F::after_hash), codec::field("additions", &F::additions),
        codec::field("deletions", &F::deletions), codec::field("diff", &F::diff), codec::field("lines", &F::lines),
        codec::field("disposition", &F::disposition), codec::defaulted("previous_content", &F::previous_content),
        codec::defaulted("proposed_content", &F::proposed_content));
  }
};

struct TaskChangeSet {
  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::vector<TaskFileChange> files;
  bool closed = false;
  bool application_eligible = false;
  bool applied = false;
  std::uint32_t cycle = 0;  // 0: not numbered yet
  std::string guardrail_verdict;
  std::string guardrail_note;

  friend bool operator==(const TaskChangeSet&, const TaskChangeSet&) = default;

  static constexpr auto json_fields() {
    using S = TaskChangeSet;
    return codec::record<S>(
        "TaskChangeSet", codec::field("request_id", &S::request_id), codec::field("task_id", &S::task_id),
        codec::field("workspace", &S::workspace), codec::field("files", &S::files), codec::field("closed", &S::closed),
        codec::field("application_eligible", &S::application_eligible), codec::field("applied", &S::applied),
        codec::defaulted("cycle", &S::cycle), codec::defaulted("guardrail_verdict", &S::guardrail_verdict),
        codec::defaulted("guardrail_note", &S::guardrail_note));
  }

  // The key the page sends a set under to review_change_set and
  // apply_task_change_set.
  static constexpr std::string_view kCommandArg = "changeSet";
  // The set under kCommandArg of a command's arguments, or the IPC layer's
  // invalid-argument text naming the key and `command`. Defined beside the
  // IPC argument reader (agent/changes/change_set_args.cpp).
  static Result<TaskChangeSet> from_command_arg(std::string_view command, const json::Value& arguments);

  // Numbers the set among the applied sets of its request (task history).
  // Defined with the task history (agent/tasks/task_history.cpp).
  static void assign_cycle(TaskChangeSet& set);
};

}  // namespace mvd
