// The limits of an agent task against a hand-driven steady clock, the real
// control record (a pause resumed or cancelled from another thread) and the
// process-wide activity log.
#include "agent/tools/loop_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tools/result_texts.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the gates around a turn of the agent loop by calling them directly, with no model behind
// them. Task holds the input, budget, status and answer that a check reads, and may rewrite,
// through view(); Turn adds the progress, messages, traces and scripted page reads that the end of
// a turn needs. Budget time passes only when a test moves at, so a limit can be hit to the
// nanosecond. The streak of repeated replies lives in Turn's progress, so those tests call run()
// several times on one Turn and the order of the calls matters.
struct Task {
  explicit Task(std::uint8_t effort, bool auto_apply = false, std::string request = "Explique src/app.js") {
    static int serial = 0;
    // The activity log is shared by the whole process, so each Task needs its own request id;
    // otherwise kinds() would mix in events of earlier tests and the exact comparisons would fail.
    input.request_id = "limits-" + std::to_string(++serial);
    input.task_id = "task-" + std::to_string(serial);
    input.user_input = std::move(request);
    input.work_effort = effort;
    input.control = std::make_shared<TaskControl>();
    // The clock lambda keeps a pointer to this Task and reads at whenever it is asked. A Task must
    // therefore stay where it was built: a copy would go on reading the first object's time.
    budget = LoopBudget::start(effort, auto_apply, [this] { return at; });
  }
  // Checks write status and answer through this view into the Task itself, which is where the
  // tests look afterwards.
  LoopLimitsView view() { return {input, budget, status, answer}; }
  TurnGate top() { return top_of_turn_check(view()); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : task_activity(input.request_id)) out.push_back(e.kind);
    return out;
  }

  // Limits are measured from the value held here when the budget starts, so tests add durations to
  // it and never depend on the starting point.
  Clock::time_point at = Clock::time_point{} + 1000h;
  NativeLoopInput input;
  LoopBudget budget;
  std::string status = "completed";
  std::string answer;
};

TEST(LoopLimits, TurnCapsAndBudgetsByEffort) {
  struct Row {
    std::uint8_t effort;
    std::uint32_t cap_auto, cap_review, tokens, seconds;
  };
  // Auto-apply raises the turn cap only for efforts 2 and 3, to 12 and 16 against 8; tokens and
  // seconds depend on effort alone.
  for (const Row& r : {Row{0, 4, 4, 24000, 180}, Row{1, 8, 8, 64000, 480}, Row{2, 12, 8, 128000, 900},
                       Row{3, 16, 8, 256000, 1800}}) {
    SCOPED_TRACE(int(r.effort));
    EXPECT_EQ(loop_turn_cap(r.effort, true), r.cap_auto);
    EXPECT_EQ(loop_turn_cap(r.effort, false), r.cap_review);
    EXPECT_EQ(loop_token_budget(r.effort), r.tokens);
    EXPECT_EQ(loop_time_budget_seconds(r.effort), r.seconds);
  }
  // An out-of-range effort is treated as max, never read past the tables.
  EXPECT_EQ(loop_turn_cap(9, true), 16u);
  EXPECT_EQ(loop_token_budget(9), 256000u);
}

// Effort 0 allows 4 turns. Each go counts one turn; the fifth call is refused and not counted.
// Status and answer must survive it, because apply_iteration_limit decides from them whether to
// write the ending.
TEST(LoopLimits, TurnCapEndsWithoutTouchingStatusOrAnswer) {
  Task t(0, true);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t.top(), TurnGate::go);
  EXPECT_EQ(t.budget.turns_used, 4u);
  t.answer = "déjà écrit";
  EXPECT_EQ(t.top(), TurnGate::exit);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.answer, "déjà écrit");
  EXPECT_EQ(t.budget.turns_used, 4u);
}

TEST(LoopLimits, WorkBudgetEdgesAreInclusive) {
  {
    Task t(0);
    // One token short of the 24,000 of effort 0 still passes; the next single token reaches the
    // budget and ends the task.
    t.budget.add_tokens(23999);
    EXPECT_EQ(t.top(), TurnGate::go);
    t.budget.add_tokens(1);
    EXPECT_EQ(t.top(), TurnGate::exit);
    EXPECT_EQ(t.status, "budget");
    EXPECT_EQ(t.answer, kWorkLimitAnswer);
  }
  {
    // A fresh Task, so that only time can end this one and not the tokens spent above.
    Task t(0);
    t.at += 179s + 999ms;  // still 179 whole seconds
    EXPECT_EQ(t.top(), TurnGate::go);
    t.at += 1ms;  // exactly 180 s
    EXPECT_EQ(t.top(), TurnGate::exit);
    EXPECT_EQ(t.status, "budget");
  }
}

