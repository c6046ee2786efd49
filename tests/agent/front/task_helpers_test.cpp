// The front turn's small helpers: history turns, file-name stems, contract
// items, events, id walks and the diagnostic's lines.
#include "agent/front/task_helpers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agent/front/front_records.hpp"
#include "profiles/profile_checks.hpp"
#include "records/sha256.hpp"
#include "stores/conversation_recovery.hpp"

namespace mvd {
namespace {

// Exercises the helpers around a front turn one at a time, each with literal input and an exact
// expected value. The inputs sit mostly at edges: empty lists, blank items, lengths on either side
// of a limit, entries of the wrong JSON type. The tests share no state and can run in any order.
TEST(TaskHelpers, PriorChatTurns) {
  EXPECT_TRUE(prior_chat_turns({{"user", "seul"}}).empty());
  EXPECT_TRUE(prior_chat_turns({}).empty());
  // The last message is the current turn and is left out, which is why a single message yields no
  // history. Only user and assistant turns pass, with their roles put in lower case.
  const auto turns = prior_chat_turns(
      {{"Assistant", "a"}, {"system", "s"}, {"USER", "u"}, {"tool", "t"}, {"user", "current"}});
  const std::vector<PriorChatTurn> want = {{"assistant", "a"}, {"user", "u"}};
  EXPECT_EQ(turns, want);
}

TEST(TaskHelpers, FileSafeTaskId) {
  // The expected suffix is the first 16 hex digits of the SHA-256 of the whole original id,
  // computed here so that the cases need no literal digests.
  const auto digest = [](std::string_view id) { return sha256_hex(id).substr(0, 16); };
  // Safe ids keep their names.
  EXPECT_EQ(file_safe_task_id("task_1700000000000_1"), "task_1700000000000_1");
  EXPECT_EQ(file_safe_task_id("request-task_1-A"), "request-task_1-A");
  EXPECT_EQ(file_safe_task_id(""), "");
  // Dropped characters: the kept ones, then the digest of the whole id.
  EXPECT_EQ(file_safe_task_id("a.b"), "ab-" + digest("a.b"));
  // "a.b", "a/b" and "ab" all reduce to "ab"; without the digest these tasks would share one file
  // name.
  EXPECT_NE(file_safe_task_id("a.b"), file_safe_task_id("ab"));
  EXPECT_NE(file_safe_task_id("a.b"), file_safe_task_id("a/b"));
  EXPECT_EQ(file_safe_task_id("tâche"), "tche-" + digest("tâche"));
  EXPECT_EQ(file_safe_task_id("../../etc/passwd"), "etcpasswd-" + digest("../../etc/passwd"));
  // Nothing kept: the digits alone.
  EXPECT_EQ(file_safe_task_id("é"), digest("é"));
  EXPECT_EQ(file_safe_task_id("é").size(), 16u);
  // Cut at 80 kept characters.
  const std::string hundred(100, 'x');
  EXPECT_EQ(file_safe_task_id(hundred), std::string(80, 'x') + "-" + digest(hundred));
  // Exactly 80 kept characters is not a cut, so no digest is added.
  EXPECT_EQ(file_safe_task_id(std::string(80, 'x')), std::string(80, 'x'));
  // Both ids keep the same 80 characters, and only the digest separates them.
  EXPECT_NE(file_safe_task_id(hundred), file_safe_task_id(std::string(101, 'x')));
  // Dropped characters do not count towards the 80.
  const std::string dotted = std::string(30, '.') + std::string(70, 'y');
  EXPECT_EQ(file_safe_task_id(dotted), std::string(70, 'y') + "-" + digest(dotted));
}

TEST(TaskHelpers, CleanContractItems) {
  std::vector<std::string> items;
  // Indexes 0, 5, 10 and 15 are blank, so 16 of the 20 items survive. That just meets the limit of
  // 16, and item19 is still the last; the 30 items below go past it.
  for (int i = 0; i < 20; ++i) items.push_back(i % 5 == 0 ? "  " : " item" + std::to_string(i) + " ");
  const auto cleaned = clean_contract_items(items);
  ASSERT_EQ(cleaned.size(), 16u);
  EXPECT_EQ(cleaned.front(), "item1");
  EXPECT_EQ(cleaned.back(), "item19");
  std::vector<std::string> more(30, "x");
  EXPECT_EQ(clean_contract_items(more).size(), 16u);
  // The limit of 1000 counts characters, not bytes. Here the cut falls among the plain letters;
  // the next case keeps 999 letters and one whole "é", which makes 1001 bytes of UTF-8.
  const auto cut = clean_contract_items({std::string(1499, 'a') + "é"});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(1000, 'a'));
  EXPECT_EQ(clean_contract_items({std::string(999, 'a') + "éé"})[0], std::string(999, 'a') + "é");
}

TEST(TaskHelpers, PreviewContractsKeepDraftOrder) {
  FrontTurnRequest r;
  r.task_id = "task_9_9";
  r.mode = InteractionMode::plan;
  std::vector<FrontTaskDraft> drafts(3);
  for (int i = 0; i < 3; ++i) {
    drafts[i].task_type = "PLAN";
    drafts[i].objective = "o" + std::to_string(i);
  }
  const auto contracts = preview_contracts(r, drafts, profile::default_profile());
  ASSERT_EQ(contracts.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(contracts[i].objective, "o" + std::to_string(i));
  EXPECT_EQ(contracts[0].interaction_mode, "Plan");
}

TEST(TaskHelpers, OrchestrationEventIsStampedNow) {
  // Reading the clock on both sides brackets the event's stamp, so the test needs no exact time.
  const auto before = unix_time_ms();
  const auto e = orchestration_event(2, std::string("task_1_1"), "ORCHESTRATOR", "ANALYSE", "TASK_DRAFTED",
                                     "COMPLETED", "1 contrat(s) preview préparé(s) avec le profil Local.");
  const auto after = unix_time_ms();
  EXPECT_GE(e.timestamp_ms, before);
  EXPECT_LE(e.timestamp_ms, after);
  // Guards the unit: a clock in seconds would read about a thousand times smaller and fail here.
  EXPECT_GT(before, 1'600'000'000'000u);
  EXPECT_EQ(e.sequence, 2u);
  EXPECT_EQ(e.task_id, "task_1_1");
  EXPECT_EQ(e.event_type, "TASK_DRAFTED");
}

TEST(TaskHelpers, CollectNonEmptyStrings) {
  const std::vector<std::string> want = {"qwen", "llama 3"};
  // The no-break space is trimmed like an ordinary blank, so that entry becomes empty and is
  // dropped. The space inside "llama 3" stays.
  EXPECT_EQ(collect_non_empty_strings({" qwen ", "", "\u00a0 ", " llama 3\n"}), want);
}

TEST(TaskHelpers, ConversationIdsOf) {
  // An id that is not a string, an object without one and an entry that is no object are skipped
  // without failing the rest of the list.
  auto list = json::parse(R"([{"conversation_id":"a"},{"conversation_id":5},{"title":"t"},"x",{"conversation_id":"b"}])");
  ASSERT_TRUE(list.ok());
  const std::vector<std::string> want = {"a", "b"};
  EXPECT_EQ(conversation_ids_of(list->as_array()), want);
}

TEST(TaskHelpers, DiagnosticLines) {
  const std::vector<std::string> steps = {"✓ VRAM libérée", "✓ RAM stabilisée"};
  EXPECT_EQ(diagnostic_step_lines({"VRAM libérée", "RAM stabilisée"}), steps);
  const std::vector<std::string> gpus = {"RTX · 1024 utilisés", "Big free · 0 utilisés", "Unknown · 0 utilisés"};
  // Used memory is total minus free: 4096 - 3072 = 1024. More free than total gives 0 instead of
  // wrapping round, and so does an unknown free amount.
  EXPECT_EQ(diagnostic_gpu_lines({{"RTX", 4096, 3072}, {"Big free", 100, 200}, {"Unknown", 8192, std::nullopt}}), gpus);
  const std::vector<std::string> procs = {"ollama 412", "llama-server 9"};
  EXPECT_EQ(diagnostic_process_lines({{"ollama", 412}, {"llama-server", 9}}), procs);
}

}  // namespace
}  // namespace mvd
