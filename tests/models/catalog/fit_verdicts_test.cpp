/*
 * Pins how a model file is judged against a machine's memory and speed, and how those verdicts
 * lead to a context size, a variant and finally a role choice. The tests climb in that order:
 * context memory feeds the fit, the fit decides the context and the variant, and ranking combines
 * them with the installed files. The constant machines at the top are shared by the tests and
 * differ in one fact at a time where a rule must be isolated. Many rows sit exactly on a limit, so
 * a changed constant or comparison shows up as a changed verdict.
 */
#include "models/catalog/fit_verdicts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/codec/codec.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a machine without a GPU list: only the vendor label and the largest usable VRAM describe
// its graphics side. The arguments are all byte counts in a fixed order, so a swapped pair would
// still compile.
MachineFacts machine(std::string label, std::uint64_t total, std::uint64_t available, std::uint64_t pagefile,
                     std::uint64_t vram = 0) {
  MachineFacts m;
  m.gpu_vendor_label = std::move(label);
  m.total_ram_bytes = total;
  m.available_ram_bytes = available;
  m.pagefile_bytes = pagefile;
  m.largest_usable_vram_bytes = vram;
  return m;
}

const MachineFacts kC = machine("cpu", 16 * kGiB, 12 * kGiB, 4 * kGiB);
const MachineFacts kT = machine("cpu", 16 * kGiB, 6000000000, 4 * kGiB);
const MachineFacts kN = machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, 12 * kGiB);
// The memory rule alone: a GPU vendor with no video memory for the file,
// whose speed the processor-only rule does not judge.
const MachineFacts kR = machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB);
const MachineFacts kRT = machine("nvidia", 16 * kGiB, 6000000000, 4 * kGiB);

// Matching is exact and case sensitive. Unknown text gets 0, the same severity as "recommended",
// so a misspelt verdict would rank as the best one.
TEST(FitVerdicts, Severity) {
  const struct {
    const char* verdict;
    int severity;
  } cases[] = {{"recommended", 0}, {"limited", 1},     {"pagefile", 2}, {"very_slow", 3},
               {"not_recommended", 4}, {"Limited", 0}, {"", 0},         {"slow", 0}};
  for (const auto& c : cases) EXPECT_EQ(verdict_severity(c.verdict), c.severity) << c.verdict;
}

// The cost per 1024 tokens is 8 MiB up to 2 billions, 16 up to 4, 40 up to 8 and 64 above that or
// for NaN. Contexts under 1024 are charged as 1024; beyond that the cost is proportional: 1536
// tokens at 7 billions take 1.5 * 40 = 60 MiB.
TEST(FitVerdicts, ContextMemory) {
  const struct {
    std::uint32_t context;
    float p;
    std::uint64_t bytes;
  } cases[] = {
      {8192, 7, 335544320},     {512, 1, 8388608},        {1024, 1, 8388608},        {0, 1, 8388608},
      {8192, 2, 67108864},      {8192, 2.5f, 134217728},  {8192, 4, 134217728},      {8192, 4.5f, 335544320},
      {8192, 8, 335544320},     {8192, 9, 536870912},     {8192, kNaN, 536870912},   {131072, 32, 8589934592},
      {1536, 7, 62914560},      {8192, -1, 67108864},
  };
  for (const auto& c : cases) EXPECT_EQ(context_memory_bytes(c.context, c.p), c.bytes) << c.context << " " << c.p;
  // The largest context still converts: 2^32 / 1024 * 64 MiB.
  EXPECT_EQ(context_memory_bytes(4294967295u, 9), 281474976710656u);
}

