// The seven preset commands through the real mvd-ipc tool, on a scratch
// data folder with configured instances, measurement rows and a tiny model
// file: one table of calls, each row with its expected view list or its
// exact text; every refused call leaves the file and its generations alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/json_store.hpp"
#include "hardware/placement_store.hpp"
#include "profiles/preset_store.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// One reply of the tool. `value` holds the payload of a success or the error of a refusal. text()
// gives a string bare and anything else as compact JSON, so an error can be compared with its
// plain sentence, without quotes.
struct Answer {
  bool ok = false;
  json::Value value;
  std::string text() const { return value.is_string() ? value.as_string() : json::to_compact(value); }
};

// What one file and its backups look like: text and modification time.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

class PresetCommands : public ::testing::Test {
 protected:
  // The environment is set before a test body starts a tool, so that the tool and the test's own
  // save calls work on the same scratch folder. The two model variables are unset to keep values
  // from the surrounding shell out of the results.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string()).unset("MVD_MODEL_PLACEMENT").unset("MVD_MODEL_CALIBRATION");
    fs::create_directories(data);
    // The length is given because the literal holds zero bytes: built from the pointer alone, the
    // string would end after five of the eight bytes.
    test::write_file(model, std::string("GGUF\3\0\0\0", 8));
    test::write_file(moe_model, std::string("GGUF\3\0\0\0", 8));
  }

  // Sends one request line and splits the reply into success or error. `args` is pasted in as raw
  // JSON, so the caller must pass a complete, valid object. No reply becomes an empty line, which
  // fails the parse check here and comes back as a refused, empty Answer.
  Answer call(test::LineProcess& tool, const std::string& cmd, const std::string& args) {
    const std::string line = tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}").value_or("");
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok() && v->is_object()) << cmd << ": " << line;
    if (!v.ok() || !v->is_object()) return {};
    // A reply without "ok" counts as refused and is read through its "error" field. If the chosen
    // field is absent too, a default value takes its place instead of a null pointer being read.
    const json::Value* ok = v->get("ok");
    const bool good = ok != nullptr && ok->as_bool();
    const json::Value* value = v->get(good ? "value" : "error");
    return {good, value != nullptr ? *value : json::Value()};
  }

  // "name*[note]" per view, "*" on the selected one, the note in brackets when set.
  static std::string summary(const json::Value& views) {
    std::string out;
    // Anything but a list comes back as readable text, so the caller's comparison fails with the
    // actual reply in its message. An empty list gives an empty string.
    if (!views.is_array()) return "not a list: " + json::to_compact(views);
    for (const auto& v : views.as_array()) {
      if (!out.empty()) out += " | ";
      out += *v.get_string("name");
      if (v.get("selected")->as_bool()) out += "*";
      if (!v.get_string("tested_note")->empty()) out += "[" + *v.get_string("tested_note") + "]";
    }
    return out;
  }

  // Generation 0 is the store itself, 1 to 3 are its backups. Absent files get no entry, so a
  // backup that appears or disappears also makes two snapshots differ. The modification time is
  // there to catch a rewrite with identical text.
  Snapshot snapshot() const {
    Snapshot s;
    for (unsigned g = 0; g <= 3; ++g) {
      const fs::path p = g == 0 ? file() : json_backup_path(file(), g);
      if (fs::exists(p)) s[p.string()] = {test::read_file(p), fs::last_write_time(p)};
    }
    return s;
  }

  // Looks the name up in the file on disk, so it sees what the last command stored. The first
  // match wins, which means a test must keep its names distinct. An unreadable file and an unknown
  // name both give "?".
  std::string id_of(const std::string& name) const {
    auto f = codec::from_text<PresetFile>(test::read_file(file()));
    if (!f.ok()) return "?";
    for (const auto& p : f.value().presets)
      if (p.name == name) return p.id;
    return "?";
  }

  // The result is a whole JSON string with its surrounding quotes, which is why the callers add
  // none around it.
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
  }
  // `extra` goes in right after the last fixed field, so it must be empty or begin with a comma,
  // as in `,"gpu_layers":12`. Fields that are not sent here are left to the tool to fill in.
  std::string preset_json(const std::string& id, const std::string& name, const std::string& model_file,
                          const std::string& extra = "") const {
    return R"({"preset":{"id":)" + quoted(id) + R"(,"name":)" + quoted(name) + R"(,"model_file":)" +
           quoted(model_file) + R"(,"runtime_id":"mvd-local-gguf","gpu_mode":"auto","cpu_weights":"auto")" + extra +
           "}}";
  }

  InstanceRecord instance(const fs::path& m, std::vector<std::string> roles, std::uint32_t gpu_layers,
                          std::uint32_t moe_layers) {
    InstanceRecord i;
    // Gives inst-1, inst-2 and so on. The counter belongs to the fixture, which GoogleTest builds
    // anew for each test, so ids are distinct within one test and start over in the next.
    i.id = "inst-" + std::to_string(++count);
    i.model_file = m.string();
    i.roles = std::move(roles);
    i.runtime_id = "mvd-local-gguf";
    i.gpu_mode = "auto";
    i.cpu_weights = "auto";
    i.gpu_layers = gpu_layers;
    i.cpu_moe_layers = moe_layers;
    return i;
  }

  fs::path file() const { return data / "agent-presets.json"; }

  // Must stay above the paths: members are initialised in the order they are declared, and `data`,
  // `model` and `moe_model` are all built from dir.path().
  test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path model = dir.path() / "models" / "Code-7B.Q4.gguf";
  fs::path moe_model = dir.path() / "models" / "moe-30B.gguf";
  test::ScopedEnv env;
  int count = 0;
};

