// The page's benchmark commands through the real dispatcher (mvd-ipc), with
// model-benchmark.json written as a fixture: records of the tiny model file
// with its real digest beside records of another file, and a stand-in NVIDIA
// library that lists two GPUs.
#include "models/benchmarks/bench_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

#include "app/message_catalog.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/nvml.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {

// Failures print the progress as the page reads it.
void PrintTo(const BenchProgress& p, std::ostream* out) { *out << codec::to_compact(p); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 64-bit unsigned type matters: the products below, such as 12 * kGiB, would overflow a 32-bit
// int.
constexpr std::uint64_t kGiB = 1ull << 30;

std::string nvml_device(const std::string& name) {
  return "device " + name + "\ntotal " + std::to_string(12 * kGiB) + "\nfree " + std::to_string(11 * kGiB) +
         "\ncc 8 6\n";
}

// The part of a benchmark record that varies between fixture rows. Rows are filled by position and
// leave out trailing fields that keep their default, so a field inserted in the middle would shift
// the values of the rows below.
struct Rec {
  std::string path;
  std::string digest;
  std::string key;
  std::vector<std::string> gpus;
  double tps;
  std::uint32_t context = 16384;
  std::uint64_t ram = 2 * kGiB;
  bool stable = true;
  std::string backend = "cuda";
  std::string split = "none";
  std::vector<std::uint32_t> tensor_split = {};
  std::string label = "RTX 3060";
};

// Expands a row into a full record. The runtime version is the current constant and the layer
// count is fixed at 64, so neither sets one row apart from another. The cases below rely on that
// 64 when they compare saved placements.
BenchRecord record(const Rec& r) {
  BenchRecord b;
  b.model_path = r.path;
  b.model_digest = r.digest;
  b.runtime_version = std::string(kBenchRuntimeVersion);
  b.backend = r.backend;
  b.gpu_ids = r.gpus;
  b.tuning_key = r.key;
  b.context = r.context;
  b.label = r.label;
  b.split_mode = r.split;
  b.tensor_split = r.tensor_split;
  b.gpu_layers = 64;
  b.summary.stable = r.stable;
  b.summary.reason = r.stable ? "" : "oom";
  b.summary.startup_ms = 900;
  // An unstable run has no speed: the 0 given for kF is never copied, and the field keeps its
  // default.
  if (r.stable) b.summary.uncached_tps = r.tps;
  b.summary.ram_bytes = r.ram;
  b.summary.context = r.context;
  return b;
}

class BenchCommands : public ::testing::Test {
 protected:
  // The variables must be set before the first ask(), which starts the tool, and before the direct
  // calls to the store functions. Both sides then work on the same files in the temporary
  // directory: the tests write and read them in this process while the tool serves the commands.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (data / "data").string());
    env.set("MVD_MODEL_BENCHMARK", benchmark_file().string());
    env.set("MVD_MODEL_PLACEMENT", placement_file().string());
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string());
    // Two devices are listed, so nvidia-0 and nvidia-1 are present while nvidia-7, used by row kC,
    // is not.
    data.write("nvml-script", "driver 580.97\n" + nvml_device("NVIDIA GeForce RTX 3060") +
                                  nvml_device("NVIDIA GeForce RTX 3070"));
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    fs::create_directories(data / "models");
    model = test::write_tiny_llama_gguf(data / "models" / "tiny.gguf").string();
    // Taken from the file just written, so that fixture rows holding this digest match the model,
    // while the literal digest in kD does not.
    digest = models::model_file_digest(model);
    ASSERT_FALSE(digest.empty());
  }

  fs::path benchmark_file() const { return data / "model-benchmark.json"; }
  fs::path placement_file() const { return data / "model-placement.json"; }

  // The fixture, in file order.
  std::vector<BenchRecord> fixture() const {
    // The tests pick rows by index, so the order counts: 0 is kA, 1 is kB (another model) and 4 is
    // kE. Each other row has one flaw: kC names an absent GPU, kD another digest, kF is unstable,
    // kG has a refused back end, and kH gives a single share for two GPUs. kE was measured under
    // another folder but with the same file name and digest.
    return {
        record({model, digest, "kA", {"nvidia-0"}, 45.126, 16384, 2 * kGiB, true, "cuda", "layer", {100}}),
        record({(data / "other.gguf").string(), "other-digest", "kB", {"nvidia-0"}, 80.0}),
        record({model, digest, "kC", {"nvidia-7"}, 99.0}),
        record({model, "0000000000000000", "kD", {"nvidia-0"}, 98.0}),
        record({"/old/place/tiny.gguf", digest, "kE", {"nvidia-0", "nvidia-1"}, 30.5, 32768, 4 * kGiB, true, "cuda",
                "layer", {60, 40}, "RTX 3060 + RTX 3070"}),
        record({model, digest, "kF", {"nvidia-1"}, 0, 16384, 2 * kGiB, false}),
        record({model, digest, "kG", {"nvidia-0"}, 1.0, 4096, 8 * kGiB, true, "opencl"}),
        record({model, digest, "kH", {"nvidia-0", "nvidia-1"}, 1.0, 4096, 16 * kGiB, true, "cuda", "layer", {50}}),
    };
  }
  void write_fixture() {
    save_benchmark_records(fixture());
    ASSERT_TRUE(fs::exists(benchmark_file()));
  }

  // Sends one command and returns the raw answer line. The tool starts at the first call and then
  // serves the whole test, so its progress state carries over from one call to the next, and a
  // test that changes nvml must do so before that call. args is ready-made JSON; when empty, the
  // key is left out of the line.
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool)
      tool = std::make_unique<test::LineProcess>(std::vector<std::string>{
          MVD_IPC_TOOL, "--nvml-library", nvml, "--sys-root", machine.sys().string(), "--proc-root",
          machine.proc().string()});
    const std::string line =
        R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? std::string() : R"(,"args":)" + args) + "}";
    return tool->ask(line, 60000).value_or("<no answer>");
  }
  // The status of an answer line; fails the test for an error answer.
  static BenchStatus status_of(const std::string& line) {
    const std::string head = R"({"id":1,"ok":true,"value":)";
    EXPECT_TRUE(line.starts_with(head)) << line;
    // EXPECT_TRUE does not stop the function, so this return is needed: on a shorter line the size
    // computed below would wrap around.
    if (!line.starts_with(head)) return {};
    // Cuts the head and the closing brace of the outer object, leaving the value alone. The head
    // has 26 characters, so a line of 100 yields the 73 that start at position 26.
    auto s = codec::from_text<BenchStatus>(std::string_view(line).substr(head.size(), line.size() - head.size() - 1));
    EXPECT_TRUE(s) << line;
    return s ? std::move(s).value() : BenchStatus{};
  }
  // The path goes into the JSON unescaped, so it must hold no quote or backslash.
  std::string status_args() const { return R"({"modelFile":")" + model + R"("})"; }
  std::string apply_args(const std::string& key, bool confirm) const {
    return R"({"modelFile":")" + model + R"(","tuningKey":")" + key + R"(","confirm":)" +
           (confirm ? "true" : "false") + "}";
  }
  // Builds the whole answer line, so a comparison with it also proves that nothing else, such as a
  // notice, was added.
  static std::string error(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

  // Members are destroyed in reverse order: the tool goes first, then the environment is restored,
  // and the directory they use goes last.
  test::TempDir data;
  test::ScopedEnv env;
  test::FakeSysfs machine;
  std::string nvml = FAKE_NVML_PATH;
  std::string model;
  std::string digest;
  std::unique_ptr<test::LineProcess> tool;
};

