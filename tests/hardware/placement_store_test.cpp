// The placement store: instance records in both JSON forms, the strict
// reading of saved placements (one bad entry hides the whole file), the
// queries, the derived instances and the saves, on real files in a scratch
// data folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "app/json_store.hpp"
#include "hardware/placement_store.hpp"
#include "hardware/role_instances.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// The thirteen keys a record must have, in the order they are written out. The braces are left off
// so that object() can append further keys and the refusal test can damage one value at a time.
constexpr const char* kRequired =
    R"("id":"inst-1","model_file":"/m/a.gguf","runtime_id":"mvd-local-gguf","roles":["agent"],"gpu_mode":"auto",)"
    R"("gpu_ids":[],"cpu_weights":"auto","context_tokens":4096,"backend":"","split_mode":"","tensor_split":[],)"
    R"("gpu_layers":0,"manual":false)";

// The extra text goes straight after the last required value, so it has to begin with its own
// comma.
std::string object(const std::string& extra = "") { return std::string("{") + kRequired + extra + "}"; }

TEST(InstanceRecord, ReadsWithDefaultsAndWritesEveryKey) {
  // An unknown key such as "name" is accepted and then lost: the text written back further down
  // does not hold it.
  auto r = codec::from_text<InstanceRecord>(object(R"(,"name":"ignored")"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(r->context_tokens, 4096u);
  EXPECT_TRUE(r->excluded_roles.empty());
  EXPECT_EQ(r->offload_profile, "");
  EXPECT_EQ(r->cpu_moe_layers, 0u);
  EXPECT_FALSE(r->cpu_moe_all);
  // An exact text comparison, so the key order counts: the four optional keys follow the required
  // ones and are written even when they hold their defaults.
  EXPECT_EQ(codec::to_compact(*r), object(R"(,"excluded_roles":[],"offload_profile":"","cpu_moe_layers":0,"cpu_moe_all":false)"));

  InstanceRecord full;
  full.id = "x";
  full.tensor_split = {3, 1};
  full.excluded_roles = {"front"};
  full.cpu_moe_all = true;
  auto back = codec::from_text<InstanceRecord>(codec::to_pretty(full));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, full);
  // A record with nothing filled in must also survive the round trip, which means empty strings
  // and lists are written as such and never left out.
  EXPECT_EQ(*codec::from_text<InstanceRecord>(codec::to_pretty(InstanceRecord{})), InstanceRecord{});
}

TEST(InstanceRecord, RefusesWhatIsNotExactlyARecord) {
  // Complete except for tensor_split, so its refusal can come only from the absent required key.
  const std::string missing_split = std::string("{") + R"("id":"i","model_file":"m","runtime_id":"r","roles":[],)" +
                                    R"("gpu_mode":"auto","gpu_ids":[],"cpu_weights":"auto","context_tokens":0,)" +
                                    R"("backend":"","split_mode":"","gpu_layers":0,"manual":false})";
  // After the missing key come a repeated one, null for an optional number, null for a list,
  // 4294967296 (one past 32 bits), a negative count, a fraction in an integer list and text after
  // the closing brace. The replace lengths (9, 4, 14 and 17) are those of the text searched for,
  // so editing kRequired means checking them again.
  const std::string bad[] = {
      missing_split,
      object(R"(,"id":"again")"),
      object(R"(,"cpu_moe_layers":null)"),
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("[\"agent\"]"), 9, "null") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("4096"), 4, "4294967296") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("\"gpu_layers\":0"), 14, "\"gpu_layers\":-1") + "}",
      std::string("{") + std::string(kRequired).replace(std::string(kRequired).find("\"tensor_split\":[]"), 17, "\"tensor_split\":[1.5]") + "}",
      object() + " x",
  };
  for (const auto& text : bad) EXPECT_FALSE(codec::from_text<InstanceRecord>(text).ok()) << text;
  // The second tensor_split equals the first, so it is the repetition itself that is refused, not
  // a conflict between values.
  EXPECT_FALSE(codec::from_text<InstanceRecord>(object(R"(,"tensor_split":[])")).ok()) << "a repeated key";
}

