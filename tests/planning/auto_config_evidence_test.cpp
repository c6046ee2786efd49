// Local evidence read from a real calibration file and placement store in a
// temporary folder: records carry the fingerprint computed now for tiny
// model files, so fresh, stale and too-small records are told apart for real.
#include <gtest/gtest.h>

#include <filesystem>

#include "hardware/placement_store.hpp"
#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_records.hpp"
#include "planning/auto_config/auto_config.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {

void PrintTo(const LocalModelEvidence& e, std::ostream* os) {
  *os << e.model_path << " " << (e.calibrated_context ? std::to_string(*e.calibrated_context) : "none");
}

namespace {

class AutoConfigEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "data");
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("MVD_MODEL_CALIBRATION", (dir / "data" / "model-calibration.json").string())
        .set("MVD_MODEL_PLACEMENT", (dir / "data" / "model-placement.json").string());
  }
  std::string model(const std::string& name, std::uint32_t declared = 32768) {
    test::TinyModelSpec spec;
    spec.context_length = declared;
    return test::write_tiny_llama_gguf(dir / "m" / name, spec).string();
  }
  // A fresh record of `path` whose recommended tiers are `tiers`.
  static CalibrationRecord record(const std::string& path, std::vector<std::uint32_t> tiers) {
    CalibrationRecord r;
    r.valid = true;
    r.model_path = path;
    r.fingerprint = calibration_fingerprint(path);
    r.recommended_class = "recommended";
    r.recommended_context = 65536;
    for (auto tokens : tiers) {
      TierSummary t;
      t.tokens = tokens;
      t.tested = true;
      t.tier_class = "recommended";
      r.tiers.push_back(t);
    }
    return r;
  }
  void store(std::vector<CalibrationRecord> records) {
    ASSERT_TRUE(json_save_calibration(dir / "data" / "model-calibration.json", CalibrationFile{std::move(records)}).ok());
  }
  void place(const std::string& path) {
    SavedPlacement p{path, "single", "cpu", {}, "", {}, 0, 0, true};
    ASSERT_TRUE(save_model_placement(p).ok());
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(AutoConfigEvidence, FreshStaleSmallAndPlacementOnly) {
  const auto fresh = model("fresh.gguf");
  const auto capped = model("capped.gguf", 4096);
  const auto stale = model("stale.gguf");
  const auto small = model("small.gguf");
  auto stale_record = record(stale, {8192});
  stale_record.fingerprint.file_digest = "0:changed";
  store({record(fresh, {2048, 16384}), record(capped, {2048, 16384}), stale_record, record(small, {256})});
  place(stale);
  place(small);
  const std::vector<LocalModelEvidence> want = {
      {fresh, 16384}, {capped, 2048}, {stale, std::nullopt}, {small, std::nullopt}};
  EXPECT_EQ(collect_local_evidence(), want);
}

TEST_F(AutoConfigEvidence, FilesByTheirPathsAndBareNames) {
  const auto lower = model("a.gguf");
  const auto upper = model("A.gguf");
  const std::string dotted = (dir / "m" / "." / "a.gguf").string();
  store({record(lower, {2048}), record(upper, {4096}), record(dotted, {8192})});
  // Two names that differ in case are two files; two spellings of one file
  // are one, whose calibration is the file's first record.
  const std::vector<LocalModelEvidence> want = {{lower, 2048}, {upper, 4096}};
  EXPECT_EQ(collect_local_evidence(), want);
  // A bare name matches a catalog file in any case, once per name.
  place("Bare.gguf");
  place("bare.GGUF");
  auto got = collect_local_evidence();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (LocalModelEvidence{"Bare.gguf", std::nullopt}));
}

TEST_F(AutoConfigEvidence, UnreadableSourcesAddNothing) {
  test::write_file(dir / "data" / "model-calibration.json", "{not json");
  EXPECT_TRUE(collect_local_evidence().empty());
  // The placements still count when the calibration file does not read.
  const auto placed = model("placed.gguf");
  place(placed);
  EXPECT_EQ(collect_local_evidence(), (std::vector<LocalModelEvidence>{{placed, std::nullopt}}));
  env.unset("MVD_MODEL_PLACEMENT");
  env.unset("MVD_MODEL_CALIBRATION").set("MVD_DATA_DIR", (dir / "missing").string());
  EXPECT_TRUE(collect_local_evidence().empty());
}

}  // namespace
}  // namespace mvd
