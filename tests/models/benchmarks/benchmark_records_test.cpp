// Benchmark records: the strict reader (one table of the file's edge cases),
// a hand-written pretty golden and a compact golden, the file's location,
// and loading and saving through the JSON store with its backups, on real
// files in a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "app/json_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// A readable summary that the table below damages one piece at a time. Its only closing brace is
// the last character, and one row relies on that to insert an extra key at the end of the summary.
const std::string kSummary =
    R"({"stable":true,"reason":"","startup_ms":10,"prompt_tokens":null,"prompt_ms":null,"prompt_tps":null,)"
    R"("generated_tokens":null,"uncached_tps":20.5,"warm_tps":null,"warm_cached":false,"ram_bytes":null,)"
    R"("gpus":[],"pagefile_estimated":false,"pagefile_observed":null,"context":8192,"tool_ok":true})";

// The summary is pasted in unchecked, so a broken one can be passed on purpose. Both the record
// and the summary have a context of 8192; edits meant for the record's include the following
// "label" in their pattern to tell the two apart.
std::string record(const std::string& summary = kSummary) {
  return R"({"schema":1,"model_path":"/m/a.gguf","model_digest":"10:ab","runtime_version":"b10793",)"
         R"("backend":"cuda","gpu_ids":["nvidia-0"],"tuning_key":"k","context":8192,"label":"RTX 4060",)"
         R"("split_mode":"none","tensor_split":[],"gpu_layers":64,"summary":)" +
         summary + R"(,"stale":false})";
}
std::string file(const std::string& rec = record()) { return R"({"records":[)" + rec + "]}"; }

