// Stopping local servers with real dummy processes: registered ones through
// the worker, leftovers through the scan, whole groups every time.
#include <signal.h>

#include <chrono>

#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/stop_servers.hpp"
#include "runtime_fixture.hpp"
#include "support/eventually.hpp"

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
  auto r = stop_model_process(model, false, 60s);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const auto s = seen(i);
  EXPECT_EQ(s.state, InstanceState::stopped);
  EXPECT_EQ(s.endpoint, "");
  EXPECT_EQ(s.last_error, "");
  EXPECT_TRUE(s.stop_flag);
  EXPECT_TRUE(model_stop_requested(model));
  EXPECT_FALSE(model_in_use(model));
  EXPECT_FALSE(platform::process_alive(pid));
  // The stop answers once every member has ended; the ended leader may
  // stay a zombie until the reaper collects it a moment later.
  EXPECT_TRUE(test::eventually([&] { return group_gone(static_cast<pid_t>(pid)); }));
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

TEST_F(RuntimeTest, AServerThatTakesItsNameAfterTheFirstScanIsStillEnded) {
  const auto model = (data / "late.gguf").string();
  const auto a = add_instance(model, InstanceState::available, "inst-a");
  // The second entry's process becomes the server only after the stop's
  // first scan has looked.
  const auto exe = server_copy("mvd-local-gguf");
  auto job = spawn_server_process("/bin/sh", {"-c", "sleep 0.6; exec \"$0\" -m \"$1\"", exe.string(), model}, {}, {});
  ASSERT_TRUE(job.ok()) << job.message();
  LocalInstance late;
  late.job = std::move(job).value();
  late.model_file = model;
  late.instance_id = "inst-late";
  late.state = InstanceState::starting;
  std::size_t b = 0;
  {
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(late));
    b = reg.entries().size() - 1;
  }
  auto r = stop_model_process(model, true);
  ASSERT_TRUE(r.ok()) << r.message();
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
  EXPECT_TRUE(test::named_llama_server(pid));
  ASSERT_TRUE(platform::process_alive(pid));
  auto r = stop_model_process(model, false);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(platform::process_alive(pid));
  if (platform::process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  model_stop_mark_clear(model);
}

// Two leftover servers of models that share a file name in two folders, and
// one that names its model relative to its working folder: a stop ends only
// the servers of the very file it names.
TEST_F(RuntimeTest, AStopEndsOnlyTheServersOfItsOwnModelFile) {
  const auto exe = server_copy("mvd-local-gguf");
  std::filesystem::create_directories(data / "one");
  std::filesystem::create_directories(data / "two");
  test::write_file(data / "one" / "same.gguf", "one");
  test::write_file(data / "two" / "same.gguf", "two");
  const auto model = (data / "one" / "same.gguf").string();
  const auto start = [&](std::vector<std::string> args, std::optional<std::filesystem::path> cwd) {
    auto spec = platform::ProcessSpec::of(exe.string(), std::move(args));
    spec.working_dir = std::move(cwd);
    auto child = platform::ChildProcess::spawn(spec);
    EXPECT_TRUE(child.ok());
    const auto pid = static_cast<std::uint32_t>((*child)->pid());
    EXPECT_TRUE(test::named_llama_server(pid));
    return std::pair(std::move(child).value(), pid);
  };
  auto [own_child, own] = start({"-m", model}, std::nullopt);
  auto [relative_child, relative] = start({"--model=same.gguf"}, data / "one");
  auto [other_child, other] = start({"-m", (data / "two" / "same.gguf").string()}, std::nullopt);
  auto [other_relative_child, other_relative] = start({"-m", "same.gguf"}, data / "two");

  auto r = stop_model_process(model, false);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(platform::process_alive(own));
  EXPECT_FALSE(platform::process_alive(relative));
  EXPECT_TRUE(platform::process_alive(other)) << "another folder's model of the same name was stopped";
  EXPECT_TRUE(platform::process_alive(other_relative)) << "another folder's model of the same name was stopped";
  model_stop_mark_clear(model);
  for (auto pid : {other, other_relative}) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Servers the program started from a plain folder (a developer's build, a
// wrapper's child), unregistered: only the program's record of the groups it
// started marks them as its own. Each model stop ends them and answers
// success only once /proc shows them gone; a server the user started
// himself is not the program's to end.
TEST_F(RuntimeTest, ServersStartedOutsideAnyMarkedFolderSurviveNoModelStop) {
  const auto plain = server_copy("plain");
  const auto model = (data / "model.gguf").string();
  auto direct = platform::ChildProcess::spawn(platform::ProcessSpec::of(plain.string(), {"-m", model}));
  ASSERT_TRUE(direct.ok()) << direct.message();
  // A wrapper that starts the server as its child, in the group it leads.
  auto wrapper = platform::ChildProcess::spawn(platform::ProcessSpec::of(
      "/bin/sh", {"-c", "\"$0\" -m \"$1\" & echo $!; wait", plain.string(), model}));
  ASSERT_TRUE(wrapper.ok()) << wrapper.message();
  const int out = (*wrapper)->take_stdout();
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out);
  ASSERT_FALSE(line.empty());
  const auto nested = static_cast<std::uint32_t>(std::stoul(line));
  const auto leader = static_cast<std::uint32_t>((*direct)->pid());
  const pid_t users = test::spawn_elsewhere(plain.string(), {"-m", model});
  ASSERT_GT(users, 0);
  for (auto pid : {leader, nested, static_cast<std::uint32_t>(users)}) ASSERT_TRUE(test::named_llama_server(pid));

  auto r = stop_model_process(model, false);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(platform::process_alive(leader)) << "the stop answered while the server lived";
  EXPECT_FALSE(platform::process_alive(nested)) << "the stop answered while the wrapper's server lived";
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(users))) << "not this program's server";
  model_stop_mark_clear(model);

  // The forced stop finds a server of another model the same way.
  const auto other = (data / "other.gguf").string();
  auto again = platform::ChildProcess::spawn(platform::ProcessSpec::of(plain.string(), {"--model=" + other}));
  ASSERT_TRUE(again.ok());
  const auto pid = static_cast<std::uint32_t>((*again)->pid());
  ASSERT_TRUE(test::named_llama_server(pid));
  EXPECT_TRUE(stop_model_process(other, true).ok());
  EXPECT_FALSE(platform::process_alive(pid));
  model_stop_mark_clear(other);
  test::end_group(users);
}

