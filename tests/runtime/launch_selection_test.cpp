// The launcher's decisions against a stand-in server script: which instance
// record a request launches (and when it creates one), reuse of a ready
// server, the pending placement while a generation runs, residency, stop
// marks, the executable's stamps and the command line it starts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <httplib.h>

#include "hardware/gpu_use.hpp"
#include "ipc/run_time.hpp"
#include "launch_fixture.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

using test::LaunchTest;
using namespace std::chrono_literals;

// The three texts are compared with the launcher's replies. The first two mean that nothing was
// started; the third means that a process ran and ended, and it may be followed by a line of
// technical details.
constexpr const char* kNotFound = "Instance introuvable ou configuration impossible à enregistrer. Aucun lancement.";
constexpr const char* kSeveral = "Plusieurs instances de ce fichier. Choisis l'instance à lancer.";
constexpr const char* kEarlyExit = "Le processus local s'est arrêté avant d'être prêt.";

class LaunchSelection : public LaunchTest {};

TEST_F(LaunchSelection, FirstLaunchCreatesOneRecordAndTheNextSelectsIt) {
  auto first = launch();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.message(), std::string(kEarlyExit) + "\nDétails techniques : E srv load_model: failed to load model");
  const auto records = load_instance_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].id.starts_with("inst-")) << records[0].id;
  EXPECT_TRUE(records[0].roles.empty());
  EXPECT_EQ(records[0].model_file, model);

  // The entry stays in the registry after the crash. It carries the same message as the reply and
  // no endpoint, so it cannot be mistaken for a server to reuse.
  auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].instance_id, records[0].id);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  EXPECT_EQ(seen[0].last_error, first.message());
  EXPECT_EQ(seen[0].endpoint, "");
  // The port is chosen at launch, so it is read back from the entry and then expected in the
  // arguments and the log.
  const std::string port = std::to_string(seen[0].port);
  // Arguments are stored one per line. The zero GPU layers and the two cleared variables below are
  // the processor-only contract.
  EXPECT_EQ(seen[0].arguments,
            "-m\n" + model + "\n--host\n127.0.0.1\n--port\n" + port + "\n--ctx-size\n2048\n--n-gpu-layers\n0");
  EXPECT_EQ(seen[0].environment, "clear=CUDA_VISIBLE_DEVICES,GGML_VK_VISIBLE_DEVICES\n");
  const auto log = startup_log();
  EXPECT_NE(log.find("launched pid="), std::string::npos) << log;
  EXPECT_NE(log.find("port=" + port + " elapsed_ms=0 model=tiny.gguf deadline_s=30"), std::string::npos) << log;
  EXPECT_NE(log.find("probe=unavailable exit=1 still_running=false Le processus local"), std::string::npos) << log;

  // The second launch selects the saved record, so the record count stays at one. The crashed
  // entry is not reused, and a second entry with the same instance id appears.
  ASSERT_FALSE(launch().ok());
  EXPECT_EQ(load_instance_records().size(), 1u);
  seen = entries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].instance_id, records[0].id);
}

