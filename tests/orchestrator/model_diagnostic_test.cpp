// The exclusive model diagnostic against a scripted machine (its model
// servers, outside runtimes, Ollama's list and the GPU figures as plain
// lists that the neighbours change as a real machine would), and the pieces
// that touch the real system: the ending of an outside process checked
// against its scan, the control-group reader, and the declared context read
// from hand-made GGUF files.
#include "orchestrator/chat_coherence.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "models/calibration/calibration_state.hpp"
#include "platform/process_ending.hpp"
#include "records/json/parse.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A machine whose parts the diagnostic's neighbours read and change.
struct ScriptedMachine {
  // Paths of the models being served, in start order. stop_model removes entries and restart
  // appends them, so comparing this list after a diagnostic shows both what came back and in which
  // order.
  std::vector<std::string> running;
  std::vector<RuntimeProcess> outside;
  // Pids of this program's own model servers. Any stop empties the list unless own_outlive_stops
  // is set, in which case an entry leaves through kill_own_tree alone.
  std::vector<std::uint32_t> own;
  // Own servers that only a kill ends (a stop leaves them).
  bool own_outlive_stops = false;
  std::vector<GpuMemoryRow> gpus;
  std::vector<GpuProcessRow> gpu_processes;
  // The JSON body that the model listing answers with; std::nullopt stands for a listing that
  // fails.
  std::optional<std::string> ollama_list = std::string(R"({"models":[]})");
  // Pids that a service manager supervises: never ended.
  std::vector<std::uint32_t> supervised;
  // Actions in the order they were asked for. Plain reads of the lists leave no entry, so an empty
  // log means that nothing was changed, not that nothing was looked at.
  std::vector<std::string> events;
  // Sum of the pauses asked for. Nothing really sleeps, so the tests can check waiting times
  // exactly and still finish at once.
  std::chrono::milliseconds paused{0};
  std::function<void()> during_pause;
  std::vector<std::pair<std::uint32_t, std::chrono::seconds>> runs;
  std::string tested;

  // The returned functions hold a pointer to this object, so the machine must stay where it is and
  // outlive them.
  DiagnosticNeighbours neighbours() {
    DiagnosticNeighbours n;
    n.running_models = [this] { return running; };
    n.stop_model = [this](const std::string& m) {
      events.push_back("stop " + m);
      // Matches the whole string, so a path that was trimmed before the call leaves its padded
      // entry in the list. The event is logged even when nothing matches, which is how a stop of
      // the tested model shows up although it was never listed as running.
      std::erase(running, m);
      if (!own_outlive_stops) own.clear();
    };
    n.outside_runtimes = [this] { return outside; };
    n.own_servers = [this] { return own; };
    n.kill_own_tree = [this](std::uint32_t pid) {
      events.push_back("kill " + std::to_string(pid));
      std::erase(own, pid);
      // The pid is dropped from both lists because a server of our own kind can also turn up in
      // the scan of outside runtimes.
      std::erase_if(outside, [&](const RuntimeProcess& p) { return p.pid == pid; });
    };
    n.end_outside = [this](const RuntimeProcess& p) {
      // Returns before logging: a supervised process stays in the list and leaves no "end" event,
      // so a test sees the refusal through its consequences.
      if (std::find(supervised.begin(), supervised.end(), p.pid) != supervised.end()) return;
      events.push_back("end " + p.name);
      std::erase_if(outside, [&](const RuntimeProcess& q) { return q.pid == p.pid; });
    };
    n.ollama_models = [this]() -> Result<json::Value> {
      // Logged before the failure check, so that a listing that fails still counts as asked.
      events.push_back("list");
      if (!ollama_list) return fail("Ollama injoignable");
      auto v = json::parse(*ollama_list);
      return std::move(*v);
    };
    n.ollama_unload = [this](const std::string& name) { events.push_back("unload " + name); };
    n.gpu_memory = [this] { return gpus; };
    n.gpu_processes = [this] { return gpu_processes; };
    n.machine_lines = [] { return std::string("RAM libre 123\nGPU · 0 utilisés"); };
    n.pause = [this](std::chrono::milliseconds d) {
      // The total grows before the hook runs, so a hook that reads it sees the current pause
      // included: 500ms during the first half-second wait.
      paused += d;
      if (during_pause) during_pause();
    };
    n.run = [this](const std::string& m, std::uint32_t declared, std::chrono::seconds budget) {
      // The tested model is not added to the running list; its later stop is visible in the event
      // log alone.
      events.push_back("run " + m);
      runs.emplace_back(declared, budget);
      CalibrationRecord r;
      r.model_path = m;
      r.declared_context = declared;
      r.proposal = "essai";
      return r;
    };
    n.restart = [this](const std::string& m) {
      events.push_back("restart " + m);
      running.push_back(m);
    };
    return n;
  }
};