TEST(InstanceRecord, ArrayForm) {
  // Left without its closing bracket so that values can be appended. The array gives the fields by
  // position, in the same order as the keys of the object form, so moving a field would change the
  // meaning of arrays already saved.
  const std::string thirteen = R"(["i","/m/a.gguf","mvd-local-gguf",[],"auto",[],"auto",0,"","",[],0,false)";
  // Thirteen values are enough, and the four optional ones may follow to make seventeen. An
  // eighteenth is refused, as is an array that stops after two.
  auto short_form = codec::from_text<InstanceRecord>(thirteen + "]");
  ASSERT_TRUE(short_form.ok()) << short_form.message();
  EXPECT_EQ(short_form->model_file, "/m/a.gguf");
  auto full = codec::from_text<InstanceRecord>(thirteen + R"(,["front"],"p",2,true])");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->excluded_roles, std::vector<std::string>{"front"});
  EXPECT_EQ(full->cpu_moe_layers, 2u);
  EXPECT_TRUE(full->cpu_moe_all);
  EXPECT_FALSE(codec::from_text<InstanceRecord>(thirteen + R"(,["front"],"p",2,true,1])").ok());
  EXPECT_FALSE(codec::from_text<InstanceRecord>(R"(["i","/m/a.gguf"])").ok());
}

class PlacementStore : public ::testing::Test {
 protected:
  // Each test gets its own data folder holding two real model files, which the path comparisons
  // need in order to resolve other spellings. The override is removed because a value inherited
  // from the caller's environment would send the tests to another file.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    env.unset("MVD_MODEL_PLACEMENT");
    test::write_file(data / "models" / "a.gguf", "a");
    test::write_file(data / "models" / "b.gguf", "b");
    a = (data / "models" / "a.gguf").string();
    b = (data / "models" / "b.gguf").string();
  }
  std::filesystem::path path() const { return data / "model-placement.json"; }
  void write(const std::string& text) const { test::write_file(path(), text); }

  // The plan most tests start from: manual, multi-GPU, split 1:1 over two cards. Tests change the
  // one field they are about, so a new default here affects the derived records and texts expected
  // further down.
  static SavedPlacement placement(std::string model, std::string mode = "multi", bool manual = true) {
    SavedPlacement p;
    p.model_file = std::move(model);
    p.mode = std::move(mode);
    p.backend = "cuda";
    p.gpu_ids = {"nvidia-0", "nvidia-1"};
    p.split_mode = "layer";
    p.tensor_split = {1, 1};
    p.gpu_layers = 32;
    p.context_tokens = 8192;
    p.manual = manual;
    return p;
  }
  static std::string text_of(const SavedPlacement& p) { return codec::to_compact(p); }

  // Members are destroyed in reverse order, so env goes before the folder its variables point to.
  test::TempDir data;
  test::ScopedEnv env;
  std::string a, b;
};

