// The agent switch through the real mvd-ipc tool: two tiny models served by
// the real llama-server, a model file that does not load (the three files
// and their generations put back byte for byte), and a tool killed while
// the new model loads (the next start puts them back).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardware/placement_store.hpp"
#include "profiles/preset_records.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Each of the files and its three generations: bytes, or none when absent.
using Files = std::map<std::string, std::optional<std::string>>;

// A snapshot to compare before and after. Absent paths are entered as well, so a file that appears
// or disappears changes the result just as changed bytes do. For the three configuration files
// that makes twelve entries.
Files files_of(const std::vector<fs::path>& paths) {
  Files out;
  for (const auto& p : paths) {
    for (const std::string suffix : {"", ".bak", ".bak.2", ".bak.3"}) {
      const fs::path f = p.string() + suffix;
      out[f.string()] = fs::exists(f) ? std::optional(test::read_file(f)) : std::nullopt;
    }
  }
  return out;
}

// Runs the tool as a separate process against a scratch data folder. The tests first write the
// configuration and set up the server package, and only then start the tool.
class PresetSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // The environment has to be complete before a tool is started, since a child process receives
    // a copy of it. The runtime folder named here is the one where the server packages below are
    // placed.
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "localappdata").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (dir.path() / "runtime").string())
        .unset("MVD_MODEL_PLACEMENT")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_CALIBRATION");
    model_a = test::write_tiny_llama_gguf(dir.path() / "models" / "a.gguf", {.favoured_word = "alpha"}).string();
    model_b = test::write_tiny_llama_gguf(dir.path() / "models" / "b.gguf", {.favoured_word = "beta"}).string();
  }

  // The name is derived from the id, so an empty id is possible too: the create command below is
  // given one.
  AgentPreset preset(std::string id, std::string model) const {
    AgentPreset p;
    p.id = id;
    p.name = "Préréglage " + id;
    p.model_file = std::move(model);
    p.runtime_id = "mvd-local-gguf";
    p.backend = "cpu";
    p.gpu_mode = "auto";
    p.cpu_weights = "auto";
    return p;
  }

  // Presets A (active) and B, A's instance serving the agent, with
  // generations already on disk so a restore has something to get wrong.
  void write_configuration(const fs::path& placement, std::uint32_t agent_context = 1024) {
    PresetFile presets;
    presets.active_id = "A";
    presets.presets = {preset("A", model_a), preset("B", model_b)};
    test::write_file(data / "agent-presets.json", codec::to_pretty(presets));
    // This generation deliberately differs from the file above it and the placement's .bak.2 is
    // not even JSON. A rollback that rebuilt the copies from the current files, or parsed them,
    // would not give these bytes back.
    test::write_file(data / "agent-presets.json.bak", "{\"presets\":[]}");
    PlacementFile file;
    InstanceRecord a;
    a.id = "inst-a";
    a.model_file = model_a;
    a.runtime_id = "mvd-local-gguf";
    // Two roles on one instance: a switch takes only "agent" away and must leave "front" where it
    // was.
    a.roles = {"front", "agent"};
    a.gpu_mode = "auto";
    a.cpu_weights = "auto";
    a.context_tokens = agent_context;
    a.manual = true;
    file.instances = {a};
    test::write_file(placement, codec::to_pretty(file));
    test::write_file(placement.string() + ".bak.2", "older placement");
  }

  std::vector<fs::path> three(const fs::path& placement) const {
    // The third file is not created by `write_configuration`. A snapshot taken right after it
    // records that file as absent, so undoing a switch also means removing it again.
    return {data / "agent-presets.json", placement, data / "runtime-selection.json"};
  }

  json::Value call(test::LineProcess& tool, const std::string& cmd, const std::string& args, int timeout = 120000) {
    // `args` is pasted in as finished JSON. The id is 1 in each request, so two outstanding
    // answers could not be told apart by it; the tests rely on the order in which they arrive. No
    // answer within the time gives an empty line, which fails to parse and is reported here.
    const std::string line =
        tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", timeout).value_or("");
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    // After a failed parse the caller still gets a value, a default one in which the helpers below
    // find no members.
    return v.ok() ? *v : json::Value();
  }

  static std::string text(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    // The marker keeps an absent member apart from an empty string, which several tests expect as
    // the value of "error".
    return m && m->is_string() ? m->as_string() : std::string("<missing>");
  }
  static bool flag(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    // An absent member or one of another type reads as false. A false result alone therefore does
    // not show that the key was there.
    return m && m->is_bool() && m->as_bool();
  }

  // A server that never reports ready; it notes its pid in the file given
  // back, so the test can end it.
  fs::path never_ready_server() {
    const fs::path pid_file = dir.path() / "server.pid";
    test::never_ready_llama_package(dir.path() / "runtime", pid_file);
    return pid_file;
  }

  // Waits (bounded) until the switch's server has started.
  bool server_started(const fs::path& pid_file) const {
    // A steady clock is used so that a change of the system time cannot stretch or cut the thirty
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looked at once more after the loop, so a file that appears just at the deadline still
    // counts.
    return fs::exists(pid_file);
  }

  // Ends the never-ready server a switch waits for: the model never comes
  // up, so the switch fails and puts its files back. Its answer's value, or
  // none (a failure said) when it gives none.
  std::optional<json::Value> fail_the_waiting_switch(test::LineProcess& tool, const fs::path& pid_file) {
    const std::string pid = test::read_file(pid_file);
    // The file can exist before its content is written, and `stoi` throws on an empty string.
    if (pid.empty()) {
      ADD_FAILURE() << "no server to end";
      return std::nullopt;
    }
    ::kill(std::stoi(pid), SIGKILL);
    // Only reads: the request was sent earlier and its answer is still due. No other request may
    // be waiting for an answer at this point, or its line would be taken for the switch's.
    const auto finished = tool.read_line(60000);
    auto answer = finished ? json::parse(*finished) : json::parse("");
    // The inner result is returned, not the envelope around it. No line, bad JSON and an answer
    // without "value" all end in the same reported failure.
    const json::Value* value = answer.ok() ? answer->get("value") : nullptr;
    if (!value) {
      ADD_FAILURE() << "the switch never answered: " << finished.value_or("<nothing>");
      return std::nullopt;
    }
    // Handed back by copy, since the parsed answer it points into ends with this function.
    return *value;
  }

  // Not only a question: when the variable names an existing file, that server is also installed
  // in the runtime folder. Unset, empty or naming nothing, it answers false and the calling test
  // is skipped.
  bool real_server() {
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    if (!server || !*server || !fs::exists(server)) return false;
    test::real_llama_package(dir.path() / "runtime", server);
    return true;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  // Depends on `dir` and must stay below it.
  fs::path data = dir.path() / "data";
  std::string model_a, model_b;
};

