// The calibration status, cancel and finish-stage commands, in process and
// through the mvd-ipc tool, on a scratch data folder and a fixture machine
// whose available memory the test chooses; and the storing of records into
// a real calibration file: the merge, the floors of `valid`, the refusals,
// and many threads storing tiers at once.
#include "models/calibration/calibration_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_state.hpp"
#include "records/codec/codec.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// Kept in 64 bits because sizes built from it, 16 * kGiB among them, do not fit in 32.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// An absent `ram` or `vram` means that nothing was measured. A tested tier gets a page file
// observation of false, an untested one leaves it empty; fields not set here keep the defaults of
// TierSummary.
TierSummary tier(std::uint32_t tokens, const char* cls, bool tested = true,
                 std::optional<std::uint64_t> ram = std::nullopt, std::optional<std::uint64_t> vram = std::nullopt) {
  TierSummary t;
  t.tokens = tokens;
  t.tier_class = cls;
  t.tested = tested;
  t.ram_bytes = ram;
  t.vram_bytes = vram;
  t.pagefile_observed = tested ? std::optional<bool>(false) : std::nullopt;
  return t;
}

// Keeps the order of the tiers, so comparing with a literal list checks the sorting as well as the
// contents.
std::vector<std::uint32_t> tokens_of(const std::vector<TierSummary>& tiers) {
  std::vector<std::uint32_t> out;
  for (const auto& t : tiers) out.push_back(t.tokens);
  return out;
}