TEST_F(PlacementStore, LocationFollowsTheTrimmedOverride) {
  EXPECT_EQ(placement_file_path(), path());
  env.set("MVD_MODEL_PLACEMENT", "   ");
  EXPECT_EQ(placement_file_path(), path()) << "blanks count as unset";
  // Blanks and a tab around the path are trimmed, while the value of blanks alone above falls back
  // to the data folder.
  env.set("MVD_MODEL_PLACEMENT", "  " + (data / "elsewhere" / "p.json").string() + " \t");
  EXPECT_EQ(placement_file_path(), data / "elsewhere" / "p.json");
  // Nothing here creates "elsewhere", so the save has to make the folder itself.
  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  EXPECT_TRUE(std::filesystem::exists(data / "elsewhere" / "p.json"));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(PlacementStore, NoDataFolderAndNoOverride) {
  // Each of these could supply a data folder, so all four have to go. SetUp has already removed
  // the override.
  for (const char* v : {"MVD_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) env.unset(v);
  ASSERT_FALSE(placement_file_path());
  EXPECT_TRUE(load_saved_placements().empty());
  EXPECT_TRUE(load_instance_records().empty());
  // Without a location, reading gives empty lists but writing must report failure, or the caller
  // would believe the change was kept.
  for (const auto& r : {save_instance_records({}), save_model_placement(placement(a)), save_placement_file({})}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Configuration multi-GPU indisponible");
  }
  // The backup counts this as having nothing to copy: success with an empty path, the same answer
  // as for a store that does not exist yet.
  auto copied = backup_placement_file();
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, "");
}

// What reads, and what makes the whole file unreadable.
TEST_F(PlacementStore, ReadingTable) {
  const std::string good = text_of(placement(a));
  // Replaces the first occurrence in a good entry. The searched text must be present: otherwise
  // find returns npos and replace throws, so a renamed key shows up as an exception and not as a
  // case that tests nothing.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::size_t placements;  // SIZE_MAX: unreadable
  };
  // Unknown keys are allowed in the file and in an entry, but a missing or repeated key or a wrong
  // type is not. The bounds of gpu_layers lie between 4294967295, which reads, and 4294967296,
  // which does not; 32.0 is refused although its value is whole. The entry holding just a
  // model_file takes the two good ones before it down with it.
  const Case cases[] = {
      {"{}", 0},
      {R"({"placements":[]})", 0},
      {R"({"placements":[)" + good + R"(],"extra":{"any":[1,null]}})", 1},
      {R"({"placements":[)" + good + "," + with(R"("manual":true)", R"("manual":false,"note":"x")") + "]}", 2},
      {R"({"placements":[)" + with(R"(,"context_tokens":8192)", "") + "]}", SIZE_MAX},
      {R"({"placements":[)" + with(R"("gpu_layers":32)", R"("gpu_layers":-1)") + "]}", SIZE_MAX},
      {R"({"placements":[)" + with(R"("gpu_layers":32)", R"("gpu_layers":4294967296)") + "]}", SIZE_MAX},
      {R"({"placements":[)" + with(R"("gpu_layers":32)", R"("gpu_layers":4294967295)") + "]}", 1},
      {R"({"placements":[)" + with(R"("gpu_layers":32)", R"("gpu_layers":32.0)") + "]}", SIZE_MAX},
      {R"({"placements":[)" + with(R"("manual":true)", R"("manual":1)") + "]}", SIZE_MAX},
      {R"({"placements":[)" + with(R"("mode":"multi")", R"("mode":"multi","mode":"single")") + "]}", SIZE_MAX},
      {R"({"placements":[)" + good + "," + good + R"(,{"model_file":"x"}]})", SIZE_MAX},
      {R"({"placements":[],"placements":[]})", SIZE_MAX},
      {"not json", SIZE_MAX},
  };
  for (const auto& c : cases) {
    write(c.text);
    // load() reports no error: an unreadable file looks the same as an empty one. That is why the
    // strict parse is checked beside it, as it alone tells {"placements":[]} from a damaged file.
    const auto file = PlacementFile::load();
    const bool readable = c.placements != SIZE_MAX;
    EXPECT_EQ(file.placements.size(), readable ? c.placements : 0u) << c.text;
    EXPECT_EQ(codec::from_text<PlacementFile>(c.text).ok(), readable) << c.text;
    EXPECT_TRUE(file.instances.empty() || readable) << c.text;
  }
}

TEST_F(PlacementStore, AnUnreadableFileIsNeverOverwritten) {
  std::string text = R"({"placements":[)" + text_of(placement(a)) + "]}";
  // 22 is the length of the removed text, comma included. The rest of the file stays valid JSON,
  // so the damage is just one missing required key.
  text.replace(text.find(R"(,"context_tokens":8192)"), 22, "");
  write(text);
  EXPECT_TRUE(load_saved_placements().empty());
  EXPECT_FALSE(saved_placement_for_model(a));
  EXPECT_TRUE(load_instance_records().empty()) << "no instances from an unreadable file";
  // A change is refused naming the file and why, never as a bare
  // "Configuration multi-GPU indisponible".
  for (const auto& r : {save_instance_records({}), save_model_placement(placement(b))}) {
    // Even saving an empty instance list is refused. Since an unreadable file loads as empty,
    // going ahead would replace the user's placements with nothing.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "No valid saved state: " + path().string() +
                               ". Le fichier du placement des modèles est endommagé. Il est conservé tel quel à sa "
                               "place : " + path().string() + ". Rien n’y a été écrit.");
  }
  EXPECT_EQ(test::read_file(path()), text);
}

