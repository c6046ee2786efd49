// The calibration start: one calibration at a time (a second start during
// the first one's probe or run answers "calibration" at once and leaves
// the first intact), and the command through the mvd-ipc tool with its
// error stream captured: the blank path, the cache hit, the unreadable
// runtime selection and the probe's line.
#include "models/calibration/calibration_start.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "models/calibration/calibration_state.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/capability/capability_cache.hpp"
#include "calibration_stand_in.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the calibration start in two ways: in this process, with seams in place of the probe and
// the context fill, and through the tool as a child process that is asked in JSON lines.
// In-process tests see the phase, the live tiers and the cancel flag directly. Tests through the
// tool have only its answers, its error stream and the files under the data folder to go by.
class CalibrationStart : public test::LaunchTest {
 protected:
  // The phase, the tiers and the cancel flag belong to the process, so a value left by one
  // in-process start would be seen by the next test. The tool has its own copy of them, which goes
  // with its process.
  void TearDown() override {
    calibration_cancel_requested() = false;
    set_calibration_phase("");
    clear_live_tiers();
    tool.reset();
    (void)stop_model_process(model, true);
    test::LaunchTest::TearDown();
  }
  // Starts the tool on first use and keeps it for later calls, so the environment a test needs
  // must be set before its first ask. The shell's redirection empties the error file at each new
  // start: after tool.reset(), the next ask leaves only the new tool's lines there. The arguments
  // are pasted in as raw JSON, and a timeout gives a text that matches no expected answer.
  std::string ask(const std::string& cmd, const std::string& args, int timeout_ms = 60000) {
    if (!tool)
      tool = std::make_unique<test::LineProcess>(std::vector<std::string>{
          "/bin/sh", "-c", std::string("exec '") + MVD_IPC_TOOL + "' 2>'" + errors.string() + "'"});
    const std::string line = R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}";
    return tool->ask(line, timeout_ms).value_or("<no answer>");
  }
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string start_args(const std::string& path) const {
    return R"({"modelFile":")" + path + R"(","declaredContext":0})";
  }
  // Empty when the file does not exist, as before the first tool start.
  std::string error_stream() const { return fs::exists(errors) ? test::read_file(errors) : std::string(); }
  fs::path cache() const { return data / "model-capability-cache.json"; }

  // Declared before the tool, so it is destroyed after it.
  fs::path errors = data / "ipc-errors.txt";
  std::unique_ptr<test::LineProcess> tool;
};

// Four one-shot latches fix the order of the two threads: the start signals that it is inside the
// probe, then waits for leave to go on, and does the same inside the fill. The second starts
// therefore fall at known points and not at lucky ones.
TEST_F(CalibrationStart, ASecondStartIsRefusedDuringTheProbeAndTheRun) {
  std::latch in_probe(1), probe_may_end(1), in_fill(1), fill_may_end(1);
  CalibrationStartSeams seams;
  seams.probe = [&](const std::string&) {
    in_probe.count_down();
    probe_may_end.wait();
  };
  seams.run.fill = [&](std::uint16_t, std::uint32_t, std::string_view) {
    in_fill.count_down();
    fill_may_end.wait();
    return ContextFillResult{};
  };
  // Set before the other thread exists, because the run launches its server from this environment.
  test::use_calibration_stand_in(data.path(), env);
  auto first = std::async(std::launch::async, [&] { return start_model_calibration(model, 0, seams); });
  in_probe.wait();
  // Called without seams: the refusal has to come before any probe, or the default one would run
  // here.
  const auto during_probe = start_model_calibration(model, 0);
  ASSERT_FALSE(during_probe.ok());
  EXPECT_EQ(during_probe.message(), "calibration");
  probe_may_end.count_down();
  in_fill.wait();
  const auto during_run = start_model_calibration(model, 0);
  ASSERT_FALSE(during_run.ok());
  EXPECT_EQ(during_run.message(), "calibration");
  // The fill is still blocked, so the refused start has not changed the first one's phase, and the
  // tier being measured is not in the live list yet.
  EXPECT_EQ(calibration_phase(), "tier:2048:generate");
  EXPECT_TRUE(live_tiers().empty());
  fill_may_end.count_down();
  const auto result = first.get();
  ASSERT_TRUE(result.ok()) << result.message();
  // A declared context of 0 gives a single tier of 2048 tokens here. The empty fill result makes
  // its class "underfilled", which is still a successful run.
  ASSERT_EQ(result.value().tiers.size(), 1u);
  EXPECT_EQ(result.value().tiers[0].tokens, 2048u);
  EXPECT_EQ(result.value().tiers[0].tier_class, "underfilled");
  EXPECT_EQ(live_tiers(), result.value().tiers);
  // Released at the end: the next start runs.
  CalibrationStartSeams quick;
  // Fresh seams that do not block, so this start runs to its end on the test's own thread.
  quick.probe = [](const std::string&) {};
  quick.run.fill = [](std::uint16_t, std::uint32_t, std::string_view) { return ContextFillResult{}; };
  EXPECT_TRUE(start_model_calibration(model, 0, quick).ok());
}