// The phase, notice and cancel request are reached through free functions and outlive a single
// test, so they are reset on both sides of it.
class ModelDiagnostic : public testing::Test {
 protected:
  void SetUp() override {
    // A known starting phase lets a test prove that a refused call left it untouched, by finding
    // "idle" again afterwards.
    set_calibration_phase("idle");
    set_calibration_notice("");
    calibration_cancel_requested() = false;
    // The directory is made here and not with the fixture object; the tiny model written into it
    // is the one that diagnose() passes on.
    dir.emplace();
    model = test::write_tiny_llama_gguf(dir->path() / "tested.gguf").string();
  }
  void TearDown() override {
    calibration_cancel_requested() = false;
    set_calibration_phase("");
    set_calibration_notice("");
  }
  Result<CalibrationRecord> diagnose(ScriptedMachine& m) { return model_diagnostic(model, m.neighbours()); }
  std::optional<test::TempDir> dir;
  std::string model;
};

// Empty, spaces, and tab with newline all count as blank. The refusal comes before any model is
// stopped, so the running one is still there.
TEST_F(ModelDiagnostic, ABlankPathTouchesNothing) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  for (const char* blank : {"", "   ", "\t\n"}) {
    const auto r = model_diagnostic(blank, m.neighbours());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "benchmark");
  }
  EXPECT_TRUE(m.events.empty());
  EXPECT_EQ(calibration_phase(), "idle");
  EXPECT_EQ(m.running, std::vector<std::string>{"/m/a.gguf"});
}

TEST_F(ModelDiagnostic, AnIdleMachineIsFreedCalibratedAndGivenBack) {
  ScriptedMachine m;
  const auto r = diagnose(m);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(calibration_notice(), "✓ llama-server arrêté\n✓ VRAM libérée\n✓ RAM stabilisée\nRAM libre 123\nGPU · 0 utilisés");
  ASSERT_EQ(m.runs.size(), 1u);
  EXPECT_EQ(m.runs[0].first, 2048u);  // the tiny model's own
  // The time budget of a run: 10800 seconds, or three hours.
  EXPECT_EQ(m.runs[0].second, std::chrono::seconds(10800));
  EXPECT_EQ(m.events, (std::vector<std::string>{"run " + model, "stop " + model}));
  // Only the pause after the outside runtimes: nothing else waited.
  EXPECT_EQ(m.paused, 700ms);
}

TEST_F(ModelDiagnostic, EarlierModelsAreStoppedNotedAndStartedAgainInOrder) {
  ScriptedMachine m;
  // The padded path must be trimmed before it is stopped and restarted, and the empty entry
  // dropped, so three entries give two stops and two restarts.
  m.running = {"/m/Qwen2.5-VL-7B.gguf", " /m/coder.gguf ", ""};
  const auto r = diagnose(m);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(calibration_notice().starts_with("✓ Vision arrêté\n✓ Agent arrêté\n✓ llama-server arrêté\n"))
      << calibration_notice();
  EXPECT_EQ(m.events, (std::vector<std::string>{"stop /m/Qwen2.5-VL-7B.gguf", "stop /m/coder.gguf", "run " + model,
                                                "stop " + model, "restart /m/Qwen2.5-VL-7B.gguf",
                                                "restart /m/coder.gguf"}));
}

TEST_F(ModelDiagnostic, OwnServersThatOutliveTheirStopAreKilledAfterSixteenChecks) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  m.own = {4242};
  m.own_outlive_stops = true;
  ASSERT_TRUE(diagnose(m).ok());
  // The checks take 16 × 500ms = 8s; with the further 800ms and the usual 700ms the total is 9.5s.
  EXPECT_EQ(m.paused, 16 * 500ms + 800ms + 700ms);
  // Event 0 is the stop of the earlier model, so the kill comes directly after it, ahead of the
  // run.
  EXPECT_EQ(m.events[1], "kill 4242");
  EXPECT_NE(calibration_notice().find("✓ llama-server arrêté"), std::string::npos);
}