TEST_F(PlacementStore, QueriesTakeTheFirstManualEntryOfTheSameFile) {
  // The "." makes the text differ from a while naming the same file, so the lookups below can
  // match only by resolving the path.
  auto same_a = placement((data / "models" / "." / "a.gguf").string(), "single");
  same_a.context_tokens = 4096;
  auto multi_a = placement(a);
  auto unmanual_b = placement(b, "multi", false);
  auto cased = placement(b, "Multi");
  PlacementFile file;
  // The order matters: each lookup takes the first entry that qualifies. The unmanual entry stands
  // before the manual one for b, and the "single" entry before the "multi" one for a, so a lookup
  // that skipped a condition would return the wrong one.
  file.placements = {unmanual_b, cased, same_a, multi_a};
  ASSERT_TRUE(save_placement_file(file).ok());

  EXPECT_EQ(saved_placement_for_model(a), same_a) << "another spelling of the same file, first in file order";
  // This query also asks for mode "multi", so it passes over same_a, which the general lookup has
  // just returned.
  EXPECT_EQ(saved_multi_gpu_placement(a), multi_a);
  // The general lookup asks for a manual entry but does not look at the mode, so "Multi" is good
  // enough here.
  EXPECT_EQ(saved_placement_for_model(b), cased);
  EXPECT_FALSE(saved_multi_gpu_placement(b)) << "\"Multi\" is not \"multi\" and the other entry is not manual";
  EXPECT_FALSE(saved_placement_for_model((data / "models" / "c.gguf").string()));
  EXPECT_TRUE(has_manual_placement());

  // Replacing a's placement keeps b's entries (the unmanual one too) in order
  // and puts the new one last.
  auto fresh = placement(a, "single");
  fresh.gpu_ids = {"nvidia-1"};
  ASSERT_TRUE(save_model_placement(fresh).ok());
  // Both earlier entries for a are gone, including the one spelled with ".". Removing by text
  // alone would leave that one in front, and it would keep winning the lookup.
  EXPECT_EQ(load_saved_placements(), (std::vector<SavedPlacement>{unmanual_b, cased, fresh}));

  file.placements = {unmanual_b};
  ASSERT_TRUE(save_placement_file(file).ok());
  EXPECT_FALSE(has_manual_placement());
  EXPECT_TRUE(load_instance_records().empty()) << "an unmanual placement gives no instance";
  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  // Saving instances, even none, rewrites the file but must carry the placements over unchanged.
  ASSERT_TRUE(save_instance_records({}).ok());
  EXPECT_EQ(load_saved_placements(), (std::vector<SavedPlacement>{unmanual_b, placement(a)}));
}

