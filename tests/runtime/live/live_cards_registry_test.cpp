// Cards, phases and reports from registry entries backed by real (sleeping)
// processes: which snapshot a card describes, the state table, running
// models no role names, and the one error line of a failed card job. The
// model names are this file's own: a settings save in another test process
// stops every server of ours whose arguments name a model it no longer binds.
#include "runtime/live/instance_report.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/live/role_phases.hpp"
#include "runtime/runtime_fixture.hpp"

namespace mvd {
namespace {

class LiveCardsRegistry : public test::RuntimeTest {
 protected:
  void select(const std::string& front, const std::string& agent) {
    test::write_file(data / "runtime-selection.json",
                     R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + front +
                         R"("},"agent_role":{"runtime_id":"mvd-local-gguf","model_id":")" + agent +
                         R"("},"fast_configured":true})");
  }
  void set(std::size_t i, InstanceState state, std::string endpoint) {
    auto reg = lock_instance_registry();
    reg.entries().at(i).state = state;
    reg.entries().at(i).endpoint = std::move(endpoint);
  }
};

TEST_F(LiveCardsRegistry, StateTableAndSnapshotChoice) {
  select("/m/cards-front.gguf", "/m/cards-agent.gguf");
  const auto crashed = add_instance("/m/cards-front.gguf", InstanceState::available, "inst-old");
  kill_entry(crashed);
  const auto running = add_instance("/m/cards-front.gguf", InstanceState::available, "inst-new");
  add_instance("/m/cards-agent.gguf", InstanceState::starting, "inst-agent");
  add_instance("/m/cards-other.gguf", InstanceState::stopping, "inst-other");
  const auto pid = pid_of(running);

  auto cards = collect_live_model_cards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].model_file, "/m/cards-front.gguf");
  EXPECT_EQ(cards[0].instance_id, "inst-new");  // the running one, not the crashed one
  EXPECT_EQ(cards[0].state, "ready");
  EXPECT_EQ(cards[0].pid, pid);
  EXPECT_EQ(cards[1].state, "loading");  // endpoint set while starting
  EXPECT_EQ(cards[2].model_file, "/m/cards-other.gguf");
  EXPECT_TRUE(cards[2].roles.empty());
  EXPECT_EQ(cards[2].stop_warning, "");
  EXPECT_EQ(cards[2].state, "stopping");
  EXPECT_TRUE(cards[2].can_stop);

  set(2, InstanceState::starting, "");
  model_use_adjust("/m/cards-front.gguf", true);
  cards = collect_live_model_cards();
  EXPECT_EQ(cards[0].state, "generating");  // in use, though /slots says nothing
  EXPECT_EQ(cards[1].state, "starting");
  model_use_reset("/m/cards-front.gguf");

  kill_entry(running);
  cards = collect_live_model_cards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].state, "failed");
  EXPECT_TRUE(cards[0].can_start);
  EXPECT_EQ(cards[0].ram_bytes, 0u);
  EXPECT_EQ(cards[0].pid, std::nullopt);
  EXPECT_EQ(cards[0].endpoint, "");
}

TEST_F(LiveCardsRegistry, ADeadRecordAfterTheAliveOneKeepsTheAliveSample) {
  const auto alive = add_instance("/m/cards-a.gguf", InstanceState::starting, "inst-alive");
  const auto dead = add_instance("/m/cards-a.gguf", InstanceState::starting, "inst-dead");
  kill_entry(dead);
  const auto pass = run_sampling_pass();
  ASSERT_EQ(pass.snapshots.size(), 2u);
  EXPECT_TRUE(pass.snapshots[0].alive);
  EXPECT_FALSE(pass.snapshots[1].alive);
  EXPECT_EQ(pass.snapshots[1].state, "crashed");  // the pass's own crash check
  EXPECT_EQ(pass.snapshots[0].pid, pid_of(alive));
  const auto& sample = pass.samples.at(model_path_key("/m/cards-a.gguf"));
  EXPECT_TRUE(sample.ram_bytes);
  EXPECT_TRUE(sample.cpu_pct);
  EXPECT_FALSE(sample.busy);
  EXPECT_GT(pass.now.seconds, 0u);
}

TEST_F(LiveCardsRegistry, PhasesSkipCrashedAndReportsNeedAnAvailableServer) {
  const auto gone = add_instance("/m/cards-a.gguf", InstanceState::available, "inst-a");
  kill_entry(gone);
  add_instance("/m/cards-b.gguf", InstanceState::starting, "inst-b");
  const auto phases = local_role_phases();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].model_file, "/m/cards-b.gguf");
  EXPECT_EQ(phases[0].phase, "starting");
  const auto starting = measure_instance_report("inst-b");
  EXPECT_EQ(starting.ok() ? "" : starting.message(), kInstanceNotLoadedText);
  const auto crashed = measure_instance_report("inst-a");
  EXPECT_EQ(crashed.ok() ? "" : crashed.message(), kInstanceNotLoadedText);

  // No nvidia-smi here: the report of a live server still comes, its GPU rows empty.
  add_instance("/m/cards-c.gguf", InstanceState::available, "inst-c");
  const auto report = measure_instance_report("inst-c");
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->observed_context, std::nullopt);  // nothing answers /props
  EXPECT_EQ(report->process_vram, std::nullopt);
  EXPECT_EQ(report->card_vram, std::nullopt);
  EXPECT_EQ(codec::to_compact(report->vram_before_mib), "[]");
}

TEST(LiveCardsAnswer, AFailedJobAnswersEmptyAndLogsOnceUntilASuccess) {
  const auto run = [](bool ok) {
    ::testing::internal::CaptureStderr();
    const auto cards = live_cards_answer(ok ? std::optional(std::vector<LiveModelCard>(1)) : std::nullopt, "task 3 failed");
    return std::make_pair(cards.size(), ::testing::internal::GetCapturedStderr());
  };
  (void)run(true);
  EXPECT_EQ(run(false), std::make_pair(std::size_t{0}, std::string("model_live_cards: task 3 failed\n")));
  EXPECT_EQ(run(false), std::make_pair(std::size_t{0}, std::string()));
  EXPECT_EQ(run(true), std::make_pair(std::size_t{1}, std::string()));
  EXPECT_EQ(run(false).second, "model_live_cards: task 3 failed\n");
}

}  // namespace
}  // namespace mvd