TEST_F(PresetSwitch, MovesTheAgentOntoTheOtherPreset) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  write_configuration(data / "model-placement.json");
  test::LineProcess tool({MVD_IPC_TOOL});
  const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
  // There are two "ok" flags. The outer one says that the command gave a result, the inner one
  // whether the switch succeeded. A model that does not load gives true outside and false inside;
  // a refusal because something else is running is already false outside.
  ASSERT_TRUE(flag(answer, "ok")) << json::to_compact(answer);
  const json::Value& r = *answer.get("value");
  ASSERT_TRUE(flag(r, "ok")) << json::to_compact(r);
  EXPECT_EQ(text(r, "active_id"), "B");
  EXPECT_EQ(text(r, "previous_id"), "A");
  EXPECT_EQ(text(r, "model_file"), model_b);
  EXPECT_EQ(text(r, "error"), "");
  EXPECT_FALSE(flag(r, "restored"));
  // A's 1024 tokens are carried over: the tiny model is trained on 2048.
  EXPECT_EQ(r.get("context_kept")->as_number().f64(), 1024);

  auto presets = codec::from_text<PresetFile>(test::read_file(data / "agent-presets.json"));
  ASSERT_TRUE(presets.ok());
  EXPECT_EQ(presets->active_id, "B");
  auto placement = codec::from_text<PlacementFile>(test::read_file(data / "model-placement.json"));
  ASSERT_TRUE(placement.ok());
  // The old instance stays, without the agent role, and a second one is added for B. The new one
  // takes its backend from the preset.
  ASSERT_EQ(placement->instances.size(), 2u);
  EXPECT_EQ(placement->instances[0].roles, std::vector<std::string>{"front"});
  EXPECT_EQ(placement->instances[1].model_file, model_b);
  EXPECT_EQ(placement->instances[1].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(placement->instances[1].backend, "cpu");
  EXPECT_TRUE(placement->instances[1].manual);
  EXPECT_NE(test::read_file(data / "runtime-selection.json").find(model_b), std::string::npos);
  // The journal only lives while a switch can still be undone. Left behind after a success, it
  // would make the next start put the old files back.
  EXPECT_FALSE(fs::exists(data / "preset-change-journal.json"));

  // B's server is up and answers for B.
  const json::Value status = call(tool, "local_runtime_status", "{}");
  const std::string endpoint = text(*status.get("value"), "endpoint");
  // The search runs from the end because the scheme of a URL has a colon of its own.
  const auto colon = endpoint.rfind(':');
  ASSERT_NE(colon, std::string::npos) << endpoint;
  const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
  const auto models = loopback_get(port, "/v1/models");
  ASSERT_TRUE(models) << endpoint;
  // The model file name is asked of the server itself, so a switch that only changed the files
  // while A's server kept running would fail here.
  EXPECT_NE(models->find("b.gguf"), std::string::npos) << *models;
  EXPECT_EQ(models->find("a.gguf"), std::string::npos) << *models;
  (void)call(tool, "local_runtime_stop", "{}", 30000);
}

