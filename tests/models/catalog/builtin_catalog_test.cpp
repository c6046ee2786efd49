// The built-in catalog: it reads and passes the content checks, and its
// models, counts and French descriptions are those the program promises.
// Every count is computed from the parsed records.
#include "models/catalog/builtin_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/message_catalog.hpp"
#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_source_checks.hpp"

namespace mvd {
namespace {

using Counts = std::map<std::string, int>;

// Parsed once, on first use, and shared by the tests. A parse failure is reported in whichever
// test calls this first; later ones get the empty catalog, so they must check its size before
// indexing. The lambda returns a value, which rules out the ASSERT macros and leaves ADD_FAILURE.
const ProductCatalog& builtin() {
  static const ProductCatalog catalog = [] {
    auto c = parse_product_catalog(builtin_catalog_text());
    if (!c) ADD_FAILURE() << "the built-in catalog does not read: " << c.message();
    return c ? *c : ProductCatalog{};
  }();
  return catalog;
}

// Returns a pointer into the static catalog, so it stays valid for the whole run. An unknown id
// gives null, which callers check before use.
const CatalogModel* find_model(std::string_view id) {
  for (const auto& m : builtin().models)
    if (m.catalog_id == id) return &m;
  return nullptr;
}

// Exact, case-sensitive match. Taking a view lets literals and the declared JSON keys be passed
// without building a string.
bool has(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The catalog ids in catalog order, each with the word of its description key.
const std::vector<std::pair<std::string, std::string>> kOrder = {
    {"qwen2.5-0.5b-instruct", "qwen05"}, {"qwen2.5-1.5b-instruct", "qwen15"}, {"gemma-2-2b-it", "gemma2"},
    {"llama-3.2-3b-instruct", "llama32"}, {"phi-3.5-mini", "phi35"}, {"qwen3-4b", "qwen3_4b"},
    {"qwen2.5-vl-3b", "qwen_vl"}, {"mistral-7b-instruct", "mistral7"}, {"deepseek-r1-distill-qwen-7b", "deepseek7"},
    {"qwen3-coder-30b", "coder30"}, {"qwen3.6-35b-a3b", "qwen36"}, {"qwen3.8-27b", "qwen38"},
    {"gpt-oss-20b", "gptoss"}, {"granite-4.2-8b", "granite42"}, {"gemma-4-e2b", "gemma42"},
    {"gemma-4-e4b", "gemma4"}, {"gemma-4-12b", "gemma412"}, {"gemma-4-26b-a4b", "gemma426"},
    {"devstral-small-24b", "devstral"}, {"north-mini-code", "northcode"}, {"glm-4.7-flash", "glm"},
    {"deepseek-r1-qwen3-8b", "deepseek8"}, {"ministral-3-8b", "ministral"}, {"qwen3-8b", "qwen3_8"},
    {"qwen3-14b", "qwen3_14"}, {"qwen3-30b-a3b", "qwen3_30a3b"}, {"llama-3.1-8b-instruct", "llama31"},
    {"deepseek-r1-distill-qwen-14b", "deepseek14"}, {"qwen2.5-3b-instruct", "qwen25_3"},
    {"qwen2.5-7b-instruct", "qwen25_7"}, {"qwen2.5-14b-instruct", "qwen25_14"}, {"qwen2.5-32b-instruct", "qwen25_32"},
    {"qwen3-0.6b", "qwen3_06"}, {"qwen3-1.7b", "qwen3_17"}, {"qwen3-32b", "qwen3_32"}, {"gemma-2-9b-it", "gemma2_9"},
    {"gemma-3-1b-it", "gemma3_1"}, {"llama-3.2-1b-instruct", "llama32_1"}, {"llama-3.1-70b-instruct", "llama31_70"},
    {"mistral-small-24b", "mistral24"}, {"smollm2-1.7b", "smollm2"}, {"qwen2.5-coder-0.5b", "coder05"},
    {"qwen2.5-coder-1.5b", "coder15"}, {"qwen2.5-coder-3b", "coder3"}, {"qwen2.5-coder-7b", "coder7"},
    {"qwen2.5-coder-14b", "coder14"}, {"qwen2.5-coder-32b", "coder32"}, {"granite-3.3-8b", "granite33"},
    {"deepseek-r1-qwen-1.5b", "deepseek15"}, {"deepseek-r1-qwen-32b", "deepseek32"},
    {"deepseek-r1-llama-8b", "deepseek_llama8"}, {"qwq-32b", "qwq32"}, {"qwen2-vl-2b", "qwen2vl2"},
    {"qwen2-vl-7b", "qwen2vl7"}, {"qwen2.5-vl-7b", "qwenvl7"}, {"qwen2.5-vl-32b", "qwenvl32"},
    {"gemma-3-4b-it", "gemma3_4"}, {"gemma-3-12b-it", "gemma3_12"}, {"gemma-3-27b-it", "gemma3_27"},
    {"ministral-3-3b", "ministral3"}, {"ministral-3-14b", "ministral14"}, {"phi-4", "phi4"},
    {"phi-4-mini", "phi4mini"}, {"phi-4-mini-reasoning", "phi4minir"}, {"phi-4-reasoning", "phi4r"},
    {"deepseek-coder-v2-lite", "dscoderlite"}, {"mistral-nemo-12b", "nemo12"}, {"pixtral-12b", "pixtral12"},
    {"codegemma-2b", "codegemma2"}, {"codegemma-7b", "codegemma7"}, {"codegemma-7b-it", "codegemma7it"},
    {"starcoder2-3b", "starcoder3"}, {"starcoder2-7b", "starcoder7"}, {"starcoder2-15b", "starcoder15"},
    {"olmo-2-7b", "olmo7"}, {"olmo-2-13b", "olmo13"}, {"olmo-2-32b", "olmo32"}, {"aya-expanse-8b", "aya8"},
    {"aya-expanse-32b", "aya32"}, {"command-r7b", "commandr7b"}, {"falcon3-1b", "falcon1"}, {"falcon3-3b", "falcon3"},
    {"falcon3-7b", "falcon7"}, {"falcon3-10b", "falcon10"}, {"minicpm-v-2.6", "minicpm26"},
    {"minicpm-v-4", "minicpm4"}, {"granite-3b-code", "granite3code"}, {"granite-8b-code", "granite8code"},
    {"exaone-3.5-2.4b", "exaone24"}, {"exaone-3.5-7.8b", "exaone78"}, {"qwen3.5-0.8b", "qwen35_08"},
    {"qwen3.5-2b", "qwen35_2"}, {"qwen3.5-4b", "qwen35_4"}, {"qwen3.5-9b", "qwen35_9"}, {"qwen3.5-27b", "qwen35_27"},
    {"qwen3.5-35b-a3b", "qwen35_35"}, {"qwen3-vl-2b", "qwen3vl2"}, {"qwen3-vl-4b", "qwen3vl4"},
    {"qwen3-vl-8b", "qwen3vl8"}, {"qwen3-vl-32b", "qwen3vl32"}, {"qwen3-vl-30b-a3b", "qwen3vl30"},
    {"mistral-small-3.2-24b", "mistral32"}, {"llama-3.3-70b-instruct", "llama33"}, {"smollm3-3b", "smollm3"},
    {"qwen2.5-math-7b", "qwenmath"}, {"hermes-3-8b", "hermes3"}, {"yi-1.5-9b", "yi15"},
    {"codestral-22b", "codestral"}, {"magistral-small-24b", "magistral"}, {"seed-coder-8b", "seedcoder"},
    {"nemotron-nano-8b", "nemotron"}, {"phi-3-medium-14b", "phi3med"}, {"qwen3-4b-thinking", "qwen3think4"},
    {"qwen3-30b-a3b-thinking", "qwen3think30"}, {"apriel-1.5-15b", "apriel"}, {"qwen2.5-omni-3b", "omni3"},
    {"qwen2.5-omni-7b", "omni7"}, {"mimo-vl-7b", "mimo"}, {"lfm2-1.2b", "lfm2"}, {"gemma-2-27b-it", "gemma227"},
    {"granite-vision-3.2-2b", "granitevision"}, {"mixtral-8x7b", "mixtral"}, {"olmo-3-7b", "olmo3"},
    {"gemma-4-31b", "gemma431"}, {"qwen3-coder-next", "qwen3codernext"}, {"qwen3-next-80b-instruct", "qwen3next80"},
    {"qwen3-next-80b-thinking", "qwen3next80t"}, {"qwen2.5-72b-instruct", "qwen2572"}, {"qwen2.5-vl-72b", "qwenvl72"},
    {"deepseek-r1-distill-llama-70b", "r1llama70"}, {"phi-4-reasoning-plus", "phi4plus"},
    {"internvl3-8b", "internvl8"}, {"internvl3-14b", "internvl14"}, {"yi-coder-9b", "yicoder9"},
    {"lfm2-8b-a1b", "lfm28"}, {"lfm2-24b-a2b", "lfm224"}, {"qwen3-vl-32b-thinking", "qwen3vl32t"},
    {"glm-4-32b", "glm432"}, {"command-r-08-2024", "commandr32"},
};

TEST(BuiltinCatalog, ReadsAndPassesTheChecks) {
  // Parses its own copy instead of calling builtin(), so that the parser's message shows here
  // whichever test ran first.
  auto c = parse_product_catalog(builtin_catalog_text());
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->schema, 1u);
  EXPECT_EQ(c->catalog_version, 2u);
  EXPECT_EQ(c->source, "bundled");
  // The other tests repeat this total before they index; adding a model means changing it there,
  // in kOrder and in the tallies below.
  EXPECT_EQ(c->models.size(), 139u);
  EXPECT_TRUE(c->profiles.empty());
}

TEST(BuiltinCatalog, IdsAndDescriptionKeysInCatalogOrder) {
  const auto& models = builtin().models;
  // Fatal, since the loop uses one index for both lists.
  ASSERT_EQ(models.size(), kOrder.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(models[i].catalog_id, kOrder[i].first) << i;
    EXPECT_EQ(models[i].description_key, "catalog.desc." + kOrder[i].second) << i;
  }
  // The message table lists the description keys in the same order, and
  // each has its French text there.
  std::vector<std::string> table_keys;
  // The raw text is searched because the written order is what is being checked, and this way the
  // result does not depend on how a parsed object orders its members.
  const std::string_view table = embedded_message_catalog_text();
  // `at` stands on the opening quote, and the key runs to the next quote. With "catalog.desc.phi4"
  // opening at 100, the closing quote is at 118 and the length is 118 - 100 - 1 = 17. The next
  // search starts one character further on, or it would find the same key again.
  for (std::size_t at = table.find("\"catalog.desc."); at != table.npos; at = table.find("\"catalog.desc.", at + 1))
    table_keys.emplace_back(table.substr(at + 1, table.find('"', at + 1) - at - 1));
  std::vector<std::string> model_keys;
  for (const auto& m : models) model_keys.push_back(m.description_key);
  // Comparing the two lists whole catches a missing, surplus, repeated or swapped key in one step.
  EXPECT_EQ(table_keys, model_keys);
  for (const auto& m : models) {
    // The key order says nothing about the values, so each text is also checked to be a string
    // that is not empty.
    const auto* text = message_catalog().find(m.description_key);
    ASSERT_TRUE(text && text->is_string() && !text->as_string().empty()) << m.description_key;
  }
}

TEST(BuiltinCatalog, RolesUsagesFilesAndCompanions) {
  const auto& models = builtin().models;
  // Counting with operator[] starts a new key at zero. Comparing a whole map later also fails on a
  // key nobody expected, such as a misspelt role.
  Counts roles, combos, usages, kinds;
  std::set<std::string> repositories;
  // The minimums start at the largest value and the maximums at zero, so the first file or
  // companion seen sets both.
  std::uint64_t min_file = UINT64_MAX, max_file = 0, min_companion = UINT64_MAX, max_companion = 0;
  std::size_t files = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    std::string combo;
    // Roles are joined in this fixed order, whatever order the record uses: a model listing agent
    // then front still counts as "front+agent". A role outside these three would be absent from
    // the combination but would show up in `roles`.
    for (const char* role : {"front", "vision", "agent"})
      if (has(m.candidate_roles, role)) combo += combo.empty() ? role : std::string("+") + role;
    ++combos[combo];
    for (const auto& r : m.candidate_roles) ++roles[r];
    for (const auto& u : m.usages) ++usages[u];
    repositories.insert(m.repository);
    EXPECT_EQ(m.source_provider, "huggingface") << m.catalog_id;
    std::string kind;
    for (const auto& v : m.files) {
      // Builds one word per variant, quantization and preference, parted by spaces: the first
      // catalog entry gives "Q4_K_M/40 Q8_0/80".
      kind += (kind.empty() ? "" : " ") + v.quant + "/" + std::to_string(v.preference);
      min_file = std::min(min_file, v.bytes);
      max_file = std::max(max_file, v.bytes);
      ++files;
    }
    // The first ten are of the first kind: two variants, no usages, no architecture.
    if (i < 10) {
      EXPECT_EQ(kind, "Q4_K_M/40 Q8_0/80") << m.catalog_id;
      EXPECT_TRUE(m.usages.empty() && m.architecture.empty()) << m.catalog_id;
    } else {
      // The usual kind is counted without an id. Any other kind carries the model's id, so the
      // expected map names each exception instead of giving a bare number.
      ++kinds[kind + (kind == "Q4_K_M/40" ? "" : " " + m.catalog_id)];
      // False for the whole "or" means that both must be filled: the usages and the architecture.
      EXPECT_FALSE(m.usages.empty() || m.architecture.empty()) << m.catalog_id;
    }
    // Holds in both directions: a vision model must have a companion file, and a model without the
    // vision role must not have one.
    EXPECT_EQ(m.companion.has_value(), has(m.candidate_roles, "vision")) << m.catalog_id;
    if (m.companion) {
      EXPECT_TRUE(m.companion->file.starts_with("mmproj")) << m.catalog_id;
      min_companion = std::min(min_companion, m.companion->bytes);
      max_companion = std::max(max_companion, m.companion->bytes);
    }
  }
  // These agree with the combinations below: front is 47 + 29 + 17 + 1 = 94, agent 35 + 17 + 1 =
  // 53, and vision 29 + 10 + 1 = 40.
  EXPECT_EQ(roles, (Counts{{"front", 94}, {"agent", 53}, {"vision", 40}}));
  // Each model falls into exactly one combination, so the counts add up to the 139 models.
  EXPECT_EQ(combos, (Counts{{"front", 47},
                            {"agent", 35},
                            {"front+vision", 29},
                            {"front+agent", 17},
                            {"vision", 10},
                            {"front+vision+agent", 1}}));
  const CatalogModel* all_three = find_model("mistral-small-3.2-24b");
  ASSERT_TRUE(all_three);
  // A vector comparison, so the order of the roles in the record matters here, unlike in the
  // combinations above.
  EXPECT_EQ(all_three->candidate_roles, (std::vector<std::string>{"front", "vision", "agent"}));
  // A model may have several usages and the first ten have none, so these counts add up neither to
  // the number of models nor to the role counts.
  EXPECT_EQ(usages, (Counts{{"discussion", 88}, {"vision", 39}, {"reasoning", 34}, {"agent", 29}, {"coder", 24}}));
  // 125 + 4 = 129, which is the 139 models less the first ten.
  EXPECT_EQ(kinds, (Counts{{"Q4_K_M/40", 125},
                           {"Q8_0/40 qwen3-0.6b", 1},
                           {"Q8_0/40 qwen3-1.7b", 1},
                           {"UD-Q4_K_M/40 gemma-4-26b-a4b", 1},
                           {"UD-Q4_K_M/40 qwen3-coder-next", 1}}));
  // Ten models with two files and 129 with one: 20 + 129 = 149.
  EXPECT_EQ(files, 149u);
  EXPECT_EQ(min_file, 491400032u);
  // Over 49 billion bytes does not fit in 32 bits, so the sizes must stay 64-bit from the parser
  // through to this sum of checks.
  EXPECT_EQ(max_file, 49301055488u);
  // As many repositories as models, so no two entries share one.
  EXPECT_EQ(repositories.size(), 139u);
  EXPECT_EQ(min_companion, 175115840u);
  EXPECT_EQ(max_companion, 2643656992u);
}

TEST(BuiltinCatalog, SizesContextsLicencesAndFamilies) {
  const auto& models = builtin().models;
  std::map<std::string, std::pair<float, float>> experts;
  std::set<std::uint32_t> contexts;
  Counts licences, families, license_names;
  std::vector<std::string> unlicensed;
  int license_urls = 0;
  float min_size = 1e9f, max_size = 0;
  for (const auto& m : models) {
    // Zero stands for no active size given; such models stay out of the map.
    if (m.active_billion != 0) experts[m.catalog_id] = {m.parameter_billion, m.active_billion};
    contexts.insert(m.declared_context);
    ++licences[m.license];
    ++families[m.family];
    // Filled in catalog order, which the expected list below has to follow. Its length must match
    // the count under the empty licence.
    if (m.license.empty()) unlicensed.push_back(m.catalog_id);
    // The id is part of the key, so a wrong entry shows which model it belongs to.
    if (!m.license_name.empty()) ++license_names[m.catalog_id + " " + m.license_name];
    // A link is optional, but one that is given must use https and also pass the catalog's own URL
    // check.
    if (!m.license_url.empty()) {
      ++license_urls;
      EXPECT_TRUE(m.license_url.starts_with("https://") && validate_catalog_url(m.license_url)) << m.license_url;
    }
    // No built-in entry uses these two fields; a first use has to be allowed here on purpose.
    EXPECT_TRUE(m.license_id.empty() && m.attribution.empty()) << m.catalog_id;
    min_size = std::min(min_size, m.parameter_billion);
    max_size = std::max(max_size, m.parameter_billion);
  }
  using P = std::pair<float, float>;
  // Floats are compared exactly. That works because the parsed decimal and the literal, such as
  // 25.2f, are expected to round to the same float; a parser that rounded differently would fail
  // here.
  EXPECT_EQ(experts, (std::map<std::string, P>{{"gemma-4-26b-a4b", P{25.2f, 3.8f}},
                                               {"deepseek-coder-v2-lite", P{16.f, 2.4f}},
                                               {"qwen3-coder-next", P{80.f, 3.f}},
                                               {"qwen3-next-80b-instruct", P{80.f, 3.f}},
                                               {"qwen3-next-80b-thinking", P{80.f, 3.f}},
                                               {"lfm2-8b-a1b", P{8.3f, 1.5f}},
                                               {"lfm2-24b-a2b", P{24.f, 2.3f}}}));
  EXPECT_EQ(min_size, 0.5f);
  EXPECT_EQ(max_size, 80.f);
  // A set keeps each context length once, so this lists the distinct values in rising order and
  // says nothing of how many models use each.
  EXPECT_EQ(contexts, (std::set<std::uint32_t>{2048, 4096, 8192, 16384, 32768, 40960, 65536, 128000, 131072, 163840,
                                               262144, 262400}));
  // Every model adds one, those without a licence under the empty key, so the counts add up to
  // 139. Changing one model's licence moves two numbers.
  EXPECT_EQ(licences, (Counts{{"apache-2.0", 78}, {"mit", 11}, {"gemma", 10}, {"", 10}, {"cc-by-nc-4.0", 4},
                              {"falcon-llm-license", 4}, {"llama3.1", 3}, {"bigcode-openrail-m", 3}, {"lfm1.0", 3},
                              {"llama3.2", 2}, {"exaone-1.1-nc", 2}, {"llama3.3", 2}, {"qwen-research", 2},
                              {"qwen", 2}, {"llama3", 1}, {"mnpl", 1}, {"nvidia-open-model-license", 1}}));
  EXPECT_EQ(unlicensed, (std::vector<std::string>{"deepseek-r1-distill-qwen-7b", "devstral-small-24b", "north-mini-code",
                                                  "glm-4.7-flash", "deepseek-r1-qwen3-8b", "ministral-3-8b",
                                                  "qwen2.5-3b-instruct", "qwen2.5-coder-3b", "deepseek-coder-v2-lite",
                                                  "minicpm-v-2.6"}));
  EXPECT_EQ(license_names, (Counts{{"codestral-22b mnpl", 1}, {"nemotron-nano-8b nvidia-open-model-license", 1}}));
  EXPECT_EQ(license_urls, 21);
  // These also add up to 139. The names are counted as written, so a second spelling of a family
  // would appear as a key of its own.
  EXPECT_EQ(families, (Counts{{"Qwen", 50}, {"Gemma", 15}, {"Mistral", 12}, {"DeepSeek", 8}, {"Phi", 7},
                              {"Llama", 6}, {"Granite", 5}, {"Falcon", 4}, {"OLMo", 4}, {"LFM", 3},
                              {"StarCoder", 3}, {"Aya", 2}, {"Cohere", 2}, {"EXAONE", 2}, {"GLM", 2},
                              {"InternVL", 2}, {"MiniCPM", 2}, {"SmolLM", 2}, {"Yi", 2}, {"Apriel", 1},
                              {"GPT", 1}, {"MiMo", 1}, {"Nemotron", 1}, {"North", 1}, {"Seed", 1}}));
}

TEST(BuiltinCatalog, TheFourFullEntries) {
  // The four records are built by hand and compared whole. Members not set here, such as the
  // usages, the architecture and the companion, keep their defaults, which is what the parser must
  // leave when the entry has none.
  CatalogModel qwen05;
  qwen05.catalog_id = "qwen2.5-0.5b-instruct";
  qwen05.family = "Qwen";
  qwen05.display_name = "Qwen2.5 0.5B";
  qwen05.description_key = "catalog.desc.qwen05";
  qwen05.source_provider = "huggingface";
  qwen05.repository = "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
  qwen05.parameter_billion = 0.5f;
  qwen05.declared_context = 8192;
  qwen05.license = "apache-2.0";
  qwen05.candidate_roles = {"front"};
  qwen05.files = {{"qwen2.5-0.5b-instruct-q4_k_m.gguf", "Q4_K_M", 491400032, 40},
                  {"qwen2.5-0.5b-instruct-q8_0.gguf", "Q8_0", 675710816, 80}};

  // Covers an entry with a companion file, and one whose members are written in another order than
  // the declared one.
  CatalogModel gemma;
  gemma.catalog_id = "gemma-3-4b-it";
  gemma.family = "Gemma";
  gemma.display_name = "Gemma 3 4B";
  gemma.description_key = "catalog.desc.gemma3_4";
  gemma.source_provider = "huggingface";
  gemma.repository = "ggml-org/gemma-3-4b-it-GGUF";
  gemma.parameter_billion = 4;
  gemma.declared_context = 131072;
  gemma.license = "gemma";
  gemma.architecture = "gemma3";
  gemma.usages = {"discussion", "vision"};
  gemma.candidate_roles = {"front", "vision"};
  gemma.files = {{"gemma-3-4b-it-Q4_K_M.gguf", "Q4_K_M", 2489757856, 40}};
  gemma.companion = CatalogCompanion{"mmproj-model-f16.gguf", 851251104};

  // Covers an active size below the full one, 2.3 of 24 billion, together with a licence link.
  CatalogModel lfm;
  lfm.catalog_id = "lfm2-24b-a2b";
  lfm.family = "LFM";
  lfm.display_name = "LFM2 24B A2B";
  lfm.description_key = "catalog.desc.lfm224";
  lfm.source_provider = "huggingface";
  lfm.repository = "LiquidAI/LFM2-24B-A2B-GGUF";
  lfm.parameter_billion = 24;
  lfm.active_billion = 2.3f;
  lfm.declared_context = 128000;
  lfm.license = "lfm1.0";
  lfm.license_url = "https://huggingface.co/LiquidAI/LFM2-24B-A2B/blob/main/LICENSE";
  lfm.architecture = "lfm2moe";
  lfm.usages = {"discussion"};
  lfm.candidate_roles = {"front"};
  lfm.files = {{"LFM2-24B-A2B-Q4_K_M.gguf", "Q4_K_M", 14415473952, 40}};

  // Covers the largest file of the catalog and an entry whose role and usage differ: the role is
  // agent, the usage coder.
  CatalogModel next;
  next.catalog_id = "qwen3-coder-next";
  next.family = "Qwen";
  next.display_name = "Qwen3-Coder-Next 80B";
  next.description_key = "catalog.desc.qwen3codernext";
  next.source_provider = "huggingface";
  next.repository = "unsloth/Qwen3-Coder-Next-GGUF";
  next.parameter_billion = 80;
  next.active_billion = 3;
  next.declared_context = 262144;
  next.license = "apache-2.0";
  next.license_url = "https://huggingface.co/Qwen/Qwen3-Coder-Next/blob/main/LICENSE";
  next.architecture = "qwen3next";
  next.usages = {"coder"};
  next.candidate_roles = {"agent"};
  next.files = {{"Qwen3-Coder-Next-UD-Q4_K_M.gguf", "UD-Q4_K_M", 49301055488, 40}};

  // Fatal, because front() on an empty vector is undefined, and builtin() returns an empty catalog
  // after a parse failure.
  ASSERT_EQ(builtin().models.size(), 139u);
  EXPECT_EQ(builtin().models.front(), qwen05);
  // The list holds pointers so that the records are not copied into it.
  for (const CatalogModel* want : {&qwen05, &gemma, &lfm, &next}) {
    const CatalogModel* got = find_model(want->catalog_id);
    ASSERT_TRUE(got) << want->catalog_id;
    EXPECT_EQ(*got, *want) << want->catalog_id;
  }
  // These go through the translation call rather than the raw table, so they check the path from
  // key to displayed text. The accents and decimal commas are part of the match.
  EXPECT_EQ(i18n_translate("catalog.desc.qwen05"), "Très petit modèle pour des réponses courtes.");
  EXPECT_EQ(i18n_translate("catalog.desc.gemma3_4"), "Gemma 3 4B, discussion et vision, avec mmproj.");
  EXPECT_EQ(i18n_translate("catalog.desc.lfm224"),
            "LFM2 24B A2B. 24 milliards de paramètres, 2,3 milliards actifs selon la fiche. Conversation. Le fichier "
            "GGUF annonce le contexte 128000 ; le tableau du dépôt imprime aussi 32768. Licence LFM 1.0. À vérifier : "
            "non essayé dans MVD.");
  EXPECT_EQ(i18n_translate("catalog.desc.qwen3codernext"),
            "Qwen3-Coder-Next. 80 milliards de paramètres, 3 milliards actifs selon la fiche. Code. Contexte annoncé "
            "par le fichier 262144. Quantification UD-Q4_K_M, un seul fichier. Licence Apache 2.0. À vérifier : non "
            "essayé dans MVD.");
}

// The member names of each model as the text lists them: the lines
// indented by six spaces between a model's opening and closing braces.
std::vector<std::vector<std::string>> model_member_orders(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  bool in_model = false;
  // The step is inside the loop: `at` moves past the line and its two end bytes. A last line
  // without an ending takes the text size as its end, and the next `at` then lies beyond it and
  // stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    if (end == text.npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 2;
    // Matching by exact indentation takes the place of a parser, so it depends on the layout that
    // the last test of this file checks.
    if (line == "    {") {
      in_model = true;
      out.emplace_back();
    } else if (line == "    }" || line == "    },") {
      // Without this, six-space lines after the last model would be added to that model.
      in_model = false;
    } else if (in_model && line.starts_with("      \"")) {
      // The name starts at column 7, after six spaces and a quote. For a line opening "files" the
      // next quote is at 12, giving 12 - 7 = 5 characters. Members of nested objects are indented
      // deeper, have a space where the quote is expected, and are passed over.
      out.back().emplace_back(line.substr(7, line.find('"', 7) - 7));
    }
  }
  return out;
}

