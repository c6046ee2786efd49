// The preset store on real files in a scratch data folder: seeding from the
// configured instances, ids within one millisecond, loads that refuse and
// touch nothing, the backup generations, and the two side inputs.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/json_store.hpp"
#include "profiles/preset_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The opening of a refused save whose backups were kept. A save that fails on its parent folder
// uses only the first of these two sentences, so that test spells its text out.
const std::string kFailed = "Impossible d’enregistrer les préréglages. Les sauvegardes existantes ont été conservées.";

// Each test gets a new fixture object and with it a new scratch folder, so files and instance
// numbers do not carry over from one test to the next. Within a test they do, which is why the
// loops below clean up between rows.
class PresetStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the developer's shell are cleared, so that the placement and
    // calibration files are looked for under the scratch data folder.
    env.set("MVD_DATA_DIR", data.string()).unset("MVD_MODEL_PLACEMENT").unset("MVD_MODEL_CALIBRATION");
    fs::create_directories(data);
  }
  // The counter gives each record its own id: inst-1, inst-2 and so on. The 24 GPU layers are
  // chosen apart from the 30 of the measurement row below, so a preset shows which of the two it
  // was filled from.
  InstanceRecord instance(std::string model, std::vector<std::string> roles = {}) {
    InstanceRecord i;
    i.id = "inst-" + std::to_string(++count);
    i.model_file = std::move(model);
    i.roles = std::move(roles);
    i.runtime_id = "mvd-local-gguf";
    i.gpu_mode = "auto";
    i.cpu_weights = "auto";
    i.gpu_layers = 24;
    return i;
  }
  // A fatal assertion only leaves the function it stands in, which must return void. If the save
  // fails, the test is marked failed but its body goes on after this call.
  void instances(const std::vector<InstanceRecord>& list) { ASSERT_TRUE(save_instance_records(list).ok()); }
  // Takes raw text, not records, so that a test can also write measurements that do not parse.
  void rows(const std::string& json) { write_file(data / "offload-measurements.json", json); }
  // Built from `data`, not from the environment: it keeps naming the same path when a test points
  // MVD_DATA_DIR elsewhere.
  fs::path file() const { return data / "agent-presets.json"; }

  test::TempDir dir;
  // Initialized from `dir`, so it has to stay declared after it; members are built in declaration
  // order.
  fs::path data = dir.path() / "data";
  test::ScopedEnv env;
  int count = 0;
};

