// The task activity log: kinds, detail cleaning, numbering and its bounds.
#include "agent/tasks/task_activity.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tasks/task_registry.hpp"
#include "app/message_catalog.hpp"

namespace mvd {
namespace {

// A log with a clock the test moves.
struct ClockedLog {
  // The lambda reads now through this at the time of each call, so a test moves the clock by
  // changing the member. For the same reason a ClockedLog must not be copied: the copy's log would
  // still read the first one's clock.
  explicit ClockedLog(std::size_t per_id = kActivityEventsPerId, std::size_t ids = kActivityIds,
                      std::function<bool(std::string_view)> held = {})
      : log(TaskActivityLog::Options{per_id, ids, [this] { return now; }, std::move(held)}) {}
  // Declared before log, so it already has its value when the log is built and could ask for the
  // time.
  std::uint64_t now = 1'700'000'000'000;
  TaskActivityLog log;
};

TEST(TaskActivity, KindsTableLabelsExistInTheDictionary) {
  // The count is exact, so a new kind needs this number changed and a text in the dictionary as
  // well.
  ASSERT_EQ(activity_kinds().size(), 54u);
  std::set<std::string_view> kinds;
  for (const auto& k : activity_kinds()) {
    // second is false when the kind was already in the set, which catches duplicate rows.
    EXPECT_TRUE(kinds.insert(k.kind).second) << k.kind;
    EXPECT_TRUE(k.label_key.starts_with("activity.")) << k.kind;
    EXPECT_NE(i18n_translate(k.label_key), k.label_key) << k.label_key << " has no text";
  }
}

TEST(TaskActivity, RecordsOnlyKnownKindsAndNonBlankIds) {
  ClockedLog c;
  // Kinds are compared with their case, so this one is as unknown as the next.
  c.log.record("r", "t", "Task.started", "x");
  c.log.record("r", "t", "task.unknown", "x");
  c.log.record("  ", "t", "task.started", "x");
  EXPECT_TRUE(c.log.events("r").empty());
  // A refused record must not leave an empty entry either, as that would use up one of the limited
  // places for ids.
  EXPECT_EQ(c.log.id_count(), 0u);
  // Only the request id is required; an empty task id is stored as it is. The label shows that
  // keys come from the table and are not built from the kind's name.
  c.log.record("r", "", "tool.failed", "x");
  auto events = c.log.events("r");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label_key, "activity.waiting");
  EXPECT_EQ(events[0].task_id, "");
}

TEST(TaskActivity, IdsAreTrimmedOnTheWayIn) {
  ClockedLog c;
  // The id is trimmed both when recording and when reading, so differently padded spellings share
  // one list.
  c.log.record(" r1 ", "t", "task.started", "");
  ASSERT_EQ(c.log.events("r1").size(), 1u);
  EXPECT_EQ(c.log.events("\tr1\n").size(), 1u);
  EXPECT_EQ(c.log.events("r1")[0].request_id, "r1");
}

TEST(TaskActivity, DetailCleaning) {
  const std::string five_hundred(500, 'a');
  // The first é is character 160 but ends at byte 161, so keeping it shows that the limit counts
  // characters, not bytes.
  const std::string accented = std::string(159, 'x') + "\u00e9\u00e9";  // the cut falls after one é
  // The phrase starts past character 160. The expected result is the 160 y and not an empty text,
  // so the phrase is looked for in what is left after the cut.
  const std::string late_cot = std::string(170, 'y') + " chain of thought";
  // White space of any kind, Unicode spaces included, shrinks to one space and is trimmed. A
  // detail with the phrase in it is dropped whole, whatever its case, hyphens or line breaks. Two
  // of the model kinds never keep a detail, while model.output_budget does.
  struct Case {
    const char* kind;
    std::string detail;
    std::string stored;
  } cases[] = {
      {"tool.started", "  read\t\tfile\n\n src/a.rs  ", "read file src/a.rs"},
      {"tool.started", "a\u00a0\u2003b", "a b"},
      {"tool.started", five_hundred, std::string(160, 'a')},
      {"tool.started", accented, std::string(159, 'x') + "\u00e9"},
      {"tool.started", "Here is my Chain-Of-Thought", ""},
      {"tool.started", "the chain\n   of\tthought goes", ""},
      {"tool.started", late_cot, std::string(160, 'y')},
      {"model.request_started", "anything", ""},
      {"model.response_received", "anything", ""},
      {"model.output_budget", " kept ", "kept"},
  };
  for (const auto& k : cases) EXPECT_EQ(clean_activity_detail(k.kind, k.detail), k.stored) << k.kind << " " << k.detail;
}

TEST(TaskActivity, SequenceAndElapsedPerId) {
  ClockedLog c;
  c.log.record("a", "t", "task.started", "");
  c.now += 25;
  c.log.record("b", "t", "task.started", "");
  c.now += 100;
  c.log.record("a", "t", "tool.started", "");
  // The time is now 875 ms before a's first event. The elapsed value is unsigned, so it has to
  // stop at 0 instead of wrapping to a huge number.
  c.now -= 1000;  // the clock went back
  c.log.record("a", "t", "tool.completed", "");
  auto a = c.log.events("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].sequence, 1u);
  EXPECT_EQ(a[0].elapsed_ms, 0u);
  EXPECT_EQ(a[1].sequence, 2u);
  // Counted from a's own first event: 25 + 100. The event of b in between changes neither a's time
  // nor its numbering.
  EXPECT_EQ(a[1].elapsed_ms, 125u);
  EXPECT_EQ(a[2].sequence, 3u);
  EXPECT_EQ(a[2].elapsed_ms, 0u);
  auto b = c.log.events("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].sequence, 1u);
  EXPECT_EQ(c.log.events("a"), a);  // reading removes nothing
}

TEST(TaskActivity, KeepsTheNewestEventsPerId) {
  ClockedLog c;
  // One more than the 4096 kept. The first event goes, and the others keep their numbers, so a
  // reader can tell from a first number of 2 that something was dropped.
  for (int i = 1; i <= 4097; ++i) c.log.record("r", "t", "tool.started", std::to_string(i));
  auto events = c.log.events("r");
  ASSERT_EQ(events.size(), 4096u);
  EXPECT_EQ(events.front().sequence, 2u);
  EXPECT_EQ(events.front().detail, "2");
  EXPECT_EQ(events.back().sequence, 4097u);
}

TEST(TaskActivity, FullLogDropsTheStalestIdTheRegistryDoesNotHold) {
  std::set<std::string> held = {"id0"};
  // Room for three ids. The lambda looks at held by reference, so assigning a new set later
  // changes what the log is told.
  ClockedLog c(16, 3, [&](std::string_view id) { return held.count(std::string(id)) > 0; });
  c.log.record("id0", "", "task.started", "");  // oldest, but held
  c.log.record("id1", "", "task.started", "");
  c.log.record("id2", "", "task.started", "");
  c.log.record("id1", "", "tool.started", "");  // id1 is fresher than id2 now
  // A fourth id needs a place. id0 is held, and id1 was refreshed by its second event, so id2
  // goes: age is taken from an id's latest event, not its first.
  c.log.record("id3", "", "task.started", "");
  EXPECT_EQ(c.log.id_count(), 3u);
  EXPECT_EQ(c.log.events("id0").size(), 1u);
  EXPECT_EQ(c.log.events("id1").size(), 2u);
  EXPECT_TRUE(c.log.events("id2").empty());
  EXPECT_EQ(c.log.events("id3").size(), 1u);
  // Every id held: the bound still holds, the stalest goes.
  held = {"id0", "id1", "id3"};
  // Holding protects an id only while some other id can go. With all three held, id0 has the
  // oldest latest event and makes room.
  c.log.record("id4", "", "task.started", "");
  EXPECT_EQ(c.log.id_count(), 3u);
  EXPECT_TRUE(c.log.events("id0").empty());
}

TEST(TaskActivity, ProcessLogKeepsIdsTheRegistryHolds) {
  const std::string running = "activity-held-request";
  // Puts the id into the registry, which is what makes the process-wide log spare it.
  runtime_task_prepare(running, "t");
  record_task_activity(running, "t", "task.started", "");
  // More ids than the log has room for. The running request is the oldest, so without the hold it
  // would be the first to go.
  for (std::size_t i = 0; i < kActivityIds + 10; ++i)
    record_task_activity("activity-filler-" + std::to_string(i), "", "task.started", "");
  EXPECT_EQ(task_activity(running).size(), 1u);
  EXPECT_TRUE(task_activity("activity-filler-0").empty());
  EXPECT_LE(task_activity_log().id_count(), kActivityIds);
  // Registry and log outlive this test, so the id must be released again.
  runtime_task_finish(running);
}

TEST(TaskActivity, ConcurrentRecordingsAreNumberedWithoutGaps) {
  ClockedLog c;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Four threads share each id, giving 4 * 500 = 2000 events per id. That is below the 4096
      // kept, so a missing number cannot be blamed on the bound.
      for (int i = 0; i < kEach; ++i) c.log.record(t % 2 ? "odd" : "even", std::to_string(t), "tool.started", "");
    });
  for (auto& t : threads) t.join();
  for (const char* id : {"odd", "even"}) {
    auto events = c.log.events(id);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads / 2 * kEach));
    // Checks numbering and storage order at once: a gap, a duplicate or two events stored out of
    // order would each break i + 1.
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1) << id;
  }
}

}  // namespace
}  // namespace mvd