TEST(BuiltinCatalog, ModelsInAnotherMemberOrderReadLikeTheOthers) {
  // The field list of the type itself gives the reference order, so a member moved in the
  // declaration changes the outcome here without an edit to this test.
  static constexpr auto declared = CatalogModel::json_fields().keys;
  const auto orders = model_member_orders(builtin_catalog_text());
  ASSERT_EQ(orders.size(), 139u);
  std::vector<std::string> reordered;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    std::vector<std::string> in_declared_order;
    // Keeps just the declared keys that the entry has, so an omitted optional member does not
    // count as a reordering. With keys a, b, c declared and c, a written, the reference is a, c
    // and the entry counts as reordered.
    for (auto key : declared)
      if (has(orders[i], key)) in_declared_order.emplace_back(key);
    // Both lists follow catalog order, so index i names the same model in each.
    if (orders[i] != in_declared_order) reordered.push_back(builtin().models.at(i).catalog_id);
  }
  // An exact count, so rewriting an entry in declaration order changes it. The parser must accept
  // either order, and these 39 entries exercise that.
  EXPECT_EQ(reordered.size(), 39u);
  for (const char* id : {"gemma-3-4b-it", "lfm2-24b-a2b", "qwen3-coder-next"})
    EXPECT_TRUE(has(reordered, id)) << id;
  // Index 56 is the place of gemma-3-4b-it in kOrder; an entry inserted before it shifts this
  // number.
  const auto& gemma = orders.at(56);
  // A distance of 1 means the companion comes right after the files. If both were missing, the two
  // searches would end at the same place and give 0, so that fails too.
  EXPECT_EQ(std::find(gemma.begin(), gemma.end(), "companion") - std::find(gemma.begin(), gemma.end(), "files"), 1);
  // Written again in declaration order, the catalog reads the same.
  auto again = parse_product_catalog(codec::to_pretty(builtin()));
  ASSERT_TRUE(again) << again.message();
  // A full round trip: whatever the writer dropped or changed would show as a difference from the
  // first parse.
  EXPECT_EQ(*again, builtin());
}