TEST_F(PresetStore, SeedingFromTheConfiguredInstances) {
  // No file, no instance: an empty file, nothing written.
  auto empty = PresetFile::load();
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(empty.value().file.presets.empty());
  // With nothing to seed from, the load answers an empty file but leaves the disk alone. Writing
  // one here would stop a later load from seeding once an instance exists.
  EXPECT_FALSE(fs::exists(file()));

  // `names` lists the expected presets in order, the active one first. The two `ram_` numbers are
  // only looked at when a second preset is expected and are left at 0 otherwise.
  struct Case {
    const char* what;
    std::vector<InstanceRecord> instances;
    std::string rows;
    std::vector<std::string> names;
    std::uint32_t ram_moe_layers, ram_gpu_layers;
  };
  const std::string q = "/m/qwen3.5-35B-A3B-Q4_K_M.gguf";
  // Two certified rows for the same model that differ in each placement number, so the 8 and 30
  // expected below can only come from the row with 32768 tokens and not from the one with 8192.
  const std::string row8 = R"({"model_path":")" + q + R"(","gpu_layers":0,"cpu_moe_layers":4,"context":8192,"certified":true})";
  const std::string row32 = R"({"model_path":")" + q + R"(","gpu_layers":30,"cpu_moe_layers":8,"context":32768,"certified":true})";
  // The instance with the agent role wins over an earlier one; without that role the first is
  // taken, named by its file stem in its own case. In the fourth row the instance already has 8
  // expert layers on the CPU, so the measurement adds no second preset, although its 30 GPU layers
  // differ from the instance's 24. Unreadable measurements cost only the second preset, not the
  // load.
  const std::vector<Case> cases = {
      {"the agent's instance, the qwen name", {instance("/m/Mistral-7B.gguf"), instance(q, {"agent"})}, "", {"Qwen 35B"}, 0, 0},
      {"the first instance in its own case", {instance("/m/Mistral-7B.gguf"), instance("/m/b.gguf")}, "", {"Mistral-7B"}, 0, 0},
      {"the expert row of the largest context", {instance(q)}, R"({"results":[)" + row8 + "," + row32 + "]}",
       {"Qwen 35B", "Qwen 35B · RAM"}, 8, 30},
      {"the same expert placement: one preset", {[&] { auto i = instance(q); i.cpu_moe_layers = 8; return i; }()},
       R"({"results":[)" + row32 + "]}", {"Qwen 35B"}, 0, 0},
      {"uncertified rows only: one preset", {instance(q)},
       R"({"results":[{"model_path":")" + q + R"(","cpu_moe_layers":8,"context":65536,"certified":false}]})",
       {"Qwen 35B"}, 0, 0},
      {"bad measurements: one preset", {instance(q)}, "{not json", {"Qwen 35B"}, 0, 0},
  };
  for (const auto& c : cases) {
    // Both the file and its backup must go: with the file left, the next load would read it, and
    // with only the backup left it would recover that one instead of seeding. One save leaves no
    // older generation.
    fs::remove(file());
    fs::remove(fs::path(file().string() + ".bak"));
    instances(c.instances);
    // A row without measurements must not find those of the row before it.
    if (c.rows.empty()) fs::remove(data / "offload-measurements.json");
    else rows(c.rows);
    auto loaded = PresetFile::load();
    ASSERT_TRUE(loaded.ok()) << c.what << ": " << loaded.message();
    const PresetFile& f = loaded.value().file;
    std::vector<std::string> names;
    for (const auto& p : f.presets) names.push_back(p.name);
    EXPECT_EQ(names, c.names) << c.what;
    ASSERT_FALSE(f.presets.empty());
    // Seeding activates the first preset, the one made from the instance itself, and not the
    // measured variant.
    EXPECT_EQ(f.active_id, f.presets[0].id) << c.what;
    if (f.presets.size() == 2) {
      EXPECT_EQ(f.presets[1].cpu_moe_layers, c.ram_moe_layers) << c.what;
      EXPECT_EQ(f.presets[1].gpu_layers, c.ram_gpu_layers) << c.what;
      EXPECT_EQ(f.presets[1].tested_note, kTestedOptionNote);
      EXPECT_NE(f.presets[1].id, f.presets[0].id);
    }
    // Saved as loaded, and read back the same.
    auto again = PresetFile::load();
    ASSERT_TRUE(again.ok());
    // The ids are part of the comparison. They are made from the clock, so equality also shows
    // that the second load read the file and did not seed anew.
    EXPECT_EQ(again.value().file, f) << c.what;
  }
  // The size is in bytes, and an accented letter takes two of them in UTF-8.
  EXPECT_EQ(kTestedOptionNote.size(), 68u);
}

// The catalog's name of the model, where it knows the file; the file's
// stem (and the Qwen rule) for one it does not.
TEST_F(PresetStore, AFirstPresetGoesByItsModelsCatalogName) {
  const std::string gemma = "/m/google/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf";
  // The lookup is installed for the whole process and outlives this statement, so the lambda holds
  // its own copy of the path. An empty optional means the file is unknown and the name falls back
  // to the stem.
  install_preset_model_names([gemma](const std::string& model_file) -> std::optional<std::string> {
    if (model_file == gemma) return "Gemma 3 4B";
    return std::nullopt;
  });
  // Also after a failed assertion: the names stay this test's own.
  struct Uninstall {
    ~Uninstall() { install_preset_model_names({}); }
  } uninstall;
  // The second row has the file name of the first in another folder. The lookup compares the full
  // path, so it does not match and the stem is used.
  const std::pair<std::string, std::string> rows[] = {
      {gemma, "Gemma 3 4B"},
      {"/m/local/gemma-3-4b-it-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M"},
      {"/m/qwen3.5-35B-A3B-Q4_K_M.gguf", "Qwen 35B"},
  };
  for (const auto& [model, name] : rows) {
    // Any generation left behind would be recovered in place of a new seeding, and the preset
    // would keep the name of the previous row.
    for (const char* end : {"", ".bak", ".bak.2", ".bak.3"}) fs::remove(file().string() + end);
    instances({instance(model, {"agent"})});
    auto loaded = PresetFile::load();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    ASSERT_EQ(loaded.value().file.presets.size(), 1u) << model;
    EXPECT_EQ(loaded.value().file.presets[0].name, name) << model;
  }
}