class CalibrationStatusTest : public ::testing::Test {
 protected:
  // The calibration file itself is not created, so a test has no records until it saves or stores
  // some. The 10 GiB available lie between the 9.5 GiB that the 16384 tier of record() needs and
  // the 12.5 GiB of its 32768 tier, which is what makes the first test step down.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MODEL_CALIBRATION", file.string())
        .set("MVD_MANAGED_RUNTIME_DIR", (dir / "no-runtime").string())
        .set("PATH", (dir / "no-bin").string() + ":/usr/bin:/bin");
    fs::create_directories(dir / "data");
    set_memory(16 * kGiB, 10 * kGiB);
    model = test::write_tiny_llama_gguf(dir / "models" / "tiny-Q8_0.gguf").string();
  }
  // The phase, the notice, the live data and the two request flags belong to the process, not to
  // the fixture. Left set, they would show up in the status of the next test run in the same
  // process.
  void TearDown() override {
    set_calibration_phase("");
    set_calibration_notice("");
    clear_live_tiers();
    clear_live_generation();
    calibration_cancel_requested() = false;
    calibration_finish_stage_requested() = false;
  }
  void set_memory(std::uint64_t total, std::uint64_t available) {
    // The shift turns bytes into the kB of meminfo: 10 GiB is written as 10485760. MemFree stays
    // at 1 MiB whatever the arguments, so a reading based on it instead of MemAvailable would give
    // other results.
    sysfs.write_proc("meminfo", "MemTotal: " + std::to_string(total >> 10) + " kB\nMemFree: 1024 kB\nMemAvailable: " +
                                    std::to_string(available >> 10) + " kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  }
  // A record recommending 32768, whose tier took 12 GiB of memory.
  CalibrationRecord record() {
    CalibrationRecord r;
    r.valid = true;
    r.model_path = model;
    // Taken under the environment SetUp prepared, so it agrees with the one the status command
    // computes for the same model. If the two differed, the record would come back stale and
    // without a step-down.
    r.fingerprint = calibration_fingerprint(model);
    r.declared_context = 32768;
    r.recommended_context = 32768;
    r.recommended_class = "recommended";
    // 24576 took the same 9 GiB as 16384 but is only limited. A step-down that lands on 16384
    // therefore shows that the class is looked at, and not just the largest size that fits.
    r.tiers = {tier(8192, "recommended", true, 4 * kGiB), tier(16384, "recommended", true, 9 * kGiB),
               tier(24576, "limited", true, 9 * kGiB), tier(32768, "recommended", true, 12 * kGiB)};
    return r;
  }
  // Writes the list as given, without the merge of store_calibration_record, so a stale and a
  // fresh record of one model can stand side by side.
  void save(std::vector<CalibrationRecord> records) {
    ASSERT_TRUE(json_save_calibration(file, CalibrationFile{std::move(records)}).ok());
  }
  std::string ask(const std::string& cmd, const std::string& args = "") {
    // Started at the first question, once the environment and memory figures are in place, and
    // kept for the rest of the test. Later questions reach the same process, so a status can show
    // what an earlier cancel left behind.
    if (!tool)
      tool = std::make_unique<test::LineProcess>(std::vector<std::string>{
          MVD_IPC_TOOL, "--sys-root", sysfs.sys().string(), "--proc-root", sysfs.proc().string(), "--share-root",
          sysfs.share().string()});
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    // A missing answer becomes text that is not JSON, so it cannot equal an expected answer and
    // the failure message names the cause.
    return tool->ask(line, 30000).value_or("<no answer>");
  }
  // The path goes in unescaped, so it must hold no quote or backslash.
  std::string status_args() const { return R"({"modelFile":")" + model + R"("})"; }
  static std::string ok(const std::string& value) { return R"({"id":1,"ok":true,"value":)" + value + "}"; }
  // Answers are compared as whole strings, so the order of the keys is checked along with the
  // values.
  static std::string status(bool active, const std::string& phase, const std::string& record = "null",
                            const std::string& progress = "null", const std::string& tiers = "[]",
                            const std::string& detail = "") {
    return std::string(R"({"active":)") + (active ? "true" : "false") + R"(,"phase":")" + phase +
           R"(","detail":")" + detail + R"(","progress":)" + progress + R"(,"record":)" + record +
           R"(,"live_tiers":)" + tiers + "}";
  }

  // Members are built in this order and destroyed in reverse. `dir` comes first because `file` is
  // made from it and because the folder and the environment have to outlast `tool`, which goes
  // first.
  test::TempDir dir;
  test::ScopedEnv env;
  test::FakeSysfs sysfs;
  fs::path file = dir / "data" / "model-calibration.json";
  std::string model;
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(CalibrationStatusTest, ThroughTheToolNothingRunningAStaleRecordAndACancel) {
  EXPECT_EQ(ask("model_calibration_status", status_args()), ok(status(false, "")));

  // Measured under another file digest: the record comes back marked and
  // as stored, without the memory step-down.
  CalibrationRecord old = record();
  // One differing field of the fingerprint is enough to make the record stale. Its recommendation
  // stays at 32768 although the 10 GiB available would not hold that tier.
  old.fingerprint.file_digest = "54:0000";
  save({old});
  CalibrationRecord marked = old;
  marked.stale = true;
  EXPECT_EQ(ask("model_calibration_status", status_args()), ok(status(false, "", marked.to_json())));

  // A fresh one is preferred, and 10 GiB available step it down to 16384.
  CalibrationRecord fresh = record();
  // The stale record is put first, so the answer shows that a matching fingerprint wins over the
  // position in the file.
  save({old, fresh});
  CalibrationRecord stepped = fresh;
  // The class needs no change here, since the 16384 tier is itself "recommended".
  stepped.recommended_context = 16384;
  EXPECT_EQ(ask("model_calibration_status", status_args()), ok(status(false, "", stepped.to_json())));

  // Nothing runs: a cancel has nothing to stop and leaves no stage behind
  // that would hold back updates and automatic configuration.
  EXPECT_EQ(ask("model_calibration_cancel"), ok(status(true, "")));
  EXPECT_EQ(ask("model_calibration_status", R"({"modelFile":"/nowhere/else.gguf"})"), ok(status(false, "")));
  EXPECT_EQ(ask("model_calibration_finish_stage"), ok(status(true, "")));
  EXPECT_EQ(ask("model_calibration_status", "{}"),
            R"({"id":1,"ok":false,"error":"invalid args `modelFile` for command `model_calibration_status`: )"
            R"(command model_calibration_status missing required key modelFile"})");
}

