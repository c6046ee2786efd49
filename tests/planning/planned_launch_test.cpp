// The launcher with the planning's neighbours installed, against the real
// llama-server and the tiny model: the signature recorded for the started
// instance is its plan's, so a later plan reads no reload.
#include <gtest/gtest.h>

#include "hardware/gpu_inventory.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/memory_fit.hpp"
#include "planning/planning_commands.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

class PlannedLaunch : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    install_planning_neighbours();
  }
};

TEST_F(PlannedLaunch, AStartedModelKeepsItsPlansSignature) {
  const auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto record = find_instance_for_model(load_instance_records(), model);
  ASSERT_TRUE(record);
  const auto running = running_instance_plans();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].instance_id, record->id);

  const auto rows = planning::plan_gpu_entries(collect_gpu_inventory().gpus);
  const std::uint64_t size = std::filesystem::file_size(model);
  const auto plan = planning::compute_instance_plan(*record, rows, running, true, size, 0,
                                                    planning::two_gpu_split_valid(*record, rows));
  EXPECT_EQ(running[0].plan_signature, plan.signature);
  EXPECT_TRUE(plan.signature.ends_with("|mvd-local-gguf")) << plan.signature;
  EXPECT_FALSE(plan.reload);
  EXPECT_EQ(plan.pending, "");
  EXPECT_TRUE(stop_model_process(model, true).ok());
}

// The processor plan's full command line reaches ready on the real server:
// every option word it carries is one the binary accepts.
TEST_F(PlannedLaunch, AProcessorPlanWithAnExplicitContextStartsTheRealServer) {
  auto r = record("inst-cpu", {"front"});
  r.context_tokens = 512;
  ASSERT_TRUE(save_instance_records({r}).ok());
  const auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  const std::string args = "\n" + seen[0].arguments + "\n";
  EXPECT_NE(args.find("\n--ctx-size\n512\n"), std::string::npos) << seen[0].arguments;
  EXPECT_NE(args.find("\n--n-gpu-layers\n0\n"), std::string::npos) << seen[0].arguments;
  EXPECT_EQ(args.find("\n--device\n"), std::string::npos) << seen[0].arguments;
  EXPECT_TRUE(stop_model_process(model, true).ok());
}

}  // namespace
}  // namespace mvd