TEST_F(PresetStore, IdsWithinOneMillisecondAndInstanceDefaults) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000123));
  std::vector<AgentPreset> list;
  // The id is the time in milliseconds. While that id is taken, a counter is appended: first -1,
  // then -2 when -1 is in the list as well.
  EXPECT_EQ(next_preset_id(list, t), "preset-1765000000123");
  list.push_back({"preset-1765000000123", "a"});
  EXPECT_EQ(next_preset_id(list, t), "preset-1765000000123-1");
  list.push_back({"preset-1765000000123-1", "b"});
  EXPECT_EQ(next_preset_id(list, t), "preset-1765000000123-2");
  // A clock set before 1970 gives a negative count, which is held at 0 so that the id contains no
  // second minus sign.
  EXPECT_EQ(next_preset_id({}, std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), "preset-0");

  // Only the model file is set. The preset must still name a runtime and a CPU weight mode, and
  // its id must avoid the two already in `list`.
  InstanceRecord bare;
  bare.model_file = "/m/a.gguf";
  const AgentPreset p = preset_from_instance(bare, "A", "note", list, t);
  EXPECT_EQ(p.id, "preset-1765000000123-2");
  EXPECT_EQ(p.runtime_id, "mvd-local-gguf");
  EXPECT_EQ(p.cpu_weights, "auto");
  EXPECT_EQ(p.tested_note, "note");
}

TEST_F(PresetStore, LoadsThatRefuseTouchNothing) {
  // An instance to seed from is there on purpose: a load that took a broken file for an absent one
  // would seed and overwrite it, and the comparison below would show it.
  instances({instance("/m/a.gguf")});
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  };
  // The quoted text, then which file.
  const std::string invalid = "Le fichier des préréglages est invalide. Il est conservé sans modification. Le fichier "
                              "des préréglages est endommagé : " + file().string() + ".";
  // Each setup runs only when its turn comes, on a cleaned folder. The second row shows that a
  // good backup is not used while a damaged file stands in its place; a backup only serves when
  // the file is gone. The last two rows are failures of the system, not of the content, and so add
  // its own words after the French text.
  const std::vector<Case> cases = {
      {"an empty file", [&] { write_file(file(), ""); }, invalid},
      {"bad JSON beside a good backup",
       [&] {
         write_file(file(), "{bad");
         write_file(file().string() + ".bak", R"({"active_id":"","presets":[]})");
       },
       invalid},
      {"a link to itself", [&] { fs::create_symlink(file(), file()); },
       "Impossible de lire les préréglages. Le fichier est conservé. Un lien occupe la place du fichier " +
           file().string() + " : Mirvalde ne suit pas un tel lien et ne le remplace pas.\nDétails techniques : Too many "
                             "levels of symbolic links"},
      {"a path through a file", [&] {
         write_file(data / "plain", "x");
         env.set("MVD_DATA_DIR", (data / "plain").string());
       },
       "Impossible de lire les préréglages. Le fichier est conservé. Un fichier occupe la place d’un dossier sur le "
       "chemin de " + (data / "plain" / "agent-presets.json").string() + ".\nDétails techniques : Not a directory"},
  };
  for (const auto& c : cases) {
    // The last setup redirects the data folder, so the variable is set again before each row,
    // whatever their order.
    env.set("MVD_DATA_DIR", data.string());
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("agent-presets")) fs::remove(e.path());
    fs::remove(data / "plain");
    c.make();
    // The link test comes first because it looks at the link itself. `exists` follows links, and a
    // link to itself never resolves.
    const auto before = fs::is_symlink(file()) ? std::string("link") : fs::exists(file()) ? read_file(file()) : "";
    auto loaded = PresetFile::load();
    ASSERT_FALSE(loaded.ok()) << c.what;
    // The quoted text first, then the cause where the system told it.
    EXPECT_EQ(loaded.message(), c.want) << c.what;
    const auto after = fs::is_symlink(file()) ? std::string("link") : fs::exists(file()) ? read_file(file()) : "";
    EXPECT_EQ(after, before) << c.what;
    if (std::string(c.what) == "a link to itself")
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(file().string() + ".bak")))) << "no backup written";
  }
  env.set("MVD_DATA_DIR", data.string());
}