// A storage move carries the presets and the placement file along with the
// models: the switch to a preset whose model was moved finds it in its new
// place and starts it there.
TEST_F(PresetSwitch, APresetWhoseModelWasMovedSwitchesToItsNewPlace) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  const fs::path store = dir.path() / "models";
  // Builds the index entries of both models, with a comma before each but the first. The sizes are
  // taken from the files just written, so the index agrees with the disk.
  std::string entries;
  for (const char* name : {"a.gguf", "b.gguf"}) {
    entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + name + R"(","repository":"org/r","file":")" +
               name + R"(","relative_path":")" + name + R"(","bytes":)" +
               std::to_string(fs::file_size(store / name)) + R"(,"sha256":null})";
  }
  test::write_file(store / "index.json", R"({"models":[)" + entries + "]}");
  test::write_file(data / "storage-locations.json",
                   R"({"schema":1,"model_preferred":")" + store.string() + R"(","model_roots":[")" + store.string() +
                       R"("]})");
  write_configuration(data / "model-placement.json");
  test::LineProcess tool({MVD_IPC_TOOL});
  const fs::path chosen = dir.path() / "elsewhere";
  const json::Value applied =
      call(tool, "storage_apply", R"({"category":"models","path":")" + chosen.string() + R"(","mode":"move"})");
  ASSERT_TRUE(flag(applied, "ok")) << json::to_compact(applied);
  // The models end up in a "Models" folder below the chosen one. `canonical` needs an existing
  // path and resolves links, which makes it comparable with the paths the tool writes.
  const fs::path moved = fs::canonical(chosen / "Models");
  ASSERT_TRUE(fs::exists(moved / "b.gguf"));
  ASSERT_FALSE(fs::exists(model_b));

  auto presets = codec::from_text<PresetFile>(test::read_file(data / "agent-presets.json"));
  ASSERT_TRUE(presets.ok()) << presets.message();
  ASSERT_EQ(presets->presets.size(), 2u);
  // Both presets are rewritten, including the inactive one, and their order is kept, so index 1 is
  // still B.
  EXPECT_EQ(presets->presets[0].model_file, (moved / "a.gguf").string());
  EXPECT_EQ(presets->presets[1].model_file, (moved / "b.gguf").string());
  auto placement = codec::from_text<PlacementFile>(test::read_file(data / "model-placement.json"));
  ASSERT_TRUE(placement.ok()) << placement.message();
  // Still one instance: the move changes paths and adds nothing; the second instance only comes
  // with the switch below.
  ASSERT_EQ(placement->instances.size(), 1u);
  EXPECT_EQ(placement->instances[0].model_file, (moved / "a.gguf").string());

  const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
  ASSERT_TRUE(flag(answer, "ok")) << json::to_compact(answer);
  const json::Value& r = *answer.get("value");
  ASSERT_TRUE(flag(r, "ok")) << json::to_compact(r);
  // The preset alone decides which file is started, so this holds only if the move rewrote it
  // before the switch read it.
  EXPECT_EQ(text(r, "model_file"), (moved / "b.gguf").string());
  const json::Value status = call(tool, "local_runtime_status", "{}");
  EXPECT_NE(text(*status.get("value"), "endpoint"), "") << json::to_compact(status);
  (void)call(tool, "local_runtime_stop", "{}", 30000);
}

