// Every store of the program through the real mvd-ipc tool, with its file
// empty, cut short, garbage, of the wrong shape, a folder, a link or
// unreadable (mode 000, for a child bound by file modes even as root): the
// start says so, naming the file and the right cause, and a save then
// leaves the damaged bytes somewhere its answer names (in place with the
// save refused, or set aside under a name of their own), a folder and a
// link as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/file_rights.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Folder and Link put something other than a regular file at the store's path; the other kinds are
// regular files whose exact bytes are looked for again after the save.
enum class Damage { Empty, Cut, Garbage, Shape, Folder, Link, Unreadable };

struct DamageRow {
  Damage damage;
  const char* label;
  const char* cause;  // what the start's notice says of it
};

// Each cause is a fragment searched for inside a notice. The four kinds of bad content share one
// wording, while a folder, a link and missing rights must each be told apart.
const DamageRow kDamages[] = {
    {Damage::Empty, "empty", "endommagé"},
    {Damage::Cut, "cut short", "endommagé"},
    {Damage::Garbage, "garbage", "endommagé"},
    {Damage::Shape, "valid JSON of the wrong shape", "endommagé"},
    {Damage::Folder, "a folder", "dossier occupe"},
    {Damage::Link, "a link", "lien occupe"},
    {Damage::Unreadable, "mode 000", "droit de"},
};

// The members are public because the functions in the store table take the fixture from outside
// and build their paths and requests from it.
class StoreDamage : public ::testing::Test {
 public:
  void SetUp() override {
    // The tool inherits this environment, so it must be set before the process starts. The bus
    // address names a socket that the test does not create, which keeps the desktop session's own
    // bus out of the runs.
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", local.string())
        .set("HOME", (dir.path() / "home").string())
        .set("XDG_CONFIG_HOME", (dir.path() / "xdg-config").string())
        .set("XDG_DATA_HOME", (dir.path() / "xdg-data").string())
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    // Values inherited from the caller's shell would reach the tool too, and could send a store to
    // a place other than the one where the damage is planted.
    for (const char* name :
         {"MVD_PRIVACY_FILE", "MVD_ONBOARDING_STATE", "MVD_CONVERSATIONS_DIR", "MVD_LOCAL_RUNTIME_FILE",
          "MVD_RUNTIME_SELECTION_FILE", "MVD_MODEL_RESIDENCY_FILE", "MVD_MANAGED_RUNTIME_DIR", "MVD_MODEL_PLACEMENT",
          "MVD_MODEL_COMPANIONS_FILE", "MVD_MODEL_STORE", "MVD_STORAGE_CONFIG", "MVD_MODEL_CALIBRATION",
          "MVD_MODEL_BENCHMARK", "MVD_MODEL_CAPABILITY_CACHE", "MVD_SSH_PROFILES"})
      env.unset(name);
  }
  void TearDown() override { open_up(); }

  // Everything below the scratch folder readable and writable again.
  void open_up() {
    std::error_code ec;
    // Setting permissions follows links, so links are skipped and their targets left alone. Rights
    // are only added, and the error-code overloads end the walk on a failure instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  }

  // Must stay ahead of `data`, `local` and `outside`: members are initialised in declaration order
  // and those three are built from its path.
  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
  fs::path local = dir.path() / "local";
  fs::path outside = dir.path() / "outside";
};

// Both entries are functions rather than fixed strings because the paths lie in a scratch folder
// that exists only once the fixture does.
struct StoreRow {
  const char* label;
  std::function<fs::path(const StoreDamage&)> file;
  // The command that writes the file, or none where only a model run does.
  std::function<std::string(const StoreDamage&)> save;
};

// `args` is pasted in as it is, so it must already be valid JSON: `line("profile_reset_default",
// "{}")` gives `{"id":2,"cmd":"profile_reset_default","args":{}}`.
std::string line(const std::string& cmd, const std::string& args) {
  return R"({"id":2,"cmd":")" + cmd + R"(","args":)" + args + "}";
}

const std::string kTask =
    R"({"task":{"id":"t","scope":"personal","workspace":"","conversationId":"","title":"Un","objective":"",)"
    R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}})";
// Sent by both the history and the recovery copy rows, through different commands that write
// different files.
const std::string kEmptyHistory = R"({"store":{"schema_version":1,"active_id":"","conversations":[]}})";

