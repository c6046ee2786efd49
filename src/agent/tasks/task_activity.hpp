// The task activity log: short events that tell the user, while a request
// runs, what the agent is doing. Every emitter records through
// record_task_activity with one of the fixed kinds, each mapped to an
// "activity." label key of the page's dictionary; the emitter's words travel
// as a cleaned detail (white space folded, at most 160 characters, never a
// chain of thought).
//
// In memory only. Request ids are trimmed once on the way in and used so
// everywhere. Each id keeps its newest 4,096 events (the sequence goes on
// counting) and the log holds at most 256 ids: a new id in a full log drops
// the id whose last event is oldest among those the task registry does not
// hold. One lock guards the log; while it is held only the registry's lock
// may be taken (the registry never records while holding its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct TaskActivityEvent {
  std::string request_id;
  std::string task_id;
  std::uint32_t sequence = 0;
  std::string kind;
  std::string label_key;
  std::string detail;
  std::uint64_t elapsed_ms = 0;

  static constexpr auto json_fields() {
    return codec::record<TaskActivityEvent>(
        "TaskActivityEvent", codec::field("request_id", &TaskActivityEvent::request_id),
        codec::field("task_id", &TaskActivityEvent::task_id), codec::field("sequence", &TaskActivityEvent::sequence),
        codec::field("kind", &TaskActivityEvent::kind), codec::field("label_key", &TaskActivityEvent::label_key),
        codec::field("detail", &TaskActivityEvent::detail),
        codec::field("elapsed_ms", &TaskActivityEvent::elapsed_ms));
  }
  friend bool operator==(const TaskActivityEvent&, const TaskActivityEvent&) = default;
};

// One row of the kinds table.
struct ActivityKind {
  std::string_view kind;
  std::string_view label_key;
  bool carries_detail = true;
};

// The 54 kinds, compared byte for byte.
std::span<const ActivityKind> activity_kinds();
std::optional<std::string_view> activity_label_key(std::string_view kind);

inline constexpr std::size_t kActivityDetailChars = 160;
inline constexpr std::size_t kActivityEventsPerId = 4096;
inline constexpr std::size_t kActivityIds = 256;

// The detail as stored for a kind (the kind is assumed known).
std::string clean_activity_detail(std::string_view kind, std::string_view detail);

class TaskActivityLog {
 public:
  struct Options {
    std::size_t events_per_id = kActivityEventsPerId;
    std::size_t ids = kActivityIds;
    // Milliseconds since 1970 (0 before it); the system clock when empty.
    std::function<std::uint64_t()> now_ms;
    // Whether an id must be kept when a full log makes room; none when empty.
    std::function<bool(std::string_view)> is_held;
  };

  TaskActivityLog() : TaskActivityLog(Options{}) {}
  explicit TaskActivityLog(Options options);

  // Drops a blank request id and an unknown kind without a word.
  void record(std::string_view request_id, std::string_view task_id, std::string_view kind,
              std::string_view detail);
  // A copy of the id's kept events in recording order; empty when none.
  std::vector<TaskActivityEvent> events(std::string_view request_id) const;
  std::size_t id_count() const;
  // Forgets every id, as in a fresh process (tests sharing one process).
  void clear_for_tests();

 private:
  struct Entry {
    std::deque<TaskActivityEvent> events;
    std::uint64_t started_at_ms = 0;
    std::uint32_t next_sequence = 1;
    std::uint64_t last_order = 0;  // the log-wide order of the entry's last event
  };
  std::uint64_t now() const;
  void make_room();

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t order_ = 0;
};

// The process-wide log; it keeps the ids that the task registry holds.
TaskActivityLog& task_activity_log();

// Both trim the request id.
void record_task_activity(std::string_view request_id, std::string_view task_id, std::string_view kind,
                          std::string_view detail);
std::vector<TaskActivityEvent> task_activity(std::string_view request_id);

}  // namespace mvd