// The speed rule only replaces "recommended": 10 GiB on kC fits in free memory and becomes
// "very_slow", while 14 GiB is already "limited" and stays so. The two gpu5 machines fix the VRAM
// limit to the byte: a 5 GiB file needs 1280 MiB beyond its own size, and one byte less sends it
// to RAM, where only 1 GiB is free.
TEST(FitVerdicts, JudgeFitGolden) {
  const MachineFacts gpu5 = machine("nvidia", 16 * kGiB, 1 * kGiB, 4 * kGiB, 5 * kGiB + 1280 * kMiB);
  const MachineFacts gpu5short = machine("nvidia", 16 * kGiB, 1 * kGiB, 4 * kGiB, 5 * kGiB + 1280 * kMiB - 1);
  const struct {
    std::uint64_t bytes;
    float p;
    const MachineFacts* m;
    const char* fit;
  } cases[] = {
      // Without a GPU, up to 2.5 GB of active weights a token (8 tokens a
      // second at 20 GB/s) is recommended; more is very slow.
      {2500000000, 7, &kC, "recommended"},
      {2500000001, 7, &kC, "very_slow"},
      {4 * kGiB, 7, &kC, "very_slow"},
      {6442450944, 7, &kC, "very_slow"},
      {4 * kGiB, 7, &kR, "recommended"},
      {6442450945, 7, &kN, "recommended"},
      {10 * kGiB, 14, &kC, "very_slow"},
      {14 * kGiB, 14, &kC, "limited"},
      {18 * kGiB, 32, &kC, "pagefile"},
      {25 * kGiB, 32, &kC, "not_recommended"},
      {5 * kGiB, 7, &gpu5, "recommended"},
      {5 * kGiB, 7, &gpu5short, "limited"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_fit(c.bytes, c.p, 8192, *c.m), c.fit) << c.bytes << " on " << c.m->gpu_vendor_label;
  // A mixture of experts reads its active share: 30 billions of which 3
  // are active, in 18 GB, read 1.8 GB a token; with 30 active it is slow.
  const MachineFacts big = machine("cpu", 64 * kGiB, 48 * kGiB, 4 * kGiB);
  // The share is bytes * active / total, here 18 GB * 3 / 30. An active count of zero, or one
  // above the total, means that the whole file is read.
  EXPECT_EQ(active_weight_bytes(18000000000, 30, 3), 1800000000u);
  EXPECT_EQ(active_weight_bytes(18000000000, 30, 0), 18000000000u);
  EXPECT_EQ(active_weight_bytes(18000000000, 30, 40), 18000000000u);
  EXPECT_EQ(judge_fit(18000000000, 30, 8192, big, 3), "recommended");
  EXPECT_EQ(judge_fit(18000000000, 30, 8192, big), "very_slow");
}

// The 64 GiB of VRAM would hold every file here, yet free RAM of zero must still rule out
// "recommended", even for a file of zero bytes. With no RAM at all, only the page file is left to
// carry the load.
TEST(FitVerdicts, EmptyMemoryNeverFits) {
  for (const std::string label : {"cpu", "nvidia"}) {
    for (const std::uint64_t bytes : {std::uint64_t{0}, 1 * kGiB, 20 * kGiB}) {
      const auto no_free = judge_fit(bytes, 7, 8192, machine(label, 16 * kGiB, 0, 4 * kGiB, 64 * kGiB));
      EXPECT_NE(no_free, "recommended");
      EXPECT_NE(no_free, "very_slow");
      const auto nothing = judge_fit(bytes, 7, 8192, machine(label, 0, 0, 4 * kGiB, 64 * kGiB));
      EXPECT_TRUE(nothing == "pagefile" || nothing == "not_recommended") << nothing;
    }
  }
}

TEST(FitVerdicts, SumsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A wrapped sum would look small and fit.
  EXPECT_EQ(judge_fit(max - 100, 7, 8192, kC), "not_recommended");
  EXPECT_EQ(judge_fit(max - 100, 7, 8192, machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, 12 * kGiB)),
            "not_recommended");
  // Need and capacity both stop at the maximum here. They compare as equal, which still counts as
  // fitting with the page file.
  EXPECT_EQ(judge_fit(max, 7, 8192, machine("cpu", 16 * kGiB, 12 * kGiB, max)), "pagefile");
}