TEST_F(CalibrationStatusTest, APublishedTierAndGenerationShowWhateverModelIsAsked) {
  // A run holds the guard while it publishes.
  auto running = CalibrationGuard::try_take();
  ASSERT_TRUE(running);
  set_calibration_phase("tier:2048:fill");
  set_calibration_notice("Télémétrie VRAM incomplète");
  TierSummary t = tier(1024, "recommended");
  t.prompt_tokens = 800;
  t.generated_tokens = 128;
  t.tok_s = 64.0;
  // A float that must be written as 0.9; widened to a double first, it would print as
  // 0.8999999761581421.
  t.fill_ratio = 0.9f;
  append_live_tier(t);
  // The values go by position: active, 12 s elapsed, 3 s inactive, 40 tokens generated, context
  // 2048, target 128. The expected progress below lists the context first, so the two orders
  // differ.
  set_live_generation({true, 12, 3, 40, 2048, 128});
  const std::string tiers =
      R"([{"tokens":1024,"prompt_tokens":800,"generated_tokens":128,"tested":true,"class":"recommended",)"
      R"("tok_s":64.0,"ram_bytes":null,"vram_bytes":null,"pagefile_estimated":false,"pagefile_observed":false,)"
      R"("free_ram_bytes":null,"free_vram_bytes":null,"startup_ms":0,"failure":"","prompt_ms":0,"decode_ms":0,)"
      R"("fill_ratio":0.9,"gpus":[],"vram_source":"","placement":"","pagefile_note":"","proposal":""}])";
  const std::string progress =
      R"({"context_tokens":2048,"elapsed_secs":12,"inactive_secs":3,"generated_tokens":40,"generation_target":128})";
  EXPECT_EQ(codec::to_compact(model_calibration_status("/never/calibrated.gguf")),
            status(true, "tier:2048:fill", "null", progress, tiers, "Télémétrie VRAM incomplète"));
  // Finishing the stage raises its flag and leaves the phase alone, unlike the cancel that
  // follows.
  EXPECT_EQ(codec::to_compact(model_calibration_finish_stage()),
            status(true, "tier:2048:fill", "null", progress, tiers, "Télémétrie VRAM incomplète"));
  EXPECT_TRUE(calibration_finish_stage_requested());
  // With the guard held, the cancel replaces the phase by stop_requested; in the idle test above
  // it stayed empty.
  EXPECT_EQ(codec::to_compact(model_calibration_cancel()),
            status(true, "stop_requested", "null", progress, tiers, "Télémétrie VRAM incomplète"));
  EXPECT_TRUE(calibration_cancel_requested());
  // Once a cancel is asked for, the status reads inactive while calibration_stage_active() still
  // holds, because the phase is still set. The two must not be used in place of each other.
  EXPECT_FALSE(model_calibration_status(model).active);
  EXPECT_TRUE(calibration_stage_active());
}

TEST_F(CalibrationStatusTest, MemoryStepDownByAvailableMemory) {
  save({record()});
  struct Case {
    std::uint64_t available;
    std::uint32_t context;
    const char* cls;
  };
  // A tier fits when its own memory plus 512 MiB is available. 12.5 GiB admits the 12 GiB tier; a
  // flat 12 GiB falls back to 16384, which needs 9.5, and a flat 9 GiB to 8192, which needs 4.5.
  // At 4 GiB none fits, and the context stays while its class drops to limited.
  const std::vector<Case> cases = {
      {0, 32768, "recommended"},                        // unknown: as stored
      {12 * kGiB + 536'870'912, 32768, "recommended"},  // fits exactly
      {12 * kGiB, 16384, "recommended"},
      {9 * kGiB + 536'870'912, 16384, "recommended"},
      {9 * kGiB, 8192, "recommended"},
      {4 * kGiB, 32768, "limited"},  // nothing fits: the recommendation stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    const auto s = model_calibration_status(model, c.available);
    ASSERT_TRUE(s.record);
    EXPECT_FALSE(s.record->stale);
    EXPECT_EQ(s.record->recommended_context, c.context);
    EXPECT_EQ(s.record->recommended_class, c.cls);
  }
  // The stored file is not changed.
  EXPECT_EQ(load_calibration_records(), std::vector<CalibrationRecord>{record()});
}