TEST(LoopLimits, TokensSaturate) {
  Task t(3);
  // The two additions make 8,000,000,000, past the 32-bit maximum of 4,294,967,295. A wrapping sum
  // would give 3,705,032,704; the counter stays at the maximum instead.
  t.budget.add_tokens(4000000000u);
  t.budget.add_tokens(4000000000u);
  EXPECT_EQ(t.budget.tokens_used, 0xFFFFFFFFu);
}

TEST(LoopLimits, CancelSeenAtTopOfTurn) {
  Task t(1);
  t.input.control->cancel();
  EXPECT_EQ(t.top(), TurnGate::exit);
  EXPECT_EQ(t.status, "cancelled");
  // A cancelled call is not counted as a turn.
  EXPECT_EQ(t.budget.turns_used, 0u);
}

TEST(LoopLimits, PauseResumedFromAnotherThread) {
  Task t(1);
  t.input.control->request_pause();
  // top() blocks while the task is parked, so another thread has to release it. Waiting for
  // paused() makes sure that resume() acts on a parked task and not on a mere request.
  std::thread resumer([&] {
    while (!t.input.control->paused()) std::this_thread::sleep_for(1ms);
    t.input.control->resume();
  });
  EXPECT_EQ(t.top(), TurnGate::go);
  // The thread holds t by reference and must end before t does.
  resumer.join();
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"pause.paused", "pause.resumed"}));
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.budget.turns_used, 1u);
}

TEST(LoopLimits, PauseEndedByCancelRecordsNoResume) {
  Task t(1);
  t.input.control->request_pause();
  // A cancel also frees the parked call, but the log then holds the pause with no matching resume.
  std::thread canceller([&] {
    while (!t.input.control->paused()) std::this_thread::sleep_for(1ms);
    t.input.control->cancel();
  });
  EXPECT_EQ(t.top(), TurnGate::exit);
  canceller.join();
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"pause.paused"}));
  EXPECT_EQ(t.status, "cancelled");
}

// Effort 1 has 480 s. The 700 s spent parked count against it, yet the call that was parked still
// grants its turn; the next call starts with the budget already passed and stops. 700 s is well
// below the absolute 1,800 s, so the status is budget and not limit.
TEST(LoopLimits, LongPauseResumedAt700sRunsOneTurnThenBudget) {
  Task t(1);
  t.input.control->request_pause();
  std::thread resumer([&] {
    while (!t.input.control->paused()) std::this_thread::sleep_for(1ms);
    t.at += 700s;  // the clock moves while the task is parked
    t.input.control->resume();
  });
  EXPECT_EQ(t.top(), TurnGate::go);
  resumer.join();
  EXPECT_EQ(t.top(), TurnGate::exit);
  EXPECT_EQ(t.status, "budget");
}

TEST(LoopLimits, AbsoluteLimitNeedsMoreThan1800s) {
  // Effort max: its time budget equals the absolute limit, so only a pause
  // that straddles the 1,800 s shows the absolute test.
  Task t(3, true);
  // One second below the 1,800 s budget, so the call gets as far as the pause instead of ending on
  // the work budget.
  t.at += 1799s;
  t.input.control->request_pause();
  std::thread resumer([&] {
    while (!t.input.control->paused()) std::this_thread::sleep_for(1ms);
    t.at += 1s;  // exactly 1,800 s: not more
    t.input.control->resume();
  });
  EXPECT_EQ(t.top(), TurnGate::go);
  resumer.join();

  Task u(3, true);
  u.at += 1799s;
  u.input.control->request_pause();
  std::thread late([&] {
    while (!u.input.control->paused()) std::this_thread::sleep_for(1ms);
    // One nanosecond over is enough. A comparison in whole seconds would see 1,800 and let the
    // turn run.
    u.at += 1s + 1ns;
    u.input.control->resume();
  });
  EXPECT_EQ(u.top(), TurnGate::exit);
  late.join();
  EXPECT_EQ(u.status, "limit");
  EXPECT_EQ(u.answer, "");
}

// The default path matters: IterationLimitText expects it back in the confirmed part of the
// answer.
ToolTrace trace(std::string tool, std::string status, std::string args = R"({"path":"src/app.js"})") {
  return ToolTrace{std::move(tool), std::move(args), std::move(status), "", "", "", "", 0};
}