// A stop sent while the start still probes the model is the run's stop
// too: the run measures no tier, stores nothing and ends "cancelled".
TEST_F(CalibrationStart, AStopDuringTheProbeEndsTheRunBeforeAnyTier) {
  std::latch in_probe(1);
  CalibrationStartSeams seams;
  // Holds the start inside the probe until the cancel flag is up. The result of the wait is
  // dropped, since a stop that never came shows in the checks on the tiers and the phase.
  seams.probe = [&](const std::string&) {
    in_probe.count_down();
    (void)test::eventually([] { return calibration_cancel_requested().load(); });
  };
  // A plain int is enough: it is read after run.get(), which orders the other thread's writes
  // before the read.
  int fills = 0;
  seams.run.fill = [&](std::uint16_t, std::uint32_t, std::string_view) {
    ++fills;
    return ContextFillResult{};
  };
  test::use_calibration_stand_in(data.path(), env);
  auto run = std::async(std::launch::async, [&] { return start_model_calibration(model, 0, seams); });
  // The stop must arrive once the start is under way, not before it.
  in_probe.wait();
  EXPECT_EQ(model_calibration_cancel().phase, "stop_requested");
  const auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(result.value().tiers.empty());
  EXPECT_EQ(fills, 0);
  EXPECT_EQ(calibration_phase(), "cancelled");
  EXPECT_FALSE(fs::exists(data / "model-calibration.json"));
  // The stop was this run's: the next start measures again.
  CalibrationStartSeams quick;
  quick.probe = [](const std::string&) {};
  // The same counting fill as before, so a count of 1 after this start means the cancelled run
  // added nothing and this one measured its tier.
  quick.run.fill = seams.run.fill;
  const auto again = start_model_calibration(model, 0, quick);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().tiers.size(), 1u);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(calibration_phase(), "done");
}

// The same through the tool with the real probe: its first turn never
// answers, and the cancel ends the probe, then the run, at once.
TEST_F(CalibrationStart, AStopDuringTheRealProbeIsNotLost) {
  test::use_calibration_stand_in(data.path(), env);
  // Replaces the empty script the helper has just written, so it has to come after that call.
  test::write_file(data / "stand-in" / "script.json", R"([{"hold":true},{"hold":true}])");
  const auto launched = [&] {
    for (const auto& entry : fs::directory_iterator(data / "stand-in"))
      if (entry.path().filename().string().starts_with("props-")) return true;
    return false;
  };
  // Asked for its side effect: it starts the tool, which the direct sends below need, and takes
  // its own answer off the stream.
  ask("model_calibration_status", R"({"modelFile":")" + model + R"("})");
  // Sent without reading, because the answer comes when the run ends and the cancel has to go out
  // before that.
  ASSERT_TRUE(tool->send(R"({"id":7,"cmd":"model_calibration_start","args":)" + start_args(model) + "}"));
  ASSERT_TRUE(test::eventually(launched, 30s)) << "the probe started no server";
  ASSERT_TRUE(tool->send(R"({"id":8,"cmd":"model_calibration_cancel","args":{}})"));
  std::string started;
  // The answers to 7 and 8 share one stream, so lines are read until the one with id 7 turns up,
  // three at most.
  for (int i = 0; i < 3 && started.find(R"("id":7)") == std::string::npos; ++i) started = tool->read_line(60000).value_or("");
  ASSERT_NE(started.find(R"("id":7,"ok":true)"), std::string::npos) << started;
  EXPECT_NE(started.find(R"("tiers":[])"), std::string::npos) << started;
  const std::string status = ask("model_calibration_status", R"({"modelFile":")" + model + R"("})");
  EXPECT_NE(status.find(R"("phase":"cancelled")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("record":null)"), std::string::npos) << status;
  tool.reset();
  EXPECT_NE(error_stream().find("PROBE_FAIL " + model + " "), std::string::npos) << error_stream();
  // The stopped probe recorded no verdict.
  EXPECT_FALSE(find_cached_capability(cache(), "mvd-local-gguf", "mvd-local-gguf", model));
}

TEST_F(CalibrationStart, ABlankPathTouchesNothing) {
  // A path of spaces gets the same error word as a start refused because another one is running.
  EXPECT_EQ(ask("model_calibration_start", start_args("   ")), R"({"id":1,"ok":false,"error":"calibration"})");
  // A missing argument is another kind of failure: the error names the field.
  const std::string missing = ask("model_calibration_start", R"({"modelFile":"x"})");
  EXPECT_NE(missing.find(R"("ok":false)"), std::string::npos) << missing;
  EXPECT_NE(missing.find("declaredContext"), std::string::npos) << missing;
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(data / "model-calibration.json"));
}