TEST_F(ModelDiagnostic, OllamaIsUnloadedAndEndedOnlyWhenSeen) {
  // The third listed entry has neither "name" nor "model" and still leads to an unload, with an
  // empty name. A listing that fails skips the unloads but not the ending of the process.
  const struct {
    const char* what;
    bool seen;
    std::optional<std::string> list;
    std::vector<std::string> ollama_events;
  } cases[] = {
      {"listed models unloaded by name, else model", true,
       R"({"models":[{"name":"qwen3:8b"},{"model":"llama3:8b"},{"size":1}]})",
       {"list", "unload qwen3:8b", "unload llama3:8b", "unload ", "end ollama"}},
      {"a failed listing still ends it", true, std::nullopt, {"list", "end ollama"}},
      {"not seen: nothing asked", false, R"({"models":[{"name":"x"}]})", {}},
  };
  for (const auto& c : cases) {
    ScriptedMachine m;
    m.ollama_list = c.list;
    // Fields in order: kind, pid, process name, start time.
    if (c.seen) m.outside = {{"ollama", 812, "ollama", 1}};
    const auto r = diagnose(m);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
    std::vector<std::string> ollama_events;
    // The run and the stop of the tested model happen in all the cases, so they are filtered out
    // to leave what concerns Ollama.
    for (const auto& e : m.events)
      if (!e.starts_with("run ") && !e.starts_with("stop ")) ollama_events.push_back(e);
    EXPECT_EQ(ollama_events, c.ollama_events) << c.what;
    EXPECT_EQ(calibration_notice().find("✓ Ollama arrêté") != std::string::npos, c.seen) << c.what;
    // Having seen Ollama costs 2000ms on top of the usual 700ms.
    EXPECT_EQ(m.paused, c.seen ? 2700ms : 700ms) << c.what;
  }
}

TEST_F(ModelDiagnostic, AServiceManagedOllamaStaysAndTheRefusalNamesIt) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  m.outside = {{"ollama", 812, "ollama", 1}};
  // The script refuses to end this pid, so the process is still present at the final check and the
  // diagnostic must refuse.
  m.supervised = {812};
  m.ollama_list = R"({"models":[{"name":"qwen3:8b"}]})";
  const auto r = diagnose(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Des ressources GPU sont encore utilisées.\nollama 812");
  // The refusal replaces the progress notes gathered so far instead of being added to them.
  EXPECT_EQ(calibration_notice(), r.message());
  EXPECT_TRUE(m.runs.empty());
  // Its models were still unloaded, and the machine given back.
  EXPECT_EQ(m.events, (std::vector<std::string>{"stop /m/a.gguf", "list", "unload qwen3:8b", "stop " + model,
                                                "restart /m/a.gguf"}));
}

TEST_F(ModelDiagnostic, OutsideRuntimesFoundLaterAreEndedToo) {
  ScriptedMachine m;
  // Not there at the first scan: appears while the servers are awaited.
  m.running = {"/m/a.gguf"};
  // A server that survives its stop forces the waiting loop, which gives the hook below a pause in
  // which to act.
  m.own = {77};
  m.own_outlive_stops = true;
  m.during_pause = [&m] {
    // The total only grows, so this holds in the first 500ms pause and not again; the runtimes are
    // not put back once they have been ended.
    if (m.outside.empty() && m.paused == 500ms) {
      m.outside = {{"ollama", 900, "ollama", 5}, {"lmstudio", 901, "lms", 6}, {"mvd-llama", 902, "llama-server", 7}};
    }
  };
  ASSERT_TRUE(diagnose(m).ok());
  EXPECT_NE(std::find(m.events.begin(), m.events.end(), "end ollama"), m.events.end());
  EXPECT_NE(std::find(m.events.begin(), m.events.end(), "end lms"), m.events.end());
  // A runtime of the kind "mvd-llama" is killed by pid through kill_own_tree, where the other two
  // kinds go through end_outside.
  EXPECT_NE(std::find(m.events.begin(), m.events.end(), "kill 902"), m.events.end());
  // Not seen at first: no request to Ollama and no note.
  EXPECT_EQ(std::find(m.events.begin(), m.events.end(), "list"), m.events.end());
  EXPECT_EQ(calibration_notice().find("Ollama"), std::string::npos);
}

