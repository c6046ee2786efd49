// The catalog view's entry for each catalog model: the file chosen, what is
// installed and still to download, the licence shown, the variants, and the
// roles the capability probes proved.
#include "models/catalog/catalog_entries.hpp"

#include <gtest/gtest.h>

#include "models/catalog/ranking_fixture.hpp"

namespace mvd {
namespace {

using test::catalog_model;
using test::installed_variant;
using test::kGiB;
using test::kMiB;

// Gives catalog_model_entries small made-up models, a machine without graphics memory in use,
// lists of installed files and observed roles, and checks the entries that come back. Most tests
// go through only_entry, which wraps a single model. annotate_catalog_entries is a second pass
// that changes finished entries in place, so the tests that use it build the entries first and
// hold them in a variable. The projector size here is shared by the model that has a companion and
// by the expected byte counts.
constexpr std::uint64_t kProjector = 851251104;

// The one model here with a companion. Its weights and its projector have different sizes, so a
// missing byte count shows which of the two is absent.
CatalogModel vision_model() {
  CatalogModel m = catalog_model("vis", {"vision"}, 4, {2 * kGiB});
  m.companion = CatalogCompanion{"mmproj-model-f16.gguf", kProjector};
  return m;
}

// The model must have a companion. The repository is moved in last: a braced list is evaluated
// from left to right, so the path is built while the string still holds its text.
InstalledFile projector_of(const CatalogModel& m, std::string repository) {
  return {m.companion->file, "/store/" + repository + "/" + m.companion->file, std::move(repository)};
}

CatalogViewModel only_entry(const CatalogModel& m, const std::vector<InstalledFile>& installed,
                            const std::vector<ObservedRoleEntry>& observed = {}) {
  const auto entries = catalog_model_entries({m}, test::machine_cpu(), installed, observed);
  EXPECT_EQ(entries.size(), 1u);
  return entries.front();
}

// A file counts as the model's when its name matches in any letter case and it comes from the
// model's repository or was imported. A model with a companion is installed only when both files
// are there.
TEST(CatalogEntries, InstalledStateAndMissingBytes) {
  const CatalogModel vis = vision_model();
  const CatalogModel plain = catalog_model("plain", {"front"}, 7, {2 * kGiB});
  InstalledFile shouting = installed_variant(plain);
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only the
  // name is changed; the path stays, and the entry must report that path as it is.
  for (char& c : shouting.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Another repository's file of the same name is another model; an
  // imported file of that name, which came from no repository, is the model's.
  InstalledFile mirrored = installed_variant(plain);
  mirrored.repository = "mirror/plain-GGUF";
  mirrored.path = "/store/mirror/plain-GGUF/" + mirrored.name;
  const InstalledFile imported{mirrored.name, "/store/mine/" + mirrored.name, "local"};

  // The rows hold references to the models, which must therefore be named variables that outlive
  // the table. With nothing installed the vision model misses 2147483648 + 851251104 = 2998734752
  // bytes; with its weights alone it misses the projector's 851251104, and with the projector
  // alone the 2 GiB of weights.
  const struct {
    const char* name;
    const CatalogModel& model;
    std::vector<InstalledFile> installed;
    bool installed_flag;
    std::string path;
    std::uint64_t missing;
  } cases[] = {
      {"nothing installed, with projector", vis, {}, false, "", 2 * kGiB + kProjector},
      {"model without its projector", vis, {installed_variant(vis)}, false, installed_variant(vis).path, kProjector},
      {"model and its projector", vis, {installed_variant(vis), projector_of(vis, vis.repository)}, true,
       installed_variant(vis).path, 0},
      {"the same projector name from another repository", vis,
       {installed_variant(vis), projector_of(vis, "other/model-GGUF")}, false, installed_variant(vis).path, kProjector},
      {"projector alone", vis, {projector_of(vis, vis.repository)}, false, "", 2 * kGiB},
      {"no companion, not installed", plain, {}, false, "", 2 * kGiB},
      {"installed under another letter case", plain, {shouting}, true, shouting.path, 0},
      {"the same file name from another repository", plain, {mirrored}, false, "", 2 * kGiB},
      {"its own repository's file after another's of the same name", plain, {mirrored, installed_variant(plain)}, true,
       installed_variant(plain).path, 0},
      {"an imported file of that name", plain, {mirrored, imported}, true, imported.path, 0},
  };
  for (const auto& c : cases) {
    const auto e = only_entry(c.model, c.installed);
    EXPECT_EQ(e.installed, c.installed_flag) << c.name;
    // The path follows the model file alone: with the weights on disk and the projector absent it
    // is filled although the entry is not installed.
    EXPECT_EQ(e.installed_path, c.path) << c.name;
    EXPECT_EQ(e.missing_bytes, c.missing) << c.name;
    // The companion is described whether or not it is installed, and is empty and of size 0 for a
    // model without one.
    EXPECT_EQ(e.companion_file, c.model.companion ? c.model.companion->file : "") << c.name;
    EXPECT_EQ(e.companion_bytes, c.model.companion ? kProjector : 0) << c.name;
  }
}

TEST(CatalogEntries, CatalogDataSizesAndMemory) {
  CatalogModel m = catalog_model("seven", {"front", "agent"}, 7, {2 * kGiB});
  m.family = "Qwen";
  m.architecture = "qwen2";
  m.license = "apache-2.0";
  m.license_name = "Apache 2.0";
  const auto e = only_entry(m, {});
  EXPECT_EQ(e.catalog_id, "seven");
  EXPECT_EQ(e.family, "Qwen");
  EXPECT_EQ(e.display_name, "Model seven");
  EXPECT_EQ(e.description_key, "catalog.desc.seven");
  EXPECT_EQ(e.repository, "org/seven-GGUF");
  EXPECT_EQ(e.parameter_class, "7B");
  EXPECT_EQ(e.declared_context, 32768u);
  EXPECT_EQ(e.candidate_roles, (std::vector<std::string>{"front", "agent"}));
  EXPECT_EQ(e.selected_file, "seven-2147483648.gguf");
  EXPECT_EQ(e.selected_quant, "Q4_K_M");
  EXPECT_EQ(e.selected_bytes, 2 * kGiB);
  EXPECT_EQ(e.license, "apache-2.0");
  EXPECT_EQ(e.architecture, "qwen2");
  EXPECT_TRUE(e.in_catalog);
  EXPECT_FALSE(e.tools_proven);
  // The role "front" is shown as the usage "discussion"; "agent" keeps its name.
  EXPECT_EQ(e.usages, (std::vector<std::string>{"discussion", "agent"}));
  // 7 billions cost 40 MiB per 1024 tokens: at 32768 tokens, 2 GiB of weights,
  // 768 MiB to load them and 1280 MiB of context in RAM on the processor.
  EXPECT_EQ(e.fit, "recommended");
  EXPECT_EQ(e.context_auto, 32768u);
  // 2048 + 768 + 1280 = 4096 MiB.
  EXPECT_EQ(e.estimated_ram_bytes, 4096 * kMiB);
  EXPECT_EQ(e.estimated_vram_bytes, 0u);

  // The projector is loaded with the model.
  const auto vis = only_entry(vision_model(), {});
  // At 4 billions the context costs 16 MiB per 1024 tokens, so 32768 tokens take 32 * 16 = 512
  // MiB. With 2048 MiB of weights and 768 MiB to load them that makes 3328 MiB, plus the
  // projector's bytes.
  EXPECT_EQ(vis.estimated_ram_bytes, 2 * kGiB + kProjector + 768 * kMiB + 32 * 16 * kMiB);
}

// Spaces alone count as blank and bring up the name. A licence with any other text is shown
// untouched, so " x " keeps its spaces.
TEST(CatalogEntries, LicenceFallsBackToItsNameWhenBlank) {
  const struct {
    const char* license;
    const char* shown;
  } cases[] = {{"mit", "mit"}, {"   ", "Gemma Terms"}, {"", "Gemma Terms"}, {" x ", " x "}};
  for (const auto& c : cases) {
    CatalogModel m = catalog_model("g", {"front"}, 2, {kGiB});
    m.license = c.license;
    m.license_name = "Gemma Terms";
    EXPECT_EQ(only_entry(m, {}).license, c.shown) << "[" << c.license << "]";
  }
}

TEST(CatalogEntries, OnlyTheVariantNotChosenIsInstalled) {
  // 14 GiB does not stay "recommended" in 12 GiB available: the small file is
  // chosen although the large one is on disk.
  const CatalogModel m = catalog_model("two", {"front"}, 7, {2 * kGiB, 14 * kGiB});
  const InstalledFile large = installed_variant(m, 1);
  // What is on disk does not influence the choice of the file; it only sets the installed state of
  // each variant.
  const auto e = only_entry(m, {large});
  EXPECT_EQ(e.selected_file, m.files[0].file);
  EXPECT_FALSE(e.installed);
  EXPECT_EQ(e.installed_path, "");
  // The entry speaks for the chosen file, so all of its 2 GiB is still to download even though 14
  // GiB of the same model is present.
  EXPECT_EQ(e.missing_bytes, 2 * kGiB);
  ASSERT_EQ(e.variants.size(), 2u);
  EXPECT_EQ(e.variants[0].file, m.files[0].file);
  EXPECT_FALSE(e.variants[0].installed);
  EXPECT_EQ(e.variants[0].installed_path, "");
  EXPECT_EQ(e.variants[0].fit, "recommended");
  EXPECT_EQ(e.variants[0].context_auto, 32768u);
  EXPECT_TRUE(e.variants[1].installed);
  EXPECT_EQ(e.variants[1].installed_path, large.path);
  EXPECT_EQ(e.variants[1].bytes, 14 * kGiB);
  // The large file is still usable, but at a context of 8192 tokens, a quarter of the 32768 the
  // small one gets.
  EXPECT_EQ(e.variants[1].fit, "limited");
  EXPECT_EQ(e.variants[1].context_auto, 8192u);
}

// Configurations are matched by file name, with either kind of slash: the Windows path matches
// although the file is installed elsewhere. The second and third rows both match, and only the
// earlier one counts, so "vision" is not merged in.
TEST(CatalogEntries, ObservedRolesOfTheFirstMatchingConfiguration) {
  const CatalogModel m = vision_model();
  const InstalledFile model_file = installed_variant(m);
  const std::vector<ObservedRoleEntry> observed = {
      {"/elsewhere/unrelated.gguf", {"agent"}},
      {"C:\\models\\" + model_file.name, {"front"}},
      {model_file.path, {"vision"}},
  };
  EXPECT_EQ(only_entry(m, {model_file}, observed).observed_roles, (std::vector<std::string>{"front"}));
  // Not installed: the configured roles are not this entry's.
  EXPECT_TRUE(only_entry(m, {}, observed).observed_roles.empty());

  // The capability pass still adds what the record proves.
  std::vector<CatalogViewModel> entries = catalog_model_entries({m}, test::machine_cpu(), {model_file}, observed);
  // The third flag proves vision. The role is added after "front", which came from the
  // configuration, and the usage "vision", which the model already had, is not listed twice.
  annotate_catalog_entries(entries, {{model_file.path, false, false, true, false}});
  EXPECT_EQ(entries[0].observed_roles, (std::vector<std::string>{"front", "vision"}));
  EXPECT_EQ(entries[0].usages, (std::vector<std::string>{"vision"}));
}

TEST(CatalogEntries, CapabilityPassAppliesOneRecordPerEntry) {
  const CatalogModel m = catalog_model("cap", {"agent"}, 7, {2 * kGiB, 3 * kGiB});
  const std::string second = m.files[1].file;
  const std::string first = m.files[0].file;
  // The first flag alone gives the role "front" and the usage "discussion"; the second and fourth
  // together give "agent", the usages "coder" and "search", and proven tools. New usages are added
  // after the model's own, and a record for an unrelated file changes nothing.
  const struct {
    const char* name;
    std::vector<CapabilityHint> hints;
    std::vector<std::string> roles;
    std::vector<std::string> usages;
    bool tools;
  } cases[] = {
      {"no record", {{"/x/other.gguf", true, true, true, true}}, {}, {"agent"}, false},
      {"second variant only", {{"/m/" + second, false, true, false, true}}, {"agent"}, {"agent", "coder", "search"}, true},
      // The selected file's record wins; the variant's is not added.
      {"selected and variant",
       {{"/m/" + second, false, true, false, true}, {"/m/" + first, true, false, false, false}},
       {"front"},
       {"agent", "discussion"},
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the pass below changes the entries and its additions would
    // carry over. Nothing is installed here, so a record applies by its file name alone.
    auto entries = catalog_model_entries({m}, test::machine_cpu(), {}, {});
    // The rows call the smaller file the selected one; if the ranking chose the other, their
    // expected results would no longer fit their names.
    ASSERT_EQ(entries[0].selected_file, first);
    annotate_catalog_entries(entries, c.hints);
    EXPECT_EQ(entries[0].observed_roles, c.roles) << c.name;
    EXPECT_EQ(entries[0].usages, c.usages) << c.name;
    EXPECT_EQ(entries[0].tools_proven, c.tools) << c.name;
  }
}

// The ids are deliberately out of alphabetical order, "b" before "a", so sorting the entries by id
// would fail here.
TEST(CatalogEntries, OneEntryPerModelInCatalogOrder) {
  const std::vector<CatalogModel> models = {catalog_model("b", {"front"}, 1, {kGiB}),
                                            catalog_model("a", {"agent"}, 2, {kGiB}), vision_model()};
  const auto entries = catalog_model_entries(models, test::machine_cpu(), {}, {});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].catalog_id, "b");
  EXPECT_EQ(entries[1].catalog_id, "a");
  EXPECT_EQ(entries[2].catalog_id, "vis");
}

}  // namespace
}  // namespace mvd
