// Stopping local servers with real dummy processes: registered ones through
// the worker, leftovers through the scan, whole groups every time.
#include <signal.h>

#include <chrono>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/stop_servers.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;
using namespace std::chrono_literals;

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0; }

TEST_F(RuntimeTest, StoppingARegisteredServerEndsItsGroupAndMarksTheModel) {
  const auto model = (data / "m.gguf").string();
  const auto i = add_instance(model, InstanceState::available, "inst-m", 41010);
  const auto pid = pid_of(i);
  model_use_adjust(model, true);
  const auto start = std::chrono::steady_clock::now();
  auto r = stop_model_process(model, false);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  const auto s = seen(i);
  EXPECT_EQ(s.state, InstanceState::stopped);
  EXPECT_EQ(s.endpoint, "");
  EXPECT_EQ(s.last_error, "");
  EXPECT_TRUE(s.stop_flag);
  EXPECT_TRUE(model_stop_requested(model));
  EXPECT_FALSE(model_in_use(model));
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_TRUE(group_gone(static_cast<pid_t>(pid)));
  model_stop_mark_clear(model);
}

TEST_F(RuntimeTest, AForcedStopOfTwoEntriesSettlesBoth) {
  const auto model = (data / "two.gguf").string();
  const auto a = add_instance(model, InstanceState::available, "inst-a");
  const auto b = add_instance(model, InstanceState::starting, "inst-b");
  auto r = stop_model_process(model, true);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(seen(a).state, InstanceState::stopped);
  EXPECT_EQ(seen(b).state, InstanceState::stopped) << "the second one is ended by the scan's kill";
  EXPECT_FALSE(platform::process_alive(pid_of(a)));
  EXPECT_FALSE(platform::process_alive(pid_of(b)));
  model_stop_mark_clear(model);
}

TEST_F(RuntimeTest, AModelNothingServesStopsAndItsEndedEntriesBecomeStopped) {
  const auto model = (data / "gone.gguf").string();
  const auto i = add_instance(model, InstanceState::available, "inst-g");
  kill_entry(i);
  (void)running_instance_models();  // the crash check marks it
  ASSERT_EQ(seen(i).state, InstanceState::crashed);
  ASSERT_TRUE(stop_model_process(model, false).ok());
  EXPECT_EQ(seen(i).state, InstanceState::stopped);
  EXPECT_TRUE(model_stop_requested(model));
  model_stop_mark_clear(model);
  EXPECT_TRUE(stop_model_process((data / "never.gguf").string(), false).ok());
  model_stop_mark_clear((data / "never.gguf").string());
}

TEST_F(RuntimeTest, ALeftoverServerFoundOnlyByTheScanIsKilled) {
  const auto model = (data / "left.gguf").string();
  const auto exe = server_copy("mvd-local-gguf");
  // Started outside the registry: only the scan can find it.
  auto child = platform::ChildProcess::spawn(platform::ProcessSpec::of(exe.string(), {"-m", model}));
  ASSERT_TRUE(child.ok());
  const auto pid = static_cast<std::uint32_t>((*child)->pid());
  for (int k = 0; k < 200 && test::read_file("/proc/" + std::to_string(pid) + "/comm") != "llama-server\n"; ++k)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(platform::process_alive(pid));
  auto r = stop_model_process(model, false);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(platform::process_alive(pid));
  if (platform::process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  model_stop_mark_clear(model);
}

TEST_F(RuntimeTest, SettlingAFailedStopMarksEveryEntryOfTheModel) {
  const auto model = (data / "f.gguf").string();
  const auto a = add_instance(model, InstanceState::stopping, "inst-a");
  const auto b = add_instance((data / "other.gguf").string(), InstanceState::available, "inst-b");
  settle_model_stop(model, true);
  EXPECT_EQ(seen(a).state, InstanceState::stop_failed);
  EXPECT_EQ(seen(a).last_error, "Échec de l'arrêt : le processus de ce modèle fonctionne encore.");
  EXPECT_EQ(seen(b).state, InstanceState::available);
  // Not failed: an entry whose process still runs is left as it is.
  settle_model_stop(model, false);
  EXPECT_EQ(seen(a).state, InstanceState::stop_failed);
  kill_entry(a);
  settle_model_stop(model, false);
  EXPECT_EQ(seen(a).state, InstanceState::stopped);
}

TEST_F(RuntimeTest, InstanceStopEndsOnlyThatInstance) {
  const auto a = add_instance((data / "a.gguf").string(), InstanceState::available, "inst-a");
  const auto b = add_instance((data / "b.gguf").string(), InstanceState::available, "inst-b");
  local_instance_stop("no-such-instance");
  local_instance_stop(" inst-a");
  EXPECT_EQ(seen(a).state, InstanceState::available) << "ids compare exactly";
  local_instance_stop("inst-a");
  EXPECT_EQ(seen(a).state, InstanceState::stopped);
  EXPECT_TRUE(seen(a).stop_flag);
  EXPECT_FALSE(platform::process_alive(pid_of(a)));
  EXPECT_EQ(seen(b).state, InstanceState::available);
  EXPECT_FALSE(model_stop_requested((data / "a.gguf").string())) << "no stop mark from an instance stop";
}

TEST_F(RuntimeTest, RuntimeStopEndsEverythingAndEmptiesTheRegistry) {
  clear_runtime_stop_requested();
  const auto a = add_instance((data / "a.gguf").string(), InstanceState::available, "inst-a");
  const auto b = add_instance((data / "b.gguf").string(), InstanceState::error, "inst-b");
  const auto pa = pid_of(a), pb = pid_of(b);
  const auto status = local_runtime_stop();
  EXPECT_EQ(status.phase, "stopped");
  EXPECT_EQ(status.detail, "");
  EXPECT_EQ(status.endpoint, "");
  EXPECT_TRUE(runtime_stop_requested());
  EXPECT_TRUE(lock_instance_registry().entries().empty());
  EXPECT_FALSE(platform::process_alive(pa));
  EXPECT_FALSE(platform::process_alive(pb));
  EXPECT_TRUE(local_runtime_stop().phase == "stopped");
  clear_runtime_stop_requested();
}

}  // namespace
}  // namespace mvd
