// Calibration records: the strict reader (one table of the file's edge
// cases), a hand-written pretty golden and its compact form, the file's
// location, and loading and saving through the JSON store with backups, on
// real files in a temporary folder.
#include <gtest/gtest.h>

#include <functional>

#include "app/json_store.hpp"
#include "models/calibration/calibration_records.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Only four keys are given, so the row "defaults" can see what the reader fills in for the others.
// Many rows edit this text by its first match: the only "}" is the last character and the first
// "2048" is the token count. A nested object, or another 2048 placed earlier, would send those
// edits elsewhere.
const std::string kTier = R"({"tokens":2048,"tested":true,"class":"recommended","pagefile_estimated":false})";
// Flat for the same reason as the tier: replacing the first "}" adds a key at the end of the
// object. The key split is left out, and the reader then gives an empty string for it.
const std::string kFingerprint =
    R"({"schema":5,"file_digest":"10:ab","quant":"Q4_K_M","runtime_id":"mvd-local-gguf",)"
    R"("runtime_version":"b10793|unavailable","backend":"cpu","gpus":[],"total_ram_bytes":1,"vram_bytes":0})";

// The two arguments are pasted in as raw text, so a row can pass an edited object, an array form
// or something unreadable. The key proposal is left out on purpose, since it has a default that
// the row "defaults" checks.
std::string record(const std::string& tier = kTier, const std::string& fingerprint = kFingerprint) {
  return R"({"valid":true,"model_path":"/m/a.gguf","fingerprint":)" + fingerprint +
         R"(,"declared_context":8192,"recommended_context":2048,"recommended_class":"recommended",)"
         R"("front":false,"agent":false,"vision":false,"tiers":[)" + tier + R"(],"stale":false})";
}
std::string file(const std::string& rec = record()) { return R"({"records":[)" + rec + "]}"; }

// `text` with its first `from` replaced by `to`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  // A pattern that is not found must fail the test: the text would otherwise stay readable and the
  // row would prove nothing. EXPECT is used because ASSERT cannot return from a function that
  // gives back a string, and the second check keeps replace() from throwing on npos. The rows are
  // built before the loop sets its trace, so the message carries the pattern instead of the row's
  // name.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Twelve values in the key order of the golden tier, from tokens to free_vram_bytes. The closing
// bracket is left for the row to add. An object may omit tok_s or free_vram_bytes, but the array
// form may not stop before the twelfth value: the row with eleven is refused.
const std::string kTierArray = R"([2048,0,0,true,"recommended",null,null,null,false,null,null,null)";
// Nine values, from schema to vram_bytes, again without the closing bracket. Only split may be
// missing at the end, so nine values read and eight do not.
const std::string kFingerprintArray =
    R"([5,"10:ab","Q4_K_M","mvd-local-gguf","b10793|unavailable","cpu",[],1,0)";