// Each row saves some records, asks for one and checks either the refusal or the instance that was
// started.
TEST_F(LaunchSelection, RequestsAgainstSavedRecords) {
  auto other_model = record("inst-other");
  other_model.model_file = (data / "models" / "other.gguf").string();
  const struct {
    std::vector<InstanceRecord> saved;
    std::optional<std::string> id;
    std::string refusal;   // empty: launched
    std::string launched;  // the instance id started ("new" for a created one)
  } cases[] = {
      {{}, std::string(""), kNotFound, ""},
      {{}, std::string("inst-a"), kNotFound, ""},
      {{record("inst-a"), record("inst-b")}, std::nullopt, kSeveral, ""},
      {{record("inst-a"), record("inst-b")}, std::string(""), kSeveral, ""},
      {{record("inst-a"), record("inst-b")}, std::string("inst-b"), "", "inst-b"},
      {{record("inst-a"), record("inst-b")}, std::string("inst-c"), kNotFound, ""},
      {{record("inst-a"), record("inst-b")}, std::string(" inst-b"), kNotFound, ""},
      {{record("inst-a")}, std::string(""), "", "inst-a"},
      {{record("inst-a")}, std::nullopt, "", "inst-a"},
      {{other_model}, std::nullopt, "", "new"},
  };
  for (const auto& c : cases) {
    // The registry and the placement file both outlive a row, and leftovers from one would change
    // which record the next row selects.
    lock_instance_registry().entries().clear();
    std::filesystem::remove(data / "model-placement.json");
    if (!c.saved.empty()) ASSERT_TRUE(save_instance_records(c.saved).ok());
    // The file is compared as text, with a marker for its absence, so a refused request may
    // neither change it nor create it.
    const auto before = std::filesystem::exists(data / "model-placement.json")
                            ? test::read_file(data / "model-placement.json")
                            : std::string("<none>");
    auto r = launch(c.id);
    // Rows that launch fail as well, because the script exits. The registry entry is what tells
    // them from the refused ones.
    ASSERT_FALSE(r.ok());
    const auto seen = entries();
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.message(), c.refusal) << (c.id ? *c.id : "<none>");
      EXPECT_TRUE(seen.empty()) << "nothing started";
      const auto after = std::filesystem::exists(data / "model-placement.json")
                             ? test::read_file(data / "model-placement.json")
                             : std::string("<none>");
      EXPECT_EQ(after, before) << "nothing written";
      continue;
    }
    EXPECT_TRUE(r.message().starts_with(kEarlyExit)) << r.message();
    ASSERT_EQ(seen.size(), 1u);
    if (c.launched == "new") {
      // The new id is not known in advance, so its beginning is checked, along with the one record
      // added to the list.
      EXPECT_TRUE(seen[0].instance_id.starts_with("inst-1")) << seen[0].instance_id;
      EXPECT_EQ(load_instance_records().size(), c.saved.size() + 1);
    } else {
      EXPECT_EQ(seen[0].instance_id, c.launched);
      EXPECT_EQ(load_instance_records().size(), c.saved.size());
    }
  }
}

// When a file has several records, the role decides. The coding role finds the record that has
// agent.
TEST_F(LaunchSelection, RolesPickTheRecordOfAFileWithSeveral) {
  const struct {
    std::vector<InstanceRecord> saved;
    std::string role;
    std::string launched;  // empty: refused as several
  } cases[] = {
      {{record("inst-a", {"agent"}), record("inst-b", {"front"})}, "coding", "inst-a"},
      {{record("inst-a", {"agent"}), record("inst-b", {"front"})}, "front", "inst-b"},
      {{record("inst-a", {"agent"}), record("inst-b")}, "front", ""},
      {{record("inst-a", {"agent"}), record("inst-b")}, "", ""},
      {{record("inst-a", {"agent"}), record("inst-b", {"agent"})}, "agent", ""},
      {{record("inst-a", {"agent"}), record("inst-b")}, "Agent", ""},
      {{record("inst-a")}, "vision", "inst-a"},
  };
  for (const auto& c : cases) {
    lock_instance_registry().entries().clear();
    ASSERT_TRUE(save_instance_records(c.saved).ok());
    // Goes through the role lookup and not through launch(), but ends in the same launcher, so the
    // registry shows the choice in the same way.
    auto r = resolve_role_instance(model, c.role, true, false, false);
    ASSERT_FALSE(r.ok());
    const auto seen = entries();
    if (c.launched.empty()) {
      EXPECT_EQ(r.message(), kSeveral) << c.role;
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u) << c.role;
      EXPECT_EQ(seen[0].instance_id, c.launched) << c.role;
    }
  }
}

// The mark is checked before anything is written: the refused restore leaves no entry and no
// placement file. A start that is not a restore clears the mark and goes on.
TEST_F(LaunchSelection, StopMarksHoldRestoresBackOnly) {
  model_stop_mark_set(model);
  auto restore = launch(std::nullopt, true);
  ASSERT_FALSE(restore.ok());
  EXPECT_EQ(restore.message(), "Arrêté");
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(std::filesystem::exists(data / "model-placement.json"));
  auto explicit_start = launch();
  EXPECT_FALSE(model_stop_requested(model));
  EXPECT_EQ(entries().size(), 1u);
}

