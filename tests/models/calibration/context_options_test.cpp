// The context options of a model file: the sizes its GGUF header declares
// (hand-made headers), labelled from a calibration record written through
// the store, and the command's JSON as the page reads it.
#include "models/calibration/context_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_status.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Builds the tiers that the tests feed to a record. The pagefile flag stays false whatever the
// class, so a "pagefile" tier is told apart by its class string, not by the flag.
TierSummary tier(std::uint32_t tokens, const char* cls, bool tested, std::optional<double> tok_s = std::nullopt,
                 std::uint64_t generated = 0) {
  TierSummary t;
  t.tokens = tokens;
  t.tier_class = cls;
  t.tested = tested;
  t.tok_s = tok_s;
  t.generated_tokens = generated;
  t.pagefile_observed = false;
  return t;
}

std::vector<std::string> labels(const ModelContextOptions& o) {
  std::vector<std::string> out;
  for (const auto& s : o.steps) out.push_back(s.label);
  return out;
}

// Each test gets a scratch data folder, a fixed machine and a calibration file of its own.
// MVD_MODEL_CALIBRATION names the same path that store() writes, which is how
// model_context_options() finds the record without being given it.
class ContextOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MODEL_CALIBRATION", file.string())
        .set("MVD_MANAGED_RUNTIME_DIR", (dir / "no-runtime").string())
        .set("PATH", (dir / "no-bin").string() + ":/usr/bin:/bin");
    fs::create_directories(dir / "data");
    // The fingerprint includes the total memory. A fixed 16 GiB keeps the value taken in store()
    // equal to the one taken when the options are read.
    sysfs.write_proc("meminfo",
                     "MemTotal: 16777216 kB\nMemFree: 1024 kB\nMemAvailable: 12582912 kB\nSwapTotal: 0 kB\n"
                     "SwapFree: 0 kB\n");
  }
  // A model file whose header holds these integer pairs.
  std::string model_with(std::optional<std::uint32_t> context, std::optional<std::uint32_t> blocks = std::nullopt) {
    // A pair left as nullopt is not written at all, which is a different case from a pair with the
    // value 0.
    test::GgufBuilder b;
    b.add_string("general.architecture", "llama");
    if (context) b.add_u32("llama.context_length", *context);
    if (blocks) b.add_u32("llama.block_count", *blocks);
    // The serial number gives each call a new path, so a record stored for an earlier model cannot
    // apply to a later one in the same test.
    const fs::path path = dir / "models" / ("m" + std::to_string(serial++) + "-Q4_K_M.gguf");
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller takes the file's digest.
    std::ofstream(path, std::ios::binary) << b.bytes();
    return path.string();
  }
  // Takes the fingerprint of the model as it stands now, so the file must already be written and
  // the environment set. With fresh set to false only the digest is altered, which leaves a
  // well-formed record that no longer matches its file.
  void store(const std::string& model, std::vector<TierSummary> tiers, bool fresh = true) {
    CalibrationRecord r;
    r.model_path = model;
    r.fingerprint = calibration_fingerprint(model);
    if (!fresh) r.fingerprint.file_digest = "0:other";
    r.declared_context = 40960;
    r = apply_tiers_to_record(r, std::move(tiers));
    // A failed assertion in this helper returns from the helper only; the calling test still runs
    // on.
    ASSERT_TRUE(r.valid) << "the fixture's record must be usable but for its staleness";
    ASSERT_TRUE(store_calibration_record(file, r).ok());
  }

  test::TempDir dir;
  test::ScopedEnv env;
  test::FakeSysfs sysfs;
  // Initialised from dir, so it must stay declared after it.
  fs::path file = dir / "data" / "model-calibration.json";
  int serial = 0;
};

TEST_F(ContextOptionsTest, SizesFollowTheDeclaredContext) {
  struct Case {
    std::optional<std::uint32_t> declared_in_file;
    std::uint32_t declared;
    std::vector<std::string> labels;
    bool with_record = false;
  };
  // Standard sizes that fit come first, then the declared one: 40960 gives 8K, 16K, 32K and then
  // 40960 / 1024 = 40K. A size that is not a whole multiple of 1024, such as 1000, is printed as
  // it is. A missing value, 300 and 2'000'000 all count as undeclared: declared is 0 and the list
  // is empty, even with a record stored.
  const Case cases[] = {
      {40960, 40960, {"8K · non testé", "16K · non testé", "32K · non testé", "40K · non testé"}},
      {4096, 4096, {"4K · non testé"}},
      {1000, 1000, {"1000 · non testé"}},
      {262144, 262144,
       {"8K · non testé", "16K · non testé", "32K · non testé", "64K · non testé", "128K · non testé",
        "192K · non testé", "256K · non testé"}},
      {std::nullopt, 0, {}, true},
      {300, 0, {}, true},
      {2'000'000, 0, {}, true},
  };
  for (const auto& c : cases) {
    const std::string model = model_with(c.declared_in_file);
    // A record offers no size that the file does not.
    if (c.with_record) store(model, {tier(8192, "recommended", true, 20.0, 128)});
    const auto o = model_context_options(model);
    EXPECT_EQ(o.declared, c.declared);
    EXPECT_EQ(labels(o), c.labels) << c.declared;
    for (const auto& s : o.steps) EXPECT_TRUE(s.selectable);
  }
}