// The row "defaults" shows that file() reads as it stands. Where a row makes one edit to that text
// and is refused, the edit is therefore the cause. Rows that read can also look at the value,
// since being accepted does not prove that a field got the right content.
TEST(CalibrationRecords, ReaderTable) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
    // Left null by rows that only ask whether the text reads; the loop tests it before calling, as
    // calling an empty std::function throws.
    std::function<void(const CalibrationFile&)> check = nullptr;
  };
  // Returns a copy of the tier. at() throws when there is no record or tier, which GoogleTest
  // reports as a failure of this test, where operator[] would be undefined behaviour.
  const auto first_tier = [](const CalibrationFile& f) { return f.records.at(0).tiers.at(0); };
  // Numbers follow the field's type. tokens takes whole literals from 0 to 4294967295, so 8192.0
  // and 1e3 are refused although their values are whole, while tok_s accepts a plain 12. Null is
  // accepted for the optional fields tok_s and pagefile_observed, but not for the text failure or
  // the flag tested. Unknown keys are skipped, yet a known key given twice is refused at the root,
  // in the record and in the fingerprint.
  const Case cases[] = {
      {"empty object", "{}", true, [](const CalibrationFile& f) { EXPECT_TRUE(f.records.empty()); }},
      {"empty array", "[]", true, [](const CalibrationFile& f) { EXPECT_TRUE(f.records.empty()); }},
      {"white space after", file() + " \t\r\n", true},
      {"defaults", file(), true,
       [&](const CalibrationFile& f) {
         EXPECT_EQ(f.records.at(0).proposal, "");
         EXPECT_EQ(f.records.at(0).fingerprint.split, "");
         const auto t = first_tier(f);
         EXPECT_TRUE(t.gpus.empty());
         EXPECT_EQ(t.failure, "");
         EXPECT_EQ(t.fill_ratio, 0.0f);
         // An absent speed stays absent and does not become 0, which would look like a measured
         // speed.
         EXPECT_EQ(t.tok_s, std::nullopt);
         // This flag has three states: true, false, and no value when nothing was observed. A
         // default of false would claim that the page file had been watched.
         EXPECT_EQ(t.pagefile_observed, std::nullopt);
       }},
      {"null speed", file(record(edit(kTier, "}", R"(,"tok_s":null,"pagefile_observed":null})"))), true,
       [&](const CalibrationFile& f) { EXPECT_EQ(first_tier(f).tok_s, std::nullopt); }},
      {"speed", file(record(edit(kTier, "}", R"(,"tok_s":12,"pagefile_observed":true})"))), true,
       [&](const CalibrationFile& f) {
         // 12 has an exact double form, so the exact comparison is sound.
         EXPECT_EQ(first_tier(f).tok_s, 12.0);
         EXPECT_EQ(first_tier(f).pagefile_observed, true);
       }},
      {"null failure", file(record(edit(kTier, "}", R"(,"failure":null})"))), false},
      {"null flag", file(record(edit(kTier, R"("tested":true)", R"("tested":null)"))), false},
      {"no pagefile_estimated", file(record(edit(kTier, R"(,"pagefile_estimated":false)", ""))), false},
      {"no stale", file(edit(record(), R"(,"stale":false)", "")), false},
      {"tokens 8192.0", file(record(edit(kTier, "2048", "8192.0"))), false},
      {"tokens -1", file(record(edit(kTier, "2048", "-1"))), false},
      {"tokens 2^32", file(record(edit(kTier, "2048", "4294967296"))), false},
      {"tokens 2^32-1", file(record(edit(kTier, "2048", "4294967295"))), true,
       [&](const CalibrationFile& f) { EXPECT_EQ(first_tier(f).tokens, 4294967295u); }},
      {"tokens 1e3", file(record(edit(kTier, "2048", "1e3"))), false},
      {"text as number", file(edit(record(), R"("model_path":"/m/a.gguf")", R"("model_path":1)")), false},
      {"fraction of f32", file(record(edit(kTier, "}", R"(,"fill_ratio":1e-3})"))), true},
      {"unknown keys everywhere",
       R"({"x":[{"y":null}],"records":[)" +
           edit(record(edit(kTier, "}", R"(,"later":{"a":[1,2,{}]},"gpus":[{"name":"g","bytes":1,"source":"s","n":0}]})"),
                       edit(kFingerprint, "}", R"(,"extra":true})")),
                "}", R"(,"z":"w"})") + "]}",
       true, [&](const CalibrationFile& f) { EXPECT_EQ(first_tier(f).gpus.at(0).name, "g"); }},
      {"repeated key", file(edit(record(), R"("valid":true)", R"("valid":true,"valid":true)")), false},
      {"repeated nested key", file(record(kTier, edit(kFingerprint, R"("schema":5)", R"("schema":5,"schema":5)"))),
       false},
      {"repeated root key", R"({"records":[],"records":[]})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + file(), false},
      {"trailing text", file() + " x", false},
      {"two values", file() + file(), false},
      {"schema 4 reads", file(record(kTier, edit(kFingerprint, R"("schema":5)", R"("schema":4)"))), true,
       [](const CalibrationFile& f) { EXPECT_EQ(f.records.at(0).fingerprint.schema, 4u); }},
      // Array forms: the values up to the last field without a default.
      {"record of 11 values",
       R"({"records":[[true,"/m/a.gguf",)" + kFingerprint + R"(,8192,2048,"recommended",false,false,false,[],false]]})",
       true, [](const CalibrationFile& f) { EXPECT_EQ(f.records.at(0).proposal, ""); }},
      {"record of 12 values",
       R"({"records":[[true,"/m/a.gguf",)" + kFingerprint +
           R"(,8192,2048,"recommended",false,false,false,[],false,"p"]]})",
       true, [](const CalibrationFile& f) { EXPECT_EQ(f.records.at(0).proposal, "p"); }},
      {"record of 10 values",
       R"({"records":[[true,"/m/a.gguf",)" + kFingerprint + R"(,8192,2048,"recommended",false,false,false,[]]]})",
       false},
      {"record of 13 values",
       R"({"records":[[true,"/m/a.gguf",)" + kFingerprint +
           R"(,8192,2048,"recommended",false,false,false,[],false,"p",1]]})",
       false},
      {"fingerprint of 9 values", file(record(kTier, kFingerprintArray + "]")), true,
       [](const CalibrationFile& f) { EXPECT_EQ(f.records.at(0).fingerprint.split, ""); }},
      {"fingerprint of 8 values", file(record(kTier, R"([5,"10:ab","Q4_K_M","mvd-local-gguf","v","cpu",[],1])")),
       false},
      {"tier of 12 values", file(record(kTierArray + "]")), true,
       [&](const CalibrationFile& f) { EXPECT_EQ(first_tier(f).tier_class, "recommended"); }},
      {"tier of 11 values", file(record(R"([2048,0,0,true,"recommended",null,null,null,false,null,null])")), false},
      {"gpu row of 3 values", file(record(edit(kTier, "}", R"(,"gpus":[["g",1,"s"]]})"))), true},
      {"gpu row of 2 values", file(record(edit(kTier, "}", R"(,"gpus":[["g",1]]})"))), false},
      {"file array of one value", "[[" + record() + "]]", true,
       [](const CalibrationFile& f) { EXPECT_EQ(f.records.size(), 1u); }},
      {"file array of two values", "[[],[]]", false},
  };
  for (const auto& c : cases) {
    // The check functions do not know their row's name; this trace adds it to any failure inside
    // them.
    SCOPED_TRACE(c.what);
    auto parsed = CalibrationFile::from_json(c.text);
    // The message is asked for only when parsing failed. EXPECT lets the table go on after a wrong
    // row, and the next line then looks at the value only if there is one.
    EXPECT_EQ(parsed.ok(), c.readable) << c.text << "\n" << (parsed.ok() ? "" : parsed.message());
    if (parsed.ok() && c.check) c.check(*parsed);
  }
}