// One row of the table. An empty `error` is what marks a call as expected to succeed; an empty
// `views` does not mean failure, since the first row succeeds with an empty list.
struct Step {
  const char* what;
  std::string cmd;
  // A function rather than a finished string, because the tool assigns the ids: id_of can find
  // them only once the earlier rows have run.
  std::function<std::string()> args;
  std::string views;  // expected summary on success
  std::string error;  // expected text on failure
};

// All rows share one tool and one store, and each starts from the list the previous one left.
// Moving, adding or removing a row therefore changes what the later rows must expect.
TEST_F(PresetCommands, TheTableOfCalls) {
  // No instance configured: the store starts empty and is not seeded.
  ASSERT_TRUE(save_instance_records({}).ok());
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string m = model.string();
  const std::string note = "Option testée";
  const std::string kNotFound = "Préréglage introuvable.";
  // Wraps a fixed text in the function type that Step wants. The inner lambda copies the text,
  // since the parameter is gone once `plain` returns.
  auto plain = [](std::string s) { return [s] { return s; }; };

  // The names passed to id_of follow the renames: A becomes A2 and then A again, B becomes Code.
  // The note arrives with the first create, survives new gpu_layers and a path with an extra
  // "/./", and goes when cpu_moe_layers becomes 2. Once A is deleted, the mark passes to Code, the
  // first preset left.
  const std::vector<Step> steps = {
      {"an empty list", "agent_presets_get", plain("{}"), "", ""},
      {"a blank name", "agent_preset_create", [&] { return preset_json("", "   ", m); }, "",
       "Indiquez un nom et un modèle. Le fichier n’est pas copié."},
      {"a blank model", "agent_preset_create", [&] { return preset_json("", "A", " "); }, "",
       "Indiquez un nom et un modèle. Le fichier n’est pas copié."},
      {"the first becomes active, trimmed", "agent_preset_create",
       [&] { return preset_json("mine", "  A  ", m, R"(,"tested_note":")" + note + "\""); }, "A*[Option testée]", ""},
      {"the second leaves the first active", "agent_preset_create", [&] { return preset_json("", "B", m); },
       "A*[Option testée] | B", ""},
      {"a third", "agent_preset_create", [&] { return preset_json("", "C", m); }, "A*[Option testée] | B | C", ""},
      {"gpu_layers only keeps the note", "agent_preset_update",
       [&] { return preset_json(id_of("A"), "A2", m, R"(,"gpu_layers":12)"); }, "A2*[Option testée] | B | C", ""},
      {"the same file by another path keeps it", "agent_preset_update",
       [&] { return preset_json(id_of("A2"), "A", (model.parent_path() / "." / model.filename()).string()); },
       "A*[Option testée] | B | C", ""},
      {"an update ignores the note sent", "agent_preset_update",
       [&] { return preset_json(id_of("B"), "B", m, R"(,"tested_note":"x")"); }, "A*[Option testée] | B | C", ""},
      {"cpu_moe_layers clears the note", "agent_preset_update",
       [&] { return preset_json(id_of("A"), "A", m, R"(,"cpu_moe_layers":2)"); }, "A* | B | C", ""},
      {"an update of a blank name", "agent_preset_update", [&] { return preset_json(id_of("B"), " ", m); }, "",
       "Indiquez un nom et un modèle."},
      {"an update of an unknown id", "agent_preset_update", [&] { return preset_json("preset-0", "Z", m); }, "",
       kNotFound},
      {"rename keeps the order", "agent_preset_rename",
       [&] { return R"({"id":)" + quoted(id_of("B")) + R"(,"name":"  Code "})"; }, "A* | Code | C", ""},
      {"rename to blank", "agent_preset_rename", [&] { return R"({"id":)" + quoted(id_of("C")) + R"(,"name":" "})"; },
       "", "Le nom est vide."},
      {"rename of an unknown id", "agent_preset_rename", plain(R"({"id":"nope","name":"N"})"), "", kNotFound},
      {"duplicate", "agent_preset_duplicate", [&] { return R"({"id":)" + quoted(id_of("Code")) + "}"; },
       "A* | Code | C | Code copie", ""},
      {"duplicate of the copy", "agent_preset_duplicate", [&] { return R"({"id":)" + quoted(id_of("Code copie")) + "}"; },
       "A* | Code | C | Code copie | Code copie copie", ""},
      {"duplicate of an unknown id", "agent_preset_duplicate", plain(R"({"id":"nope"})"), "", kNotFound},
      {"deleting the active one moves the mark", "agent_preset_delete",
       [&] { return R"({"id":)" + quoted(id_of("A")) + "}"; }, "Code* | C | Code copie | Code copie copie", ""},
      {"delete of an unknown id", "agent_preset_delete", plain(R"({"id":"nope"})"), "", kNotFound},
      {"a number as preset", "agent_preset_create", plain(R"({"preset":5})"), "",
       "invalid args `preset` for command `agent_preset_create`: invalid type: integer `5`, expected struct AgentPreset"},
      {"a one-element array as preset", "agent_preset_update", plain(R"({"preset":["x"]})"), "",
       "invalid args `preset` for command `agent_preset_update`: invalid length 1, expected struct AgentPreset with 14 elements"},
      {"an id that is not a string", "agent_preset_delete", plain(R"({"id":3})"), "",
       "invalid args `id` for command `agent_preset_delete`: invalid type: integer `3`, expected a string"},
      {"save_current with a blank name", "agent_preset_save_current", plain(R"({"name":"  "})"), "",
       "Le nom est vide."},
      {"save_current without an instance", "agent_preset_save_current", plain(R"({"name":"N"})"), "",
       "Aucun modèle Agent configuré. Rien n’a été enregistré."},
  };

  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Taken before the call, so that a refusal can be checked against the exact state it met.
    const Snapshot before = snapshot();
    const Answer got = call(tool, s.cmd, s.args());
    if (s.error.empty()) {
      // Stops the whole table on a refusal, because the rows after it would start from the wrong
      // list and fail for no reason of their own.
      ASSERT_TRUE(got.ok) << got.text();
      EXPECT_EQ(summary(got.value), s.views);
      auto stored = codec::from_text<PresetFile>(test::read_file(file().string()));
      // Checked only when views are expected: the first row just lists an empty store, and the
      // test does not require a file to exist by then.
      if (!s.views.empty()) ASSERT_TRUE(stored.ok());
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.text(), s.error);
      EXPECT_EQ(snapshot(), before) << "a refused call wrote";
    }
  }

  // The stored ids are the store's own; the first sent id was ignored.
  EXPECT_EQ(id_of("mine"), "?");
  auto f = codec::from_text<PresetFile>(test::read_file(file()));
  ASSERT_TRUE(f.ok());
  // rfind with position 0 can match only at the very start, so a result of 0 means the id begins
  // with "preset-".
  for (const auto& p : f.value().presets) EXPECT_EQ(p.id.rfind("preset-", 0), 0u) << p.id;

  // Deleting every preset leaves no active id.
  for (const char* name : {"Code", "C", "Code copie", "Code copie copie"}) {
    // The names are in list order, so each call deletes the preset that holds the mark at that
    // moment: Code first, then C once the mark has moved to it, down to the last copy.
    ASSERT_TRUE(call(tool, "agent_preset_delete", R"({"id":)" + quoted(id_of(name)) + "}").ok) << name;
  }
  // The file must still be there and readable, holding an empty list, after the last preset is
  // gone.
  auto empty = codec::from_text<PresetFile>(test::read_file(file()));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().presets.empty());
  EXPECT_EQ(empty.value().active_id, "");
}