// The plan's single GPU when it lists none; a stop that finds the process
// ended clears the model's entries.
TEST_F(LaunchSelection, StartsFillTheGpuUseTableAndStopsClearIt) {
  auto n = launch_neighbours();
  // Wraps the normal check and adds a GPU id, so that the start has something to enter in the
  // table although the script uses no GPU.
  n.launch_memory_check = [](const InstanceRecord& r, const std::vector<PlanGpuRow>&, bool try_anyway, std::uint64_t,
                             std::uint64_t) {
    auto plan = unestimated_memory_check(r, try_anyway);
    plan.first_gpu_id = "nvidia-0";
    return plan;
  };
  set_launch_neighbours(n);
  (void)launch();
  ASSERT_EQ(entries().size(), 1u);
  // The model is entered under its path key and not under the raw path, so the expected value has
  // to be built the same way.
  const std::vector<GpuUseEntry> one = {{"nvidia-0", model_path_key(model)}};
  EXPECT_EQ(gpu_use_entries(), one);
  (void)launch();
  EXPECT_EQ(gpu_use_entries(), one) << "a new launch of the model replaces its entries";
  // The process has already ended by itself. The stop still succeeds, and the table must not keep
  // an entry for it.
  ASSERT_TRUE(stop_model_process(model, true).ok());
  EXPECT_TRUE(gpu_use_entries().empty());
}

// The same blocking verdict stays installed for both halves. It refuses a new start but does not
// stand in the way of a server that is already up.
TEST_F(LaunchSelection, ReadyServerIsReusedBeforeTheMemoryVerdict) {
  ASSERT_TRUE(save_instance_records({record("inst-a")}).ok());
  auto n = launch_neighbours();
  n.launch_memory_check = [](const InstanceRecord& r, const std::vector<PlanGpuRow>&, bool try_anyway, std::uint64_t,
                             std::uint64_t) {
    auto plan = unestimated_memory_check(r, try_anyway);
    // A non-empty note blocks the launch, and its text becomes the reply.
    plan.block_note = "Impossible";
    return plan;
  };
  set_launch_neighbours(n);
  auto refused = launch();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Impossible");
  EXPECT_TRUE(entries().empty());

  // Enters a server as available without starting one. Nothing needs to listen on port 9, because
  // the reuse here goes by the registry.
  const auto i = add_instance(model, InstanceState::available, "inst-a", 9);
  {
    auto reg = lock_instance_registry();
    // Reuse needs the signature of the record's current placement. With another one the entry
    // would count as an older placement, as in the next test.
    reg.entries()[i].plan_signature = placement_signature_of(record("inst-a"));
    // The stored address ends in two slashes, and the reply comes without them. The block ends
    // here so that the registry is released before launch() needs it.
    reg.entries()[i].endpoint = "http://127.0.0.1:9/v1//";
  }
  auto reused = launch();
  ASSERT_TRUE(reused.ok()) << reused.message();
  EXPECT_EQ(*reused, "http://127.0.0.1:9/v1");
  EXPECT_EQ(entries().size(), 1u) << "no server started";
}

// Goes through three states of an outdated server: in use with an endpoint, in use without one,
// and idle.
TEST_F(LaunchSelection, NewPlacementWaitsWhileAGenerationRuns) {
  ASSERT_TRUE(save_instance_records({record("inst-a")}).ok());
  const auto i = add_instance(model, InstanceState::available, "inst-a", 7);
  {
    auto reg = lock_instance_registry();
    // Any text that differs from the record's signature will do; it makes the launcher want to
    // replace the server.
    reg.entries()[i].plan_signature = "an older placement";
  }
  // Marks a generation as running, which keeps the old process from being ended under it.
  model_use_adjust(model, true);
  auto kept = launch();
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(*kept, "http://127.0.0.1:7/v1");
  EXPECT_TRUE(entries()[0].alive);

  {
    auto reg = lock_instance_registry();
    // With the endpoint gone there is no address to hand back, and the process may still not be
    // replaced. The launcher therefore has to report that the placement is pending.
    reg.entries()[i].state = InstanceState::error;
    reg.entries()[i].endpoint.clear();
  }
  auto pending = launch();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.message(), "Une génération est en cours. Le nouveau placement reste en attente.");
  EXPECT_TRUE(entries()[0].alive);

  // Once the use count is reset, the same request ends the old process and starts a new one. The
  // old entry stays in the list as stopped, so there are two.
  model_use_reset(model);
  (void)launch();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].alive) << "the old placement was replaced";
  EXPECT_EQ(seen[0].state, InstanceState::stopped);
}