// Reduces records to their keys in order, with a star on the stale ones, so one comparison checks
// selection, order and staleness together.
std::vector<std::string> keys(const std::vector<BenchRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.tuning_key + (r.stale ? "*" : ""));
  return out;
}

TEST_F(BenchCommands, StatusKeepsThisModelsRecordsAndComputesStaleness) {
  write_fixture();
  const std::string before = test::read_file(benchmark_file());
  const auto s = status_of(ask("model_benchmark_status", status_args()));
  // Another file's record is left out; an absent GPU, another digest and a
  // refused back end (kG is current, only never applicable) stays current.
  EXPECT_EQ(keys(s.records), (std::vector<std::string>{"kA", "kC*", "kD*", "kE", "kF", "kG", "kH"}));
  ASSERT_FALSE(s.records.empty());
  EXPECT_EQ(s.records[0], fixture()[0]) << "the record comes back as stored";
  struct Want {
    const char* id;
    const char* label;
    const char* key;
    const char* detail;
  };
  // Stale rows do not compete: kC at 99 and kD at 98 tok/s would otherwise beat kA at 45.126. kA
  // also uses the least memory, 2 GiB against 4 for kE, while kE has the longest context, 32768,
  // shown as 32K. Speeds are rounded to two decimals with a comma, so 45.126 reads 45,13.
  const Want want[] = {
      {"speed", "bench.fastest", "kA", "RTX 3060 · cuda · 16K · 45,13 tok/s"},
      {"context", "bench.context", "kE", "RTX 3060 + RTX 3070 · cuda · 32K · 30,50 tok/s"},
      {"memory", "bench.memory", "kA", "RTX 3060 · cuda · 16K · 45,13 tok/s"},
      {"balanced", "bench.balanced", "kA", "RTX 3060 · cuda · 16K · 45,13 tok/s"},
      {"multi", "bench.multi", "kE", "RTX 3060 + RTX 3070 · cuda · 32K · 30,50 tok/s"},
  };
  ASSERT_EQ(s.categories.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(s.categories[i], (BenchCategory{want[i].id, want[i].label, want[i].key, want[i].detail})) << i;
  }
  EXPECT_EQ(test::read_file(benchmark_file()), before) << "the status never writes the file";
}