// While a move copies the models, neither a start of one of them nor a
// preset switch is let in: both are refused in French, and the move then
// removes its sources with no server running from them.
TEST_F(PresetSwitch, NoServerStartsAndNoSwitchBeginsWhileAMoveTakesTheirFiles) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  const fs::path store = dir.path() / "models";
  std::string entries;
  std::uintmax_t chunks = 0;
  for (const char* name : {"a.gguf", "b.gguf"}) {
    const std::uintmax_t size = fs::file_size(store / name);
    // Counts pieces of 64 KiB, rounded up: 65536 bytes are one piece and 65537 are two. The pause
    // is 20000 ms shared among them, so 40 pieces wait 500 ms each. The inner maximum prevents a
    // division by zero, the outer one keeps the pause at 1 ms when there are more than 20000
    // pieces.
    chunks += (size + 65535) / 65536;
    entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + name + R"(","repository":"org/r","file":")" +
               name + R"(","relative_path":")" + name + R"(","bytes":)" + std::to_string(size) + R"(,"sha256":null})";
  }
  test::write_file(store / "index.json", R"({"models":[)" + entries + "]}");
  test::write_file(data / "storage-locations.json",
                   R"({"schema":1,"model_preferred":")" + store.string() + R"(","model_roots":[")" + store.string() +
                       R"("]})");
  write_configuration(data / "model-placement.json");
  // The copy lasts some twenty seconds: long past the answers asked during it.
  const std::string pause = std::to_string(std::max<std::uintmax_t>(20000 / std::max<std::uintmax_t>(chunks, 1), 1));
  test::LineProcess tool({MVD_IPC_TOOL, "--store-move-pause-ms", pause});
  const fs::path chosen = dir.path() / "elsewhere";
  // Sent without waiting, because the answer only comes when the move is over. It is read further
  // down, after the other commands have had theirs.
  ASSERT_TRUE(tool.send(R"({"id":1,"cmd":"storage_apply","args":{"category":"models","path":")" + chosen.string() +
                        R"(","mode":"move"}})"));
  // Asks the tool itself for the phase, so it also shows that the tool still answers while it
  // copies.
  const auto moving = [&] {
    const json::Value status = call(tool, "storage_migration_status", "{}");
    return text(*status.get("value"), "phase") == "moving";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!moving() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked again after the loop, which ends on success as well as on the deadline.
  ASSERT_TRUE(moving()) << "the move never began";

  const json::Value started = call(tool, "local_model_start", R"({"modelFile":")" + model_a + R"("})");
  EXPECT_FALSE(flag(started, "ok")) << json::to_compact(started);
  // The folder appears in its resolved form, the model exactly as the request gave it. The two can
  // differ when the scratch folder is reached through a link.
  EXPECT_EQ(text(started, "error"), "Un déplacement de fichiers est en cours depuis " + fs::canonical(store).string() +
                                        " : le serveur de modèle n’a pas été démarré, car il utiliserait " + model_a +
                                        ". Réessaie quand le déplacement sera terminé.");
  const json::Value switched = call(tool, "agent_preset_switch", R"({"id":"B"})");
  EXPECT_FALSE(flag(switched, "ok")) << json::to_compact(switched);
  EXPECT_EQ(text(switched, "error"), "Un déplacement de fichiers est en cours depuis " + fs::canonical(store).string() +
                                         " : rien n’a été changé. Réessaie quand le déplacement sera terminé.");
  // Without this check the refusals could have been given after the move had ended, and the test
  // would prove nothing about the overlap.
  EXPECT_TRUE(moving()) << "the refusals were asked while the move ran";

  // The line still due from the request sent at the beginning.
  const auto moved = tool.read_line(120000);
  ASSERT_TRUE(moved) << "the move never answered";
  const auto applied = json::parse(*moved);
  ASSERT_TRUE(applied.ok()) << *moved;
  ASSERT_TRUE(flag(*applied, "ok")) << *moved;
  EXPECT_FALSE(fs::exists(model_a));
  EXPECT_FALSE(fs::exists(model_b));
  const fs::path now = fs::canonical(chosen / "Models");
  EXPECT_TRUE(fs::exists(now / "a.gguf"));
  const json::Value status = call(tool, "local_runtime_status", "{}");
  // A start that had been let in would show here as another phase, with a server holding files the
  // move has removed.
  EXPECT_EQ(text(*status.get("value"), "phase"), "stopped") << json::to_compact(status);
  auto presets = codec::from_text<PresetFile>(test::read_file(data / "agent-presets.json"));
  ASSERT_TRUE(presets.ok()) << presets.message();
  EXPECT_EQ(presets->active_id, "A") << "the refused switch changed nothing";
  // The active preset is unchanged, but the path of B is not: the move rewrote it, as it does
  // without a refused switch.
  EXPECT_EQ(presets->presets[1].model_file, (now / "b.gguf").string());
}

