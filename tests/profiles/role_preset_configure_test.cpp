// Giving presets to roles and taking roles off through the real mvd-ipc
// tool, on real placement and selection files and tiny GGUF models: the
// answers, the files written, and the files found byte for byte as before
// on every refusal and after a failure half-way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardware/placement_store.hpp"
#include "profiles/config_snapshot.hpp"
#include "profiles/preset_records.hpp"
#include "profiles/role_preset_configure.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::optional<std::string>>;

// One reply from the tool, cut down to what the checks compare: whether it succeeded, and its
// payload.
struct Answer {
  bool ok = false;
  json::Value value;  // the value, or the error text as a string
  // A string comes back bare, so an error text compares without quotes; other values come back as
  // compact JSON, so a failed assertion can print them.
  std::string text() const { return value.is_string() ? value.as_string() : json::to_compact(value); }
};

// Each test gets its own temporary tree and two small models. The tool is asked through call();
// what it did is judged from the files on disk, by files() for unchanged bytes and by
// stored_selection() and stored_placement() for the new content.
class RolePresets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // Set before a test starts the tool, since a process keeps the environment it was started
    // with. The three unset variables could otherwise carry a value from the shell that runs the
    // tests.
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "localappdata").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (dir.path() / "runtime").string())
        .unset("MVD_MODEL_PLACEMENT")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_CALIBRATION");
    model_a = test::write_tiny_llama_gguf(dir.path() / "models" / "a.gguf", {.favoured_word = "alpha"}).string();
    model_b = test::write_tiny_llama_gguf(dir.path() / "models" / "b.gguf", {.favoured_word = "beta"}).string();
  }

  AgentPreset preset(std::string id, std::string model, std::uint32_t layers = 0) const {
    AgentPreset p;
    p.id = id;
    p.name = "Préréglage " + id;
    p.model_file = std::move(model);
    p.runtime_id = "mvd-local-gguf";
    p.backend = "cpu";
    p.gpu_mode = "auto";
    p.cpu_weights = "auto";
    p.gpu_layers = layers;
    return p;
  }

  static InstanceRecord instance(std::string id, std::string model, std::vector<std::string> roles) {
    InstanceRecord r;
    r.id = std::move(id);
    r.model_file = std::move(model);
    r.runtime_id = "mvd-local-gguf";
    r.roles = std::move(roles);
    r.backend = "cpu";
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    r.manual = true;
    return r;
  }

  // local("") is also what a role looks like once taken off: the runtime id stays and the model is
  // empty.
  static RoleBinding local(std::string model) { return {"mvd-local-gguf", std::move(model)}; }

  // A serves the agent, B the front and vision roles; the fast role is on A.
  // A2 is A's model placed otherwise. Generations sit beside both files.
  void write_configuration() {
    PresetFile presets;
    presets.active_id = "A";
    presets.presets = {preset("A", model_a), preset("A2", model_a, 12), preset("B", model_b)};
    test::write_file(data / "agent-presets.json", codec::to_pretty(presets));
    PlacementFile file;
    file.instances = {instance("inst-a", model_a, {"agent"}), instance("inst-b", model_b, {"front", "vision"})};
    test::write_file(placement(), codec::to_pretty(file));
    // Not JSON on purpose: this generation is compared as bytes, so a rotation or rewrite of the
    // backups shows up in files().
    test::write_file(placement().string() + ".bak.2", "older placement");
    RuntimeStore store;
    store.front_role = local(model_b);
    store.front_model = model_b;
    store.agent_role = local(model_a);
    store.coding_model = model_a;
    store.vision_role = local(model_b);
    store.fast_role = local(model_a);
    store.fast_configured = true;
    ASSERT_TRUE(RuntimeStore::save(selection(), store).ok());
    // Written after save(), so the .bak has known bytes whatever save() left there.
    test::write_file(selection().string() + ".bak", "{\"runtime_id\":\"ollama\"}");
    // Dated copies from an earlier row are removed, so dated_copy_present() speaks only for the
    // call that follows.
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().rfind("model-placement.backup-offload-", 0) == 0) fs::remove(e.path());
    }
  }

  fs::path placement() const { return data / "model-placement.json"; }
  fs::path selection() const { return data / "runtime-selection.json"; }

  // Snapshot of three files with four suffixes, twelve entries in all. The dated placement copy
  // and the change journal are not among them, which is why the tests check those two separately.
  Files files() const {
    Files out;
    for (const fs::path& p : {placement(), selection(), data / "agent-presets.json"}) {
      for (const std::string suffix : {"", ".bak", ".bak.2", ".bak.3"}) {
        const fs::path f = p.string() + suffix;
        // A missing file is nullopt and not an empty text, so a file created or deleted by a
        // refused change makes two snapshots differ.
        out[f.string()] = fs::exists(f) ? std::optional(test::read_file(f)) : std::nullopt;
      }
    }
    return out;
  }

  bool dated_copy_present() const {
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().rfind("model-placement.backup-offload-", 0) == 0) return true;
    }
    return false;
  }

  static Answer call(test::LineProcess& tool, const std::string& cmd, const std::string& args,
                     int timeout = 60000) {
    // `cmd` is pasted in as it is and `args` must already be JSON text. With no answer the line
    // becomes "", which does not parse, so the expectation below reports the command and the
    // caller gets a refused Answer.
    const std::string line =
        tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", timeout).value_or("");
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok() && v->is_object()) << cmd << ": " << line;
    if (!v.ok() || !v->is_object()) return {};
    const json::Value* ok = v->get("ok");
    // A missing or non-boolean "ok" counts as a refusal, and the payload is then taken from
    // "error". If that member is missing too, the value is a default json::Value.
    const bool good = ok != nullptr && ok->is_bool() && ok->as_bool();
    const json::Value* value = v->get(good ? "value" : "error");
    return {good, value != nullptr ? *value : json::Value()};
  }

  // The pieces around append_escaped have no quotes for the two texts, so that call supplies them
  // along with the escaping.
  static std::string configure_args(const std::string& id, const std::string& role, bool enabled) {
    std::string out = R"({"id":)";
    json::append_escaped(out, id);
    out += R"(,"role":)";
    json::append_escaped(out, role);
    return out + R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
  }

  // Read from disk and not asked of the tool, so it shows what was really saved. An unreadable
  // file fails the test and yields a default record, so the checks after it can still run.
  RuntimeStore stored_selection() const {
    auto s = codec::from_text<RuntimeStore>(test::read_file(selection()));
    EXPECT_TRUE(s.ok()) << test::read_file(selection());
    return s.ok() ? std::move(s).value() : RuntimeStore();
  }
  PlacementFile stored_placement() const {
    auto p = codec::from_text<PlacementFile>(test::read_file(placement()));
    EXPECT_TRUE(p.ok()) << test::read_file(placement());
    return p.ok() ? std::move(p).value() : PlacementFile();
  }
  // The pointer leads into `f`, so `f` must outlive it; null when no instance has that id.
  static const InstanceRecord* find(const PlacementFile& f, const std::string& id) {
    for (const auto& r : f.instances)
      if (r.id == id) return &r;
    return nullptr;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  // Initialised from `dir`, so `dir` has to stay declared above it.
  fs::path data = dir.path() / "data";
  std::string model_a, model_b;
};

