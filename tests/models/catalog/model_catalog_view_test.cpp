// The whole catalog view from stand-in services and a chosen catalog: its
// header, its families, its entries and profiles, and its JSON form, every
// key of every record always written.
#include "models/catalog/model_catalog_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "catalog_store_fixture.hpp"
#include "models/catalog/catalog_checks.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGiB = 1073741824;

// The id is built before the repository is moved away, and the path is built from the id. With an
// empty repository the id starts with a slash, so "mine.gguf" gets the path "/models//mine.gguf".
models::StoredModelView stored(std::string repository, std::string file, std::uint64_t bytes) {
  models::StoredModelView v;
  v.id = repository + "/" + file;
  v.repository = std::move(repository);
  v.file = file;
  v.bytes = bytes;
  v.path = "/models/" + v.id;
  return v;
}

// A catalog that does not parse records a failure and yields an empty one, so the source callbacks
// that call this can still return a value.
ProductCatalog catalog_of(const std::string& text) {
  auto c = parse_product_catalog(text);
  EXPECT_TRUE(c.ok()) << c.message();
  return c.ok() ? *c : ProductCatalog{};
}

// A processor-only machine with 16 GiB, an empty store and no probes; the
// small two-model catalog, "bundled", with no endpoint.
ModelCatalogViewSources quiet_sources() {
  // Tests take this baseline and replace single callbacks. The callbacks capture nothing, not even
  // the local reference below, so the struct can be returned and copied freely.
  ModelCatalogViewSources s;
  CatalogViewSources& in = s.inputs;
  in.machine_profile = [] {
    MachineProfile p;
    p.total_ram_bytes = 16 * kGiB;
    p.available_ram_bytes = 12 * kGiB;
    p.pagefile_total_bytes = 4 * kGiB;
    return p;
  };
  in.gpu_devices = [] { return std::vector<GpuDevice>{}; };
  in.runtime_backends = [] { return std::vector<std::string>{}; };
  in.store_root = [] { return fs::path(); };
  in.disk_free = [](const fs::path&) { return platform::DiskFree{}; };
  in.store_list = [] { return std::vector<models::StoredModelView>{}; };
  // The return type is spelled out because a bare Error would otherwise be deduced instead of a
  // Result. The view has to be built even though this source fails.
  in.role_states = []() -> Result<RoleCapabilityStatus> { return Error("no settings"); };
  in.capability_cache = [] { return std::vector<CapabilitySummary>{}; };
  s.active_catalog = [] { return ActiveCatalog{catalog_of(test::kBaseCatalog), "bundled", ""}; };
  s.remote_refresh = [] { return false; };
  return s;
}

const json::Object& object_of(const json::Value& v) { return v.as_object(); }

// Keys come in the order the object iterates them; the tests here use only their number.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object_of(v)) keys.push_back(k);
  return keys;
}

// Writes the view and parses it back, so tests look at the real JSON. If writing fails, "null" is
// parsed instead, which keeps that one failure from causing a second in the parser.
json::Value written(const ModelCatalogView& view) {
  auto text = write_model_catalog_view_json(view);
  EXPECT_TRUE(text.ok());
  auto value = json::parse(text.ok() ? *text : "null");
  EXPECT_TRUE(value.ok());
  return value.ok() ? *value : json::Value();
}

// An empty root path stands for no store: the root is written as empty text and the free space as
// 0, while catalog, profiles and models are filled as usual.
TEST(ModelCatalogView, WithoutAStoreRoot) {
  const ModelCatalogView view = build_model_catalog_view(quiet_sources());
  EXPECT_EQ(view.storage_root, "");
  EXPECT_EQ(view.free_disk_bytes, 0u);
  EXPECT_EQ(view.schema, 1u);
  EXPECT_EQ(view.catalog_version, 3u);
  EXPECT_EQ(view.source, "bundled");
  EXPECT_EQ(view.trust_source, "bundled");
  EXPECT_FALSE(view.remote_refresh);
  ASSERT_EQ(view.profiles.size(), 3u);
  EXPECT_EQ(view.profiles[0].id, "rapide");
  EXPECT_EQ(view.profiles[1].id, "balanced");
  EXPECT_EQ(view.profiles[2].id, "max");
  ASSERT_EQ(view.models.size(), 2u);
  EXPECT_EQ(view.models[0].catalog_id, "qwen05");
  EXPECT_EQ(view.models[1].catalog_id, "gemma4");
}

