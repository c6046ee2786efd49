// The context fill on the real llama-server with the tiny model (it
// declares 2048), started the way a calibration starts its tiers: the fill
// reaches the margin by the server's own tokenizer, the counts and the
// speed are the server's, and a cancel ends the watch at once.
#include <gtest/gtest.h>

#include "models/calibration/calibration_state.hpp"
#include "models/calibration/context_fill.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

class ContextFillLlamaServer : public test::LaunchTest {
 protected:
  void TearDown() override {
    calibration_cancel_requested() = false;
    clear_calibration_launch_args();
    (void)stop_model_process(model, true);
    test::LaunchTest::TearDown();
  }
};

TEST_F(ContextFillLlamaServer, FillsTheContextAndTakesTheServersTimings) {
  if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // Two threads: the machine is shared, and a server spinning on every core
  // decodes a token a second.
  set_calibration_launch_args({"--threads", "2"});
  auto port = launch_instance_for_calibration(model, 2048);
  ASSERT_TRUE(port.ok()) << port.message();

  const auto r = run_context_fill(*port, 2048, model);
  EXPECT_EQ(r.failure, "") << instance_output_text(model);
  EXPECT_FALSE(r.unfinished);
  EXPECT_GE(r.prompt_tokens, 1728u);
  EXPECT_LT(r.prompt_tokens, 2048u);
  EXPECT_EQ(r.generated_tokens, 128u);
  ASSERT_GT(r.decode_ms, 0u);
  ASSERT_TRUE(r.tok_s);
  EXPECT_DOUBLE_EQ(*r.tok_s, static_cast<double>(r.generated_tokens) / (static_cast<double>(r.decode_ms) / 1000.0));
  EXPECT_FALSE(live_generation().has_value());

  // Cancelled while it generates: back without the generation's end.
  calibration_cancel_requested() = true;
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = run_context_fill(*port, 2048, model);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(cancelled.unfinished);
  EXPECT_EQ(cancelled.failure, "délai dépassé");
  EXPECT_LT(took, 60s);
  EXPECT_FALSE(live_generation().has_value());
}

}  // namespace
}  // namespace mvd