// A server of ours that the stop cannot end (it runs as another user and
// the stopping thread may not signal it): the stop fails with the failure
// text rather than answer success while /proc shows the server alive.
TEST_F(RuntimeTest, AModelStopNeverAnswersSuccessWhileItsServerLives) {
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  const auto model = (data / "stuck.gguf").string();
  const auto [program, args] = test::server_as_other_user(model);
  auto spec = platform::ProcessSpec::of(program, args);
  spec.working_dir = "/";
  auto child = platform::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.message();
  const auto pid = static_cast<std::uint32_t>((*child)->pid());
  ASSERT_TRUE(test::named_llama_server(pid));
  {
    test::WithoutKillRight stopper;
    auto r = stop_model_process(model, false, 600ms);
    ASSERT_FALSE(r.ok()) << "the stop answered success while the server lived";
    EXPECT_EQ(r.message(), kStopFailedText);
    EXPECT_TRUE(platform::process_alive(pid));
  }
  (*child)->kill_group();
  EXPECT_TRUE((*child)->wait_exit(5s));
  model_stop_mark_clear(model);
}

// A registered server that outlives the runtime stop stays listed as
// stop_failed, and the stop answers that state instead of "stopped".
TEST_F(RuntimeTest, ARuntimeStopThatLeavesAServerAnswersItsRealState) {
  if (!test::can_run_as_other_user()) GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  clear_runtime_stop_requested();
  const auto model = (data / "kept.gguf").string();
  const auto [program, args] = test::server_as_other_user(model);
  auto job = spawn_server_process(program, args, {}, {});
  ASSERT_TRUE(job.ok()) << job.message();
  const auto pid = process_id(*job);
  ASSERT_TRUE(test::named_llama_server(pid));
  {
    LocalInstance e;
    e.job = std::move(job).value();
    e.model_file = model;
    e.instance_id = "inst-kept";
    e.state = InstanceState::available;
    e.endpoint = "http://127.0.0.1:8080/v1";
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(e));
  }
  add_instance((data / "gone.gguf").string(), InstanceState::available, "inst-gone");
  LocalRuntimeStatus status;
  {
    test::WithoutKillRight stopper;
    status = local_runtime_stop();
  }
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_EQ(status.phase, "stop_failed");
  EXPECT_EQ(status.detail, kStopFailedText);
  EXPECT_EQ(status.endpoint, "");
  {
    auto reg = lock_instance_registry();
    ASSERT_EQ(reg.entries().size(), 1u) << "what ended left the table";
    EXPECT_EQ(reg.entries()[0].instance_id, "inst-kept");
    EXPECT_EQ(reg.entries()[0].state, InstanceState::stop_failed);
  }
  // Once it can be ended, the next stop ends it and says so.
  status = local_runtime_stop();
  EXPECT_EQ(status.phase, "stopped");
  EXPECT_EQ(status.detail, "");
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_TRUE(lock_instance_registry().entries().empty());
  clear_runtime_stop_requested();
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