// Saving the current setup takes the instance with the agent role, or the first one if there is
// none. The new preset gets a note when a measured row fits that instance's placement.
TEST_F(PresetCommands, SaveCurrentTakesTheAgentPlacement) {
  const std::string q = moe_model.string();
  auto row = [](const std::string& path, int layers, int moe) {
    return R"({"model_path":)" + quoted(path) + R"(,"gpu_layers":)" + std::to_string(layers) +
           R"(,"cpu_moe_layers":)" + std::to_string(moe) + R"(,"context":256,"certified":true})";
  };
  // `rows` is the inside of the results array, so an empty string means no measurements. `views`
  // leaves out the "Old" preset that the store of every case begins with.
  struct Case {
    const char* what;
    std::vector<InstanceRecord> instances;
    std::string rows;
    std::string views;
    std::string error;
  };
  const std::string kept = "Résultats de benchmark conservés pour ce placement.";
  // With 4 MoE layers, a row measured at 99 gpu_layers still fits an instance set to 20. With 0
  // MoE layers the gpu_layers must agree as well: 99 against 20 gives no note, 20 against 20 does.
  // The last two cases show that the model path must exist and must not be a folder.
  const std::vector<Case> cases = {
      {"no agent: the first instance", {instance(model, {"front"}, 10, 0), instance(moe_model, {"vision"}, 5, 0)},
       "", "Mine", ""},
      {"the agent's instance, MoE, other gpu_layers: the note",
       {instance(model, {"front"}, 10, 0), instance(moe_model, {"agent"}, 20, 4)}, row(q, 99, 4),
       "Mine[" + kept + "]", ""},
      {"not MoE, other gpu_layers: no note", {instance(moe_model, {"agent"}, 20, 0)}, row(q, 99, 0), "Mine", ""},
      {"not MoE, same gpu_layers: the note", {instance(moe_model, {"agent"}, 20, 0)}, row(q, 20, 0),
       "Mine[" + kept + "]", ""},
      {"a missing model file", {instance(dir.path() / "gone.gguf", {"agent"}, 0, 0)}, "", "",
       "Le fichier du modèle est introuvable. Rien n’a été enregistré."},
      {"a folder as model file", {instance(dir.path(), {"agent"}, 0, 0)}, "", "",
       "Le fichier du modèle est introuvable. Rien n’a été enregistré."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A store with one preset and no active id: save_current leaves it so.
    PresetFile start;
    start.presets.push_back({"preset-1", "Old", model.string()});
    ASSERT_TRUE(json_save(file(), start).ok());
    ASSERT_TRUE(save_instance_records(c.instances).ok());
    test::write_file(data / "offload-measurements.json", R"({"results":[)" + c.rows + "]}");
    // Taken after the test's own writes and before the tool starts, so a difference can come only
    // from the command.
    const Snapshot before = snapshot();
    test::LineProcess tool({MVD_IPC_TOOL});
    const Answer got = call(tool, "agent_preset_save_current", R"({"name":" Mine "})");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok) << got.text();
      // The name was sent as " Mine " and is expected back trimmed. There is no "*" on either
      // preset, as saving does not select the new one.
      EXPECT_EQ(summary(got.value), "Old | " + c.views);
      auto stored = codec::from_text<PresetFile>(test::read_file(file()));
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored.value().active_id, "");
      const AgentPreset& made = stored.value().presets.back();
      // Picks the instance the preset should come from: the second if its first role is "agent",
      // otherwise the first. The size test comes first because several cases have a single
      // instance, where index 1 does not exist. In the first case the roles are front and vision,
      // so index 0 is expected.
      EXPECT_EQ(made.model_file, c.instances[c.instances.size() > 1 && c.instances[1].roles[0] == "agent" ? 1 : 0].model_file);
    } else {
      EXPECT_EQ(got.text(), c.error);
      EXPECT_EQ(snapshot(), before);
    }
  }
}