// One tier of each outcome: recommended, tested with the page file, interrupted and failed. The
// interrupted tier carries a speed of 3.0, yet its label shows none.
TEST_F(ContextOptionsTest, LabelsTellWhatTheUsableRecordMeasured) {
  const std::string model = model_with(40960, 80);
  store(model, {tier(8192, "recommended", true, 20.04, 128), tier(16384, "pagefile", true, 12.34, 128),
                tier(32768, "interrupted", false, 3.0, 40), tier(40960, "failed", false)});
  const auto o = model_context_options(model);
  EXPECT_EQ(labels(o), (std::vector<std::string>{"8K · recommandé · 20,0 tok/s", "16K · testé · 12,3 tok/s",
                                                 "32K · interrompu", "40K · échec"}));
  EXPECT_EQ(o.recommended, 8192u);
  // The 16384 tier was tested too, but its "pagefile" class keeps it from counting as stable, so
  // the largest stable size remains 8192.
  EXPECT_EQ(o.tested_stable, 8192u);
  EXPECT_EQ(o.block_count, 80u);
  // Rounding belongs to the label alone: the step keeps 12.34 while its label reads 12,3.
  EXPECT_EQ(o.steps[1].tok_s, 12.34);
  EXPECT_EQ(o.steps[1].generated_tokens, 128u);
  EXPECT_TRUE(o.steps[1].tested);
  EXPECT_FALSE(o.steps[2].tested);
  EXPECT_EQ(o.steps[3].tok_s, std::nullopt);
  EXPECT_EQ(serialize_context_option(o.steps[0]),
            R"({"tokens":8192,"label":"8K · recommandé · 20,0 tok/s","tested":true,"selectable":true,)"
            R"("tok_s":20.04,"generated_tokens":128})");
  // Only the start is compared. It fixes the order of the leading keys, with the steps after the
  // summary values.
  const std::string json = serialize_model_context_options(o);
  EXPECT_TRUE(json.starts_with(R"({"block_count":80,"declared":40960,"recommended":8192,"tested_stable":8192,)"
                               R"("steps":[{"tokens":8192,)"))
      << json;
}

// The record is built by hand so that it can contradict itself: it recommends 16384 while that
// tier has failed. Calling context_option_list() directly also leaves out the file and the
// fingerprint check.
TEST_F(ContextOptionsTest, AFailedTierOutranksTheRecommendation) {
  std::optional<CalibrationRecord> record = CalibrationRecord{};
  record->recommended_context = 16384;
  // The 8192 tier has the class "recommended" but is not the record's recommended_context, so it
  // is labelled only as tested. The 16384 tier has its tested flag set, and its "failed" class
  // still wins in the label, in the step's flag and in both token lists below.
  record->tiers = {tier(8192, "recommended", true, 20.0), tier(16384, "failed", true, 18.0)};
  const auto steps = context_option_list({8192, 16384}, record);
  EXPECT_EQ(steps[0].label, "8K · testé · 20,0 tok/s");
  EXPECT_EQ(steps[1].label, "16K · échec");
  EXPECT_FALSE(steps[1].tested);
  EXPECT_EQ(tested_tier_tokens(record->tiers), std::vector<std::uint32_t>{8192});
  EXPECT_EQ(failed_tier_tokens(record->tiers), std::vector<std::uint32_t>{16384});
}

// The sizes still come from the file's header; what a stale record loses is its say on labels,
// speeds and recommendation.
TEST_F(ContextOptionsTest, AStaleRecordLabelsEverySizeUntested) {
  const std::string model = model_with(16384);
  store(model, {tier(8192, "recommended", true, 20.0, 128), tier(16384, "recommended", true, 19.0, 128)}, false);
  const auto o = model_context_options(model);
  EXPECT_EQ(labels(o), (std::vector<std::string>{"8K · non testé", "16K · non testé"}));
  EXPECT_EQ(o.recommended, 0u);
  EXPECT_EQ(o.tested_stable, 0u);
  for (const auto& s : o.steps) {
    EXPECT_FALSE(s.tested);
    EXPECT_EQ(s.tok_s, std::nullopt);
    EXPECT_EQ(s.generated_tokens, 0u);
  }
}

TEST_F(ContextOptionsTest, BlockCountCountsOnlyInRange) {
  // Both ends, 1 and 512, are accepted. Values outside, such as 0 and 600, are reported as absent
  // rather than clamped.
  const std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> cases[] = {
      {80, 80}, {1, 1}, {512, 512}, {0, std::nullopt}, {600, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [in_file, reported] : cases)
    EXPECT_EQ(model_context_options(model_with(8192, in_file)).block_count, reported);
  // A file that does not exist yields the default options, not an error.
  EXPECT_EQ(model_context_options((dir / "missing.gguf").string()), ModelContextOptions{});
}

TEST(ContextTiers, StandardSizesThenTheDeclaredOne) {
  // A declared size equal to a standard one is listed once, as 8192 shows. Below 512 there are no
  // tiers. Just above 1'048'576 the declared size is left out but the standard ones remain, unlike
  // model_context_options(), which offers nothing for 2'000'000.
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> cases[] = {
      {0, {}},
      {511, {}},
      {512, {512}},
      {8192, {8192}},
      {40960, {8192, 16384, 32768, 40960}},
      {1'048'576, {8192, 16384, 32768, 65536, 131072, 196608, 262144, 1'048'576}},
      {1'048'577, {8192, 16384, 32768, 65536, 131072, 196608, 262144}},
  };
  for (const auto& [declared, tiers] : cases) EXPECT_EQ(calibration_context_tiers(declared), tiers) << declared;
}

TEST(OneDecimal, RoundsToOneDecimalWithAComma) {
  // 12.34 goes down to 12,3 and 0.05 goes up to 0,1. The decimal is kept for zero as well.
  EXPECT_EQ(one_decimal(12.34), "12,3");
  EXPECT_EQ(one_decimal(0.05), "0,1");
  EXPECT_EQ(one_decimal(0.0), "0,0");
}

}  // namespace
}  // namespace mvd
