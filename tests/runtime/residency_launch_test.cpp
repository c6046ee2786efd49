// The launcher under the saved residency policy, against the real
// llama-server with two tiny models and the program's own memory check on
// this machine without a GPU estimate: manual mode refuses a second model
// with the resident role's words, "one" swaps the first out, "keep" keeps
// both in the machine's free memory, and a settings save that unbinds a
// running model stops its server.
#include <future>

#include "ipc/run_time.hpp"
#include "launch_fixture.hpp"
#include "planning/planning_commands.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_settings.hpp"
#include "runtime/start_operations.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

class ResidencyLaunch : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    second = test::write_tiny_llama_gguf(data / "models" / "second.gguf").string();
    set_current_resident_role("");
    install_planning_neighbours();
  }
  void TearDown() override {
    set_current_resident_role("");
    model_stop_mark_clear(second);
    model_use_reset(second);
    test::LaunchTest::TearDown();
  }

  // Started, or the failure text.
  std::string started(const std::string& model_file, const std::string& role) {
    auto r = ensure(model_file, role);
    return r.ok() ? "started" : r.message();
  }
  Result<std::string> ensure(const std::string& model_file, const std::string& role) {
    std::promise<Result<std::string>> done;
    ensure_local_model_running(run_time, model_file, role, false,
                               [&](Result<std::string> r) { done.set_value(std::move(r)); });
    auto future = done.get_future();
    if (future.wait_for(120s) != std::future_status::ready) return fail("<no answer>");
    return future.get();
  }
  bool serving(const std::string& model_file) {
    for (const auto& e : entries())
      if (e.model_file == model_file && e.alive && e.state == InstanceState::available) return true;
    return false;
  }
  void policy(const std::string& mode) {
    ASSERT_TRUE(residency_save(mode, false, false, false, std::nullopt).ok());
  }

  RunTime run_time;
  std::string second;
};

TEST_F(ResidencyLaunch, ManualModeRefusesASecondModelInTheResidentRolesWords) {
  policy("manual");
  auto first = ensure(model, "front");
  ASSERT_TRUE(first.ok()) << first.message();
  auto refused = ensure(second, "front");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Le modèle rôle Discussion doit être chargé.");
  set_current_resident_role("coding");
  refused = ensure(second, "agent");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Le modèle Agent doit être chargé.");
  EXPECT_TRUE(serving(model));
  EXPECT_FALSE(serving(second));
}

TEST_F(ResidencyLaunch, OneModelAtATimeStopsTheFirst) {
  policy("one");
  ASSERT_EQ(started(model, "front"), "started");
  auto next = ensure(second, "agent");
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_TRUE(serving(second));
  EXPECT_FALSE(serving(model));
  EXPECT_EQ(residency_last_swap_note(), "swap " + model + " -> " + second);
}

TEST_F(ResidencyLaunch, KeepModeKeepsBoth) {
  policy("keep");
  ASSERT_EQ(started(model, "front"), "started");
  ASSERT_EQ(started(second, "agent"), "started");
  EXPECT_TRUE(serving(model));
  EXPECT_TRUE(serving(second));
}

TEST_F(ResidencyLaunch, ASettingsSaveThatUnbindsARunningModelStopsItsServer) {
  policy("keep");
  RuntimeSettingsUpdate u;
  u.runtime_id = "mvd-local-gguf";
  u.front_model = model;
  u.coding_model = second;
  u.base_url = "";
  ASSERT_TRUE(runtime_settings_save_body(u).ok());
  ASSERT_EQ(started(model, "front"), "started");
  ASSERT_EQ(started(second, "agent"), "started");
  // The first model moves from the front to the agent role: both stay.
  u.front_model = second;
  u.coding_model = model;
  ASSERT_TRUE(runtime_settings_save_body(u).ok());
  EXPECT_TRUE(serving(model));
  EXPECT_TRUE(serving(second));
  // No role keeps the second model on the local runtime any more.
  u.front_model = model;
  u.agent_runtime_id = "ollama";
  u.coding_model = second;
  ASSERT_TRUE(runtime_settings_save_body(u).ok());
  EXPECT_TRUE(serving(model));
  EXPECT_FALSE(serving(second));
}

}  // namespace
}  // namespace mvd