// One Turn stands for a series of replies. run() sets the two flags that describe the latest
// reply, while the streak, the rereads used and the messages carry over to the next call.
struct Turn {
  TurnProgress progress;
  AgentMessages messages;
  std::vector<ToolTrace> traces;
  std::string page_text;
  std::vector<PageReadOutcome> pages;  // answers of successive page reads
  int reads = 0;
  EndOfTurn run(Task& t, bool repeated, bool fresh = false, bool stop = false) {
    progress.repeated_calls = repeated ? 1 : 0;
    progress.new_call_this_turn = fresh;
    return end_of_turn_checks(t.view(), EndOfTurnView{progress, messages, traces, page_text, stop, [this] {
                                                        // at() throws once the listed pages are used up, so
                                                        // a test also fails when a check reads the page more
                                                        // often than it planned.
                                                        return pages.at(static_cast<std::size_t>(reads++));
                                                      }});
  }
};

TEST(LoopLimits, TwoRepeatingRepliesStopWithRepeatedActions) {
  Task t(1);
  Turn turn;
  turn.traces = {trace("list_workspace", "rejected")};
  // The first repeating reply only brings the streak to 1; the second brings it to 2 and ends the
  // task. A rejected listing earns no nudge, so nothing delays the stop.
  EXPECT_EQ(turn.run(t, true), EndOfTurn::between_turns);
  EXPECT_EQ(turn.run(t, true), EndOfTurn::exit);
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(t.answer, repeated_actions_stop_answer(turn.traces));
  EXPECT_TRUE(t.answer.starts_with("J’arrête ici"));
}

TEST(LoopLimits, StreakResetByNewCallAndKeptByQuietReply) {
  Task t(1);
  Turn turn;
  turn.run(t, true);
  EXPECT_EQ(turn.progress.no_progress_turns, 1u);
  turn.run(t, false);  // neither new nor repeated: unchanged
  EXPECT_EQ(turn.progress.no_progress_turns, 1u);
  // When one reply holds both a new and a repeated call, the new one wins and the streak returns
  // to 0.
  turn.run(t, true, true);
  EXPECT_EQ(turn.progress.no_progress_turns, 0u);
  // A stop already written is left to the between-turns checks.
  turn.run(t, true);
  // The next repeat would be the second in a row, but the status is no longer completed, so
  // neither the exit nor the partial status is applied.
  t.status = "output-limit";
  EXPECT_EQ(turn.run(t, true), EndOfTurn::between_turns);
  EXPECT_EQ(t.status, "output-limit");
}

TEST(LoopLimits, EachNudgeOnceThenStop) {
  Task t(1, false, "Modifie src/app.js pour corriger le bug");
  Turn turn;
  turn.traces = {trace("browser_open", "ok"), trace("read_file", "ok")};
  // Two repeating replies, the length that triggers a nudge or the stop. The first must pass
  // quietly, which also shows that the previous nudge restarted the streak.
  auto streak = [&] {
    EXPECT_EQ(turn.run(t, true), EndOfTurn::between_turns);
    return turn.run(t, true);
  };
  // Browser nudge first, then the one about files already read, then the stop: with both used, the
  // third streak adds no message.
  EXPECT_EQ(streak(), EndOfTurn::between_turns);
  ASSERT_EQ(turn.messages.size(), 1u);
  EXPECT_TRUE(turn.messages[0].content.starts_with("A browser result is already available."));
  EXPECT_EQ(streak(), EndOfTurn::between_turns);
  ASSERT_EQ(turn.messages.size(), 2u);
  EXPECT_TRUE(turn.messages[1].content.starts_with("The files needed for this change have already been read."));
  EXPECT_EQ(streak(), EndOfTurn::exit);
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(turn.messages.size(), 2u);
}

TEST(LoopLimits, ReadNudgeOnlyForChangeRequests) {
  Task t(1, false, "Explique ce que fait src/app.js");
  Turn turn;
  // The file was read here too, but the request asks for an explanation and not a change, so the
  // second repeat stops at once.
  turn.traces = {trace("read_file", "ok")};
  turn.run(t, true);
  EXPECT_EQ(turn.run(t, true), EndOfTurn::exit);
  EXPECT_TRUE(turn.messages.empty());
}