TEST_F(RolePresets, BindsAndTakesOffRolesOrRefusesLeavingTheFilesAsTheyWere) {
  using Check = std::function<void(const RuntimeStore&, const PlacementFile&)>;
  // One request and its expected outcome. `check` runs only where `error` is empty, so the refused
  // rows can leave it null. `before` spoils the fresh configuration ahead of the snapshot.
  struct Row {
    const char* label;
    std::string id, role;
    bool enabled;
    std::string error;  // empty: succeeds
    Check check;
    std::function<void()> before = nullptr;
  };
  // A2 names the same file as A but asks for 12 GPU layers, while inst-a holds that file for the
  // agent with no layer count set. Giving A2 to the front role would need one model under two
  // settings.
  const std::string conflict =
      "Ce modèle est utilisé par un autre rôle avec des réglages différents. Choisissez le même préréglage ou un "
      "autre modèle.";
  const Row rows[] = {
      // Refused before the flag: the next row, on the same tool, proceeds.
      {"capitalised role", "B", "Front", true, "Rôle inconnu.", nullptr},
      {"vision off", "", "vision", false, "",
       [&](const RuntimeStore& s, const PlacementFile& p) {
         for (const auto& r : p.instances)
           EXPECT_EQ(std::count(r.roles.begin(), r.roles.end(), "vision"), 0) << r.id;
         // Only the role goes: inst-b still serves the front role and so has to stay in the file.
         EXPECT_EQ(find(p, "inst-b")->roles, std::vector<std::string>{"front"});
         EXPECT_EQ(s.vision_role, local(""));
         EXPECT_EQ(s.front_role, local(model_b));
         EXPECT_EQ(s.agent_role, local(model_a));
       }},
      {"fast on", "B", "fast", true, "",
       [&](const RuntimeStore& s, const PlacementFile&) {
         EXPECT_TRUE(s.fast_configured);
         EXPECT_EQ(s.fast_role, local(model_b));
         EXPECT_EQ(s.front_model, model_b);
       }},
      {"fast off", "B", "fast", false, "",
       [&](const RuntimeStore& s, const PlacementFile&) {
         // Taking the fast role off clears the flag as well as the model, undoing both halves of
         // the row above.
         EXPECT_FALSE(s.fast_configured);
         EXPECT_EQ(s.fast_role, local(""));
       }},
      {"front shares the agent's instance", "A", "front", true, "",
       [&](const RuntimeStore& s, const PlacementFile& p) {
         // Preset A matches inst-a, so the front role joins that instance after "agent". inst-b
         // loses "front" but keeps "vision", and the agent's own binding is untouched.
         EXPECT_EQ(find(p, "inst-a")->roles, (std::vector<std::string>{"agent", "front"}));
         EXPECT_EQ(find(p, "inst-b")->roles, std::vector<std::string>{"vision"});
         EXPECT_EQ(s.front_role, local(model_a));
         EXPECT_EQ(s.front_model, model_a);
         EXPECT_EQ(s.agent_role, local(model_a));
       }},
      {"front on the agent's model placed otherwise", "A2", "front", true, conflict, nullptr},
      {"no such preset", "nobody", "vision", true, "Préréglage introuvable.", nullptr},
      {"model file deleted, enabling", "B", "vision", true, "Fichier du modèle introuvable.", nullptr,
       [&] { fs::remove(fs::path(model_b)); }},
      {"model file deleted, disabling", "B", "vision", false, "",
       [&](const RuntimeStore& s, const PlacementFile&) { EXPECT_EQ(s.vision_role, local("")); },
       [&] { fs::remove(fs::path(model_b)); }},
      {"model file is a folder", "B", "vision", true, "Fichier du modèle introuvable.", nullptr,
       [&] {
         // Something exists at the path but it is not a file, so a plain existence test would let
         // this request through. The answer is the same as for a deleted model.
         fs::remove(fs::path(model_b));
         fs::create_directories(model_b);
       }},
  };
  // One process serves all the rows, so an in-progress mark left set by one row would show as a
  // refusal in the next. The files are rebuilt per row, but the tool's memory is not.
  test::LineProcess tool({MVD_IPC_TOOL});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // remove_all and not remove, as the path may be a folder after the last row's setup; with
    // this, the rows can stand in any order.
    fs::remove_all(model_b);
    test::write_tiny_llama_gguf(model_b, {.favoured_word = "beta"});
    write_configuration();
    if (row.before) row.before();
    // Taken after the row's own setup, so a model removed there is not mistaken for the tool's
    // work, and a refusal must leave exactly this state.
    const Files before = files();
    const Answer answer = call(tool, "role_preset_configure", configure_args(row.id, row.role, row.enabled));
    EXPECT_FALSE(fs::exists(data / "preset-change-journal.json"));
    if (!row.error.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.text(), row.error);
      EXPECT_EQ(files(), before);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.text();
    // A success changes the placement and the selection, so the whole snapshot cannot be compared;
    // the presets file alone must keep its bytes.
    EXPECT_EQ(test::read_file(data / "agent-presets.json"), *before.at((data / "agent-presets.json").string()));
    EXPECT_TRUE(dated_copy_present());
    row.check(stored_selection(), stored_placement());
    const Answer settings = call(tool, "runtime_settings_get", "{}");
    ASSERT_TRUE(settings.ok) << settings.text();
    // The answer must equal a fresh settings view, compared as text, so the order of members
    // counts too.
    EXPECT_EQ(json::to_compact(answer.value), json::to_compact(settings.value));
  }
}