// Once kE is applied, its placement is what the others are measured against. Even kH, with the
// same two GPUs and split mode, turns stale, because its shares are {50} and not {60, 40}.
TEST_F(BenchCommands, AMultiGpuPlacementMakesEveryOtherRecordStale) {
  write_fixture();
  ASSERT_EQ(ask("model_benchmark_apply", apply_args("kE", true)).substr(0, 25), R"({"id":1,"ok":true,"value")");
  const auto s = status_of(ask("model_benchmark_status", status_args()));
  EXPECT_EQ(keys(s.records), (std::vector<std::string>{"kA*", "kC*", "kD*", "kE", "kF*", "kG*", "kH*"}));
  ASSERT_EQ(s.categories.size(), 5u);
  // kE is the only record still current, so it wins each category, including speed, where kA led
  // before.
  for (const auto& c : s.categories) EXPECT_EQ(c.tuning_key, "kE") << c.id;
  EXPECT_FALSE(load_benchmark_file().records[0].stale) << "computed for the answer, never stored";
}

TEST_F(BenchCommands, ModelsWithoutRecordsAndTheInitialProgress) {
  const std::string empty =
      R"({"id":1,"ok":true,"value":{"progress":{"active":false,"mode":"","index":0,"total":0,"label":"",)"
      R"("phase":"","note":"","goal":""},"records":[],"categories":[]}})";
  EXPECT_EQ(ask("model_benchmark_status", status_args()), empty) << "no file yet";
  write_fixture();
  // A file that holds records, none of them for this model, must give the same answer as no file.
  EXPECT_EQ(ask("model_benchmark_status", R"({"modelFile":")" + (data / "never.gguf").string() + R"("})"), empty);
  // A missing model file has no digest: its records are all stale.
  fs::remove(model);
  const auto s = status_of(ask("model_benchmark_status", status_args()));
  // kE stays listed although its stored path differs and there is no digest left to compare; what
  // it still shares with the request is the file name.
  EXPECT_EQ(keys(s.records), (std::vector<std::string>{"kA*", "kC*", "kD*", "kE*", "kF*", "kG*", "kH*"}));
  EXPECT_TRUE(s.categories.empty());
}

// The cancel answer is built apart from the stored state: it carries no records although the
// fixture has some, and its "cancelled" phase does not show in the next status.
TEST_F(BenchCommands, CancelWhileIdleAnswersTheFixedStatus) {
  write_fixture();
  EXPECT_EQ(ask("model_benchmark_cancel"),
            R"({"id":1,"ok":true,"value":{"progress":{"active":false,"mode":"","index":0,"total":0,"label":"",)"
            R"("phase":"cancelled","note":"","goal":""},"records":[],"categories":[]}})");
  EXPECT_EQ(status_of(ask("model_benchmark_status", status_args())).progress, BenchProgress{})
      << "the progress is the worker's";
}