TEST(LoopLimits, DisplayedTextRereadHandsPageOver) {
  Task t(1, false, "Clique sur le bouton et dis le texte affiché");
  Turn turn;
  turn.traces = {trace("browser_click", "ok", R"({"tab_id":"t1"})")};
  turn.pages = {PageReadOutcome{std::string("Bonjour"), false}};
  // The reply made a new call, so no streak is involved: a successful click, together with a
  // request for the displayed text, is what triggers the reread. The text goes both to page_text
  // and, after a blank line, to the end of a user message.
  EXPECT_EQ(turn.run(t, false, true), EndOfTurn::next_turn);
  EXPECT_EQ(turn.page_text, "Bonjour");
  ASSERT_EQ(turn.messages.size(), 1u);
  EXPECT_EQ(turn.messages[0].role, "user");
  EXPECT_TRUE(turn.messages[0].content.starts_with("The page was read after the click or text entry."));
  EXPECT_TRUE(turn.messages[0].content.ends_with("page.\n\nBonjour"));
  EXPECT_EQ(turn.progress.browser_rereads, 1u);
}

TEST(LoopLimits, DisplayedTextRereadFailureAndCancel) {
  {
    Task t(1, false, "Clique sur le bouton et dis le texte affiché");
    Turn turn;
    turn.traces = {trace("browser_click", "ok", R"({"tab_id":"t1"})")};
    // No text and no cancel: the read failed, so the task ends as partial with the browser note.
    turn.pages = {PageReadOutcome{}};
    EXPECT_EQ(turn.run(t, false, true), EndOfTurn::exit);
    EXPECT_EQ(t.status, "partial");
    EXPECT_EQ(t.answer, browser_stop_note(turn.traces));
  }
  {
    Task t(1, false, "Clique sur le bouton et dis le texte affiché");
    Turn turn;
    turn.traces = {trace("browser_click", "ok", R"({"tab_id":"t1"})")};
    // The second field marks a cancelled read, which must end as cancelled and not as a failure.
    turn.pages = {PageReadOutcome{std::nullopt, true}};
    EXPECT_EQ(turn.run(t, false, true), EndOfTurn::exit);
    EXPECT_EQ(t.status, "cancelled");
  }
}

TEST(LoopLimits, RereadsSpentThenBrowserStop) {
  Task t(1, false, "Clique sur le bouton et dis le texte affiché");
  Turn turn;
  turn.traces = {trace("browser_click", "ok", R"({"tab_id":"t1"})")};
  turn.pages = {PageReadOutcome{std::string("a"), false}, PageReadOutcome{std::string("b"), false}};
  EXPECT_EQ(turn.run(t, false, true), EndOfTurn::next_turn);
  EXPECT_EQ(turn.run(t, false, true), EndOfTurn::next_turn);
  EXPECT_EQ(turn.progress.browser_rereads, 2u);
  // Both rereads are spent, so two repeats now lead to the stop. Its answer is the browser note,
  // not the text about repeated actions, and reads stays at 2.
  turn.run(t, true);
  EXPECT_EQ(turn.run(t, true), EndOfTurn::exit);
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(t.answer, browser_stop_note(turn.traces));
  EXPECT_EQ(turn.reads, 2);
}

TEST(LoopLimits, IterationLimitText) {
  Task t(0);
  // Set directly to the cap of effort 0 in place of running four turns.
  t.budget.turns_used = 4;
  std::vector<ToolTrace> traces{trace("read_file", "ok")};
  apply_iteration_limit(t.view(), traces);
  EXPECT_EQ(t.status, "iteration-limit");
  EXPECT_EQ(t.answer, std::string(kIterationLimitAnswer) +
                          "\n\nConfirmé avant la limite :\nLecture confirmée de src/app.js.");

  Task bare(0);
  bare.budget.turns_used = 4;
  // An answer made only of white space counts as empty. With no traces, the limit text stands
  // alone, without the confirmed part.
  bare.answer = "  \n";
  apply_iteration_limit(bare.view(), {});
  EXPECT_EQ(bare.answer, kIterationLimitAnswer);

  // Below the cap, with an answer, or with another status: nothing changes.
  for (auto [used, answer, status] : {std::tuple{3u, "", "completed"}, std::tuple{4u, "note", "completed"},
                                      std::tuple{4u, "", "cancelled"}}) {
    // Each row breaks one condition: 3 turns is below the cap of 4, "note" is an answer already
    // written, and cancelled is a status that must not be replaced.
    Task u(0);
    u.budget.turns_used = used;
    u.answer = answer;
    u.status = status;
    apply_iteration_limit(u.view(), traces);
    EXPECT_EQ(u.answer, answer);
    EXPECT_EQ(u.status, status);
  }
}

}  // namespace
}  // namespace mvd