// Both limits are inclusive: 4096 Mio used on a GPU or 256 Mio held by one process is busy, one
// less is not. Rows below the limit are left out of the message. A busy GPU is named instead of
// the processes, outside runtimes count whatever memory they use, and an own server alone gives
// the bare sentence with no detail line.
TEST(MachineBusyMessage, Thresholds) {
  const std::string busy = "Des ressources GPU sont encore utilisées.";
  const struct {
    const char* what;
    std::vector<GpuMemoryRow> gpus;
    std::vector<GpuProcessRow> processes;
    std::vector<RuntimeProcess> outside;
    bool own;
    std::optional<std::string> message;
  } cases[] = {
      {"gpu at 4096", {{"RTX 4090", 100}, {"RTX 3060", 4096}}, {}, {}, false, busy + "\nRTX 3060 · 4096 Mio"},
      {"gpu at 4095", {{"RTX 4090", 4095}}, {}, {}, false, std::nullopt},
      {"process at 256", {}, {{31, "python3", 10}, {32, "blender", 256}}, {}, false, busy + "\nblender pid 32 · 256 Mio"},
      {"process at 255", {}, {{32, "blender", 255}}, {}, false, std::nullopt},
      {"both name the gpu", {{"RTX 4090", 5000}}, {{32, "blender", 300}}, {}, false, busy + "\nRTX 4090 · 5000 Mio"},
      {"outside runtimes", {}, {}, {{"ollama", 812, "ollama", 0}, {"lmstudio", 9, "lms", 0}}, false,
       busy + "\nollama 812, lms 9"},
      {"only an own server", {}, {}, {}, true, busy},
      {"nothing", {}, {}, {}, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine_busy_message(c.outside, c.gpus, c.processes, c.own), c.message) << c.what;
}

TEST_F(ModelDiagnostic, ABusyGpuRefusesAndGivesTheMachineBack) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf", "/m/b-vl.gguf"};
  m.gpus = {{"RTX 4090", 4096}};
  const auto r = diagnose(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Des ressources GPU sont encore utilisées.\nRTX 4090 · 4096 Mio");
  EXPECT_TRUE(m.runs.empty());
  // Both stops emptied this list and restart appends, so equality proves that the two models came
  // back in their first order.
  EXPECT_EQ(m.running, (std::vector<std::string>{"/m/a.gguf", "/m/b-vl.gguf"}));
  // The stage must be released on the refusal path as well, not just after a finished run.
  EXPECT_FALSE(calibration_stage_active()) << "the refused preparation still holds back other work";
}

TEST_F(ModelDiagnostic, AStopDuringThePreparationIsObeyed) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  // Without a surviving server there would be no wait during the preparation, and so no moment at
  // which to press stop.
  m.own = {5};
  m.own_outlive_stops = true;
  // An old request is forgotten at the start...
  calibration_cancel_requested() = true;
  // ...and one pressed while the servers are awaited ends the preparation.
  m.during_pause = [] { calibration_cancel_requested() = true; };
  const auto r = diagnose(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "benchmark");
  EXPECT_TRUE(m.runs.empty());
  EXPECT_EQ(m.running, std::vector<std::string>{"/m/a.gguf"});
  EXPECT_EQ(m.events.back(), "restart /m/a.gguf");
  EXPECT_FALSE(calibration_stage_active()) << "the stopped preparation still holds back other work";
  // A stop obeyed midway leaves its own phase, unlike a refusal at the entry, which leaves "idle".
  EXPECT_EQ(calibration_phase(), "cancelled");
}

TEST_F(ModelDiagnostic, ACalibrationAlreadyRunningRefusesBeforeAnything) {
  // Held until the end of the test, so the diagnostic finds the guard taken when it tries to
  // start.
  auto held = CalibrationGuard::try_take();
  ASSERT_TRUE(held);
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  const auto r = diagnose(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "benchmark");
  EXPECT_TRUE(m.events.empty());
  EXPECT_EQ(calibration_phase(), "idle");
}

TEST_F(ModelDiagnostic, ARunThatBreaksDownStillGivesTheMachineBack) {
  ScriptedMachine m;
  m.running = {"/m/a.gguf"};
  auto n = m.neighbours();
  // Replaces the run alone; the other functions still act on the scripted machine. This version
  // logs no "run" event, which is why none is expected below.
  n.run = [](const std::string&, std::uint32_t, std::chrono::seconds) -> CalibrationRecord {
    throw std::runtime_error("panne");
  };
  // The exception must reach the caller with its type intact, and the tested model must be stopped
  // and the earlier one restarted on the way out.
  EXPECT_THROW((void)model_diagnostic(model, n), std::runtime_error);
  EXPECT_EQ(m.events, (std::vector<std::string>{"stop /m/a.gguf", "stop " + model, "restart /m/a.gguf"}));
}