TEST_F(PresetSwitch, CarriesTheAgentContextUnlessTheModelIsTrainedOnLess) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  // `trained` is the context length written into B's model file, `kept` the tokens the switch
  // reports as carried over from A.
  struct Row {
    std::uint32_t trained;
    double kept;
    bool unmatched;
  };
  // A runs with 32768 tokens. A model trained on 131072 has room for them and keeps them; one
  // trained on 8192 has not, and 0 is reported, not a value cut down to 8192.
  for (const Row row : {Row{131072, 32768, true}, Row{8192, 0, false}}) {
    // The model is written anew for each row, before the tool starts. The configuration is too,
    // since the first row leaves B active.
    test::write_tiny_llama_gguf(model_b, {.favoured_word = "beta", .context_length = row.trained});
    write_configuration(data / "model-placement.json", 32768);
    test::LineProcess tool({MVD_IPC_TOOL});
    const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
    ASSERT_TRUE(flag(answer, "ok")) << json::to_compact(answer);
    const json::Value& r = *answer.get("value");
    ASSERT_TRUE(flag(r, "ok")) << row.trained << json::to_compact(r);
    EXPECT_EQ(r.get("context_kept")->as_number().f64(), row.kept) << row.trained;
    EXPECT_EQ(flag(r, "context_unmatched"), row.unmatched) << row.trained;
    (void)call(tool, "local_runtime_stop", "{}", 30000);
  }
}

TEST_F(PresetSwitch, AFailedLoadPutsEveryFileBack) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  struct Row {
    const char* label;
    bool outside;  // the placement file named by MVD_MODEL_PLACEMENT, outside the data folder
  };
  for (const Row row : {Row{"data folder", false}, Row{"placement elsewhere", true}}) {
    // The rollback must find the placement file where the variable says it is, not at the usual
    // place in the data folder. The variable is set in the last row only, so no later row has to
    // unset it.
    const fs::path placement = row.outside ? dir.path() / "elsewhere" / "placement.json" : data / "model-placement.json";
    if (row.outside) env.set("MVD_MODEL_PLACEMENT", placement.string());
    write_configuration(placement);
    // The file has to exist: an absent one is refused before the first write, and there would be
    // nothing to put back.
    test::write_file(model_b, "this is not a model at all");
    // Taken after the configuration is complete and before the tool starts, so whatever the tool
    // adds or changes counts as a difference.
    const Files before = files_of(three(placement));
    {
      // The tool lives in this inner block only and is gone when the files are compared.
      test::LineProcess tool({MVD_IPC_TOOL});
      const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
      ASSERT_TRUE(flag(answer, "ok")) << row.label << json::to_compact(answer);
      const json::Value& r = *answer.get("value");
      EXPECT_FALSE(flag(r, "ok")) << row.label;
      // Found at position 0, so the text must begin with this sentence; what follows it depends on
      // the server and is left open.
      EXPECT_EQ(text(r, "error").rfind("Chargement impossible. ", 0), 0u) << row.label << text(r, "error");
      EXPECT_TRUE(flag(r, "restored")) << row.label;
      // After a failed switch the active preset and the previous one are the same, because the
      // change was taken back.
      EXPECT_EQ(text(r, "active_id"), "A") << row.label;
      EXPECT_EQ(text(r, "previous_id"), "A") << row.label;
      EXPECT_EQ(r.get("context_kept")->as_number().f64(), 0) << row.label;
      (void)call(tool, "local_runtime_stop", "{}", 30000);
    }
    // This covers the generations too: the switch saved while it ran, which moves the backups
    // along, and they must come back to their old places.
    EXPECT_EQ(files_of(three(placement)), before) << row.label;
    EXPECT_FALSE(fs::exists(data / "preset-change-journal.json")) << row.label;
  }
}

// The agent that ran before a switch whose new model does not load runs
// again once the switch has failed and put its files back.
TEST_F(PresetSwitch, AFailedSwitchStartsAgainTheAgentItStopped) {
  if (!real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  write_configuration(data / "model-placement.json");
  // Same trick as above: B's file is there but cannot be loaded, so A has already been stopped
  // when the failure shows.
  test::write_file(model_b, "this is not a model at all");
  test::LineProcess tool({MVD_IPC_TOOL});
  // A has to be running before the switch. Otherwise there would be nothing to start again, and
  // the test would say nothing about the restart.
  const json::Value started = call(tool, "local_instance_start", R"({"instanceId":"inst-a","tryAnyway":false})");
  ASSERT_TRUE(flag(started, "ok")) << json::to_compact(started);
  const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
  ASSERT_TRUE(flag(answer, "ok")) << json::to_compact(answer);
  const json::Value& r = *answer.get("value");
  EXPECT_FALSE(flag(r, "ok"));
  EXPECT_TRUE(flag(r, "restored"));
  const json::Value status = call(tool, "local_runtime_status", "{}");
  const json::Value& value = *status.get("value");
  // Asked right after the switch has answered and without polling, so A must be available again by
  // the time the failure is reported.
  EXPECT_EQ(text(value, "phase"), "available") << json::to_compact(status);
  const std::string endpoint = text(value, "endpoint");
  const auto colon = endpoint.rfind(':');
  ASSERT_NE(colon, std::string::npos) << endpoint;
  const auto models = loopback_get(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))), "/v1/models");
  ASSERT_TRUE(models) << endpoint;
  // The status alone could describe another model; the server's own list shows that it is A that
  // runs.
  EXPECT_NE(models->find("a.gguf"), std::string::npos) << *models;
  (void)call(tool, "local_runtime_stop", "{}", 30000);
}