TEST_F(RolePresets, AnUnreadableSelectionAfterThePlacementWasWrittenPutsItBack) {
  write_configuration();
  test::write_file(selection(), "{");
  // With the file cut to "{" and its .bak gone, no earlier selection is left beside it to load.
  fs::remove(selection().string() + ".bak");
  const Files before = files();
  test::LineProcess tool({MVD_IPC_TOOL});
  const Answer answer = call(tool, "role_preset_configure", configure_args("A", "vision", true));
  EXPECT_FALSE(answer.ok);
  // The selection's own load text, as a view of it gives right after.
  const Answer view = call(tool, "runtime_settings_get", "{}");
  ASSERT_FALSE(view.ok);
  EXPECT_FALSE(view.text().empty());
  // Compared with the view's text, so the wording itself is not fixed here.
  EXPECT_EQ(answer.text(), view.text());
  EXPECT_EQ(files(), before);
  // Equal files alone would also fit a refusal made before any write. write_configuration()
  // removed older copies, so this one shows that the placement step was reached.
  EXPECT_TRUE(dated_copy_present());
  EXPECT_FALSE(fs::exists(data / "preset-change-journal.json"));
}

TEST_F(RolePresets, ARunningAgentSwitchHoldsTheChange) {
  // A server that never reports ready keeps the switch waiting.
  const fs::path pid_file = dir.path() / "server.pid";
  test::never_ready_llama_package(dir.path() / "runtime", pid_file);
  write_configuration();

  test::LineProcess tool({MVD_IPC_TOOL});
  // Sent without waiting for a reply, because the switch stays pending while the server is not
  // ready.
  ASSERT_TRUE(tool.send(R"({"id":7,"cmd":"agent_preset_switch","args":{"id":"B"}})"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << "the server never started";
  // Taken in mid-switch, as the switch may already have written files; the refused request must
  // add nothing to that.
  const Files during = files();
  // The same request succeeds as the "vision off" row above, so the refusal comes from the pending
  // switch.
  const Answer held = call(tool, "role_preset_configure", configure_args("", "vision", false));
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.text(), "Un changement est déjà en cours.");
  EXPECT_EQ(files(), during);
  ::kill(tool.pid(), SIGKILL);
  (void)tool.wait_exit(10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string pid = test::read_file(pid_file);
  // SIGKILL gave the tool no chance to stop its child, so the server is ended here through the pid
  // it wrote.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// In process: the journal is on disk when the placement file is written,
// gone after the change, and a process ended right then (its journal left
// behind) is undone by the next start's recovery.
TEST_F(RolePresets, TheChangeIsJournalledBeforeItsFirstWrite) {
  write_configuration();
  const Files before = files();
  const fs::path journal = data / "preset-change-journal.json";
  std::optional<std::string> journal_during;
  set_placement_edit_hook([&] {
    if (fs::exists(journal)) journal_during = test::read_file(journal);
  });
  // Called directly and not through the tool, because the hook lives in this process's memory.
  auto answer = role_preset_configure("", "vision", false);
  // The hook captures locals by reference, so it is cleared before any assertion can leave the
  // test.
  set_placement_edit_hook(nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_TRUE(journal_during.has_value()) << "no journal while the placement file was written";
  EXPECT_FALSE(fs::exists(journal));
  // Shows that the change really altered the files; without it, the equality after recovery would
  // prove nothing.
  EXPECT_NE(files(), before);

  // As if the process had ended after both writes, before the journal went.
  test::write_file(journal, *journal_during);
  recover_interrupted_preset_change();
  // Recovery must bring back the backup generations as well as the main files, since the snapshot
  // holds both.
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace mvd