// The file form written by hand: every key in order, nulls for absent
// values, 0.9 at f32 width, non-ASCII as it is, no final line feed.
constexpr const char* kGolden = R"({
  "records": [
    {
      "valid": true,
      "model_path": "/models/Qwen3-4B-Q4_K_M.gguf",
      "fingerprint": {
        "schema": 5,
        "file_digest": "10:1f825aa2f0020ef7cf91dfa30da4668d791c5d4824fc8e41354b89ec05795ab3",
        "quant": "Q4_K_M",
        "runtime_id": "mvd-local-gguf",
        "runtime_version": "b10793|unavailable",
        "backend": "nvidia",
        "gpus": [
          "nvidia-0"
        ],
        "total_ram_bytes": 34359738368,
        "vram_bytes": 8589934592,
        "split": "|"
      },
      "declared_context": 32768,
      "recommended_context": 8192,
      "recommended_class": "recommended",
      "front": true,
      "agent": false,
      "vision": false,
      "tiers": [
        {
          "tokens": 8192,
          "prompt_tokens": 7400,
          "generated_tokens": 64,
          "tested": true,
          "class": "recommended",
          "tok_s": 12.5,
          "ram_bytes": 1073741824,
          "vram_bytes": null,
          "pagefile_estimated": false,
          "pagefile_observed": false,
          "free_ram_bytes": null,
          "free_vram_bytes": null,
          "startup_ms": 1500,
          "failure": "",
          "prompt_ms": 900,
          "decode_ms": 5120,
          "fill_ratio": 0.9,
          "gpus": [
            {
              "name": "RTX 4060 #0",
              "bytes": 6442450944,
              "source": "nvml"
            }
          ],
          "vram_source": "nvml",
          "placement": "--ctx-size 8192 \"a\\b\"",
          "pagefile_note": "Aucune écriture dans le fichier d’échange.",
          "proposal": ""
        }
      ],
      "stale": false,
      "proposal": ""
    }
  ]
})";