// `text` with its first `from` replaced by `to`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A pattern that is not found must fail here. Otherwise the unchanged text would be tested, and
  // a row that expects a readable file would pass without testing anything.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BenchmarkRecords, ReaderTable) {
  // The check is optional and runs only on text that was read, so rows that expect a failure need
  // none.
  struct Case {
    const char* what;
    std::string text;
    bool readable;
    std::function<void(const BenchFile&)> check = nullptr;
  };
  // Returns a copy of the first record's summary. With no records, at() throws, which fails the
  // test instead of reading past the end.
  const auto summary = [](const BenchFile& f) { return f.records.at(0).summary; };
  // Only "records" at the top and "tool_ok" in a summary are shown to be optional, and "records"
  // may be missing but not null. Whole-number fields refuse 4096.0, -1 and 4294967296, which is
  // one more than 32 bits can hold, while a speed accepts the integer 12 as 12.0. A repeated key
  // makes the file unreadable, but an unknown key is skipped at every level, so a file with added
  // fields can still be read.
  const Case cases[] = {
      {"empty object", "{}", true, [](const BenchFile& f) { EXPECT_TRUE(f.records.empty()); }},
      {"three-line empty store", "{\n  \"records\": []\n}", true,
       [](const BenchFile& f) { EXPECT_TRUE(f.records.empty()); }},
      {"one record", file(), true,
       [&](const BenchFile& f) {
         // The assertion leaves only this lambda, and it has to come before the indexing on the
         // next line.
         ASSERT_EQ(f.records.size(), 1u);
         EXPECT_EQ(f.records[0].gpu_ids, std::vector<std::string>{"nvidia-0"});
         EXPECT_EQ(summary(f).uncached_tps, 20.5);
         EXPECT_EQ(summary(f).tool_ok, true);
       }},
      {"white space after", file() + " \t\r\n", true},
      {"records null", R"({"records":null})", false},
      {"no tensor_split", file(edit(record(), R"(,"tensor_split":[])", "")), false},
      {"null label", file(edit(record(), R"("label":"RTX 4060")", R"("label":null)")), false},
      {"context 4096.0", file(edit(record(), R"("context":8192,"label")", R"("context":4096.0,"label")")), false},
      {"context negative", file(edit(record(), R"("context":8192,"label")", R"("context":-1,"label")")), false},
      {"context 2^32", file(edit(record(), R"("context":8192,"label")", R"("context":4294967296,"label")")), false},
      {"repeated key", file(edit(record(), R"("stale":false)", R"("stale":false,"stale":false)")), false},
      {"repeated summary key", file(record(edit(kSummary, R"("reason":"")", R"("reason":"","reason":"")"))), false},
      {"byte-order mark", "\xEF\xBB\xBF" + file(), false},
      {"trailing text", file() + " x", false},
      {"not UTF-8", file(edit(record(), "/m/a.gguf", "/m/\xFF.gguf")), false},
      {"no tool_ok", file(record(edit(kSummary, R"(,"tool_ok":true)", ""))), true,
       [&](const BenchFile& f) { EXPECT_EQ(summary(f).tool_ok, std::nullopt); }},
      {"null tool_ok", file(record(edit(kSummary, R"("tool_ok":true)", R"("tool_ok":null)"))), true,
       [&](const BenchFile& f) { EXPECT_EQ(summary(f).tool_ok, std::nullopt); }},
      {"warm_tps 12", file(record(edit(kSummary, R"("warm_tps":null)", R"("warm_tps":12)"))), true,
       [&](const BenchFile& f) { EXPECT_EQ(summary(f).warm_tps, 12.0); }},
      {"no warm_cached", file(record(edit(kSummary, R"("warm_cached":false,)", ""))), false},
      {"gpu without id", file(record(edit(kSummary, R"("gpus":[])", R"("gpus":[{"name":"g"}])"))), false},
      {"gpu_pct fraction",
       file(record(edit(kSummary, R"("gpus":[])", R"("gpus":[{"id":"a","name":"g","vram_bytes":1,"gpu_pct":12.5}])"))),
       true, [&](const BenchFile& f) { EXPECT_EQ(summary(f).gpus.at(0).gpu_pct, 12.5f); }},
      {"unknown keys everywhere",
       R"({"x":{"y":[1,{"z":null}]},"records":[)" +
           edit(record(edit(kSummary, "}", R"(,"later":{"a":[1,2,{}]}})")), R"("stale":false})",
                R"("stale":false,"extra":[{"q":true}]})") + "]}",
       true, [&](const BenchFile& f) { EXPECT_EQ(summary(f).tool_ok, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = BenchFile::from_json(c.text);
    // The text is printed on failure, because most rows are built by edits and cannot be read off
    // the table.
    EXPECT_EQ(parsed.has_value(), c.readable) << c.text;
    if (parsed && c.check) c.check(*parsed);
  }
}

// Every field set; 61.3 at f32 width; 1e-3 and 1.5e20 as floats.
constexpr const char* kGolden = R"({
  "records": [
    {
      "schema": 1,
      "model_path": "/models/Qwen3 “8B”.gguf",
      "model_digest": "4294967296:1f825aa2",
      "runtime_version": "b10793",
      "backend": "vulkan",
      "gpu_ids": [
        "nvidia-0",
        "nvidia-1"
      ],
      "tuning_key": "vulkan|nvidia-0+nvidia-1|layer|11,9|ngl24|fa|kv/|b0|t-1|fitoff|ctx8192",
      "context": 8192,
      "label": "RTX 4060 + RTX 3060",
      "split_mode": "layer",
      "tensor_split": [
        11,
        9
      ],
      "gpu_layers": 24,
      "summary": {
        "stable": true,
        "reason": "",
        "startup_ms": 18446744073709551615,
        "prompt_tokens": 512,
        "prompt_ms": 1024,
        "prompt_tps": 500.0,
        "generated_tokens": 64,
        "uncached_tps": 0.001,
        "warm_tps": 1.5e20,
        "warm_cached": true,
        "ram_bytes": 1073741824,
        "gpus": [
          {
            "id": "nvidia-0",
            "name": "RTX 4060",
            "vram_bytes": 6442450944,
            "gpu_pct": 61.3
          },
          {
            "id": "",
            "name": "RTX \"3060\"",
            "vram_bytes": null,
            "gpu_pct": null
          }
        ],
        "pagefile_estimated": false,
        "pagefile_observed": true,
        "context": 8192,
        "tool_ok": false
      },
      "stale": true
    }
  ]
})";

