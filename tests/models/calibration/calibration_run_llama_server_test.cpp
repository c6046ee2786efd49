// The calibration run on the real llama-server with the tiny model, in a
// scratch data folder: the tiers the file declares, each stored before the
// next starts, the record carrying the server's own counts and timings, an
// honest absent GPU figure on this processor-only machine, and the options
// labelled from the stored record afterwards.
#include <gtest/gtest.h>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_run.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/calibration/context_options.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class CalibrationRunLlamaServer : public test::LaunchTest {
 protected:
  // The two request flags and the launch arguments live outside the fixture, so a value left set
  // would reach the next test in the same process. The server is stopped before the base class
  // tears down, while the fixture it was launched from still stands.
  void TearDown() override {
    calibration_cancel_requested() = false;
    calibration_finish_stage_requested() = false;
    clear_calibration_launch_args();
    (void)stop_model_process(model, true);
    test::LaunchTest::TearDown();
  }
  // Reads the file itself and not the run's result, so it shows what is on disk at that moment. A
  // missing or unreadable file gives an empty list, which is what the first fill of a run is
  // expected to see.
  std::vector<TierSummary> stored_tiers() {
    auto file = json_load_calibration(data / "model-calibration.json");
    if (!file.ok() || file.value().records.empty()) return {};
    return file.value().records.front().tiers;
  }
};

TEST_F(CalibrationRunLlamaServer, OneTierFromTheFileWithTheServersOwnNumbers) {
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  set_calibration_launch_args({"--threads", "2"});
  // A limit of 0 leaves the choice to the model file: this one declares 2048 and gets a single
  // tier of that size.
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180));
  ASSERT_EQ(record.tiers.size(), 1u) << instance_output_text(model);
  const TierSummary& t = record.tiers[0];
  EXPECT_EQ(t.tokens, 2048u);
  EXPECT_EQ(t.tier_class, "recommended") << t.failure << t.pagefile_note;
  EXPECT_TRUE(t.tested);
  EXPECT_EQ(t.generated_tokens, 128u);
  // Asserted before the speed is worked out again below, since that divides by this time.
  ASSERT_GT(t.decode_ms, 0u);
  ASSERT_TRUE(t.tok_s);
  // The speed must agree with the record's own count and time: 128 tokens in 4000 ms would be 32
  // tok/s.
  EXPECT_DOUBLE_EQ(*t.tok_s, static_cast<double>(t.generated_tokens) / (static_cast<double>(t.decode_ms) / 1000.0));
  // The division is done in double and narrowed once at the end; 1792 prompt tokens would give
  // 0.875.
  EXPECT_FLOAT_EQ(t.fill_ratio, static_cast<float>(static_cast<double>(t.prompt_tokens) / 2048.0));
  // 2048 less the 128 generated tokens is 1920, and nine tenths of that is 1728.
  EXPECT_GE(t.prompt_tokens, 1728u);
  EXPECT_TRUE(t.ram_bytes.has_value());
  EXPECT_GT(t.startup_ms, 0u);
  EXPECT_EQ(t.vram_bytes, std::nullopt);
  // False means that the page file was watched and did not grow, which is different from having no
  // value.
  EXPECT_EQ(t.pagefile_observed, false);
  EXPECT_EQ(record.fingerprint.backend, "cpu");
  EXPECT_TRUE(record.valid);
  EXPECT_EQ(record.recommended_context, 2048u);
  EXPECT_EQ(calibration_phase(), "done");
  EXPECT_FALSE(model_process_alive(model));
  EXPECT_TRUE(fs::exists(data / "model-calibration.json.bak"));

  // The stored record applies only while its fingerprint matches, so the run must not leave behind
  // a state that changes it. The options below depend on this.
  EXPECT_EQ(codec::to_compact(calibration_fingerprint(model)), codec::to_compact(record.fingerprint));
  const auto options = model_context_options(model);
  ASSERT_EQ(options.steps.size(), 1u);
  EXPECT_EQ(options.steps[0].label, "2K · recommandé · " + one_decimal(*t.tok_s) + " tok/s");
  EXPECT_EQ(options.recommended, 2048u);
}

TEST_F(CalibrationRunLlamaServer, TwoTiersEachStoredBeforeTheNext) {
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  set_calibration_launch_args({"--threads", "2"});
  test::TinyModelSpec spec;
  spec.context_length = 16384;
  model = test::write_tiny_llama_gguf(data / "models" / "tiny-16k.gguf", spec).string();
  CalibrationRunSeams seams;
  // Filled from inside the run through a reference, so it has to outlive the call.
  std::vector<std::vector<std::uint32_t>> stored_at_fill;
  // The wrapper notes which tiers are on disk as each fill begins, then hands over to the real
  // fill so the figures stay genuine. The first fill finds none and the second finds 8192, which
  // proves the save came in between.
  seams.fill = [&](std::uint16_t port, std::uint32_t n, std::string_view m) {
    std::vector<std::uint32_t> in_file;
    for (const auto& t : stored_tiers()) in_file.push_back(t.tokens);
    stored_at_fill.push_back(in_file);
    return run_context_fill(port, n, m);
  };
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180), seams);
  std::vector<std::uint32_t> tokens;
  for (const auto& t : record.tiers) tokens.push_back(t.tokens);
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{8192, 16384})) << instance_output_text(model);
  EXPECT_EQ(stored_at_fill, (std::vector<std::vector<std::uint32_t>>{{}, {8192}}));
  for (const auto& t : record.tiers) EXPECT_TRUE(t.tested) << t.tokens << " " << t.tier_class << " " << t.failure;
}

// A server of the model left by an earlier launch (a capability probe's, at
// the default context) is not the tier's: the tier gets its own size.
TEST_F(CalibrationRunLlamaServer, ATierRunsOnAServerOfItsOwnContextAfterAnEarlierLaunch) {
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  set_calibration_launch_args({"--threads", "2"});
  test::TinyModelSpec spec;
  spec.context_length = 8192;
  model = test::write_tiny_llama_gguf(data / "models" / "tiny-8k.gguf", spec).string();
  auto earlier = launch();
  ASSERT_TRUE(earlier.ok()) << earlier.message();
  // Takes what follows the last colon of the endpoint, since an earlier colon may belong to the
  // scheme.
  const auto port = static_cast<std::uint16_t>(std::stoi(earlier->substr(earlier->rfind(':') + 1)));
  // The case means something only if the earlier server really has another context than the 8192
  // the tier will ask for.
  ASSERT_EQ(probe_props_n_ctx(port), std::optional<std::uint32_t>(4096));
  const auto record = run_model_calibration(model, 0, std::chrono::seconds(180));
  ASSERT_EQ(record.tiers.size(), 1u) << instance_output_text(model);
  EXPECT_EQ(record.tiers[0].tokens, 8192u);
  EXPECT_TRUE(record.tiers[0].tested) << record.tiers[0].failure;
  // "a alloué" is part of the failure given when a server's context is smaller than the tier's.
  // Finding it here would mean that the run had measured the earlier server.
  EXPECT_EQ(record.tiers[0].failure.find("a alloué"), std::string::npos) << record.tiers[0].failure;
}

}  // namespace
}  // namespace mvd