// The note sits on the preset that is not active, so each case also shows that an update leaves
// the mark where it was, on "Two".
TEST_F(PresetCommands, UpdateKeepsTheNoteOnlyForTheSamePlacement) {
  const std::string note = "Option testée. La qualité à fenêtre pleine n’est pas validée.";
  const std::string m = model.string();
  struct Case {
    const char* what;
    std::string extra;
    std::string model_file;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"gpu_layers, back end, GPUs and weights", R"(,"gpu_layers":7,"backend":"cuda","gpu_ids":["nvidia-0"],"cpu_weights":"forbidden")",
       m, true},
      {"cpu_moe_layers", R"(,"cpu_moe_layers":3)", m, false},
      {"cpu_moe_all", R"(,"cpu_moe_all":true)", m, false},
      {"another model", "", moe_model.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PresetFile start;
    start.active_id = "preset-2";
    start.presets.push_back({"preset-1", "One", m});
    start.presets.push_back({"preset-2", "Two", m});
    // Written straight into the store, because an update ignores a note sent with it. The request
    // below carries none, so a note in the reply can come only from the stored preset.
    start.presets[0].tested_note = note;
    ASSERT_TRUE(json_save(file(), start).ok());
    test::LineProcess tool({MVD_IPC_TOOL});
    const Answer got = call(tool, "agent_preset_update", preset_json("preset-1", "One", c.model_file, c.extra));
    ASSERT_TRUE(got.ok) << got.text();
    EXPECT_EQ(summary(got.value), c.kept ? "One[" + note + "] | Two*" : "One | Two*");
  }
}

