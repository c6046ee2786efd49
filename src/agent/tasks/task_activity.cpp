/*
 * Turns an emitter's call into a stored event and hands copies back to readers. A recorded event
 * passes through the kinds table, which supplies its label and decides whether a detail may be
 * kept, then through detail cleaning, and only then is the lock taken to find or create the id's
 * entry. A log-wide counter stamps the entry at each event, and eviction compares those stamps
 * rather than clock times. The free functions at the end forward to one process-wide log, whose
 * eviction asks the task registry which ids must stay.
 */
#include "agent/tasks/task_activity.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "agent/tasks/task_registry.hpp"
#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

// Kinds are matched from the top and the first match wins, so a kind must appear once. The two
// rows ending in false never store the emitter's words.
constexpr ActivityKind kKinds[] = {
    {"task.started", "activity.thinking"},
    {"task.completed", "activity.completed"},
    {"task.failed", "activity.error"},
    {"task.cancelled", "activity.cancelled"},
    {"task.blocked", "activity.blocked"},
    {"task.intervention", "activity.intervention"},
    {"tool.started", "activity.reading_project"},
    {"tool.completed", "activity.reading_project"},
    {"tool.failed", "activity.waiting"},
    {"model.request_started", "activity.thinking", false},
    {"model.response_received", "activity.analyzing", false},
    {"model.output_budget", "activity.analyzing"},
    {"web.search_started", "activity.web_search"},
    {"web.search_completed", "activity.web_search"},
    {"web.fetch_started", "activity.fetching_page"},
    {"web.fetch_completed", "activity.fetching_page"},
    {"candidate.generating", "activity.generating_changes"},
    {"candidate.validating", "activity.generating_changes"},
    {"candidate.ready", "activity.validating_candidate"},
    {"apply.preparing", "activity.preparing_apply"},
    {"apply.started", "activity.preparing_apply"},
    {"apply.completed", "activity.applying"},
    {"apply.failed", "activity.error"},
    {"basic.allowed", "activity.validating_candidate"},
    {"basic.blocked", "activity.blocked"},
    {"standard.validation", "activity.validation"},
    {"undo.started", "activity.undoing"},
    {"undo.completed", "activity.undoing"},
    {"undo.conflict", "activity.undo_conflict"},
    {"pause.requested", "activity.pause_requested"},
    {"pause.paused", "activity.paused"},
    {"pause.resumed", "activity.resumed"},
    {"process.compiling", "activity.compiling"},
    {"process.testing", "activity.testing"},
    {"process.validation", "activity.validation"},
    {"process.analyzing", "activity.analyzing_errors"},
    {"process.preparing_fix", "activity.preparing_fix"},
    {"process.completed", "activity.validation_passed"},
    {"process.failed", "activity.validation_failed"},
    {"process.cancelled", "activity.validation_cancelled"},
    {"browser.preview_open", "activity.preview_opening"},
    {"browser.page_loading", "activity.preview_loading"},
    {"browser.inspect", "activity.preview_inspect"},
    {"browser.console", "activity.preview_console"},
    {"browser.test_add", "activity.preview_add"},
    {"browser.test_edit", "activity.preview_edit"},
    {"browser.test_search", "activity.preview_search"},
    {"browser.test_persist", "activity.preview_persist"},
    {"browser.test_delete", "activity.preview_delete"},
    {"dependency.resolving", "activity.dependency_resolving"},
    {"dependency.downloading", "activity.dependency_downloading"},
    {"dependency.manifest", "activity.dependency_manifest"},
    {"dependency.lockfile", "activity.dependency_lockfile"},
    {"dependency.validating", "activity.dependency_validating"},
};
// The array takes its length from its rows, so adding or removing a kind stops the build until
// this count is changed too.
static_assert(std::size(kKinds) == 54);

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time; it becomes 0 instead.
std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::span<const ActivityKind> activity_kinds() { return kKinds; }

// The returned view points at a string literal in the table, so it stays valid for the life of the
// program.
std::optional<std::string_view> activity_label_key(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.label_key;
  return std::nullopt;
}

std::string clean_activity_detail(std::string_view kind, std::string_view detail) {
  for (const auto& k : kKinds)
    if (k.kind == kind && !k.carries_detail) return {};
  // Folding comes before cutting, so runs of white space don't use up the 160 characters, and
  // before the search below, so a phrase split by a line break or double spaces is still found.
  std::string cleaned = truncate_chars(collapse_unicode_space(detail), kActivityDetailChars);
  // The lowered copy serves only the search; the stored detail keeps its own letter case.
  const std::string lower = platform::ascii_lower(cleaned);
  if (lower.find("chain of thought") != std::string::npos || lower.find("chain-of-thought") != std::string::npos)
    return {};
  return cleaned;
}