// A stored file goes by its catalog model's name by the store entry's
// repository and file; the companion, a file of another repository and an
// unknown path go by none.
TEST(ModelCatalogView, TheDisplayNameOfAStoredFile) {
  ModelCatalogViewSources s = quiet_sources();
  s.inputs.store_list = [] {
    return std::vector<models::StoredModelView>{
        stored("ggml-org/gemma-3-4b-it-GGUF", "gemma-3-4b-it-Q4_K_M.gguf", 2489757856),
        stored("ggml-org/gemma-3-4b-it-GGUF", "mmproj-model-f16.gguf", 851251104),
        stored("someone/else", "qwen2.5-0.5b-instruct-q8_0.gguf", 675710816),
        stored("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q8_0.gguf", 675710816),
    };
  };
  // The lookup goes from path to store entry, and from its repository and file to the catalog
  // model. The fourth row has a file name the catalog knows, but under another repository; the
  // last has no store entry at all.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"/models/ggml-org/gemma-3-4b-it-GGUF/gemma-3-4b-it-Q4_K_M.gguf", "Gemma 4B"},
      {"/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/qwen2.5-0.5b-instruct-q8_0.gguf", "Qwen 0.5B"},
      {"/models/ggml-org/gemma-3-4b-it-GGUF/mmproj-model-f16.gguf", std::nullopt},
      {"/models/someone/else/qwen2.5-0.5b-instruct-q8_0.gguf", std::nullopt},
      {"/elsewhere/gemma-3-4b-it-Q4_K_M.gguf", std::nullopt},
  };
  for (const auto& [path, name] : rows) EXPECT_EQ(catalog_display_name(path, s), name) << path;
}

TEST(ModelCatalogView, HeaderFromTheStoreRootAndTheStore) {
  ModelCatalogViewSources s = quiet_sources();
  s.inputs.store_root = [] { return fs::path("/models/store"); };
  // Only the store root gets an answer, so the free space in the view proves that this very path
  // was queried.
  s.inputs.disk_free = [](const fs::path& p) {
    return p == "/models/store" ? platform::DiskFree{true, 123456789} : platform::DiskFree{};
  };
  s.remote_refresh = [] { return true; };
  s.active_catalog = [] { return ActiveCatalog{catalog_of(test::kBaseCatalog), "lkg", "older"}; };
  ModelCatalogView view = build_model_catalog_view(s);
  EXPECT_EQ(view.storage_root, "/models/store");
  EXPECT_EQ(view.free_disk_bytes, 123456789u);
  EXPECT_TRUE(view.remote_refresh);
  EXPECT_EQ(view.trust_source, "lkg");
  EXPECT_EQ(view.trust_warning, "older");

  // A failed query reads as no free space; the root is still shown.
  s.inputs.disk_free = [](const fs::path&) { return platform::DiskFree{}; };
  view = build_model_catalog_view(s);
  EXPECT_EQ(view.storage_root, "/models/store");
  EXPECT_EQ(view.free_disk_bytes, 0u);
}