TEST_F(CalibrationStatusTest, StoringMergesAppendsAndRefuses) {
  const auto reload = [&] { return json_load_calibration(file).value().records; };

  // Tested kept over untested.
  CalibrationRecord r = record();
  r.tiers = {tier(8192, "recommended", true, std::nullopt, 64u << 20)};
  ASSERT_TRUE(store_calibration_record(file, r).ok());
  // Same token count as the stored tier, so the two compete for one place and the later, untested
  // one loses.
  r.tiers = {tier(8192, "failed", false)};
  auto stored = store_calibration_record(file, r);
  ASSERT_TRUE(stored.ok()) << stored.message();
  ASSERT_EQ(stored->tiers.size(), 1u);
  EXPECT_TRUE(stored->tiers[0].tested);
  EXPECT_EQ(stored->tiers[0].tier_class, "recommended");
  EXPECT_EQ(reload().size(), 1u);

  // 16384 then 8192 into a record with 32768.
  fs::remove(file);
  // The backups go too, so nothing of the first part is left on disk. The names are .bak, .bak.2
  // and .bak.3; removing one that does not exist is no error.
  for (int g = 1; g <= 3; ++g) fs::remove(file.string() + (g == 1 ? ".bak" : ".bak." + std::to_string(g)));
  r.tiers = {tier(32768, "limited", true, std::nullopt, 64u << 20)};
  ASSERT_TRUE(store_calibration_record(file, r).ok());
  r.tiers = {tier(16384, "recommended", true, std::nullopt, 64u << 20)};
  ASSERT_TRUE(store_calibration_record(file, r).ok());
  r.tiers = {tier(8192, "recommended", true, std::nullopt, 64u << 20)};
  stored = store_calibration_record(file, r);
  ASSERT_TRUE(stored.ok());
  // Stored as 32768, 16384, 8192 and returned in ascending order.
  EXPECT_EQ(tokens_of(stored->tiers), (std::vector<std::uint32_t>{8192, 16384, 32768}));
  // Worked out again from the merged tiers: 32768 is only limited and 8192 is smaller, so 16384
  // wins, although the incoming record still says 32768.
  EXPECT_EQ(stored->recommended_context, 16384u);
  EXPECT_EQ(stored->recommended_class, "recommended");
  EXPECT_EQ(reload(), std::vector<CalibrationRecord>{*stored});

  // Another fingerprint is appended beside the first, which stays.
  CalibrationRecord other = r;
  other.fingerprint.runtime_version = "b10793|another build";
  other.tiers = {tier(4096, "limited")};
  ASSERT_TRUE(store_calibration_record(file, other).ok());
  const auto both = reload();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], *stored);
  // An appended record is kept as given: it still recommends 32768 with a single tier of 4096,
  // where the merge above arrived at a new recommendation.
  EXPECT_EQ(both[1], other);
}