TaskActivityLog::TaskActivityLog(Options options) : options_(std::move(options)) {}

// Calling an empty std::function throws, hence the test. record calls this with the lock held, so
// a supplied clock must not call back into the log.
std::uint64_t TaskActivityLog::now() const { return options_.now_ms ? options_.now_ms() : system_now_ms(); }

// The caller holds the lock. One pass finds two candidates: the oldest id that is not held, and
// the oldest of all as a fallback. With A held at order 5, B at 9 and C at 12, B goes although A
// is older.
void TaskActivityLog::make_room() {
  auto victim = entries_.end();
  auto oldest_any = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest_any == entries_.end() || it->second.last_order < oldest_any->second.last_order) oldest_any = it;
    // The fallback is updated above this skip, so it also covers held ids.
    if (options_.is_held && options_.is_held(it->first)) continue;
    if (victim == entries_.end() || it->second.last_order < victim->second.last_order) victim = it;
  }
  // Every id held (more running tasks than the log keeps ids): the bound
  // still holds, the oldest goes.
  if (victim == entries_.end()) victim = oldest_any;
  // Still at the end only when the log has no entries, and erasing the end iterator is undefined.
  if (victim != entries_.end()) entries_.erase(victim);
}

void TaskActivityLog::record(std::string_view request_id, std::string_view task_id, std::string_view kind,
                             std::string_view detail) {
  const std::string_view id = trim_unicode_space(request_id);
  if (id.empty()) return;
  // An unknown kind returns here, before an entry exists, so it can neither create an id nor push
  // another one out.
  const auto label = activity_label_key(kind);
  if (!label) return;
  std::string cleaned = clean_activity_detail(kind, detail);

  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Read under the lock, so the times are taken in the same order as the sequence numbers are
  // given.
  const std::uint64_t at = now();
  if (it == entries_.end()) {
    // Room is made before the insert because a new entry has last_order 0 and could itself be
    // chosen as the oldest. A limit of 0 ids means no limit.
    if (options_.ids != 0 && entries_.size() >= options_.ids) make_room();
    it = entries_.emplace(std::string(id), Entry{}).first;
    it->second.started_at_ms = at;  // so the first event is at 0
  }
  Entry& entry = it->second;
  TaskActivityEvent event;
  event.request_id = it->first;
  event.task_id = std::string(task_id);
  event.sequence = entry.next_sequence;
  event.kind = std::string(kind);
  event.label_key = std::string(*label);
  event.detail = std::move(cleaned);
  // With a start at 1000 and now 1250 this is 250. If the clock was set back below the start, it
  // is 0 instead of a wrapped unsigned difference.
  event.elapsed_ms = at >= entry.started_at_ms ? at - entry.started_at_ms : 0;
  // The number stays at the 32-bit maximum once reached rather than wrapping to 0.
  if (entry.next_sequence != std::numeric_limits<std::uint32_t>::max()) ++entry.next_sequence;
  // The newest event goes in first and the oldest are dropped after it: with a limit of 4096, the
  // 4097th event leaves sequences 2 to 4097.
  entry.events.push_back(std::move(event));
  while (entry.events.size() > options_.events_per_id) entry.events.pop_front();
  // Counted up before use, so the first stamp is 1 and no two entries share one.
  entry.last_order = ++order_;
}

std::vector<TaskActivityEvent> TaskActivityLog::events(std::string_view request_id) const {
  const std::string_view id = trim_unicode_space(request_id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  // The copy is built before the lock is released, so later recording or eviction can't touch what
  // the caller holds.
  return {it->second.events.begin(), it->second.events.end()};
}

std::size_t TaskActivityLog::id_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TaskActivityLog::clear_for_tests() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_ = 0;
}

// Built on first use. The registry is reached only when a full log makes room, not during
// construction; the empty third option selects the system clock.
TaskActivityLog& task_activity_log() {
  static TaskActivityLog log(TaskActivityLog::Options{
      kActivityEventsPerId, kActivityIds, {}, [](std::string_view id) { return task_registry().holds(id); }});
  return log;
}

void record_task_activity(std::string_view request_id, std::string_view task_id, std::string_view kind,
                          std::string_view detail) {
  task_activity_log().record(request_id, task_id, kind, detail);
}

std::vector<TaskActivityEvent> task_activity(std::string_view request_id) {
  return task_activity_log().events(request_id);
}

}  // namespace mvd