TEST(ModelCatalogView, FamiliesSortedByBytesThenLocalOnes) {
  ModelCatalogViewSources s = quiet_sources();
  s.active_catalog = [] {
    ProductCatalog c = catalog_of(test::kBaseCatalog);
    // A copy, because the insertion below shifts the elements of c.models.
    CatalogModel lower = c.models[0];
    lower.catalog_id = "qwen-lower";
    lower.family = "qwen";
    // The copied model gets file names of its own, so the two models do not claim the same files.
    lower.files[0].file = "lower-q4_k_m.gguf";
    lower.files[1].file = "lower-q8_0.gguf";
    c.models.insert(c.models.begin(), lower);
    // After the insertion, index 1 is the original first model, now behind "qwen-lower".
    c.models.push_back(c.models[1]);  // "Qwen" twice
    c.models.back().catalog_id = "qwen-again";
    return ActiveCatalog{c, "bundled", ""};
  };
  s.inputs.store_list = [] {
    // Empty repositories keep these files as entries of their own. They are guessed as Phi, Qwen,
    // Local and Local.
    return std::vector<models::StoredModelView>{stored("", "mine-phi.gguf", kGiB), stored("", "qwen-mine.gguf", kGiB),
                                                stored("", "other.gguf", kGiB), stored("", "mine.gguf", kGiB)};
  };
  const ModelCatalogView view = build_model_catalog_view(s);
  // The catalog gives qwen, Qwen, Gemma, Qwen. Sorting by bytes puts upper case before lower case
  // and brings the two "Qwen" together, and one is dropped. The local files then append Phi and
  // Local unsorted; their Qwen is already listed.
  EXPECT_EQ(view.families, (std::vector<std::string>{"Gemma", "Qwen", "qwen", "Phi", "Local"}));
  // Four catalog models and four local files; the local ones start at index 4 in store order.
  ASSERT_EQ(view.models.size(), 8u);
  EXPECT_EQ(view.models[4].catalog_id, "local:mine-phi.gguf");
  EXPECT_EQ(view.models[7].catalog_id, "local:mine.gguf");
}

TEST(ModelCatalogView, TheStoreIsReadTwice) {
  // The store changes between the two reads: the catalog entries and the
  // profiles see the first, the local entries the second.
  ModelCatalogViewSources s = quiet_sources();
  // The counter is shared, so copies of the callback count together and the test can read the
  // total afterwards.
  auto reads = std::make_shared<int>(0);
  s.inputs.store_list = [reads] {
    ++*reads;
    if (*reads == 1)
      return std::vector<models::StoredModelView>{
          stored("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf", 491400032)};
    return std::vector<models::StoredModelView>{stored("", "extra.gguf", kGiB)};
  };
  const ModelCatalogView view = build_model_catalog_view(s);
  // An exact count: one more read of the store while building the view would fail here, and could
  // change which list the catalog and the local entries see.
  EXPECT_EQ(*reads, 2);
  ASSERT_TRUE(view.profiles[0].front.has_value());
  EXPECT_EQ(view.profiles[0].front->catalog_id, "qwen05");
  EXPECT_TRUE(view.profiles[0].front->installed);
  // Still installed although the second read no longer lists the file, because this entry was made
  // from the first.
  EXPECT_TRUE(view.models[0].installed);
  EXPECT_EQ(view.models[0].installed_path, "/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/qwen2.5-0.5b-instruct-q4_k_m.gguf");
  ASSERT_EQ(view.models.size(), 3u);
  EXPECT_EQ(view.models[2].catalog_id, "local:extra.gguf");
}

TEST(ModelCatalogView, EveryKeyOfEveryRecordIsWritten) {
  ModelCatalogViewSources s = quiet_sources();
  // Too little memory for any vision model, one local file and one hint.
  s.inputs.store_list = [] { return std::vector<models::StoredModelView>{stored("", "my-coder-7b.gguf", kGiB)}; };
  s.inputs.machine_profile = [] {
    MachineProfile p;
    p.total_ram_bytes = 3 * kGiB;
    p.available_ram_bytes = 2 * kGiB;
    return p;
  };
  const json::Value v = written(build_model_catalog_view(s));
  // The key counts in this test are exact, so a field added to or removed from a record needs its
  // number changed here.
  EXPECT_EQ(keys_of(v).size(), 11u);
  const auto& models = object_of(v).find("models")->as_array();
  ASSERT_EQ(models.size(), 3u);
  for (const auto& m : models) {
    EXPECT_EQ(keys_of(m).size(), 27u);
    for (const auto& variant : m.as_object().find("variants")->as_array()) EXPECT_EQ(keys_of(variant).size(), 7u);
  }
  // Index 2 follows the two catalog models and is the stored file.
  EXPECT_EQ(models[2].as_object().find("in_catalog")->as_bool(), false);
  const auto& profiles = object_of(v).find("profiles")->as_array();
  ASSERT_EQ(profiles.size(), 3u);
  bool some_null = false;
  for (const auto& p : profiles) {
    EXPECT_EQ(keys_of(p).size(), 19u);
    for (const char* role : {"front", "agent", "vision", "fast"}) {
      const json::Value* r = p.as_object().find(role);
      // A null pointer means the key is absent; a role without a model must still be present with
      // a null value. The test stops here before the pointer is used.
      ASSERT_NE(r, nullptr) << role;
      if (r->is_null()) some_null = true;
      else EXPECT_EQ(keys_of(*r).size(), 15u) << role;
    }
  }
  // No agent candidate in this catalog: the role is written as null.
  EXPECT_TRUE(some_null);
  EXPECT_TRUE(profiles[1].as_object().find("agent")->is_null());
}