// A store that does not read refuses every command with the load's text
// and is left as it was.
TEST_F(PresetCommands, AnUnreadableStoreIsKept) {
  // The array and the object are never closed, so the text cannot parse.
  test::write_file(file(), "{\"presets\": [");
  const Snapshot before = snapshot();
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string invalid = "Le fichier des préréglages est invalide. Il est conservé sans modification. Le fichier "
                              "des préréglages est endommagé : " + file().string() + ".";
  // One reading command and three writing ones. The ids need not exist: the load fails before any
  // of them is looked up, so the same text is expected throughout.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"agent_presets_get", "{}"},
      {"agent_preset_create", preset_json("", "A", model.string())},
      {"agent_preset_delete", R"({"id":"preset-1"})"},
      {"agent_preset_duplicate", R"({"id":"preset-1"})"},
  };
  for (const auto& [cmd, args] : calls) {
    EXPECT_EQ(call(tool, cmd, args).text(), invalid) << cmd;
    // Compared with the single snapshot from before the loop, so a write by any earlier call would
    // show here too.
    EXPECT_EQ(snapshot(), before) << cmd;
  }
}

// Two ids in one millisecond.
TEST(PresetIds, WithinOneMillisecond) {
  // A fixed time in place of the clock, so the three calls are certain to fall in the same
  // millisecond.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  std::vector<AgentPreset> list;
  // Each id has to be in the list before the next is asked for, since the suffix depends on the
  // ids already taken: the bare number first, then -1, then -2.
  list.push_back({next_preset_id(list, t), "a"});
  list.push_back({next_preset_id(list, t), "b"});
  list.push_back({next_preset_id(list, t), "c"});
  EXPECT_EQ(list[0].id, "preset-1700000000123");
  EXPECT_EQ(list[1].id, "preset-1700000000123-1");
  EXPECT_EQ(list[2].id, "preset-1700000000123-2");
}

}  // namespace
}  // namespace mvd