TEST_F(PresetSwitch, RefusalsAnswerWithoutChangingAnything) {
  // No server needed: every row stops before the first write.
  write_configuration(data / "model-placement.json");
  // Removed before the snapshot. The configuration still names the file, as when a user deletes a
  // model by hand.
  fs::remove(fs::path(model_b));
  const Files before = files_of(three(data / "model-placement.json"));
  struct Row {
    const char* id;
    std::string error;
  };
  const Row rows[] = {
      {"nobody", "Préréglage introuvable."},
      {"B", "Le fichier du modèle est introuvable. Aucun modèle n’a été désinstallé."},
  };
  // One tool serves both rows. The second gets its own error and not the one for a switch in
  // progress, so a refused switch does not leave the tool marked as busy.
  test::LineProcess tool({MVD_IPC_TOOL});
  for (const auto& row : rows) {
    const json::Value answer = call(tool, "agent_preset_switch", std::string(R"({"id":")") + row.id + "\"}");
    // Both refusals come as a result with a false inner flag, so the caller still receives the
    // active and previous ids.
    ASSERT_TRUE(flag(answer, "ok")) << json::to_compact(answer);
    const json::Value& r = *answer.get("value");
    EXPECT_FALSE(flag(r, "ok"));
    EXPECT_EQ(text(r, "error"), row.error);
    EXPECT_EQ(text(r, "active_id"), "A");
    EXPECT_EQ(text(r, "previous_id"), "A");
    EXPECT_FALSE(flag(r, "restored"));
  }
  EXPECT_EQ(files_of(three(data / "model-placement.json")), before);
}

// The journal that lets a cut switch be undone cannot be written (a folder
// holds its place): the switch says so in French, why, and the system's
// words only as details; nothing else is written.
TEST_F(PresetSwitch, AJournalThatCannotBeWrittenIsSaidAndChangesNothing) {
  write_configuration(data / "model-placement.json");
  const fs::path journal = data / "preset-change-journal.json";
  // A folder under the journal's name makes writing the file fail whatever the rights of the user
  // running the test, root included.
  fs::create_directories(journal);
  const Files before = files_of(three(data / "model-placement.json"));
  test::LineProcess tool({MVD_IPC_TOOL});
  const json::Value answer = call(tool, "agent_preset_switch", R"({"id":"B"})");
  // Here the outer flag is false, unlike for an unknown preset: the command fails as a whole and
  // carries its error directly.
  EXPECT_FALSE(flag(answer, "ok")) << json::to_compact(answer);
  const std::string error = text(answer, "error");
  // Only the French part is compared in full. The system's own words after the details heading may
  // vary, so just the heading is looked for.
  EXPECT_TRUE(error.starts_with("Impossible d'enregistrer le journal qui permet d’annuler le changement de "
                                "configuration : un dossier occupe la place du fichier " +
                                journal.string() + "."))
      << error;
  EXPECT_NE(error.find("\nDétails techniques : "), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(journal));
  // The model of B exists and could have been tried. Unchanged files show that the journal is
  // written before the first of them.
  EXPECT_EQ(files_of(three(data / "model-placement.json")), before);
}