// The number is written with the digits of a float, not of the double it widens to: 25.2f would
// otherwise show as 25.200000762939453. Whole numbers keep one decimal, and values that are not
// finite become null, since JSON has no form for them.
TEST(ModelCatalogView, ParameterBillionInItsFloatForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.5f, "0.5"},        {7.0f, "7.0"}, {25.2f, "25.2"}, {1.5f, "1.5"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
               {std::numeric_limits<float>::infinity(), "null"}, {0.1f, "0.1"}};
  for (const auto& c : cases) {
    ModelCatalogView view;
    view.profiles.resize(1);
    CatalogViewRoleModel r;
    r.parameter_billion = c.value;
    view.profiles[0].front = r;
    const std::string text = *write_model_catalog_view_json(view);
    // The comma closes the number, so "0.1" is not found at the start of a longer "0.10000000149".
    EXPECT_NE(text.find(std::string("\"parameter_billion\":") + c.text + ","), std::string::npos) << c.text << text;
  }
}

class ModelCatalogViewFolder : public test::CatalogFolderTest {};

TEST_F(ModelCatalogViewFolder, ACatalogFileThatFailsVerificationShowsTheBuiltInOne) {
  put_lkg(5);
  ModelCatalogViewSources s = quiet_sources();
  // Replaces the fixed catalog with the real loader, which reads the file in the test folder.
  s.active_catalog = load_active_catalog;
  // Shows first that the undamaged file is accepted; without this, a loader that never read the
  // file would pass the checks below.
  EXPECT_EQ(build_model_catalog_view(s).trust_source, "lkg");

  const std::string signed_text = envelope(5);
  // One changed byte in the middle leaves the length the same, so the file is refused for its
  // content.
  test::write_file(lkg(), test::with_byte_changed(signed_text, signed_text.size() / 2));
  // The sources are the same as before: the loader is called for each view, so the damage shows
  // without any reset.
  const ModelCatalogView view = build_model_catalog_view(s);
  EXPECT_EQ(view.trust_source, "bundled");
  EXPECT_EQ(view.models.size(), builtin_catalog().models.size());
  EXPECT_EQ(view.models.front().catalog_id, builtin_catalog().models.front().catalog_id);
  EXPECT_EQ(view.catalog_version, builtin_catalog().catalog_version);
}

TEST(ModelCatalogView, FamiliesOfTheBuiltInCatalog) {
  ModelCatalogViewSources s = quiet_sources();
  s.active_catalog = [] { return ActiveCatalog{builtin_catalog(), "bundled", ""}; };
  const ModelCatalogView view = build_model_catalog_view(s);
  // Byte order explains "GLM" and "GPT" before "Gemma": upper-case L and P sort below lower-case
  // e.
  EXPECT_EQ(view.families,
            (std::vector<std::string>{"Apriel", "Aya", "Cohere", "DeepSeek", "EXAONE", "Falcon", "GLM", "GPT", "Gemma",
                                      "Granite", "InternVL", "LFM", "Llama", "MiMo", "MiniCPM", "Mistral", "Nemotron",
                                      "North", "OLMo", "Phi", "Qwen", "Seed", "SmolLM", "StarCoder", "Yi"}));
  // The store is empty, so no local entries are added to the catalog's.
  EXPECT_EQ(view.models.size(), builtin_catalog().models.size());
}