TEST(BuiltinCatalog, TheFileIsUtf8WithoutBomIndentedByTwoWithCrlf) {
  const std::string_view text = builtin_catalog_text();
  ASSERT_FALSE(text.empty());
  // These three bytes are the UTF-8 byte order mark.
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // The two branches together require strict pairs: a line feed needs a carriage return before
      // it, and a carriage return needs a line feed after it. The bounds tests come first so that
      // neither end of the text is read past.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "a bare line feed at byte " << i;
      ++lines;
    } else if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "a bare carriage return at byte " << i;
    } else if (text[i] == '\t') {
      // Not fatal, so every tab is listed in one run, whereas a bad line ending stops the test at
      // once.
      ADD_FAILURE() << "a tab at byte " << i;
    }
  }
  // A weak lower bound of one line per model, which rules out a catalog squeezed onto a few lines.
  EXPECT_GT(lines, 139u);
  // Indentation: each line two spaces deeper than the line that opened it.
  std::size_t depth = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\r\n", at);
    if (end == text.npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 2;
    // An empty line has no first character to measure an indent from.
    if (line.empty()) continue;
    const std::size_t indent = line.find_first_not_of(' ');
    const std::string_view body = line.substr(indent);
    const bool closes = body.starts_with('}') || body.starts_with(']');
    // Lowered before the comparison, because a closing bracket stands level with the line that
    // opened it. After a model opened at 4 spaces the depth is 3 and its members sit at 6; the
    // closing brace brings it back to 2, hence 4 spaces again.
    if (closes) --depth;
    ASSERT_EQ(indent, 2 * depth) << line;
    // Raised after the comparison, so it applies from the next line on. An empty list written on
    // one line ends with its closing bracket and leaves the depth alone.
    if (body.ends_with('{') || body.ends_with('[')) ++depth;
  }
  // Every opening line must have met its closing line by the end of the text.
  EXPECT_EQ(depth, 0u);
}

}  // namespace
}  // namespace mvd