std::vector<StoreRow> stores() {
  const auto in_data = [](const char* name) { return [name](const StoreDamage& t) { return t.data / name; }; };
  const auto beside = [](const char* name) {
    return [name](const StoreDamage& t) { return t.local / "Mirvalde" / name; };
  };
  // The strings are captured by copy because the returned function is called long after the
  // arguments are gone.
  const auto with = [](const std::string& cmd, const std::string& args) {
    return [=](const StoreDamage&) { return line(cmd, args); };
  };
  // An empty function converts to false, which is how the test recognises a store that has no save
  // to try.
  const std::function<std::string(const StoreDamage&)> none;
  return {
      {"saved tasks", in_data("saved-tasks.json"), with("saved_task_save", kTask)},
      {"saved memories", in_data("saved-memories.json"),
       with("saved_memory_save", R"({"id":null,"scope":"personal","workspace":"","text":"Un"})")},
      {"history", in_data("conversations.json"), with("conversations_save", kEmptyHistory)},
      {"recovery copy", in_data("conversations.unsaved.json"), with("conversations_stash_unsaved", kEmptyHistory)},
      {"projects", in_data("workspace-projects.json"),
       with("workspace_projects_save", R"({"store":{"schema_version":1,"projects":[]}})")},
      {"privacy", in_data("privacy.json"), with("privacy_set", R"({"enabled":true})")},
      {"residency", in_data("model-residency.json"),
       with("residency_save", R"({"mode":"one","keepFront":false,"keepAgent":false,"keepVision":false})")},
      {"runtime selection", in_data("runtime-selection.json"),
       with("runtime_settings_save",
            R"({"update":{"runtime_id":"ollama","front_model":"a","coding_model":"b","base_url":""}})")},
      {"local runtime", beside("local-runtime.json"),
       with("local_runtime_save", R"({"executable":"","modelFile":"","developerOverride":false})")},
      {"presets", in_data("agent-presets.json"),
       with("agent_preset_create", R"({"preset":{"id":"","name":"Un","model_file":"/m.gguf","runtime_id":)"
                                   R"("mvd-local-gguf","backend":"cpu","gpu_mode":"auto","cpu_weights":"auto"}})")},
      {"SSH profiles", in_data("ssh-profiles.json"),
       with("ssh_profile_save", R"({"draft":{"id":"","name":"Box","host":"box.lan","port":22,"username":"me",)"
                                R"("auth":"password","key_path":"","remote_root":"/srv","secret":""}})")},
      {"onboarding", in_data("onboarding-state.json"),
       with("onboarding_finish", R"({"profile":"balanced","preview":false})")},
      {"placement", in_data("model-placement.json"),
       with("hardware_configure", R"({"choice":{"instance_id":"","role":"front","model_file":"/m.gguf",)"
                                  R"("action":"apply","context_tokens":4096}})")},
      {"active profile", in_data("profiles/active.mvdprofile"), with("profile_reset_default", "{}")},
      {"agent provider", beside("agent-provider.json"), with("agent_provider_set", R"({"providerId":"mvd-native"})")},
      {"storage settings", in_data("storage-locations.json"),
       [](const StoreDamage& t) {
         return line("storage_apply", R"({"category":"cache","path":")" + (t.outside / "cache").string() +
                                          R"(","mode":"keep"})");
       }},
      {"projector bindings", in_data("model-companions.json"),
       [](const StoreDamage& t) {
         // Both model files are written afresh in each round, so the request names files that
         // exist.
         return line("model_projector_associate", R"({"modelPath":")" + (t.outside / "m.gguf").string() +
                                                      R"(","projectorPath":")" + (t.outside / "mmproj-m.gguf").string() +
                                                      R"("})");
       }},
      {"model index", in_data("models/index.json"),
       [](const StoreDamage& t) {
         // The imported file already lies in the model folder, next to the index that is damaged.
         return line("model_store_import", R"({"path":")" + (t.data / "models" / "m.gguf").string() + R"("})");
       }},
      {"capability cache", in_data("model-capability-cache.json"), none},
      {"calibration", in_data("model-calibration.json"), none},
      {"benchmark", in_data("model-benchmark.json"), none},
  };
}

// Puts `damage` at `file`; the bytes a file holds then (none for a folder or
// a link).
std::string plant(Damage damage, const fs::path& file, const fs::path& elsewhere) {
  // Some stores sit in a subfolder, such as `profiles` or `models`, that may not exist yet.
  fs::create_directories(file.parent_path());
  std::string bytes;
  switch (damage) {
    case Damage::Empty: break;
    case Damage::Cut: bytes = R"({"schema_version": 1, "entries": [{"id": )"; break;
    // The length is given because the text begins with a null byte: without it the string would
    // end at once and be empty. Two nulls, one high byte, a space and seven letters make 11.
    case Damage::Garbage: bytes = std::string("\0\0\x9f garbage", 11); break;
    // This parses as JSON, so only a check of the structure can catch it.
    case Damage::Shape: bytes = "[1,2,3]"; break;
    // The content is valid JSON, which leaves the file's mode as the thing that stops the read.
    case Damage::Unreadable: bytes = "{}"; break;
    case Damage::Folder:
      test::write_file(file / "inside.txt", "the user's");
      return {};
    case Damage::Link:
      // The target is a real file with known text, so a save that wrote through the link would
      // show in it.
      test::write_file(elsewhere, "the user's own file");
      fs::create_symlink(elsewhere, file);
      return {};
  }
  test::write_file(file, bytes);
  // The mode is dropped only after the write, since an ordinary user could not open the file for
  // writing afterwards.
  if (damage == Damage::Unreadable) fs::permissions(file, fs::perms::none);
  return bytes;
}