TEST_F(ModelDiagnostic, TheDeclaredContextHandedToTheRun) {
  // Writes a file holding the architecture and, if given, the context length; std::nullopt leaves
  // the key out altogether.
  const auto with_context = [&](const char* name, std::optional<std::uint32_t> context) {
    test::GgufBuilder b;
    b.add_string("general.architecture", "llama");
    if (context) b.add_u32("llama.context_length", *context);
    const fs::path p = dir->path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the diagnostic opens it.
    std::ofstream(p, std::ios::binary) << b.bytes();
    return p.string();
  };
  const struct {
    std::optional<std::uint32_t> declared;
    std::uint32_t handed;
  } cases[] = {{300, 8192}, {1'048'576, 8192}, {std::nullopt, 8192}, {32768, 32768}, {512, 512}, {1'048'575, 1'048'575}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string file = with_context(("m" + std::to_string(i++) + ".gguf").c_str(), c.declared);
    ScriptedMachine m;
    ASSERT_TRUE(model_diagnostic(file, m.neighbours()).ok());
    ASSERT_EQ(m.runs.size(), 1u);
    EXPECT_EQ(m.runs[0].first, c.handed) << c.declared.value_or(0);
  }
}

TEST(ControlGroup, ServiceUnitsOtherThanOurOwn) {
  const std::string own = "0::/user.slice/user-1000.slice/session-3.scope\n";
  const struct {
    const char* text;
    bool supervised;
  } cases[] = {
      {"0::/system.slice/ollama.service\n", true},
      {"0::/user.slice/user-0.slice/session-2.scope\n", false},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/ollama.service\n", true},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-terminal-12.scope\n", false},
      {"12:pids:/system.slice/ollama.service\n0::/system.slice/ollama.service", true},
      {"0::/\n", false},
      {"", false},
      // The same unit as this program: started beside it, not by a manager.
      {"0::/system.slice/ci-runner.service\n", false},
  };
  for (const auto& c : cases) {
    // The runner row is compared with a program living in that same service; the other rows with
    // one in a login session.
    const std::string self = std::string(c.text).find("ci-runner") != std::string::npos
                                 ? std::string("0::/system.slice/ci-runner.service\n")
                                 : own;
    EXPECT_EQ(platform::cgroup_names_other_service(c.text, self), c.supervised) << c.text;
  }
}

// A sleeper under the name "ollama", as the scan would see it.
class OutsideProcess : public testing::Test {
 protected:
  void SetUp() override {
    // Linux takes a process name from the file it executes, so a copy of sleep under this name
    // appears as "ollama" in a scan.
    const fs::path sleeper = dir.path() / "ollama";
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);
    // argv needs writable char pointers, hence named strings that live through the spawn call.
    std::string exe = sleeper.string(), arg = "600";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Just after the spawn the child may not yet show its new name, so it is polled for up to 200
    // × 10ms = 2s.
    for (int i = 0; i < 200; ++i) {
      if (auto seen = platform::see_process(static_cast<std::uint32_t>(pid)); seen && seen->name == "ollama") break;
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    // The guard matters: pid is -1 once the child is reaped, and kill(-1, SIGKILL) would signal
    // every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Reaps the child once it has ended, so that it does not stay a zombie.
  bool ended() {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Marks the child as reaped, so that TearDown does not signal a number the system may have
        // given to another process.
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  test::TempDir dir;
  pid_t pid = -1;
};

TEST_F(OutsideProcess, EndedWhenTheScanStillNamesIt) {
  const auto seen = platform::see_process(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, "ollama");
  RuntimeProcess scanned{"ollama", seen->pid, seen->name, seen->start_time};
  // The sleeper is a child of this test and would remain a zombie, still holding its pid, until
  // waited for. Reaping it in parallel lets the ending see it disappear.
  std::thread reaper([&] { (void)ended(); });
  end_outside_runtime(scanned);
  // Joining before pid is read again matters, because the reaper thread writes it.
  reaper.join();
  EXPECT_EQ(pid, -1) << "the sleeper still runs";
}

TEST_F(OutsideProcess, AnotherStartTimeOrNameIsNotSignalled) {
  const auto seen = platform::see_process(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(seen);
  // Each stale copy differs from the live process in one field. A pid can be reused, so the name
  // and start time must match as well before a signal is sent.
  for (const auto& stale : {platform::SeenProcess{seen->pid, seen->name, seen->start_time + 1},
                            platform::SeenProcess{seen->pid, "llama-server", seen->start_time}}) {
    EXPECT_EQ(platform::end_seen_process(stale, 100ms), platform::EndOutcome::changed);
    // Polls the full 2s before answering false, which gives a wrongly sent signal time to show.
    EXPECT_FALSE(ended());
  }
}

}  // namespace
}  // namespace mvd