// The search starts at 8192, or at the declared context if that is smaller, and doubles while the
// verdict stays "recommended", up to the declared size and never past 131072. A declared 0 means
// unknown and stays at 8192; 20000 ends at 16384, the last step below it. If the start is not
// recommended, it is returned with its own verdict. On kRT, 16384 tokens bring the need to 5504
// MiB, or 5771362304 bytes. That is less than the 6000000000 free but still "limited", because
// some memory has to stay free.
TEST(FitVerdicts, BestContext) {
  const struct {
    std::uint64_t bytes;
    float p;
    std::uint32_t declared;
    const MachineFacts* m;
    ContextFit fit;
  } cases[] = {
      {4 * kGiB, 7, 0, &kR, {8192, "recommended"}},
      {4 * kGiB, 7, 4096, &kR, {4096, "recommended"}},
      {4 * kGiB, 7, 32768, &kR, {32768, "recommended"}},
      {4 * kGiB, 7, 131072, &kR, {131072, "recommended"}},
      {4 * kGiB, 7, 262144, &kR, {131072, "recommended"}},
      {4 * kGiB, 7, 131072, &kRT, {8192, "recommended"}},
      {8 * kGiB, 8, 0, &kC, {8192, "very_slow"}},
      {4 * kGiB, 7, 131072, &kC, {8192, "very_slow"}},
      {4 * kGiB, 7, 20000, &kR, {16384, "recommended"}},
      {25 * kGiB, 32, 500, &kC, {500, "not_recommended"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(best_context_for_variant(c.bytes, c.p, c.declared, *c.m), c.fit) << c.bytes << " " << c.declared;
  // 16384 is "limited" on T: the last recommended context stands.
  EXPECT_EQ(judge_fit(4 * kGiB, 7, 16384, kRT), "limited");
}

// The last number of a file entry is its preference, and the higher one is tried first. The larger
// Q8_0 is therefore the favourite, and Q4_K_M wins only when a rule overrides preference.
CatalogModel two_variant_model(std::uint32_t declared = 32768) {
  CatalogModel m;
  m.catalog_id = "m";
  m.display_name = "M";
  m.repository = "org/M-GGUF";
  m.parameter_billion = 7;
  m.declared_context = declared;
  m.candidate_roles = {"front", "agent"};
  m.files = {{"M-Q8_0.gguf", "Q8_0", 8053063680, 80}, {"M-Q4_K_M.gguf", "Q4_K_M", 4724464025, 40}};
  return m;
}

// Each row isolates one reason for a choice. The installed name differs from the catalog's in case
// and still matches. When the cap removes every variant, the most preferred one is returned
// regardless of its verdict: Q8_0 on kC, although it is very slow there.
TEST(FitVerdicts, ChooseVariant) {
  const CatalogModel model = two_variant_model();
  const std::vector<InstalledFile> none;
  const std::vector<InstalledFile> q4 = {{"m-q4_k_m.GGUF", "/s/M-Q4_K_M.gguf", "org/M-GGUF"}};
  const MachineFacts small = machine("cpu", 9 * kGiB, 4 * kGiB, 2 * kGiB);
  const MachineFacts tiny = machine("cpu", 1 * kGiB, 1 * kGiB, 0);
  const struct {
    const char* name;
    const MachineFacts* m;
    const std::vector<InstalledFile>* installed;
    bool prefer;
    std::optional<std::uint64_t> cap;
    const char* file;
  } cases[] = {
      {"Q8_0 very slow on the processor", &kC, &none, true, std::nullopt, "M-Q4_K_M.gguf"},
      {"both fit on the GPU", &kN, &none, true, std::nullopt, "M-Q8_0.gguf"},
      {"installed first", &kN, &q4, true, std::nullopt, "M-Q4_K_M.gguf"},
      {"installed ignored without the flag", &kN, &q4, false, std::nullopt, "M-Q8_0.gguf"},
      {"limited step", &small, &none, true, std::nullopt, "M-Q4_K_M.gguf"},
      {"cap keeps a variant of exactly its size", &kN, &none, true, 4724464025, "M-Q4_K_M.gguf"},
      {"cap removing both", &kC, &none, true, 1000, "M-Q8_0.gguf"},
      {"all not recommended", &tiny, &none, true, std::nullopt, "M-Q4_K_M.gguf"},
  };
  for (const auto& c : cases) {
    const auto& v = choose_variant(model, *c.m, *c.installed, c.prefer, c.cap);
    EXPECT_EQ(v.file, c.file) << c.name;
  }
  // These verdicts are what the rows above rest on. On the small machine Q8_0 needs the page file,
  // which leaves Q4_K_M as the only "limited" candidate.
  EXPECT_EQ(judge_fit(8053063680, 7, 8192, kC), "very_slow");
  EXPECT_EQ(judge_fit(8053063680, 7, 8192, small), "pagefile");
  EXPECT_EQ(judge_fit(4724464025, 7, 8192, tiny), "not_recommended");
}

TEST(FitVerdicts, ChooseVariantOrderAndLastResorts) {
  // Equal preferences: fewer bytes first; a variant recommended only at a
  // declared 4096 is never taken by the recommended steps, and the walk of
  // step six starts with the least preferred one.
  CatalogModel model = two_variant_model(4096);
  // Q8_0 is recommended at 4096 and has the higher preference, yet Q4_K_M is chosen below, since
  // the last walk begins at the low end.
  EXPECT_EQ(best_context_for_variant(8053063680, 7, 4096, kN), (ContextFit{4096, "recommended"}));
  EXPECT_EQ(choose_variant(model, kN, {}, true, std::nullopt).file, "M-Q4_K_M.gguf");

  model = two_variant_model();
  model.files = {
      {"big.gguf", "Q8_0", 30 * kGiB, 10}, {"a.gguf", "Q4_0", 40 * kGiB, 10}, {"b.gguf", "Q4_0", 30 * kGiB, 10}};
  // Nothing fits even with the page file: the fewest bytes, the first of
  // equals in sorted order.
  EXPECT_EQ(choose_variant(model, kC, {}, true, std::nullopt).file, "big.gguf");
  // With preference 5, big.gguf sorts behind both others, so b.gguf becomes the first of the two
  // 30 GiB files. While all preferences were equal, the list order broke that tie, not the name.
  model.files[0].preference = 5;
  EXPECT_EQ(choose_variant(model, kC, {}, true, std::nullopt).file, "b.gguf");
  // Pagefile candidates: walked from the least preferred end.
  model.files = {
      {"p1.gguf", "Q8_0", 17 * kGiB, 90}, {"p2.gguf", "Q6_K", 16 * kGiB, 80}, {"p3.gguf", "Q4_0", 15 * kGiB, 70}};
  // 15 GiB of weights plus context and overhead just exceeds the 16 GiB of RAM, so all three files
  // depend on the page file.
  EXPECT_EQ(judge_fit(15 * kGiB, 7, 8192, kC), "pagefile");
  EXPECT_EQ(choose_variant(model, kC, {}, true, std::nullopt).file, "p3.gguf");
  model.files[2].bytes = 22 * kGiB;  // now not recommended: the next from the end
  EXPECT_EQ(choose_variant(model, kC, {}, true, std::nullopt).file, "p2.gguf");
}

// An installed file does not win merely by being present: it must also be recommended. Otherwise a
// download that fits well is preferred.
TEST(FitVerdicts, InstalledFirstOnlyWhenRecommended) {
  CatalogModel model = two_variant_model();
  // Q4_K_M installed but "limited": too big for N's VRAM, too big for its free RAM.
  model.files[1].bytes = 11 * kGiB;
  const std::vector<InstalledFile> q4 = {{"M-Q4_K_M.gguf", "/s/M-Q4_K_M.gguf", "org/M-GGUF"}};
  EXPECT_EQ(choose_variant(model, kN, q4, true, std::nullopt).file, "M-Q8_0.gguf");
}

CatalogModel vision_model() {
  CatalogModel m = two_variant_model();
  m.repository = "org/Vision-GGUF";
  m.companion = CatalogCompanion{"mmproj-model-f16.gguf", 900000000};
  return m;
}

// The installed flag and the path are separate answers. The path belongs to the variant alone,
// while the flag also requires the projector from the model's own repository. Repository names
// match in any case, projector file names only exactly. Q8_0 is recommended on kN with or without
// an installed copy, so the chosen file stays the same in every row.
TEST(FitVerdicts, RankCompanionOfTheRightModel) {
  const CatalogModel model = vision_model();
  const InstalledFile variant{"M-Q8_0.gguf", "/s/org/M-Q8_0.gguf", "org/Vision-GGUF"};
  const struct {
    const char* name;
    std::vector<InstalledFile> installed;
    bool installed_flag;
    std::string path;
  } cases[] = {
      {"companion missing", {variant}, false, "/s/org/M-Q8_0.gguf"},
      {"projector of another repository",
       {variant, {"mmproj-model-f16.gguf", "/s/x/mmproj-model-f16.gguf", "other/Vision-GGUF"}},
       false,
       "/s/org/M-Q8_0.gguf"},
      {"imported projector of no repository",
       {variant, {"mmproj-model-f16.gguf", "/s/mmproj-model-f16.gguf", ""}},
       false,
       "/s/org/M-Q8_0.gguf"},
      {"projector of the model's repository",
       {variant, {"mmproj-model-f16.gguf", "/s/v/mmproj-model-f16.gguf", "ORG/vision-gguf"}},
       true,
       "/s/org/M-Q8_0.gguf"},
      // File names are the file system's: another spelling is another file.
      {"projector named in other letters",
       {variant, {"MMPROJ-model-F16.gguf", "/s/v/MMPROJ-model-F16.gguf", "org/Vision-GGUF"}},
       false,
       "/s/org/M-Q8_0.gguf"},
      {"projector without the variant",
       {{"mmproj-model-f16.gguf", "/s/v/mmproj-model-f16.gguf", "org/Vision-GGUF"}},
       false,
       ""},
  };
  for (const auto& c : cases) {
    const RoleChoice r = rank_model_for_role(model, kN, c.installed, true, std::nullopt);
    EXPECT_EQ(r.file, "M-Q8_0.gguf") << c.name;
    EXPECT_EQ(r.installed, c.installed_flag) << c.name;
    EXPECT_EQ(r.installed_path, c.path) << c.name;
  }
}

TEST(FitVerdicts, RoleChoiceRecordAndJson) {
  CatalogModel model = vision_model();
  RoleChoice r = rank_model_for_role(model, kC, {}, true, std::nullopt);
  // The whole text is compared, so field order and number format are part of the contract. The
  // context stays at 8192 despite the declared 32768, because the file is already "very_slow" at
  // the start.
  EXPECT_EQ(codec::to_compact(r),
            R"({"catalog_id":"m","display_name":"M","repository":"org/Vision-GGUF","file":"M-Q4_K_M.gguf",)"
            R"("quant":"Q4_K_M","bytes":4724464025,"parameter_billion":7.0,"declared_context":32768,)"
            R"("companion_file":"mmproj-model-f16.gguf","companion_bytes":900000000,"installed":false,)"
            R"("installed_path":"","fit":"very_slow","context_auto":8192,"candidate_roles":["front","agent"]})");
  // The companion's bytes do not enter the fit: the same with none.
  model.companion.reset();
  const RoleChoice plain = rank_model_for_role(model, kC, {}, true, std::nullopt);
  EXPECT_EQ(plain.fit, r.fit);
  EXPECT_EQ(plain.context_auto, r.context_auto);
  EXPECT_EQ(plain.companion_file, "");
  EXPECT_EQ(plain.companion_bytes, 0u);
  // JSON has no NaN, so an unknown parameter count has to be written as null.
  model.parameter_billion = kNaN;
  r = rank_model_for_role(model, kC, {}, true, std::nullopt);
  EXPECT_NE(codec::to_compact(r).find(R"("parameter_billion":null,)"), std::string::npos);
}

}  // namespace
}  // namespace mvd
