// The process-wide calibration state: the busy test over the phases, the
// model-path rule on real files, and many threads writing and reading it.
#include "models/calibration/calibration_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// The state outlives each test because it belongs to the process, so every value the tests here
// change is put back to its empty form.
class CalibrationState : public ::testing::Test {
 protected:
  void TearDown() override {
    set_calibration_phase("");
    set_calibration_notice("");
    clear_live_tiers();
    clear_live_generation();
    calibration_cancel_requested() = false;
    calibration_finish_stage_requested() = false;
  }
};

// Runs one table of phases twice, with the guard held and without it. The near misses fix the
// rule: "preparing" does not count for starting with "prep", "Tier:8192" fails on case and " tier"
// on its leading space.
TEST_F(CalibrationState, StageActiveByPhase) {
  const std::vector<std::pair<std::string, bool>> phases = {
      {"tier:8192:prepare", true}, {"tier", true},       {"prep", true},      {"capabilities", true},
      {"stop_requested", true},    {"done", false},      {"cancelled", false}, {"", false},
      {"preparing", false},        {"Tier:8192", false}, {" tier", false},
  };
  {
    // While a run holds the guard, the phase tells.
    auto running = CalibrationGuard::try_take();
    ASSERT_TRUE(running);
    for (const auto& [phase, active] : phases) {
      set_calibration_phase(phase);
      EXPECT_EQ(calibration_phase(), phase);
      EXPECT_EQ(calibration_stage_active(), active) << "phase \"" << phase << "\"";
    }
    // The table ends on an inactive phase, so an active one is set by hand before the guard goes
    // out of scope. Its release then has a stage to turn into "failed".
    set_calibration_phase("prep");
  }
  // A holder that ended in a stage leaves none behind, and with nothing
  // running no phase counts.
  EXPECT_EQ(calibration_phase(), "failed");
  // The same phases again, now with no holder: even "tier" must read as inactive.
  for (const auto& [phase, active] : phases) {
    set_calibration_phase(phase);
    EXPECT_FALSE(calibration_stage_active()) << "phase \"" << phase << "\" with nothing running";
  }
}

TEST_F(CalibrationState, NoticeAndGenerationKeepTheirLastValue) {
  EXPECT_EQ(calibration_notice(), "");
  set_calibration_notice("Télémétrie VRAM incomplète");
  set_calibration_phase("done");
  EXPECT_EQ(calibration_notice(), "Télémétrie VRAM incomplète") << "nothing but another notice replaces it";

  EXPECT_EQ(live_generation(), std::nullopt);
  LiveGeneration g{true, 12, 3, 480, 8192, 256};
  set_live_generation(g);
  EXPECT_EQ(live_generation(), g);
  // The other fields keep their values, so the flag alone makes the reader return nothing.
  g.active = false;
  set_live_generation(g);
  EXPECT_EQ(live_generation(), std::nullopt) << "an inactive generation is not shown";

  TierSummary t;
  t.tokens = 4096;
  append_live_tier(t);
  // The same object is changed and appended again, and the second entry must come out at index 1.
  t.tokens = 8192;
  append_live_tier(t);
  ASSERT_EQ(live_tiers().size(), 2u);
  EXPECT_EQ(live_tiers()[1].tokens, 8192u);
  clear_live_tiers();
  EXPECT_TRUE(live_tiers().empty());
}

// Needs a file system that tells case apart: elsewhere Model.gguf and model.gguf would be one file
// and the check on them would fail.
TEST(SameModelPath, FollowsTheFileSystem) {
  test::TempDir dir;
  test::write_file(dir / "b.gguf", "b");
  test::write_file(dir / "Model.gguf", "M");
  test::write_file(dir / "model.gguf", "m");
  // Must exist for "a/../b.gguf" to resolve on disk.
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_symlink(dir / "b.gguf", dir / "link.gguf");
  const auto p = [&](const char* name) { return (dir / name).string(); };
  EXPECT_TRUE(same_model_path(p("a/../b.gguf"), p("b.gguf")));
  EXPECT_TRUE(same_model_path(p("link.gguf"), p("b.gguf"))) << "a link and its target are one file";
  EXPECT_FALSE(same_model_path(p("Model.gguf"), p("model.gguf"))) << "two files that differ in case";
  // B.gguf was not created, so this compares a missing path with an existing file.
  EXPECT_FALSE(same_model_path(p("B.gguf"), p("b.gguf"))) << "no case folding for a missing path either";
  EXPECT_FALSE(same_model_path(p("model.gguf"), p("b.gguf")));
  EXPECT_TRUE(same_model_path(p("gone.gguf"), p("gone.gguf"))) << "missing files compare as given";
}

TEST_F(CalibrationState, EightThreadsWriteAndRead) {
  // Held by the main thread until the end of the test, as the last check needs a running
  // calibration.
  auto running = CalibrationGuard::try_take();
  ASSERT_TRUE(running);
  constexpr int kRounds = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string mine = "tier:" + std::to_string(t) + ":" + std::to_string(i);
        // Adding t puts neighbouring threads on different cases in the same round. As 4 divides
        // 1000, each thread takes each case exactly 250 times.
        switch ((t + i) % 4) {
          case 0:
            set_calibration_phase(mine);
            break;
          case 1:
            set_calibration_notice(mine);
            break;
          case 2: {
            TierSummary s;
            // Gives every tier its own number: thread 3 in round 7 writes 3007.
            s.tokens = static_cast<std::uint32_t>(t * kRounds + i);
            append_live_tier(s);
            break;
          }
          default:
            set_live_generation({true, static_cast<std::uint64_t>(i), 0, 0, 0, 0});
        }
        const std::string phase = calibration_phase();
        // Every phase written here starts with "tier:", so any other text would be a mix of two
        // writes.
        EXPECT_TRUE(phase.empty() || phase.starts_with("tier:")) << phase;
        EXPECT_TRUE(calibration_notice().empty() || calibration_notice().starts_with("tier:"));
        (void)calibration_stage_active();
        // Copying the list costs more as it grows, so it is done on one round in 64. The bound is
        // the final size, 8 x 1000 / 4 = 2000.
        if (i % 64 == 0) {
          EXPECT_LE(live_tiers().size(), 8u * kRounds / 4);  // a copy of the whole list
        }
        (void)live_generation();
        calibration_cancel_requested() = i % 2 == 0;
      }
    });
  // The exact count holds once all threads have ended; before that only the upper bound does.
  for (auto& th : threads) th.join();
  // Each thread appended a tier on every fourth round.
  EXPECT_EQ(live_tiers().size(), 8u * kRounds / 4);
  // Whichever thread wrote last, the phase starts with "tier:" and the guard is still held.
  EXPECT_TRUE(calibration_stage_active());
}

}  // namespace
}  // namespace mvd