TEST_F(PlacementStore, DerivedInstancesAreStableAndNeverWritten) {
  auto twin = placement((data / "models" / "." / "a.gguf").string());  // the same plan again
  auto other_split = placement(a);
  other_split.tensor_split = {3, 1};
  auto single_b = placement(b, "single");
  single_b.gpu_ids = {};
  single_b.backend = "";
  PlacementFile file;
  // Five entries give three instances: the unmanual one is left out and twin is the first plan
  // again under another spelling. other_split stays because its tensor_split differs, so the
  // comparison covers the plan and not just the model.
  file.placements = {placement(a), placement(b, "multi", false), twin, other_split, single_b};
  ASSERT_TRUE(save_placement_file(file).ok());
  const auto before = test::read_file(path());

  const auto derived = load_instance_records();
  ASSERT_EQ(derived.size(), 3u);
  // The records are worked out afresh on each load while nothing is stored, so the same file has
  // to give the same identifiers and order every time.
  EXPECT_EQ(derived, load_instance_records());
  EXPECT_EQ(test::read_file(path()), before);
  EXPECT_EQ(derived[0].id, "inst-1");
  // Identifiers count the instances produced, not the placements: other_split is the fourth entry
  // but becomes inst-2.
  EXPECT_EQ(derived[1].id, "inst-2");
  EXPECT_EQ(derived[1].tensor_split, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(derived[2].id, "inst-3");
  // Fields not set here keep their defaults and are compared too, so a derived record must not
  // bring along roles or offload settings of its own.
  InstanceRecord want;
  want.id = "inst-1";
  want.model_file = a;
  want.runtime_id = "mvd-local-gguf";
  want.gpu_mode = "selected";
  want.gpu_ids = {"nvidia-0", "nvidia-1"};
  want.cpu_weights = "auto";
  want.context_tokens = 8192;
  want.backend = "cuda";
  want.split_mode = "layer";
  want.tensor_split = {1, 1};
  want.gpu_layers = 32;
  want.manual = true;
  EXPECT_EQ(derived[0], want);
  // Naming cards gives "selected", as in the first record. single_b names none and gives "auto".
  EXPECT_EQ(derived[2].gpu_mode, "auto");
  EXPECT_EQ(instances_from_placements({placement(b)}).size(), 1u);

  // Two instances of a: no single context; one of b below 512: none either.
  EXPECT_EQ(instance_context_tokens(a), 0u);
  EXPECT_EQ(instance_context_tokens(b), 8192u);
  // Saved records take the place of the derived ones: after this save the lookup for b sees 511
  // and answers 0, although its placement still says 8192. 511 is the largest value below the
  // limit.
  auto records = derived;
  records[2].context_tokens = 511;
  ASSERT_TRUE(save_instance_records(records).ok());
  EXPECT_EQ(instance_context_tokens(b), 0u);
  EXPECT_EQ(load_saved_placements(), file.placements) << "the placements stay as they were";
}

// Looks at the folder itself and not below it. Directory order is unspecified, so the result is
// sorted to stay the same between runs.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Copies are never replaced: two within one second give two files, the
// first still holding what was there before the change.
TEST_F(PlacementStore, BackupCopiesBesideTheStore) {
  auto copied = backup_placement_file();
  ASSERT_TRUE(copied.ok());
  // The value is the path of the copy. Empty means there was no store to copy, which callers must
  // tell apart from a failure.
  EXPECT_EQ(*copied, "");
  EXPECT_TRUE(entries_of(data.path(), "model-placement.backup-offload-").empty()) << "nothing to copy, nothing made";

  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  const auto original = test::read_file(path());
  const auto first = backup_placement_file();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(save_model_placement(placement(b)).ok());
  const auto second = backup_placement_file();
  ASSERT_TRUE(second.ok());
  // The two backups normally fall within the same second, so the time in the name is not enough to
  // keep them apart.
  ASSERT_NE(*first, *second);
  EXPECT_EQ(test::read_file(*first), original);
  EXPECT_EQ(test::read_file(*second), test::read_file(path()));
  for (const auto& copy : {*first, *second}) {
    EXPECT_EQ(std::filesystem::path(copy).parent_path(), data.path());
    // The copy must be readable and writable by its owner alone, whatever the process's umask
    // would have allowed.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(entries_of(data.path(), "model-placement.backup-offload-").size(), 2u);
  EXPECT_TRUE(entries_of(data.path(), ".model-placement.copy").empty()) << "no temporary file left";

  // The caller chooses the beginning of the name, so copies made for different purposes can be
  // told apart in the folder.
  auto migration = copy_placement_file_aside("model-placement.backup-");
  ASSERT_TRUE(migration.ok());
  EXPECT_TRUE(std::filesystem::path(*migration).filename().string().starts_with("model-placement.backup-"));
  EXPECT_EQ(test::read_file(*migration), test::read_file(path()));
}

// Four names taken in one second: the copy goes to the first free suffix.
TEST_F(PlacementStore, BackupTakesTheNextFreeSuffix) {
  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // Names for this second and the next, so the clock turning over in between
  // changes nothing.
  for (auto s : {seconds, seconds + 1}) {
    // For each of the two seconds the plain name and the "-2" name are occupied, so the first free
    // one ends in "-3.json".
    const std::string stem = "model-placement.backup-offload-" + std::to_string(s);
    test::write_file(data / (stem + ".json"), "taken");
    test::write_file(data / (stem + "-2.json"), "taken");
  }
  const auto copied = backup_placement_file();
  ASSERT_TRUE(copied.ok());
  EXPECT_TRUE(std::filesystem::path(*copied).filename().string().ends_with("-3.json")) << *copied;
  EXPECT_EQ(test::read_file(*copied), test::read_file(path()));
  // The occupied files must still hold their own text, which shows that a taken name was passed
  // over and not written to.
  for (const auto& e : entries_of(data.path(), "model-placement.backup-offload-"))
    if (e != std::filesystem::path(*copied)) EXPECT_EQ(test::read_file(e), "taken");
}

// The copy made as a second name: the same names as the byte copy, and the
// bytes of the moment it was made, through the saves that follow.
TEST_F(PlacementStore, BackupBeforeReplaceKeepsItsBytesThroughTheSaves) {
  // This variant follows the same convention as the byte copy: no store yet means success, an
  // empty path and no file made.
  auto none = backup_placement_file_before_replace();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(entries_of(data.path(), "model-placement.backup-offload-").empty());

  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  const auto original = test::read_file(path());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // Just the plain name is occupied here, for this second and the next, so the copy has to end in
  // "-2.json".
  for (auto s : {seconds, seconds + 1}) test::write_file(data / ("model-placement.backup-offload-" + std::to_string(s) + ".json"), "taken");
  const auto copied = backup_placement_file_before_replace();
  ASSERT_TRUE(copied.ok());
  EXPECT_TRUE(std::filesystem::path(*copied).filename().string().ends_with("-2.json")) << *copied;
  EXPECT_EQ(std::filesystem::path(*copied).parent_path(), data.path());
  EXPECT_EQ(test::read_file(*copied), original);
  // A second name shares its bytes with the store's file. It keeps the old ones only because a
  // save puts a new file in place; a save that wrote into the existing file would change the copy
  // as well.
  for (const auto& next : {placement(b), placement(a, "single")}) {
    ASSERT_TRUE(save_model_placement(next).ok());
    // Makes sure the save really changed the store, otherwise the unchanged copy would prove
    // nothing.
    EXPECT_NE(test::read_file(path()), original);
    EXPECT_EQ(test::read_file(*copied), original) << "the store replaced its file, the copy kept its bytes";
  }
  for (const auto& e : entries_of(data.path(), "model-placement.backup-offload-"))
    if (e != std::filesystem::path(*copied)) EXPECT_EQ(test::read_file(e), "taken");
}

// A copy that cannot be written whole: the failure text, no partial file,
// the store as it was.
TEST_F(PlacementStore, BackupThatCannotBeWrittenLeavesNothing) {
  auto big = placement(a);
  // The long path pushes the file well past the limit set below, so the copy fails partway and not
  // at its first byte. The assertion on 1024 keeps that margin if the format becomes shorter.
  big.model_file = a + std::string(2000, 'x');
  ASSERT_TRUE(save_model_placement(big).ok());
  const auto before = test::read_file(path());
  ASSERT_GT(before.size(), 1024u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error that the backup can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit low = saved;
  // Lowering only the soft limit is what allows it to be raised again afterwards without
  // privileges.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // The limit and the handler are put back before any check on the result. A failing ASSERT
  // returns at once and would leave the tests that follow with files capped at 512 bytes.
  const auto copied = backup_placement_file();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.message(), "Sauvegarde de la configuration impossible.\nDétails techniques : File too large");
  EXPECT_TRUE(entries_of(data.path(), "model-placement.backup-offload-").empty());
  // The temporary file is checked as well as the final name, as the first bytes may already have
  // been written when the limit was hit.
  EXPECT_TRUE(entries_of(data.path(), ".model-placement.copy").empty());
  EXPECT_EQ(test::read_file(path()), before);
}

// Two edits at once: the second waits for the first, and both changes are in
// the file, a launcher's new instance as well as another model's placement.
TEST_F(PlacementStore, EditsAtOnceAllSurvive) {
  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  std::atomic<int> calls{0};
  std::atomic<bool> placement_done{false}, instance_done{false};
  std::vector<std::thread> others;
  // Starts as true so that the test fails if the hook is never called. Only a hook that ran and
  // saw both edits still waiting sets it to false.
  bool finished_early = true;
  InstanceRecord launched;
  launched.id = "inst-launch";
  launched.model_file = b;
  launched.runtime_id = "mvd-local-gguf";
  // The hook runs inside an edit, while the others have to wait. The edits started here call it
  // too, so the counter lets just the first call start threads; otherwise each edit would start
  // two more.
  set_placement_edit_hook([&] {
    if (calls.fetch_add(1) != 0) return;
    others.emplace_back([&] {
      EXPECT_TRUE(save_model_placement(placement(b, "single")).ok());
      placement_done = true;
    });
    others.emplace_back([&] {
      EXPECT_TRUE(add_instance_record(launched).ok());
      instance_done = true;
    });
    // Gives the two threads time to finish if nothing holds them back. Joining them here would
    // deadlock, as they are waiting for the edit this hook is part of.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished_early = placement_done || instance_done;
  });
  // Nothing is stored yet, so this is the one record derived from a's placement. Saving it with a
  // role turns it into a stored instance.
  auto records = load_instance_records();
  ASSERT_EQ(records.size(), 1u);
  records[0].roles = {"agent"};
  const auto first = save_instance_records(records);
  // The threads are joined before the hook is cleared, since their edits still call it and it
  // refers to locals of this test.
  for (auto& t : others) t.join();
  set_placement_edit_hook({});
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(finished_early) << "the other edits waited for the first";
  const auto file = PlacementFile::load();
  EXPECT_EQ(file.placements, (std::vector<SavedPlacement>{placement(a), placement(b, "single")}));
  // The stored instances now decide, so b's new placement adds no derived one: there is the edited
  // record and the launched one. Had the later edits started from a copy read too early, the agent
  // role or one of the additions would be missing.
  ASSERT_EQ(file.instances.size(), 2u);
  EXPECT_EQ(file.instances[0].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(file.instances[1], launched);
}

// An error from the change writes nothing.
TEST_F(PlacementStore, AFailedChangeWritesNothing) {
  ASSERT_TRUE(save_model_placement(placement(a)).ok());
  const auto before = test::read_file(path());
  const auto r = edit_placement_file([](PlacementFile& f) -> Result<void> {
    // The change is made before the failure on purpose: the placements are already cleared in
    // memory, and none of that may reach the disk. The error text comes back to the caller as it
    // was given.
    f.placements.clear();
    return fail("non");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "non");
  EXPECT_EQ(test::read_file(path()), before);
}

TEST(InstanceRecord, RoleInstancesAndModelMatching) {
  test::TempDir dir;
  test::write_file(dir / "a.gguf", "x");
  InstanceRecord old;
  old.id = "inst-auto-2";
  old.model_file = (dir / "a.gguf").string();
  old.runtime_id = "mvd-local-gguf";
  old.roles = {"front", "vision"};
  // Three wishes meet one existing record. "front" matches it through the other spelling of its
  // path, "vision" is dropped because nothing asks for it, the agent on /m/b.gguf gets a new
  // instance, and the ollama entry gets none.
  const auto out = ensure_role_instances(
      {old}, {{"front", "mvd-local-gguf", (dir / "." / "a.gguf").string()}, {"agent", "mvd-local-gguf", "/m/b.gguf"},
              {"agent", "ollama", "llama3"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].roles, std::vector<std::string>{"front"});
  EXPECT_EQ(out[1].id, "inst-auto-3") << "raised past the identifier already taken";
  EXPECT_EQ(out[1].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(out[1].gpu_mode, "auto");
  EXPECT_EQ(out[1].cpu_weights, "auto");
  EXPECT_TRUE(model_paths_equal((dir / "a.gguf").string(), (dir / "." / "a.gguf").string()));
  // Neither file exists, so there is nothing to resolve and the two texts are compared with their
  // case kept.
  EXPECT_FALSE(model_paths_equal("/none/A.gguf", "/none/a.gguf"));
  EXPECT_EQ(instances_for_model(out, (dir / "a.gguf").string()).size(), 1u);
  // Checked as a step and not as a value, because other callers in the same process may already
  // have drawn identifiers.
  const auto first = next_shared_id();
  EXPECT_EQ(next_shared_id(), first + 1);
}

TEST(ModelFileKey, LinksMeetTheirFileAndSpellingsStayApart) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  test::write_file(dir / "real" / "a.gguf", "GGUF");
  // The link is on the folder, not on the file, so the whole path has to be resolved for the two
  // spellings to meet.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  const auto real = (dir / "real" / "a.gguf").string();
  const auto linked = (dir / "link" / "a.gguf").string();
  EXPECT_EQ(model_file_key(linked), model_file_key(real));
  EXPECT_EQ(model_file_key(linked), std::filesystem::canonical(real).string());
  InstanceRecord r;
  r.model_file = linked;
  EXPECT_TRUE(instance_matches_model(r, real));
  // No A.gguf was created, so this path keeps its text and does not match. This relies on a file
  // system that tells upper and lower case apart.
  EXPECT_FALSE(instance_matches_model(r, (dir / "real" / "A.gguf").string()));
  // Missing files keep their text: no case folding, no separator rewriting.
  EXPECT_EQ(model_file_key("/none/A.gguf"), "/none/A.gguf");
  EXPECT_EQ(model_file_key("C:\\m\\a.gguf"), "C:\\m\\a.gguf");
  // Two files whose names differ in one invalid UTF-8 byte stay two keys.
  const std::string one = (dir / "real").string() + "/m\xff.gguf", two = (dir / "real").string() + "/m\xfe.gguf";
  test::write_file(one, "GGUF");
  test::write_file(two, "GGUF");
  EXPECT_NE(model_file_key(one), model_file_key(two));
  EXPECT_FALSE(model_paths_equal(one, two));
  // Two empty paths count as equal, so callers that must not match a record without a model have
  // to test for that themselves.
  EXPECT_TRUE(model_paths_equal("", ""));
}

// Inside a scope the keys are the same as resolving every path whole, for
// every spelling a folder lookup could get wrong.
TEST(ModelFileKey, AScopeGivesTheKeysOfWholeResolution) {
  test::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "real" / "sub");
  test::write_file(root / "real" / "a.gguf", "GGUF");
  test::write_file(root / "real" / "sub" / "b.gguf", "GGUF");
  std::filesystem::create_symlink(root / "real", root / "link");
  std::filesystem::create_symlink(root / "real" / "sub" / "b.gguf", root / "real" / "to-b.gguf");
  std::filesystem::create_symlink(root / "none.gguf", root / "real" / "dangling.gguf");
  // Resolving a folder once and appending the file name goes wrong when the last part is itself a
  // link, is "..", or is empty after a trailing slash. The list also holds a dangling link, a
  // missing file, a path that goes on below a regular file, and a relative name with no folder.
  const std::vector<std::string> paths = {
      (root / "real" / "a.gguf").string(),
      (root / "link" / "a.gguf").string(),
      (root / "real" / "to-b.gguf").string(),            // the file itself is a link
      (root / "link" / "to-b.gguf").string(),
      (root / "real" / "sub" / ".." / "a.gguf").string(),
      (root / "link" / "sub" / ".." / "a.gguf").string(),  // ".." after a link goes to the link's target
      (root / "real" / "dangling.gguf").string(),
      (root / "real" / "missing.gguf").string(),
      (root / "real").string() + "//a.gguf",
      (root / "real" / "sub").string() + "/",
      (root / "real" / "sub" / "..").string(),
      (root / "real" / "a.gguf" / "x").string(),
      "relative.gguf",
  };
  std::vector<std::string> whole;
  // Taken before the scope exists, so these are the keys of plain resolution that the scope is
  // measured against.
  for (const auto& p : paths) whole.push_back(model_file_key(p));
  {
    ModelFileKeyScope scope;
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(model_file_key(paths[i]), whole[i]) << paths[i];
    // Asked again, from the folders already resolved.
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(model_file_key(paths[i]), whole[i]) << paths[i];
  }
  // Fixed points beside the comparison, since both ways could agree and still be wrong: the linked
  // folder meets the real file, the link behind a link reaches b.gguf, and the missing file keeps
  // its text. The indices follow the order of paths, so new spellings belong at the end.
  EXPECT_EQ(whole[1], whole[0]);
  EXPECT_EQ(whole[3], std::filesystem::canonical(root / "real" / "sub" / "b.gguf").string());
  EXPECT_EQ(whole[7], paths[7]);
}

}  // namespace
}  // namespace mvd