TEST_F(PresetSwitch, AKillDuringTheLoadIsUndoneAtTheNextStart) {
  const fs::path pid_file = never_ready_server();
  write_configuration(data / "model-placement.json");
  const Files before = files_of(three(data / "model-placement.json"));

  test::LineProcess tool({MVD_IPC_TOOL});
  // Sent, not called: the model never becomes ready, so no answer is expected before the tool is
  // killed.
  ASSERT_TRUE(tool.send(R"({"id":1,"cmd":"agent_preset_switch","args":{"id":"B"}})"));
  ASSERT_TRUE(server_started(pid_file)) << "the server never started";
  // With the server started, the journal must already be on disk, or a kill at this moment could
  // not be undone.
  ASSERT_TRUE(fs::exists(data / "preset-change-journal.json"));
  EXPECT_NE(files_of(three(data / "model-placement.json")), before);  // the switch did write
  // A second switch while this one waits is refused at once.
  const json::Value second = call(tool, "agent_preset_switch", R"({"id":"A"})", 10000);
  EXPECT_FALSE(flag(second, "ok")) << json::to_compact(second);
  EXPECT_EQ(text(second, "error"), "Un changement d’agent est déjà en cours.") << json::to_compact(second);
  ::kill(tool.pid(), SIGKILL);
  // A process ended by a signal is reported as 128 plus its number, which makes 137 for SIGKILL.
  // This also waits until the tool is really gone before the next one starts on the same folder.
  EXPECT_EQ(tool.wait_exit(10000), 128 + SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string pid = test::read_file(pid_file);
  // The tool had no chance to stop its server, so the test ends it by the pid it noted. An empty
  // file is passed over because `stoi` would throw.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);

  // A new process on the same data folder. The command itself changes nothing; its answer shows
  // that the start, and with it the undoing, is done before the files are compared.
  test::LineProcess next({MVD_IPC_TOOL});
  (void)call(next, "agent_presets_get", "{}", 20000);
  EXPECT_EQ(files_of(three(data / "model-placement.json")), before);
  EXPECT_FALSE(fs::exists(data / "preset-change-journal.json"));
}

// What is saved while a switch waits for its model: the preset and
// settings commands are refused before they write, so nothing answered ok
// can be lost when the switch puts its files back or records its preset.
TEST_F(PresetSwitch, SavesDuringASwitchAreRefusedAndNothingAnsweredOkIsLost) {
  const fs::path pid_file = never_ready_server();
  write_configuration(data / "model-placement.json");

  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.send(R"({"id":1,"cmd":"agent_preset_switch","args":{"id":"B"}})"));
  ASSERT_TRUE(server_started(pid_file)) << "the server never started";

  struct Row {
    const char* cmd;
    std::string args;
  };
  // One attempt at each kind of change: add, rename, delete and settings. The names and the word
  // "pendant" occur nowhere else in the configuration, so a later search for them finds only what
  // these rows saved.
  const Row rows[] = {
      {"agent_preset_create", R"({"preset":)" + codec::to_compact([&] {
         AgentPreset p = preset("", model_a);
         p.name = "Pendant le changement";
         return p;
       }()) + "}"},
      {"agent_preset_rename", R"({"id":"A","name":"Renommé pendant le changement"})"},
      {"agent_preset_delete", R"({"id":"B"})"},
      {"runtime_settings_save",
       R"({"update":{"runtime_id":"ollama","front_model":"pendant","coding_model":"pendant","base_url":""}})"},
  };
  // Kept in the order of the rows and read by index below, so a row added in the middle shifts the
  // checks that follow.
  std::vector<std::pair<std::string, bool>> answered;
  for (const Row& row : rows) {
    const json::Value answer = call(tool, row.cmd, row.args, 20000);
    answered.emplace_back(row.cmd, flag(answer, "ok"));
    EXPECT_FALSE(flag(answer, "ok")) << row.cmd << json::to_compact(answer);
    EXPECT_EQ(text(answer, "error"),
              "Un changement d’agent est en cours : rien n’a été enregistré. Réessaie quand il sera terminé.")
        << row.cmd << json::to_compact(answer);
  }
  // A storage move is refused too, saying that nothing moved.
  const json::Value moved = call(tool, "storage_apply",
                                 R"({"category":"models","path":")" + (dir.path() / "elsewhere").string() +
                                     R"(","mode":"move"})",
                                 20000);
  // The storage command puts "busy: " before its text, which the preset and settings commands do
  // not.
  EXPECT_EQ(text(moved, "error"),
            "busy: Un changement d’agent est en cours : rien n’a été déplacé. Réessaie quand il sera terminé.")
      << json::to_compact(moved);
  // The refused commands have had their answers, so the next line can only be that of the switch.
  const auto ended = fail_the_waiting_switch(tool, pid_file);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(flag(*ended, "ok")) << json::to_compact(*ended);

  // Whatever was answered ok is there after the rollback.
  auto presets = codec::from_text<PresetFile>(test::read_file(data / "agent-presets.json"));
  ASSERT_TRUE(presets.ok());
  const auto named = [&](const std::string& name) {
    return std::any_of(presets->presets.begin(), presets->presets.end(),
                       [&](const AgentPreset& p) { return p.name == name; });
  };
  const auto has_id = [&](const std::string& id) {
    return std::any_of(presets->presets.begin(), presets->presets.end(),
                       [&](const AgentPreset& p) { return p.id == id; });
  };
  // Compares what is on disk with what was answered, not with a fixed value. Had a save been let
  // in, it would have to survive the rollback; refused, it must leave no trace.
  EXPECT_EQ(named("Pendant le changement"), answered[0].second);
  EXPECT_EQ(named("Renommé pendant le changement"), answered[1].second);
  // Reversed for the deletion: B may be gone only if deleting it was answered ok.
  EXPECT_EQ(!has_id("B"), answered[2].second);
  const bool settings_kept = test::read_file(data / "runtime-selection.json").find("pendant") != std::string::npos;
  EXPECT_EQ(settings_kept, answered[3].second);

  // Once the switch is over the same create is taken.
  const json::Value after = call(tool, "agent_preset_create", rows[0].args, 20000);
  // The same arguments as in the first row, so the earlier refusal came from the waiting switch
  // and not from the request.
  EXPECT_TRUE(flag(after, "ok")) << json::to_compact(after);
  (void)call(tool, "local_runtime_stop", "{}", 30000);
}