// Two other models are loaded before each launch. The mode and the swap permission decide whether
// they stay, are stopped, or cause a refusal.
TEST_F(LaunchSelection, ResidencyKeepsSwapsOrRefuses) {
  struct Note {
    std::string from, to;
  };
  const struct {
    std::string mode;
    bool allow_swap;
    bool others_stopped;
    std::string refusal;
  } cases[] = {
      {"keep", true, false, ""},
      {"manual", false, false, "Le modèle rôle Discussion doit être chargé."},
      {"one", true, true, ""},
      {" manual ", true, true, ""},
  };
  for (const auto& c : cases) {
    lock_instance_registry().entries().clear();
    // A stop mark left on these two models by an earlier row must not carry over into the next.
    model_stop_mark_clear("/m/x.gguf");
    model_stop_mark_clear("/m/y.gguf");
    add_instance("/m/x.gguf", InstanceState::available, "inst-x");
    add_instance("/m/y.gguf", InstanceState::available, "inst-y");
    std::vector<Note> notes;
    auto n = default_launch_neighbours();
    n.residency_mode = [mode = c.mode] { return mode; };
    // Copies both names into strings, since the views need not stay valid after the call.
    n.residency_note_swap = [&notes](std::string_view from, std::string_view to) {
      notes.push_back({std::string(from), std::string(to)});
    };
    set_launch_neighbours(n);
    // Builds the request by hand because the launch() helper fixes allow_swap to true.
    auto r = launch_local_instance(LaunchRequest{model, std::nullopt, c.allow_swap, false, false, false});
    ASSERT_FALSE(r.ok());
    if (!c.refusal.empty()) EXPECT_EQ(r.message(), c.refusal) << c.mode;
    const auto seen = entries();
    EXPECT_EQ(seen[0].alive, !c.others_stopped) << c.mode;
    EXPECT_EQ(seen[1].alive, !c.others_stopped) << c.mode;
    if (c.others_stopped) {
      // One note for each stopped model, in registry order, each naming the new model as the
      // reason for the swap.
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_EQ(notes[0].from, "/m/x.gguf");
      EXPECT_EQ(notes[1].from, "/m/y.gguf");
      EXPECT_EQ(notes[0].to, model);
    } else {
      EXPECT_TRUE(notes.empty()) << c.mode;
    }
    // The two others plus the new start make three entries. A refused start adds none.
    EXPECT_EQ(seen.size(), c.refusal.empty() ? 3u : 2u) << c.mode;
  }
}

// The launcher stamps the executable and compares it after reading the help. A difference means
// that the options just read may belong to another binary, so nothing is started.
TEST_F(LaunchSelection, ExecutableChangedWhileItsHelpIsRead) {
  // With this file present, the script touches itself when it is called with --help.
  test::write_file(runtime_dir / "touch-on-help", "");
  // Gives the clock time to move on, so that the touch yields a modification time different from
  // the one the script was written with.
  std::this_thread::sleep_for(20ms);
  auto r = launch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Le binaire a changé pendant la lecture de ses capacités. Aucun lancement.");
  EXPECT_TRUE(entries().empty());
}