TEST_F(BenchCommands, ApplySavesOnlyThisModelsCurrentStableResult) {
  struct Case {
    const char* key;
    bool confirm;
    const char* error;  // "" for a saved placement
    SavedPlacement saved;
  };
  // The refused cases show which check answers: kA is valid but unconfirmed, kG and kH are current
  // but cannot be applied. In the saved ones, kA's record has split "layer" with {100}, yet a
  // single GPU is stored as "none" without shares. kE keeps {60, 40} and is saved under the
  // requested model path, not the old one in its record.
  const Case cases[] = {
      {"kA", false, "confirm", {}},
      {"kB", true, "benchmark", {}},  // another model's record
      {"kC", true, "benchmark", {}},  // measured on a GPU now gone
      {"kD", true, "benchmark", {}},  // another digest
      {"kF", true, "benchmark", {}},  // unstable
      {"nope", true, "benchmark", {}},
      {"kG", true, "backend", {}},
      {"kH", true, "split", {}},
      {"kA", true, "", {model, "single", "cuda", {"nvidia-0"}, "none", {}, 64, 16384, true}},
      {"kE", true, "", {model, "multi", "cuda", {"nvidia-0", "nvidia-1"}, "layer", {60, 40}, 64, 32768, true}},
  };
  write_fixture();
  const std::string records_before = test::read_file(benchmark_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts with no placement at all: neither the file nor the
    // backups an earlier case's save left beside it.
    std::error_code ec;
    for (const char* end : {"", ".bak", ".bak.2", ".bak.3"}) fs::remove(placement_file().string() + end, ec);
    const auto line = ask("model_benchmark_apply", apply_args(c.key, c.confirm));
    if (*c.error) {
      EXPECT_EQ(line, error(c.error));
      EXPECT_FALSE(fs::exists(placement_file()));
    } else {
      // Seven is the fixture's eight rows less kB, which belongs to another model.
      EXPECT_EQ(status_of(line).records.size(), 7u);
      const auto placements = load_saved_placements();
      ASSERT_EQ(placements.size(), 1u);
      EXPECT_EQ(placements[0], c.saved);
    }
    EXPECT_EQ(test::read_file(benchmark_file()), records_before);
  }
  // A decoding error for a missing flag: the body does not run.
  EXPECT_NE(ask("model_benchmark_apply", R"({"modelFile":"x","tuningKey":"kA"})").find(R"("ok":false)"),
            std::string::npos);
}

// Calls the marking function directly, without the tool. Unlike the staleness computed for a
// status answer, these flags are written to the file, which is why they are read back from it.
TEST_F(BenchCommands, StaleMarkingForAnAcceptedPlacement) {
  write_fixture();
  // The same placement as row kE, so kE is the one record of this model that must stay unmarked.
  const SavedPlacement accepted{model, "multi", "cuda", {"nvidia-0", "nvidia-1"}, "layer", {60, 40}, 64, 32768, true};
  mark_other_placement_benchmarks_stale(model, accepted);
  auto stored = load_benchmark_file().records;
  EXPECT_EQ(keys(stored), (std::vector<std::string>{"kA*", "kB", "kC*", "kD*", "kE", "kF*", "kG*", "kH*"}))
      << "another model's record keeps its flag";

  // Each difference alone marks a record.
  SavedPlacement base = accepted;
  struct Diff {
    const char* what;
    void (*change)(SavedPlacement&);
  };
  // Each entry changes one field of the placement that matches kE. The "ids" entry keeps the same
  // two GPUs and only swaps them, so their order counts as a difference.
  const Diff diffs[] = {
      {"backend", [](SavedPlacement& p) { p.backend = "vulkan"; }},
      {"ids", [](SavedPlacement& p) { p.gpu_ids = {"nvidia-1", "nvidia-0"}; }},
      {"split mode", [](SavedPlacement& p) { p.split_mode = "row"; }},
      {"tensor split", [](SavedPlacement& p) { p.tensor_split = {50, 50}; }},
      {"layers", [](SavedPlacement& p) { p.gpu_layers = 32; }},
  };
  for (const auto& d : diffs) {
    SCOPED_TRACE(d.what);
    // Rewritten on each turn, since a flag set by the previous difference would let the next one
    // pass without marking anything.
    save_benchmark_records(fixture());
    SavedPlacement p = base;
    d.change(p);
    mark_other_placement_benchmarks_stale(model, p);
    EXPECT_TRUE(load_benchmark_file().records[4].stale);
  }

  // Nothing to mark: the file is not written.
  save_benchmark_records({fixture()[4], fixture()[1]});
  const auto before = fs::last_write_time(benchmark_file());
  const std::string text = test::read_file(benchmark_file());
  // Lets the clock move on, so that a rewrite with identical text would still show as a later
  // write time.
  std::this_thread::sleep_for(20ms);
  mark_other_placement_benchmarks_stale(model, accepted);
  EXPECT_EQ(fs::last_write_time(benchmark_file()), before);
  EXPECT_EQ(test::read_file(benchmark_file()), text);
}