// Some file beside `file` (the file itself included) holds `bytes` and the
// answer names it.
bool kept_and_named(const fs::path& file, const std::string& bytes, const std::string& answer) {
  // One file must meet both conditions: the same bytes, and its path in the answer. A refused save
  // passes through the original file, a set-aside one through its new name in the same folder.
  // Links and folders are passed over without being followed or read.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (!fs::is_regular_file(e.symlink_status())) continue;
    if (test::read_file(e.path()) == bytes && answer.find(e.path().string()) != std::string::npos) return true;
  }
  return false;
}

// Crosses 21 stores with 7 kinds of damage, so the tool is started 147 times; the 18 stores with a
// save command also try it, 126 times in all.
TEST_F(StoreDamage, EveryStoreSaysAndKeepsWhatDoesNotRead) {
  for (const StoreRow& store : stores()) {
    for (const DamageRow& row : kDamages) {
      SCOPED_TRACE(std::string(store.label) + ", " + row.label);
      // A round without a save leaves its mode 000 file closed, so rights are restored before
      // clearing. Emptying the folders also keeps a file set aside in an earlier round from
      // passing for this one's.
      open_up();
      fs::remove_all(data);
      fs::remove_all(local);
      fs::remove_all(outside);
      fs::create_directories(data);
      fs::create_directories(local / "Mirvalde");
      // Model files to bind and to import (from the model folder).
      for (const fs::path& model : {outside / "m.gguf", outside / "mmproj-m.gguf", data / "models" / "m.gguf"})
        test::write_file(model, test::GgufBuilder()
                                    .add_string("general.name", model.filename().string())
                                    .add_tensor_f32("w", {2}, {1, 2})
                                    .bytes());
      const fs::path file = store.file(*this);
      const fs::path elsewhere = outside / "elsewhere.json";
      const std::string bytes = plant(row.damage, file, elsewhere);

      // Started only after the damage is planted, because the notices report what the start finds.
      test::LineProcess tool(test::bound_by_file_modes({MVD_IPC_TOOL}));
      const auto status = json::parse(
          tool.ask(R"({"id":1,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})", 30000)
              .value_or(""));
      // An ASSERT ends the whole table at this row, whereas the EXPECT checks below let the
      // remaining rows run.
      ASSERT_TRUE(status.ok());
      const json::Value* notices = status->get("value") ? status->get("value")->get("start_notices") : nullptr;
      ASSERT_TRUE(notices && notices->is_array()) << json::to_compact(*status);
      const auto& list = notices->as_array();
      // The path and the cause must stand in the same notice; a cause reported for some other file
      // does not count.
      EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                              [&](const json::Value& n) {
                                return n.is_string() && n.as_string().find(file.string()) != std::string::npos &&
                                       n.as_string().find(row.cause) != std::string::npos;
                              }))
          << "the start names the file and says \"" << row.cause << "\": " << json::to_compact(*notices);
      if (!store.save) continue;

      // The save goes to the same process that gave the notice. Without an answer the placeholder
      // text names no path, so the checks below fail.
      const std::string answer = tool.ask(store.save(*this), 60000).value_or("<no answer>");
      // Closing the input and waiting for the exit gives the tool time to finish with its files
      // before they are inspected.
      tool.close_input();
      tool.wait_exit(10000);
      // A mode 000 file kept in place has to be readable again before its bytes can be compared.
      open_up();
      switch (row.damage) {
        case Damage::Folder:
          EXPECT_NE(answer.find(file.string()), std::string::npos) << "the answer names the file: " << answer;
          // The status is taken without following links, so a link to a folder put in its place
          // would not pass.
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(file)));
          EXPECT_EQ(test::read_file(file / "inside.txt"), "the user's");
          break;
        case Damage::Link:
          EXPECT_NE(answer.find(file.string()), std::string::npos) << "the answer names the file: " << answer;
          EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
          EXPECT_EQ(test::read_file(elsewhere), "the user's own file");
          break;
        // Covers the five kinds that planted bytes, the empty file included: for that one, an
        // empty file must be left and named.
        default:
          EXPECT_TRUE(kept_and_named(file, bytes, answer))
              << "the damaged bytes are kept where the answer says: " << answer;
      }
    }
  }
}

}  // namespace
}  // namespace mvd
