// Model files on disk that the catalog does not describe: skipped when
// already shown, attached to the catalog model they are another file of, or
// shown as local entries with a family guessed from the name.
#include "models/catalog/local_entries.hpp"

#include <gtest/gtest.h>

#include "models/catalog/catalog_entries.hpp"
#include "models/catalog/ranking_fixture.hpp"

namespace mvd {
namespace {

using test::catalog_model;
using test::kGiB;

// The name goes into both the file field and the path, so it is copied, while the repository is
// used once and moved. "solo.gguf" becomes the path "/store/solo.gguf". The default empty
// repository matches no catalog model.
LocalModelFile stored(std::string file, std::uint64_t bytes = 4 * kGiB, std::string repository = "") {
  return {file, "/store/" + file, std::move(repository), bytes};
}

// Both lists are filled for the catalog first and then extended by add_local_model_entries, so a
// test can check what the local step added to either one.
struct Built {
  std::vector<CatalogViewModel> entries;
  std::vector<std::string> families;
};

// Catalog entries are made first, so entries[i] belongs to models[i] and local entries follow. The
// hints go only to add_local_model_entries; catalog_model_entries gets an empty last argument, so
// a role observed in these tests comes from the local step.
Built build(const std::vector<CatalogModel>& models, const std::vector<LocalModelFile>& files,
            const std::vector<InstalledFile>& installed = {}, const std::vector<CapabilityHint>& hints = {}) {
  Built b;
  b.entries = catalog_model_entries(models, test::machine_cpu(), installed, {});
  // One family is pushed per model, unsorted and with repeats kept.
  for (const auto& m : models) b.families.push_back(m.family);
  add_local_model_entries(files, hints, test::machine_cpu(), b.entries, b.families);
  return b;
}

// The id is "local:" plus the lower-cased file name. The display name loses the extension and has
// '-' and '_' turned into spaces, which also splits the quant into "Q4 K M", while selected_quant
// keeps its underscores.
TEST(LocalEntries, AFileOfItsOwn) {
  const auto b = build({}, {stored("Qwen2.5-7B-Instruct-Q4_K_M.gguf")});
  ASSERT_EQ(b.entries.size(), 1u);
  const auto& e = b.entries[0];
  EXPECT_EQ(e.catalog_id, "local:qwen2.5-7b-instruct-q4_k_m.gguf");
  EXPECT_EQ(e.family, "Qwen");
  EXPECT_EQ(e.display_name, "Qwen2.5 7B Instruct Q4 K M");
  EXPECT_EQ(e.parameter_class, "7B");
  EXPECT_EQ(e.selected_quant, "Q4_K_M");
  EXPECT_EQ(e.selected_file, "Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(e.selected_bytes, 4 * kGiB);
  EXPECT_TRUE(e.installed);
  EXPECT_EQ(e.installed_path, "/store/Qwen2.5-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(e.missing_bytes, 0u);
  EXPECT_FALSE(e.in_catalog);
  // A local file declares no context, yet context_auto below is still 8192: the two are separate
  // values.
  EXPECT_EQ(e.declared_context, 0u);
  EXPECT_EQ(e.description_key, "");
  EXPECT_EQ(e.repository, "");
  EXPECT_EQ(e.license, "");
  EXPECT_TRUE(e.candidate_roles.empty());
  // A 7B file of 4 GiB reads too many bytes a token to answer at a usable
  // speed without a GPU.
  EXPECT_EQ(e.fit, "very_slow");
  EXPECT_EQ(e.context_auto, 8192u);
  ASSERT_EQ(e.variants.size(), 1u);
  EXPECT_EQ(e.variants[0].file, e.selected_file);
  EXPECT_EQ(e.variants[0].quant, "Q4_K_M");
  EXPECT_TRUE(e.variants[0].installed);
  EXPECT_EQ(e.variants[0].installed_path, e.installed_path);
  EXPECT_EQ(b.families, (std::vector<std::string>{"Qwen"}));
}

// Families are found as substrings without regard to case, so "graphite" is Phi through its "phi".
// When several fit, a fixed order decides and not the position in the name: "ministral-glm" is
// Mistral, and "DeepSeek-Qwen-code" is DeepSeek. Folders are dropped from the display name, and
// mixed-case ".Gguf" is kept. "y.gguf.GGUF" loses only its upper-case ending, while
// "x.GGUF.gguf.gguf" loses all three.
TEST(LocalEntries, NamesFamiliesAndUsages) {
  const struct {
    const char* file;
    const char* family;
    const char* display;
    const char* size;
    // "code" anywhere in the name yields both coder and agent; the other names yield no usage.
    std::vector<std::string> usages;
  } cases[] = {
      {"my-coder-model.gguf", "Local", "my coder model", "", {"coder", "agent"}},
      {"devstral-small-mistral-24b.gguf", "Mistral", "devstral small mistral 24b", "24B", {}},
      {"graphite.gguf", "Phi", "graphite", "", {}},
      {"DeepSeek-Qwen-code.GGUF", "DeepSeek", "DeepSeek Qwen code", "", {"coder", "agent"}},
      {"Model.Gguf", "Local", "Model.Gguf", "", {}},
      {"x.GGUF.gguf.gguf", "Local", "x", "", {}},
      {"y.gguf.GGUF", "Local", "y.gguf", "", {}},
      {"sub/dir/north_star-1.5b.gguf", "North", "north star 1.5b", "1.5B", {}},
      {"ministral-glm.gguf", "Mistral", "ministral glm", "", {}},
      {"GLM-4-gpt.gguf", "GLM", "GLM 4 gpt", "", {}},
  };
  for (const auto& c : cases) {
    const auto b = build({}, {stored(c.file, kGiB)});
    ASSERT_EQ(b.entries.size(), 1u) << c.file;
    EXPECT_EQ(b.entries[0].family, c.family) << c.file;
    EXPECT_EQ(b.entries[0].display_name, c.display) << c.file;
    EXPECT_EQ(b.entries[0].parameter_class, c.size) << c.file;
    EXPECT_EQ(b.entries[0].usages, c.usages) << c.file;
  }
}

TEST(LocalEntries, SkippedFiles) {
  const CatalogModel m = catalog_model("cat", {"front"}, 7, {2 * kGiB});
  // The fixture names the variant "cat-2147483648.gguf", so the stored file is
  // "CAT-2147483648.GGUF": equal to the variant only when case is ignored.
  std::string shouted = m.files[0].file;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::vector<LocalModelFile> files;
    // Counts only entries beyond the one catalog model. For "solo.gguf" and "SOLO.gguf" it is 1
    // although paths and sizes differ: the name alone decides.
    std::size_t local_entries;
  } cases[] = {
      {"projector", {stored("MMPROJ-model-f16.gguf")}, 0},
      {"a catalog variant under another letter case", {stored(shouted)}, 0},
      {"the same name twice", {stored("solo.gguf"), {"SOLO.gguf", "/elsewhere/SOLO.gguf", "", kGiB}}, 1},
      {"two files", {stored("solo.gguf"), stored("duo.gguf")}, 2},
  };
  for (const auto& c : cases) {
    const auto b = build({m}, c.files);
    EXPECT_EQ(b.entries.size(), 1 + c.local_entries) << c.name;
    // A single variant shows that a skipped file was not attached to the catalog model either.
    EXPECT_EQ(b.entries[0].variants.size(), 1u) << c.name;
  }
}

// "one.gguf" adds Local, "qwen-local.gguf" finds Qwen already there, "two.gguf" finds Local, and
// "phi-3.gguf" adds Phi. New families are appended in the order of the files, with no sorting.
TEST(LocalEntries, FamiliesGainAFamilyOnce) {
  CatalogModel qwen = catalog_model("q", {"front"}, 1, {kGiB});
  qwen.family = "Qwen";
  const auto b = build({qwen}, {stored("one.gguf"), stored("qwen-local.gguf"), stored("two.gguf"),
                                stored("phi-3.gguf")});
  EXPECT_EQ(b.families, (std::vector<std::string>{"Qwen", "Local", "Phi"}));
}

TEST(LocalEntries, AnotherFileOfACatalogModelIsAttached) {
  // Files small enough to answer at a usable speed without a GPU.
  CatalogModel m = catalog_model("q7", {"front"}, 7, {1 * kGiB});
  m.repository = "Qwen/Qwen2.5-7B-Instruct-GGUF";
  m.files[0].file = "qwen2.5-7b-instruct-q4_k_m.gguf";
  // The repository differs from the catalog's in case and outer spaces, and still has to match.
  const LocalModelFile q8 = stored("Qwen2.5-7B-Instruct-Q8_0.gguf", 2 * kGiB, " qwen/qwen2.5-7b-instruct-gguf ");

  // Not installed: the stored file becomes the selection.
  auto b = build({m}, {q8}, {}, {{"/x/Qwen2.5-7B-Instruct-Q8_0.gguf", true, false, false, false}});
  ASSERT_EQ(b.entries.size(), 1u);
  // This reference points into b.entries. It must not be used after b is assigned again below,
  // which is why the later checks index b.entries anew.
  const auto& e = b.entries[0];
  ASSERT_EQ(e.variants.size(), 2u);
  EXPECT_EQ(e.variants[1].file, q8.file);
  EXPECT_EQ(e.variants[1].quant, "Q8_0");
  EXPECT_EQ(e.variants[1].bytes, 2 * kGiB);
  EXPECT_TRUE(e.variants[1].installed);
  EXPECT_EQ(e.variants[1].installed_path, q8.path);
  EXPECT_TRUE(e.installed);
  EXPECT_EQ(e.installed_path, q8.path);
  EXPECT_EQ(e.selected_file, q8.file);
  EXPECT_EQ(e.selected_quant, "Q8_0");
  EXPECT_EQ(e.selected_bytes, 2 * kGiB);
  EXPECT_EQ(e.missing_bytes, 0u);
  // Judged with the catalog model's declared context, not the local 8192.
  EXPECT_EQ(e.context_auto, 32768u);
  EXPECT_EQ(e.observed_roles, (std::vector<std::string>{"front"}));
  // An attached file adds no family; an entry of its own would have added "Qwen".
  EXPECT_EQ(b.families, (std::vector<std::string>{"Test"}));

  // Installed already: the selection stays, the file is one more variant.
  const InstalledFile own{m.files[0].file, "/store/own.gguf", m.repository};
  b = build({m}, {q8}, {own});
  EXPECT_EQ(b.entries[0].selected_file, m.files[0].file);
  EXPECT_EQ(b.entries[0].installed_path, "/store/own.gguf");
  EXPECT_EQ(b.entries[0].variants.size(), 2u);

  // Another repository, or no repository: an entry of its own.
  for (const std::string repo : {"other/Qwen2.5-7B-Instruct-GGUF", "", "  "}) {
    LocalModelFile elsewhere = q8;
    elsewhere.repository = repo;
    b = build({m}, {elsewhere});
    ASSERT_EQ(b.entries.size(), 2u) << repo;
    // The catalog entry stays uninstalled, so the file was not also attached to it.
    EXPECT_FALSE(b.entries[0].installed) << repo;
    EXPECT_EQ(b.entries[1].catalog_id, "local:qwen2.5-7b-instruct-q8_0.gguf") << repo;
  }
}

TEST(LocalEntries, ALocalFileIsJudgedAtMost8192Tokens) {
  // A small file would stay "recommended" far beyond 8192 tokens.
  const auto b = build({}, {stored("tiny-0.5b.gguf", 300 * test::kMiB)});
  EXPECT_EQ(b.entries[0].context_auto, 8192u);
  EXPECT_EQ(b.entries[0].fit, "recommended");
  EXPECT_EQ(b.entries[0].parameter_class, "0.5B");
  // 0.5 billions cost 8 MiB per 1024 tokens: 300 + 768 MiB and 64 MiB.
  EXPECT_EQ(b.entries[0].estimated_ram_bytes, (300 + 768 + 64) * test::kMiB);
}

TEST(LocalEntries, CapabilityRecordsOfALocalFile) {
  // The record is matched by file name despite another folder and letter case. "helper" itself
  // suggests no usage, so all three usages come from the record.
  const auto b = build({}, {stored("helper.gguf")}, {}, {{"/elsewhere/HELPER.gguf", false, true, false, true}});
  EXPECT_EQ(b.entries[0].observed_roles, (std::vector<std::string>{"agent"}));
  EXPECT_EQ(b.entries[0].usages, (std::vector<std::string>{"coder", "agent", "search"}));
  EXPECT_TRUE(b.entries[0].tools_proven);
}

}  // namespace
}  // namespace mvd