// Fields that are not set here, such as vram_bytes, free_ram_bytes, agent and stale, count on
// their defaults to give the nulls, false flags and empty texts of the golden. A changed default
// therefore shows up as a golden mismatch.
CalibrationFile golden_value() {
  TierSummary t;
  t.tokens = 8192;
  t.prompt_tokens = 7400;
  t.generated_tokens = 64;
  t.tested = true;
  t.tier_class = "recommended";
  t.tok_s = 12.5;
  t.ram_bytes = 1073741824;
  t.pagefile_observed = false;
  t.startup_ms = 1500;
  t.prompt_ms = 900;
  t.decode_ms = 5120;
  // The nearest float to 0.9 is about 0.89999998. Written by way of a double it would show those
  // extra digits; the golden wants the shortest text that gives the same float back.
  t.fill_ratio = 0.9f;
  // 6442450944 is above 4294967295, so a byte count cut to 32 bits would not survive the
  // comparison.
  t.gpus = {{"RTX 4060 #0", 6442450944, "nvml"}};
  t.vram_source = "nvml";
  // A quote and a backslash inside one value make the writer escape both, and make compact()
  // follow escapes as well.
  t.placement = "--ctx-size 8192 \"a\\b\"";
  t.pagefile_note = "Aucune écriture dans le fichier d’échange.";
  CalibrationRecord r;
  r.valid = true;
  r.model_path = "/models/Qwen3-4B-Q4_K_M.gguf";
  // Filled by position, in the same order as the golden's keys. Several neighbours are strings, so
  // two swapped values would still compile; the comparison with the golden is what catches it.
  r.fingerprint = {5,        "10:1f825aa2f0020ef7cf91dfa30da4668d791c5d4824fc8e41354b89ec05795ab3",
                   "Q4_K_M", "mvd-local-gguf",
                   "b10793|unavailable", "nvidia",
                   {"nvidia-0"}, 34359738368ull,
                   8589934592ull, "|"};
  r.declared_context = 32768;
  r.recommended_context = 8192;
  r.recommended_class = "recommended";
  r.front = true;
  r.tiers = {t};
  return CalibrationFile{{r}};
}

// The golden without the white space between tokens.
std::string compact(std::string_view pretty) {
  // White space may go only between tokens: "RTX 4060 #0" has to keep its spaces. Two flags are
  // therefore carried along, one for being inside a string and one for the character after a
  // backslash. Working byte by byte is fine for the accented text, because no byte of a multi-byte
  // UTF-8 character equals an ASCII quote or backslash.
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : pretty) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      // Space and line feed are the only white space the golden has between tokens.
      out += c;
    }
  }
  return out;
}

// Writing and reading are each compared with the hand-written text. A round trip alone would pass
// if the writer and the reader shared the same mistake, such as a misspelt key.
TEST(CalibrationRecords, GoldenFileFormAndCompactRecord) {
  const auto value = golden_value();
  EXPECT_EQ(value.to_json(), kGolden);
  auto back = CalibrationFile::from_json(kGolden);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, value);
  const std::string whole = compact(kGolden);
  // Cuts the record out of the compact file: 12 characters of {"records":[ go from the front and
  // the 2 of ]} from the end. This works only while the golden holds a single record.
  const std::string rec = whole.substr(std::string(R"({"records":[)").size(),
                                       whole.size() - std::string(R"({"records":[)").size() - 2);
  // A record on its own is written compactly, whereas the whole file is written with two-space
  // indents.
  EXPECT_EQ(value.records[0].to_json(), rec);
  // The comma after 0.9 matters: without it a longer number such as 0.90000004 would match too.
  EXPECT_NE(value.records[0].to_json().find(R"("fill_ratio":0.9,)"), std::string::npos);
  EXPECT_EQ(CalibrationFile{}.to_json(), "{\n  \"records\": []\n}");
}