// Without a GPU the plan is empty and every worker ends at once; the
// progress must end inactive every time, never left at "starting".
TEST_F(BenchCommands, RunsThatEndAtOnceNeverReadActive) {
  // Has to come before the first ask(), which hands this path to the tool on its command line.
  nvml = (data / "absent.so").string();
  const std::string start = R"({"modelFile":")" + model + R"(","mode":"standard","goal":""})";
  // The worker's end races with the answer to the start command, so one run proves little. The
  // first answer may read active or not, and the loop accepts both.
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    const auto first = status_of(ask("model_benchmark_start", start));
    EXPECT_EQ(first.progress.goal, "balanced");
    // A run stuck in the active state leaves the loop at the deadline and fails the comparison
    // below, instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    BenchProgress p = first.progress;
    while (p.active && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      p = status_of(ask("model_benchmark_status", status_args())).progress;
    }
    ASSERT_EQ(p, (BenchProgress{false, "standard", 0, 0, "", "failed", "", "balanced"}));
    // Reads again after the end, to catch a late write that would turn the progress active once
    // more.
    for (int again = 0; again < 3; ++again)
      EXPECT_FALSE(status_of(ask("model_benchmark_status", status_args())).progress.active);
  }
}

// Runs in the test process rather than through the tool, so that the spawn function can be
// replaced. The benchmark state is then shared with other tests in this process, hence the reset
// at both ends.
TEST(BenchStart, TheNextRunClearsACancelAndAFailedSpawnIsAnError) {
  test::TempDir data;
  test::ScopedEnv env;
  test::FakeSysfs machine;
  env.set("MVD_MODEL_BENCHMARK", (data / "model-benchmark.json").string());
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string());
  platform::set_nvml_library_for_tests((data / "absent.so").string());
  reset_bench_state_for_tests();
  // With no run in progress the request stays set; the start below must clear it, or the new run
  // would begin already cancelled.
  model_benchmark_cancel();
  EXPECT_TRUE(benchmark_cancel_requested());
  std::thread worker;
  const auto started = model_benchmark_start((data / "m.gguf").string(), "advanced", "",
                                             [&](std::string f, std::string m, std::string g) {
                                               // The thread copies the three strings, because the
                                               // callback's parameters are gone once it returns.
                                               // Returning true reports that a worker was started.
                                               worker = std::thread([=] { run_model_benchmark(f, m, g); });
                                               return true;
                                             });
  ASSERT_TRUE(started.ok());
  // The join makes the final progress safe to read, and a thread still joinable at destruction
  // would end the program.
  worker.join();
  EXPECT_FALSE(benchmark_cancel_requested());
  EXPECT_EQ(bench_progress(), (BenchProgress{false, "advanced", 0, 0, "", "failed", "", "balanced"}));

  // A spawn function that returns false stands for a worker that could not start. The start must
  // then end the run itself, as no worker will.
  const auto refused = model_benchmark_start((data / "m.gguf").string(), "standard", "speed",
                                             [](std::string, std::string, std::string) { return false; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "benchmark");
  EXPECT_FALSE(bench_progress().active) << "no worker will end this run";
  platform::set_nvml_library_for_tests("");
  reset_bench_state_for_tests();
}

// The status answers carry keys such as bench.fastest as labels, not titles, so the wording is
// checked here against the catalog.
TEST(BenchCatalog, TheTitlesAndRunTextsReadAsGiven) {
  const std::pair<const char*, const char*> texts[] = {
      {"bench.fastest", "Plus rapide"},
      {"bench.context", "Meilleur contexte"},
      {"bench.memory", "Moins de mémoire"},
      {"bench.balanced", "Meilleur compromis"},
      {"bench.multi", "Multi-GPU"},
      {"bench.starting", "Démarrage..."},
      {"bench.generating", "Génération..."},
      {"bench.cached", "Génération suivante, cache de prompt"},
      {"bench.confirm", "Backend, GPU et contexte seront appliqués. Le fichier du modèle ne change pas."},
      {"bench.standard", "Benchmark standard"},
      {"bench.advanced", "Optimisation avancée"},
      {"bench.goal.multi", "Multi-GPU"},
  };
  for (const auto& [key, text] : texts) EXPECT_EQ(i18n_translate(key), text) << key;
}

}  // namespace
}  // namespace mvd