// Tries the sources of an executable in turn: none, the developer's override, a package with a
// sparse help, and an override with that same help. The entry count runs on through all of them.
TEST_F(LaunchSelection, RuntimeAndExecutableChoices) {
  // No managed runtime and no developer override.
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "none").string());
  auto missing = launch();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Composant manquant");

  // The developer's executable stands in for the package.
  LocalRuntimeConfig config;
  config.developer_override = true;
  config.executable = fake.string();
  const auto config_path = local_runtime_config_path();
  ASSERT_TRUE(config_path);
  std::filesystem::create_directories(config_path->parent_path());
  ASSERT_TRUE(json_save_local_runtime_config(*config_path, config).ok());
  auto developer = launch();
  ASSERT_FALSE(developer.ok());
  EXPECT_TRUE(developer.message().starts_with(kEarlyExit)) << developer.message();
  ASSERT_EQ(entries().size(), 1u);

  // Whose help offers neither devices nor layer counts: the package's own
  // processor build runs as it is; any other executable cannot prove a
  // processor-only run.
  const auto bare = data / "bare-runtime";
  // Without the recursive option, copy takes the files directly inside the directory, which
  // includes the script and its help text. Changing the copy's help leaves the first one as it
  // was.
  std::filesystem::copy(runtime_dir, bare);
  test::write_file(bare / "help.txt", "--port N\n");
  // The saved override still names the first script, whose help offers layer counts. Since the new
  // arguments end with the context value, the package was used and not the override.
  env.set("MVD_MANAGED_RUNTIME_DIR", bare.string());
  auto package = launch();
  ASSERT_FALSE(package.ok());
  EXPECT_TRUE(package.message().starts_with(kEarlyExit)) << package.message();
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_TRUE(entries()[1].arguments.ends_with("--ctx-size\n2048")) << entries()[1].arguments;

  // Same script and same help, but now reached through the override, so it is no longer known to
  // be a processor build. The run cannot be proven and is refused before a process starts, which
  // leaves two entries.
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "none").string());
  config.executable = (bare / "llama-server").string();
  ASSERT_TRUE(json_save_local_runtime_config(*config_path, config).ok());
  auto unproven = launch();
  ASSERT_FALSE(unproven.ok());
  EXPECT_EQ(unproven.message(),
            "CPU seul non garanti : l'absence de --device ne prouve pas l'exécution CPU, et ce binaire n'expose pas "
            "--n-gpu-layers.");
  EXPECT_EQ(entries().size(), 2u);
}

// Two calibration channels meet here: the context as a parameter and the extra pairs as shared
// state.
TEST_F(LaunchSelection, CalibrationContextAndPairsReachTheCommandLine) {
  set_calibration_launch_args({"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  auto r = launch_instance_for_calibration(model, 1024);
  // Cleared before the fatal checks, so that a failure does not leave the pairs for other tests.
  clear_calibration_launch_args();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with(kEarlyExit)) << r.message();
  // The context override must be back at zero although the launch failed, or later launches would
  // run with 1024.
  EXPECT_EQ(calibration_context_override(), 0u);
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  const std::string port = std::to_string(seen[0].port);
  EXPECT_EQ(seen[0].arguments, "-m\n" + model + "\n--host\n127.0.0.1\n--port\n" + port +
                                   "\n--ctx-size\n1024\n--n-gpu-layers\n0\n--cache-type-k\nq8_0");
  // Reading the stored arguments back drops the model, the host and the port and keeps what
  // calibration tunes.
  EXPECT_EQ(tuning_args_of(seen[0].arguments), "--ctx-size 1024 --n-gpu-layers 0 --cache-type-k q8_0");
}

TEST_F(LaunchSelection, AStopDuringLoadingIsAStop) {
  // The script replaces itself with sleep, so the server process stays up, prints nothing and
  // never answers.
  env.set("MVD_FAKE_SERVER_MODE", "sleep");
  Result<std::string> result = fail("not run");
  std::thread launcher([&] { result = launch(); });
  // The stop needs a registered process to act on. The wait is bounded, so a launch that never
  // registers fails the test and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entries().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Remembered and not asserted yet: leaving the test before the join would destroy a running
  // std::thread, which ends the whole program.
  const bool registered = !entries().empty();
  auto stopped = stop_model_process(model, false);
  launcher.join();
  ASSERT_TRUE(registered);
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  ASSERT_FALSE(result.ok());
  // The waiting launch reports the stop. It must not be read as a crash or a timeout, though the
  // process ended before it was ready.
  EXPECT_EQ(result.message(), "Arrêté");
  const auto seen = entries();
  EXPECT_EQ(seen[0].state, InstanceState::stopped);
  EXPECT_FALSE(seen[0].alive);
  EXPECT_NE(startup_log().find("probe=unavailable  Arrêté"), std::string::npos) << startup_log();
}

// Another program answers on the chosen port, so the wait ends at once; the
// server, which says why it stops only a moment later, is let say it.
TEST_F(LaunchSelection, AServerBehindAnotherProgramsAnswerIsLetSayWhyItStops) {
  // The script writes its error line half a second after the start and then exits with 1, well
  // after the other program has answered.
  env.set("MVD_FAKE_SERVER_MODE", "late");
  httplib::Server other;
  // A well-formed reply with an empty model list: something answers on the port, but it is not the
  // server that was started.
  other.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", "application/json");
  });
  // Binding first gives a free port that is already held when its number is known; the thread then
  // serves on it. The script opens no port of its own, so the two do not collide.
  const int taken = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  auto n = default_launch_neighbours();
  // Makes the launcher choose the occupied port, which it would normally avoid by picking its own.
  n.loopback_port = [taken]() -> Result<std::uint16_t> { return static_cast<std::uint16_t>(taken); };
  set_launch_neighbours(n);
  auto r = launch();
  // The server is stopped and its thread joined before the first check that can leave the test.
  other.stop();
  serving.join();
  ASSERT_FALSE(r.ok());
  // The details prove the delay was granted: had the process been ended at the first answer, the
  // error line would not have been written yet.
  EXPECT_TRUE(r.message().starts_with("Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : ")) << r.message();
  EXPECT_NE(r.message().find("E srv load_model: failed to load model"), std::string::npos) << r.message();
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, InstanceState::crashed);
  EXPECT_FALSE(seen[0].alive);
  // The script's own exit code in the log shows that it was not ended by the launcher.
  EXPECT_NE(startup_log().find("exit=1"), std::string::npos) << "ended on its own: " << startup_log();
}