TEST_F(PresetStore, SavesKeepThreeGenerations) {
  // A damaged backup and no file, with and without an instance to seed
  // from: nothing is seeded over the copy, nothing written, and why.
  write_file(file().string() + ".bak", "{damaged");
  // The pass without an instance must come first, because the second pass saves one. That instance
  // stays, and the first save further down is seeded from it.
  for (bool seedable : {false, true}) {
    if (seedable) instances({instance("/m/a.gguf")});
    auto refused = PresetFile::load();
    ASSERT_FALSE(refused.ok()) << seedable;
    EXPECT_EQ(refused.message(), "No valid saved state: " + file().string() +
                                     ". Le fichier des préréglages est introuvable à sa place, " + file().string() +
                                     ", et sa copie de secours ne se lit pas : " + file().string() +
                                     ".bak (endommagée). Elle est conservée telle quelle ; rien n’y a été écrit.");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read_file(file().string() + ".bak"), "{damaged");
  }
  // The file gone, a good copy there: the copy's presets, not a seeding.
  write_file(file().string() + ".bak.2",
             R"({"active_id":"p1","presets":[{"id":"p1","name":"Le mien","model_file":"/m/b.gguf"}]})");
  auto recovered = PresetFile::load();
  ASSERT_TRUE(recovered.ok()) << recovered.message();
  ASSERT_EQ(recovered.value().file.presets.size(), 1u);
  EXPECT_EQ(recovered.value().file.presets[0].name, "Le mien");
  // Recovering only answers the presets; the file itself is not put back until something is saved.
  EXPECT_FALSE(fs::exists(file()));
  // Both copies go, or the next load would recover again and not seed.
  for (const char* b : {".bak", ".bak.2"}) fs::remove(file().string() + b);

  // First save ever: the file and generation 1 hold the seeded text.
  auto seeded = PresetFile::load();
  ASSERT_TRUE(seeded.ok()) << seeded.message();
  const std::string first = read_file(file());
  EXPECT_EQ(read_file(file().string() + ".bak"), first);
  EXPECT_EQ(first.back(), '}') << "no final line break";
  std::vector<std::string> texts = {first};
  PresetFile f = seeded.value().file;
  // Each round saves under a new name so that the four texts differ and can be told apart in the
  // generations.
  for (int i = 1; i <= 3; ++i) {
    f.presets[0].name = "Nom " + std::to_string(i);
    ASSERT_TRUE(PresetFile::save(seeded.value().path, f).ok());
    texts.push_back(read_file(file()));
  }
  // texts[0] is the seeded text and texts[3] the third save. The file holds the newest, and each
  // generation is one save older, so the seeded text has reached .bak.3 and a fourth save would
  // push it out.
  EXPECT_EQ(read_file(file()), texts[3]);
  EXPECT_EQ(read_file(file().string() + ".bak"), texts[2]);
  EXPECT_EQ(read_file(file().string() + ".bak.2"), texts[1]);
  EXPECT_EQ(read_file(file().string() + ".bak.3"), texts[0]);

  // Damaged between the load and the save, no good backup: refused, kept.
  for (const char* b : {".bak", ".bak.2", ".bak.3"}) write_file(file().string() + b, "{x");
  write_file(file(), "{broken");
  EXPECT_EQ(PresetFile::save(file(), f).message(), std::string(kFailed) + " Ce fichier et ses copies de secours sont "
                                                   "endommagés. Ils sont conservés tels quels à leur place : " +
                                                   file().string() + ". Rien n’y a été écrit.");
  EXPECT_EQ(read_file(file()), "{broken");

  // A parent folder that cannot be made.
  write_file(dir / "blocker", "x");
  // The parent would have to be created below a plain file. The message names that folder, not the
  // preset file, and says nothing of backups.
  EXPECT_EQ(PresetFile::save(dir / "blocker" / "sub" / "agent-presets.json", f).message(),
            "Impossible d’enregistrer les préréglages. Un fichier occupe la place d’un dossier sur le chemin de " +
                (dir / "blocker" / "sub").string() + ".\nDétails techniques : Not a directory");
}

TEST_F(PresetStore, TheSideInputs) {
  // These measurements are optional: absent or cut off in the middle, they read as no rows at all
  // and raise no error.
  EXPECT_TRUE(load_measure_rows().empty());
  rows(R"({"results":[{"model_path":"/m/a.gguf","context":8192,"tok_s":null}]})");
  ASSERT_EQ(load_measure_rows().size(), 1u);
  rows("[1,");
  EXPECT_TRUE(load_measure_rows().empty());

  EXPECT_TRUE(load_all_calibration_records().empty());
  const auto path = model_calibration_file_path();
  ASSERT_TRUE(path);
  CalibrationFile now, previous;
  now.records.resize(1);
  now.records[0].model_path = "/m/now.gguf";
  previous.records.resize(2);
  previous.records[0].model_path = "/m/old1.gguf";
  previous.records[1].model_path = "/m/old2.gguf";
  ASSERT_TRUE(json_save_calibration(*path, now).ok());
  auto only = load_all_calibration_records();
  ASSERT_EQ(only.size(), 1u);
  fs::path prev = *path;
  // `replace_extension` drops ".json" and adds the missing dot, which turns model-calibration.json
  // into model-calibration.previous.json.
  prev.replace_extension("previous.json");
  EXPECT_EQ(prev.filename(), "model-calibration.previous.json");
  ASSERT_TRUE(json_save_calibration(prev, previous).ok());
  auto both = load_all_calibration_records();
  ASSERT_EQ(both.size(), 3u);
  // The previous file's records come first and the current ones last, so a reader that lets later
  // records win ends with the current ones.
  EXPECT_EQ(both[0].model_path, "/m/old1.gguf");
  EXPECT_EQ(both[2].model_path, "/m/now.gguf");
}

}  // namespace
}  // namespace mvd