// A restore while a switch waits for its model: the switch puts its files
// back when it fails, so a restore answered ok then would be undone. The
// restore is refused before it writes anything; once the switch is over the
// same restore is taken, and what it restored stays.
TEST_F(PresetSwitch, ARestoreDuringASwitchIsRefusedAndWhatWasAnsweredOkStays) {
  const fs::path pid_file = never_ready_server();
  write_configuration(data / "model-placement.json");
  test::LineProcess tool({MVD_IPC_TOOL});
  const json::Value backup = call(tool, "manual_backup_create", "{}");
  ASSERT_TRUE(flag(backup, "ok")) << json::to_compact(backup);
  const std::string id = text(*backup.get("value"), "id");
  // The backup is a folder named by its id, with the files under their usual names, so it can be
  // compared directly with the live file.
  const fs::path copy = data / "Sauvegardes manuelles" / id / "agent-presets.json";
  ASSERT_TRUE(fs::exists(copy));
  // Makes the live file differ from the copy. Without it a restore would write the same presets
  // again, and neither the refusal nor the later success could be seen.
  const json::Value renamed = call(tool, "agent_preset_rename", R"({"id":"A","name":"Renommé après la sauvegarde"})");
  ASSERT_TRUE(flag(renamed, "ok")) << json::to_compact(renamed);
  // Taken after the renaming, because this is the state the failed switch has to return to.
  const Files before_switch = files_of(three(data / "model-placement.json"));
  const std::string restore = R"({"id":")" + id + "\"}";

  ASSERT_TRUE(tool.send(R"({"id":1,"cmd":"agent_preset_switch","args":{"id":"B"}})"));
  ASSERT_TRUE(server_started(pid_file)) << "the server never started";
  // Stored and judged only after the switch has ended, since the point is what is left of the
  // restore once the files have been put back.
  const json::Value during = call(tool, "manual_backup_restore", restore, 20000);
  const auto ended = fail_the_waiting_switch(tool, pid_file);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(flag(*ended, "ok")) << json::to_compact(*ended);

  // Checks the promise itself: if the restore was answered ok, its content must still be there.
  // The refusal demanded next is the way this is kept at present, so the two failures read
  // differently.
  if (flag(during, "ok")) {
    EXPECT_EQ(test::read_file(data / "agent-presets.json"), test::read_file(copy)) << "a restore answered ok was undone";
  }
  EXPECT_FALSE(flag(during, "ok")) << json::to_compact(during);
  EXPECT_EQ(text(during, "error"),
            "Un changement d’agent est en cours : rien n’a été restauré. Réessaie quand il sera terminé.");
  EXPECT_EQ(files_of(three(data / "model-placement.json")), before_switch);
  // The refused restore must leave nothing among the backups either: only the one made above and
  // the record beside it are there.
  EXPECT_EQ(test::folder_names(data / "Sauvegardes manuelles"), std::vector<std::string>({id, "dernier-succes.json"}));

  const json::Value after = call(tool, "manual_backup_restore", restore, 20000);
  EXPECT_TRUE(flag(after, "ok")) << json::to_compact(after);
  // Byte for byte equal to the copy, so the restore brings back the text from before the renaming
  // and does not write the presets anew in another form.
  EXPECT_EQ(test::read_file(data / "agent-presets.json"), test::read_file(copy));
  (void)call(tool, "local_runtime_stop", "{}", 30000);
}

}  // namespace
}  // namespace mvd