// Only neighbours are compared, and letter case counts: "A", "a", "a", "b", "A" loses one "a" and
// keeps the second "A". A list must be sorted first if each string is to remain once.
TEST(ModelCatalogView, DedupStrings) {
  const struct {
    std::vector<std::string> in, out;
  } cases[] = {
      {{}, {}},
      {{"a", "a", "a"}, {"a"}},
      {{"A", "a", "a", "b", "A"}, {"A", "a", "b", "A"}},
      {{"x", "y", "y", "z", "z"}, {"x", "y", "z"}},
  };
  // Taken by value because dedup_strings changes its argument in place and the table is const.
  for (auto c : cases) {
    dedup_strings(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace mvd

namespace mvd {
namespace {

// One NVIDIA card of 8 GiB with its backend, 32 GiB of RAM; the small
// catalog with its vision model at 25.2 billions; the Q4 file of the first
// model and a projector of another repository in the store, one file of
// its own, and a capability record.
ModelCatalogViewSources golden_sources() {
  ModelCatalogViewSources s = quiet_sources();
  CatalogViewSources& in = s.inputs;
  in.machine_profile = [] {
    MachineProfile p;
    p.total_ram_bytes = 32 * kGiB;
    p.available_ram_bytes = 24 * kGiB;
    p.pagefile_total_bytes = 2 * kGiB;
    return p;
  };
  in.gpu_devices = [] {
    GpuDevice g;
    g.id = "nvidia-0";
    // The quotes in the name have to be escaped wherever it is written as JSON.
    g.name = "Carte \"8\" Go";
    g.vendor = "nvidia";
    g.vram_bytes = 8 * kGiB;
    g.compatible = true;
    return std::vector<GpuDevice>{g};
  };
  // The card's vendor has to appear here as well as in the device list for the machine to have
  // both a card and its backend.
  in.runtime_backends = [] { return std::vector<std::string>{"cpu", "nvidia"}; };
  in.store_root = [] { return fs::path("/models"); };
  in.disk_free = [](const fs::path&) { return platform::DiskFree{true, 500000000000}; };
  in.store_list = [] {
    return std::vector<models::StoredModelView>{
        stored("Qwen/Qwen2.5-0.5B-Instruct-GGUF", "qwen2.5-0.5b-instruct-q4_k_m.gguf", 491400032),
        stored("other/vision-GGUF", "mmproj-model-f16.gguf", 851251104),
        stored("", "North-Helper-3B-Q5_K_M.gguf", 2500000000)};
  };
  in.capability_cache = [] {
    CapabilitySummary c;
    // One slash after "/models", where stored() produces two for an empty repository, so the two
    // path strings are not equal.
    c.model_id = "/models/North-Helper-3B-Q5_K_M.gguf";
    c.usable_as_front = true;
    c.tools = true;
    return std::vector<CapabilitySummary>{c};
  };
  s.active_catalog = [] {
    ProductCatalog c = catalog_of(test::kBaseCatalog);
    // A fraction that a float cannot hold exactly, so the golden text also covers the float form
    // of the number.
    c.models[1].parameter_billion = 25.2f;
    return ActiveCatalog{c, "bundled", ""};
  };
  return s;
}

TEST(ModelCatalogView, GoldenJson) {
  const auto text = write_model_catalog_view_json(build_model_catalog_view(golden_sources()));
  ASSERT_TRUE(text.ok());
  const std::string golden =
      test::read_file(fs::path(MVD_SOURCE_DIR) / "tests/models/catalog/model_catalog_view.golden.json");
  // The comparison is byte for byte, so key order, spacing and number forms all count. The writer
  // adds no final line break but the golden file ends with one, hence the "\n".
  EXPECT_EQ(*text + "\n", golden);
}

}  // namespace
}  // namespace mvd