// Waits out the 30 s deadline of a small model once, for both waiters.
TEST_F(LaunchSelection, ServerThatNeverAnswersTimesOutAndItsJoinerToo) {
  env.set("MVD_FAKE_SERVER_MODE", "hang");
  // One second instead of the small model's thirty.
  readiness_deadline_s = 1;
  Result<std::string> owner = fail("not run"), joiner = fail("not run");
  std::thread first([&] { owner = launch(); });
  // The second thread starts after the first launch has registered. Otherwise either of them could
  // become the owner, and the different messages below would not be predictable.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (entries().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::thread second([&] { joiner = launch(); });
  first.join();
  second.join();
  ASSERT_FALSE(owner.ok());
  // The owner has the server's output and adds its error line. The joiner only waits for the
  // result and reports the plain timeout.
  EXPECT_EQ(owner.message(), "Le runtime local n’a pas répondu à temps. E ggml: fatal error in backend");
  ASSERT_FALSE(joiner.ok());
  EXPECT_EQ(joiner.message(), "Le runtime local n’a pas répondu à temps.");
  const auto seen = entries();
  ASSERT_EQ(seen.size(), 1u) << "the second launch joined the first";
  // A timeout is recorded as an error and not as a crash, because the process was still running
  // when it was ended.
  EXPECT_EQ(seen[0].state, InstanceState::error);
  EXPECT_FALSE(seen[0].alive) << "the server that never answered was ended";
  const auto log = startup_log();
  EXPECT_NE(log.find("probe=unavailable exit="), std::string::npos) << log;
  // The joiner writes its own log line with pid=0, since it started no process. Its elapsed time
  // is the one second set above.
  EXPECT_NE(log.find("join-timeout pid=0 port=" + std::to_string(seen[0].port) + " elapsed_ms=1000"),
            std::string::npos)
      << log;
}

// The callback forms of a start report through a promise. A second answer would make set_value
// throw, so each may come once.
TEST_F(LaunchSelection, AsynchronousStartsAnswerOnce) {
  RunTime run_time;
  std::promise<Result<std::string>> ensured;
  ensure_local_model_running(run_time, model, "agent", false,
                             [&](Result<std::string> r) { ensured.set_value(std::move(r)); });
  auto future = ensured.get_future();
  // Bounded, so a callback that never comes fails the test. get() may be called once, hence the
  // result is kept in a variable.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto r = future.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with(kEarlyExit)) << r.message();

  std::promise<Result<std::string>> unknown;
  // An unknown id is also answered through the callback, and no process is started for it.
  start_configured_instance(run_time, "inst-none", true, [&](Result<std::string> r) { unknown.set_value(std::move(r)); });
  auto missing = unknown.get_future();
  ASSERT_EQ(missing.wait_for(30s), std::future_status::ready);
  auto m = missing.get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.message(), "Instance inconnue");
  EXPECT_EQ(entries().size(), 1u) << "only the first start ran";
  // Called while the promises still exist, because the callbacks hold references to them.
  run_time.shutdown();
}

}  // namespace
}  // namespace mvd