TEST_F(CalibrationStatusTest, ValidNeedsAMeasuredTierAndOnAGpuItsMemory) {
  const auto big = dir / "models" / "big-Q4_K_M.gguf";
  {
    // The inner scope closes the stream, so the file exists and is empty before truncate extends
    // it.
    std::ofstream out(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(std::uint64_t{4} << 30)), 0);  // sparse

  // The 4 GiB cases reuse this fingerprint of the tiny model and change just the path, so it is
  // the file at `model_path` that selects the floor.
  CalibrationFingerprint gpu = calibration_fingerprint(model);
  gpu.backend = "nvidia";
  gpu.gpus = {"GPU-0"};
  CalibrationFingerprint cpu = gpu;
  cpu.backend = "cpu";
  cpu.gpus = {};
  struct Case {
    const char* name;
    std::string path;
    CalibrationFingerprint fingerprint;
    std::vector<TierSummary> tiers;
    bool valid;
  };
  // The small floor is inclusive: 32 MiB passes and one byte less does not. For the 4 GiB file 256
  // MiB is too little and 512 MiB enough. A single measured tier without a reading spoils the
  // record, even beside a good one.
  const std::vector<Case> cases = {
      {"small model above the small floor", model, gpu, {tier(4096, "recommended", true, std::nullopt, 32u << 20)},
       true},
      {"small model below it", model, gpu, {tier(4096, "recommended", true, std::nullopt, (32u << 20) - 1)}, false},
      {"4 GiB model below the large floor", big.string(), gpu,
       {tier(4096, "recommended", true, std::nullopt, 256u << 20)}, false},
      {"4 GiB model above it", big.string(), gpu, {tier(4096, "recommended", true, std::nullopt, 512u << 20)}, true},
      {"a GPU without a VRAM reading", model, gpu, {tier(4096, "recommended")}, false},
      {"every measured tier needs it", model, gpu,
       {tier(4096, "recommended", true, std::nullopt, 64u << 20), tier(8192, "limited")}, false},
      {"failed and interrupted tiers do not count", model, gpu,
       {tier(4096, "recommended", true, std::nullopt, 64u << 20), tier(8192, "failed"), tier(9216, "interrupted")},
       true},
      {"the processor needs no VRAM reading", model, cpu, {tier(4096, "recommended")}, true},
      {"but a measured tier", model, cpu, {tier(4096, "failed"), tier(8192, "recommended", false)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationRecord r = record();
    r.model_path = c.path;
    r.fingerprint = c.fingerprint;
    // The record arrives with `valid` set and four tiers of its own. Both are replaced by what the
    // given tiers imply; nothing is merged here.
    const auto applied = apply_tiers_to_record(r, c.tiers);
    EXPECT_EQ(applied.valid, c.valid);
    EXPECT_EQ(applied.tiers, c.tiers);
  }
  EXPECT_TRUE(vram_floor_applies(gpu));
  EXPECT_FALSE(vram_floor_applies(cpu));
}

TEST_F(CalibrationStatusTest, AStoreThatCannotWriteSaysSoAndChangesNothing) {
  // A file where the folder should be.
  test::write_file(dir / "blocker", "x");
  const auto blocked = dir / "blocker" / "sub" / "model-calibration.json";
  auto r = store_calibration_record(blocked, record());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "calibration: un fichier occupe la place d’un dossier sur le chemin de " +
                             (dir / "blocker" / "sub").string() + ".\nDétails techniques : Not a directory");
  EXPECT_EQ(test::read_file(dir / "blocker"), "x");

  // An unreadable main file and backups are left as they are.
  const std::vector<fs::path> files = {file, file.string() + ".bak", file.string() + ".bak.2",
                                       file.string() + ".bak.3"};
  // Each file holds its own name, so a rotation or a copy from one to another would show in the
  // comparison below.
  for (const auto& f : files) test::write_file(f, "{ not json " + f.filename().string());
  r = store_calibration_record(file, record());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "Sauvegarde des contextes impossible : Saved data is unreadable; refusing to overwrite it with defaults. Ce "
            "fichier et ses copies de secours sont endommagés. Ils sont conservés tels quels à leur place : " +
                file.string() + ". Rien n’y a été écrit.");
  for (const auto& f : files) EXPECT_EQ(test::read_file(f), "{ not json " + f.filename().string());

  // The per-tier store reports into the slot and the notice.
  std::optional<std::string> slot;
  store_tiers_so_far(file, record(), {tier(4096, "limited")}, slot);
  // `r` still holds the refusal of the direct store above, and the files are still damaged, so the
  // slot must receive the same text. The notice carries a shorter one.
  EXPECT_EQ(slot, r.message());
  EXPECT_EQ(calibration_notice(), "Impossible de sauvegarder ce palier. Ne fermez pas l’application.");
  slot.reset();
  set_calibration_notice("");
  // Without a path there is nothing to store, and that is not reported as a failure.
  store_tiers_so_far(std::nullopt, record(), {tier(4096, "limited")}, slot);
  EXPECT_FALSE(slot);
  EXPECT_EQ(calibration_notice(), "");
}

TEST_F(CalibrationStatusTest, EightThreadsStoringOneTierEachKeepAllEight) {
  // The fingerprint is taken once, so the threads all aim at the same record. Storing reads,
  // merges and writes the file; if two stores overlapped, the later write would drop the tier of
  // the other.
  CalibrationRecord base = record();
  base.tiers.clear();
  std::vector<std::thread> threads;
  std::vector<bool> stored(8, false);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      CalibrationRecord r = base;
      // Thread 0 stores 8192 and thread 7 stores 1024, so tiers kept in starting order would come
      // out reversed.
      r.tiers = {tier(static_cast<std::uint32_t>(1024 * (8 - i)), "limited")};
      stored[static_cast<std::size_t>(i)] = store_calibration_record(file, r).ok();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, std::vector<bool>(8, true));
  const auto records = json_load_calibration(file).value().records;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(tokens_of(records[0].tiers),
            (std::vector<std::uint32_t>{1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192}));
}

}  // namespace
}  // namespace mvd