// The compact form of a single record: no white space, and absent optional values written as null,
// not left out.
constexpr const char* kCompactGolden =
    R"({"schema":1,"model_path":"/m/a.gguf","model_digest":"10:ab","runtime_version":"b10793","backend":"cuda",)"
    R"("gpu_ids":[],"tuning_key":"","context":512,"label":"","split_mode":"none","tensor_split":[],"gpu_layers":1,)"
    R"("summary":{"stable":false,"reason":"crash","startup_ms":0,"prompt_tokens":null,"prompt_ms":null,)"
    R"("prompt_tps":null,"generated_tokens":null,"uncached_tps":null,"warm_tps":null,"warm_cached":false,)"
    R"("ram_bytes":null,"gpus":[],"pagefile_estimated":false,"pagefile_observed":null,"context":512,)"
    R"("tool_ok":null},"stale":false})";

// Must stay equal to kGolden field by field. Schema, reason and pagefile_estimated are not set
// here, so the golden text also pins their defaults: 1, empty and false.
BenchRecord golden_record() {
  BenchRecord r;
  r.model_path = "/models/Qwen3 “8B”.gguf";
  r.model_digest = "4294967296:1f825aa2";
  r.runtime_version = "b10793";
  r.backend = "vulkan";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.tuning_key = "vulkan|nvidia-0+nvidia-1|layer|11,9|ngl24|fa|kv/|b0|t-1|fitoff|ctx8192";
  r.context = 8192;
  r.label = "RTX 4060 + RTX 3060";
  r.split_mode = "layer";
  r.tensor_split = {11, 9};
  r.gpu_layers = 24;
  auto& s = r.summary;
  s.stable = true;
  // The largest 64-bit value cannot pass through a double unchanged, so this shows that integers
  // are written and read as integers.
  s.startup_ms = std::numeric_limits<std::uint64_t>::max();
  s.prompt_tokens = 512;
  s.prompt_ms = 1024;
  // A whole speed keeps its decimal point and is written as 500.0, not 500.
  s.prompt_tps = 500.0;
  s.generated_tokens = 64;
  s.uncached_tps = 0.001;
  s.warm_tps = 1.5e20;
  s.warm_cached = true;
  s.ram_bytes = 1073741824;
  // As a double, 61.3f is about 61.2999992, so the text 61.3 appears only if the value is written
  // at float width. The second GPU covers an empty id, a name with quotes and two absent values.
  s.gpus = {BenchGpu{"nvidia-0", "RTX 4060", 6442450944, 61.3f}, BenchGpu{"", "RTX \"3060\"", {}, {}}};
  s.pagefile_observed = true;
  s.context = 8192;
  s.tool_ok = false;
  r.stale = true;
  return r;
}

TEST(BenchmarkRecords, GoldenForms) {
  const BenchFile value{{golden_record()}};
  // Writing and reading are each held against the fixed text. A round trip alone would miss a
  // mistake made the same way in both directions.
  EXPECT_EQ(value.to_json(), kGolden);
  auto back = BenchFile::from_json(kGolden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  EXPECT_EQ(BenchFile{}.to_json(), "{\n  \"records\": []\n}");

  // Fields not set here must come out as their defaults: empty lists, empty strings, false or
  // null.
  BenchRecord small;
  small.model_path = "/m/a.gguf";
  small.model_digest = "10:ab";
  small.runtime_version = "b10793";
  small.backend = "cuda";
  small.context = 512;
  small.split_mode = "none";
  small.gpu_layers = 1;
  small.summary.reason = "crash";
  small.summary.context = 512;
  EXPECT_EQ(small.to_json(), kCompactGolden);

  // A speed that is not finite is written as null and reads back as absent.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // JSON has no form for NaN or infinity, so writing them as they are would make the whole file
    // unreadable. Both widths are covered, the double speed and the float percentage.
    BenchRecord r = small;
    r.summary.uncached_tps = bad;
    r.summary.gpus = {BenchGpu{"a", "g", 1, std::numeric_limits<float>::quiet_NaN()}};
    const std::string text = BenchFile{{r}}.to_json();
    EXPECT_NE(text.find("\"uncached_tps\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gpu_pct\": null"), std::string::npos) << text;
    auto read = BenchFile::from_json(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->records.at(0).summary.uncached_tps, std::nullopt);
    EXPECT_EQ(read->records.at(0).summary.gpus.at(0).gpu_pct, std::nullopt);
  }
}

class BenchmarkStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder points into the temporary folder, so no test touches real records. The
    // override is cleared as well, because a value inherited from the shell would send the file
    // elsewhere.
    env.set("MVD_DATA_DIR", dir.path().string());
    env.unset("MVD_MODEL_BENCHMARK");
  }
  std::filesystem::path main() const { return dir / "model-benchmark.json"; }
  std::filesystem::path bak(unsigned g) const { return json_backup_path(main(), g); }
  std::string at(const std::filesystem::path& p) const {
    // The marker keeps a missing file apart from an empty one, which would read as "".
    return std::filesystem::exists(p) ? test::read_file(p) : std::string("<none>");
  }
  // Records differ only in the model path, so comparing a file with text_of() tells which save it
  // came from.
  static std::vector<BenchRecord> records_of(const std::string& model) {
    auto r = golden_record();
    r.model_path = model;
    return {r};
  }
  static std::string text_of(const std::string& model) { return BenchFile{records_of(model)}.to_json(); }
  // What a call wrote to the error stream.
  template <class F>
  static std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // Googletest allows one stderr capture at a time, so f must not call stderr_of itself.
    f();
    return ::testing::internal::GetCapturedStderr();
  }
  // Members are destroyed in reverse order, so env goes first and the folder still exists until
  // then.
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(BenchmarkStore, LocationFollowsTheTrimmedOverride) {
  EXPECT_EQ(model_benchmark_file_path(), main());
  // White space around the override is trimmed, but the space inside "bench x.json" belongs to the
  // name and stays.
  env.set("MVD_MODEL_BENCHMARK", "  " + (dir / "sub" / "bench x.json").string() + " \n");
  EXPECT_EQ(model_benchmark_file_path(), dir / "sub" / "bench x.json");
  save_benchmark_records(records_of("/m/o.gguf"));
  EXPECT_EQ(at(dir / "sub" / "bench x.json"), text_of("/m/o.gguf")) << "the folder is made on the way";
  EXPECT_EQ(load_benchmark_file().records, records_of("/m/o.gguf"));
  // An override of white space alone counts as not set, so the default path is back. Nothing was
  // saved there, hence the empty list.
  env.set("MVD_MODEL_BENCHMARK", " \t ");
  EXPECT_EQ(model_benchmark_file_path(), main());
  EXPECT_TRUE(load_benchmark_file().records.empty());
}

TEST_F(BenchmarkStore, FirstSaveWritesMainAndFirstBackup) {
  // A missing file is the normal first start: it loads as empty and prints nothing, unlike a
  // damaged one.
  EXPECT_EQ(stderr_of([] { EXPECT_TRUE(load_benchmark_file().records.empty()); }), "");
  // With nothing older to keep, the first save puts its own text into the first backup too.
  save_benchmark_records({});
  EXPECT_EQ(at(main()), "{\n  \"records\": []\n}");
  EXPECT_EQ(at(bak(1)), at(main()));
  // The second save shifts the generations: the empty main file becomes backup 1 and the old
  // backup 1 becomes backup 2, so both hold the empty list. The third appears only with a later
  // save.
  save_benchmark_records(records_of("/m/1.gguf"));
  EXPECT_EQ(at(main()), text_of("/m/1.gguf"));
  EXPECT_EQ(at(bak(1)), "{\n  \"records\": []\n}");
  EXPECT_EQ(at(bak(2)), "{\n  \"records\": []\n}");
  EXPECT_EQ(at(bak(3)), "<none>");
}