TEST_F(CalibrationStart, TheProbeRunsOnlyForAModelTheCacheDoesNotKnow) {
  // Unknown model: the probe fails on the stand-in that cannot load, and
  // the run happens all the same.
  const std::string probed = ask("model_calibration_start", start_args(model));
  // A model that does not load is a result of the run, noted as its failure, and not an error of
  // the command.
  EXPECT_NE(probed.find(R"("ok":true)"), std::string::npos) << probed;
  EXPECT_NE(probed.find(R"("failure":"chargement: )"), std::string::npos) << probed;
  // Ends this tool so that the next ask opens an empty error file. Otherwise the PROBE_FAIL line
  // just checked would still be there at the last check.
  tool.reset();
  EXPECT_NE(error_stream().find("PROBE_FAIL " + model + " "), std::string::npos) << error_stream();
  EXPECT_TRUE(fs::exists(data / "model-calibration.json.bak"));

  // A model the cache knows: no probe.
  const RuntimeStore view = RuntimeStore::make("mvd-local-gguf", "", "", "", std::nullopt);
  // Written from this process into the cache file the tool will read. The check after it makes
  // sure the entry is found under the provider names and model path used for the lookup.
  ASSERT_TRUE(record_capability_outcome(cache(), view, model, {"", true, true, true, true, true, true, true, false}).ok());
  ASSERT_TRUE(find_cached_capability(cache(), "mvd-local-gguf", "mvd-local-gguf", model));
  const std::string known = ask("model_calibration_start", start_args(model));
  EXPECT_NE(known.find(R"("front":true,"agent":true,"vision":false)"), std::string::npos) << known;
  tool.reset();
  EXPECT_EQ(error_stream().find("PROBE"), std::string::npos) << error_stream();
}

TEST_F(CalibrationStart, AnUnreadableRuntimeSelectionMeansNoProbe) {
  test::write_file(data / "runtime-selection.json", "{not json");
  // Has to precede the ask, since the tool takes its environment when it starts. The cache holds
  // nothing for this model, so an empty cache alone would lead to a probe, as in the test above.
  env.set("MVD_RUNTIME_SELECTION_FILE", (data / "runtime-selection.json").string());
  const std::string answer = ask("model_calibration_start", start_args(model));
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  tool.reset();
  EXPECT_EQ(error_stream().find("PROBE"), std::string::npos) << error_stream();
}

TEST_F(CalibrationStart, TheRealServerThroughTheToolWhileASecondStartIsRefused) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  // Unset, empty or naming no existing file: each of these skips the test.
  if (!server || !*server || !fs::exists(server)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // The real server behind a script that keeps it to two threads: the
  // machine is shared, and the tool has no launch arguments of its own.
  const fs::path runtime = data / "real-runtime";
  test::RuntimePackage package(runtime);
  package.main_executable("llama-server", std::string("#!/bin/sh\nexec '") + server + "' \"$@\" --threads 2\n");
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string());

  ask("model_calibration_status", R"({"modelFile":")" + model + R"("})");
  ASSERT_TRUE(tool->send(R"({"id":7,"cmd":"model_calibration_start","args":)" + start_args(model) + "}"));
  // Once the run (or the probe before it) holds the guard, a second start
  // is refused at once.
  std::string second;
  // Tries every 100 ms, up to 100 times, as the moment the first start takes the guard cannot be
  // seen from here. An answer with id 8 but another error leads to a new try.
  for (int i = 0; i < 100 && second.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(tool->send(R"({"id":8,"cmd":"model_calibration_start","args":)" + start_args(model) + "}"));
    auto answer = tool->read_line(10000);
    ASSERT_TRUE(answer) << "no answer";
    // Leaves `second` empty, so the check after the loop fails.
    if (answer->find(R"("id":8)") == std::string::npos) break;  // the first one ended already
    if (answer->find(R"("error":"calibration")") != std::string::npos) second = *answer;
  }
  EXPECT_EQ(second, R"({"id":8,"ok":false,"error":"calibration"})");
  std::string first;
  for (int i = 0; i < 3 && first.find(R"("id":7)") == std::string::npos; ++i) first = tool->read_line(170000).value_or("");
  ASSERT_NE(first.find(R"("id":7,"ok":true)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("tokens":2048,"prompt_tokens":)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("generated_tokens":128,"tested":true,"class":"recommended")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("vram_bytes":null)"), std::string::npos) << first;
  // The reverse of the line above: memory use must have been measured, while video memory may be
  // unknown.
  EXPECT_EQ(first.find(R"("ram_bytes":null)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("valid":true)"), std::string::npos) << first;
  EXPECT_TRUE(fs::exists(data / "model-calibration.json"));
  EXPECT_TRUE(fs::exists(data / "model-calibration.json.bak"));
  // The stored record reaches another command: the tier of 2048 tokens, classed "recommended", is
  // shown as "2K · recommandé".
  const std::string options = ask("model_context_options", R"({"model":")" + model + R"("})");
  EXPECT_NE(options.find(R"("label":"2K · recommandé · )"), std::string::npos) << options;
}

}  // namespace
}  // namespace mvd