class CalibrationStore : public ::testing::Test {
 protected:
  // The override is unset because a value from the surrounding environment would point
  // model_calibration_file_path() away from the temporary folder.
  void SetUp() override {
    env.set("MVD_DATA_DIR", dir.path().string());
    env.unset("MVD_MODEL_CALIBRATION");
  }
  // Spelt out by hand instead of asking model_calibration_file_path(), so that the location test
  // has something independent to compare with.
  std::filesystem::path main() const { return dir / "model-calibration.json"; }
  // A missing file gives a marker that shows up in the failure text. Two missing files would
  // compare equal, so check the content of one of them first, as the backup test does with the
  // main file.
  std::string at(const std::filesystem::path& p) const {
    return std::filesystem::exists(p) ? test::read_file(p) : std::string("<none>");
  }
  // Saves differ in the model path alone, so the number in it tells which save a file on disk came
  // from.
  static CalibrationFile with_path(const std::string& model) {
    auto f = golden_value();
    f.records[0].model_path = model;
    return f;
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(CalibrationStore, LocationFollowsTheTrimmedOverride) {
  EXPECT_EQ(model_calibration_file_path(), main());
  // Only the outer white space is trimmed; the space inside "other cal.json" has to stay.
  env.set("MVD_MODEL_CALIBRATION", "  " + (dir / "other cal.json").string() + " \n");
  EXPECT_EQ(model_calibration_file_path(), dir / "other cal.json");
  // Nothing is left after trimming, which counts as no override at all.
  env.set("MVD_MODEL_CALIBRATION", " \t ");
  EXPECT_EQ(model_calibration_file_path(), main());
  env.set("MVD_MODEL_CALIBRATION", "\xFF\xFE");
  EXPECT_EQ(model_calibration_file_path(), main()) << "a value that is not valid Unicode";
}

TEST_F(CalibrationStore, SavesRotateBackupsAndLoadsFallBack) {
  // The two readers differ when there is no file: json_load_calibration reports an error, while
  // load_calibration_records gives an empty list.
  EXPECT_FALSE(json_load_calibration(main()).ok());
  EXPECT_TRUE(load_calibration_records().empty());

  ASSERT_TRUE(json_save_calibration(main(), with_path("/m/1.gguf")).ok());
  EXPECT_EQ(at(main()), with_path("/m/1.gguf").to_json());
  EXPECT_EQ(at(json_backup_path(main(), 1)), at(main())) << "the first save writes .bak too";

  // After three saves the main file holds 3, .bak holds 2 and .bak.2 holds 1, so each backup is
  // one save further behind.
  ASSERT_TRUE(json_save_calibration(main(), with_path("/m/2.gguf")).ok());
  ASSERT_TRUE(json_save_calibration(main(), with_path("/m/3.gguf")).ok());
  EXPECT_EQ(at(json_backup_path(main(), 1)), with_path("/m/2.gguf").to_json());
  EXPECT_EQ(at(json_backup_path(main(), 2)), with_path("/m/1.gguf").to_json());

  // A damaged main file: readers get .bak's records, the file stays as it is.
  test::write_file(main(), "{\"records\":[");
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(load_calibration_records().size(), 1u);
  EXPECT_EQ(load_calibration_records()[0].model_path, "/m/2.gguf");
  EXPECT_EQ(at(main()), "{\"records\":[");
  // Saving over it: .bak and .bak.2 both hold the old .bak, .bak.3 the old .bak.2.
  ASSERT_TRUE(json_save_calibration(main(), with_path("/m/4.gguf")).ok());
  EXPECT_EQ(at(main()), with_path("/m/4.gguf").to_json());
  // The damaged text is not moved into the backups. Had it been rotated like a good file, .bak
  // would now hold the broken JSON instead of save 2.
  EXPECT_EQ(at(json_backup_path(main(), 1)), with_path("/m/2.gguf").to_json());
  EXPECT_EQ(at(json_backup_path(main(), 2)), with_path("/m/2.gguf").to_json());
  EXPECT_EQ(at(json_backup_path(main(), 3)), with_path("/m/1.gguf").to_json());

  // Nothing reads any more: the save is refused and no file changes.
  for (unsigned g = 0; g <= 3; ++g) test::write_file(g ? json_backup_path(main(), g) : main(), "[1]");
  // [1] is valid JSON but not a calibration file. All four files had to be spoilt: the step before
  // shows that a readable .bak is enough for a save to go through.
  auto refused = json_save_calibration(main(), with_path("/m/5.gguf"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Saved data is unreadable; refusing to overwrite it with defaults. Ce fichier et ses "
                               "copies de secours sont endommagés. Ils sont conservés tels quels à leur place : " +
                                   main().string() + ". Rien n’y a été écrit.");
  EXPECT_EQ(at(main()), "[1]");
  EXPECT_TRUE(load_calibration_records().empty());
}

TEST(CalibrationLookup, LargestRecommendedTier) {
  const auto tier = [](std::uint32_t tokens, const char* cls = "recommended", bool tested = true) {
    TierSummary t;
    t.tokens = tokens;
    t.tier_class = cls;
    t.tested = tested;
    return t;
  };
  // The tiers surround both limits: 32768 lies above the recommendation and has to be passed over,
  // and 384 is too small to be returned even when it is the only tier.
  CalibrationRecord base;
  base.valid = true;
  base.recommended_class = "recommended";
  base.recommended_context = 16384;
  base.tiers = {tier(384), tier(2048), tier(4096), tier(16384), tier(32768)};
  auto paged = tier(12288);
  paged.pagefile_observed = true;
  auto estimated = tier(10240);
  estimated.pagefile_estimated = true;
  // A null change stands for having no record at all, which the lookup must answer with no value.
  struct Case {
    const char* what;
    std::function<void(CalibrationRecord&)> change;
    std::optional<std::uint32_t> cap;
    std::optional<std::uint32_t> want;
  };
  // The answer is the size of a tier, not the cap: with a cap of 8192 and no tier of that size it
  // is 4096. In the last row 8192, 10240 and 12288 are all within the recommendation of 16384, but
  // the two larger ones carry a page file flag, so 8192 is left.
  const Case cases[] = {
      {"largest up to the recommendation", [](CalibrationRecord&) {}, std::nullopt, 16384},
      {"cap skips to the next", [](CalibrationRecord&) {}, 8192, 4096},
      {"no record", nullptr, std::nullopt, std::nullopt},
      {"invalid", [](CalibrationRecord& r) { r.valid = false; }, std::nullopt, std::nullopt},
      {"stale", [](CalibrationRecord& r) { r.stale = true; }, std::nullopt, std::nullopt},
      {"class limited", [](CalibrationRecord& r) { r.recommended_class = "limited"; }, std::nullopt, std::nullopt},
      {"only 384", [&](CalibrationRecord& r) { r.tiers = {tier(384)}; }, std::nullopt, std::nullopt},
      {"untested and limited tiers pass over",
       [&](CalibrationRecord& r) { r.tiers = {tier(2048), tier(4096, "recommended", false), tier(8192, "limited")}; },
       std::nullopt, 2048},
      {"pagefile tiers pass over",
       [&](CalibrationRecord& r) { r.tiers = {tier(8192), paged, estimated}; }, std::nullopt, 8192},
  };
  for (const auto& c : cases) {
    std::optional<CalibrationRecord> r;
    if (c.change) {
      // Each row changes a fresh copy, so one row's edits cannot reach the next.
      r = base;
      c.change(*r);
    }
    EXPECT_EQ(largest_recommended_tier_context(r, c.cap), c.want) << c.what;
  }
}

}  // namespace
}  // namespace mvd