TEST_F(BenchmarkStore, CutMainFileRecoversFromTheSecondBackup) {
  // The first 200 characters end long before the closing brackets, so this stands for a file whose
  // writing was interrupted.
  const std::string cut = text_of("/m/new.gguf").substr(0, 200);
  test::write_file(main(), cut);
  // There is no first backup, so the search has to go on past a gap to reach the second.
  test::write_file(bak(2), text_of("/m/2.gguf"));
  const std::string kind = "mirvalde: Le fichier des résultats des bancs d’essai est endommagé : ";
  std::string err = stderr_of([] { EXPECT_EQ(load_benchmark_file().records, records_of("/m/2.gguf")); });
  EXPECT_EQ(err, "State recovered from backup: " + main().string() + "\n" + kind + main().string() +
                     ". Sa copie de secours la plus récente a été chargée à sa place : " + bak(2).string() +
                     ". Le prochain enregistrement le mettra de côté sous un nom à lui, sans l’effacer.\n");
  EXPECT_EQ(at(main()), cut) << "the load rewrites nothing";

  // The cut file is the newest state: kept aside whole, and said.
  const auto aside = main().parent_path() / "model-benchmark-1.json";
  // The save starts again from the backup: /m/3 becomes the main file and all three backups hold
  // /m/2. The cut text must not enter a backup, where it would push out a good generation.
  err = stderr_of([] { save_benchmark_records(records_of("/m/3.gguf")); });
  EXPECT_EQ(err, kind + "il a été mis de côté sous " + aside.string() +
                     ", sans être effacé, et l’enregistrement est reparti de sa copie de secours " + bak(2).string() +
                     ".\n");
  EXPECT_EQ(at(aside), cut);
  EXPECT_EQ(at(main()), text_of("/m/3.gguf"));
  EXPECT_EQ(at(bak(1)), text_of("/m/2.gguf"));
  EXPECT_EQ(at(bak(2)), text_of("/m/2.gguf"));
  EXPECT_EQ(at(bak(3)), text_of("/m/2.gguf"));
}

TEST_F(BenchmarkStore, UnreadableDataIsNeverOverwritten) {
  // Damaged with no backup to fall back on. The load gives an empty list, and a save built on that
  // list would wipe out whatever can still be rescued from the file.
  test::write_file(main(), "{\"records\": [");
  EXPECT_TRUE(load_benchmark_file().records.empty());
  // The save reports its refusal only on the error stream; it neither throws nor returns a status.
  const std::string err = stderr_of([] { save_benchmark_records(records_of("/m/1.gguf")); });
  EXPECT_EQ(err, "mirvalde: Saved data is unreadable; refusing to overwrite it with defaults. Le fichier des "
                 "résultats des bancs d’essai est endommagé. Il est conservé tel quel à sa place : " +
                     main().string() + ". Rien n’y a été écrit.\n");
  EXPECT_EQ(at(main()), "{\"records\": [");
  // The refusal comes before the backups are touched, so no copy of the damaged text is made.
  EXPECT_EQ(at(bak(1)), "<none>");

  // A lone unreadable backup counts as data, too.
  std::filesystem::remove(main());
  // The text null is valid JSON but not a readable benchmark file. With the main file gone, this
  // backup is what separates lost data from a first start, so the save must create nothing and
  // leave it as it is.
  test::write_file(bak(3), "null");
  save_benchmark_records(records_of("/m/1.gguf"));
  EXPECT_EQ(at(main()), "<none>");
  EXPECT_EQ(at(bak(3)), "null");
}

}  // namespace
}  // namespace mvd
