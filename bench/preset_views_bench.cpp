// One preset answer as the preset commands build it: the three loads
// (agent-presets.json, offload-measurements.json, the calibration file) and
// the views with their hints, for 64 presets over 8 tiny model files, 2,000
// measurement rows and 200 calibration records of 5 tiers, against
// json::parse of the same three files in the same run. Target ratio <= 2.
// Also prints how many fingerprints one answer computed (one per model).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "models/calibration/calibration_fingerprint.hpp"
#include "profiles/preset_hints.hpp"
#include "profiles/preset_store.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;

// Carries the count out of the measured lambda to print_summary. It is assigned, not added to, so
// it holds the figure of the latest round.
std::size_t g_fingerprints = 0;

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text has left its buffer when
// the function returns.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void BM_preset_views(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-preset-bench");
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::unsetenv("MVD_MODEL_CALIBRATION");

  std::vector<std::string> models;
  std::vector<mvd::CalibrationFingerprint> prints;
  // The model file must be written before its fingerprint is taken. The fingerprints are kept by
  // model number so that the records below can reuse them.
  for (int m = 0; m < 8; ++m) {
    models.push_back((dir.path / ("model-" + std::to_string(m) + ".gguf")).string());
    mvd::test::write_tiny_llama_gguf(models.back());
    prints.push_back(mvd::calibration_fingerprint(models.back()));
  }
  mvd::PresetFile presets;
  // Presets sharing a model lie 8 apart and differ by 8 layers: presets 5, 13 and 21 use model 5
  // with 0, 8 and 16 layers. This gives the hint cache 8 uses of one model in an answer.
  for (int i = 0; i < 64; ++i)
    presets.presets.push_back({"preset-" + std::to_string(i), "P" + std::to_string(i), models[i % 8], "mvd-local-gguf",
                               "cpu", "auto", {}, "", {}, static_cast<std::uint32_t>(8 * (i / 8)), "allowed", 0,
                               false, ""});
  presets.active_id = "preset-0";
  mvd::MeasureFile rows;
  // Row 70 shows the wrap after 64: model 6, 0 layers, 7168, 22.0, true and an empty status.
  for (int i = 0; i < 2000; ++i)
    rows.results.push_back({models[i % 8], static_cast<std::uint32_t>(8 * ((i / 8) % 8)), 0, false,
                            static_cast<std::uint32_t>(1024 * (1 + i % 32)), 20.0 + i % 17, i % 3 != 0,
                            i % 2 ? "ok" : ""});
  mvd::CalibrationFile calibration;
  for (int r = 0; r < 200; ++r) {
    mvd::CalibrationRecord rec;
    rec.valid = true;
    rec.model_path = models[r % 8];
    rec.fingerprint = prints[r % 8];
    // Replaces just the split of the copied fingerprint, with the presets' runtime id, mode and
    // layer steps. Record 13 gets "mvd-local-gguf|auto|allowed|8|0|moe:0|all:false". The pairs of
    // model and split repeat after 64 records, so 200 records hold several for the same pair.
    rec.fingerprint.split = "mvd-local-gguf|auto|allowed|" + std::to_string(8 * ((r / 8) % 8)) + "|0|moe:0|all:false";
    for (int t = 0; t < 5; ++t) {
      mvd::TierSummary tier;
      // Doubles from tier to tier: 4096, 8192, 16384, 32768, 65536, while the speed falls from 30
      // to 26.
      tier.tokens = 4096u << t;
      tier.tok_s = 30.0 - t;
      tier.tested = true;
      tier.generated_tokens = 64;
      tier.fill_ratio = 0.95f;
      // The largest tier of a record is marked failed, so the views meet both classes.
      tier.tier_class = t == 4 ? "failed" : "recommended";
      // The layer count here must stay the same expression as in the split above, or a record
      // would contradict itself.
      tier.placement = "-c " + std::to_string(tier.tokens) + " --n-gpu-layers " + std::to_string(8 * ((r / 8) % 8));
      rec.tiers.push_back(tier);
    }
    calibration.records.push_back(rec);
  }
  const fs::path presets_path = data / "agent-presets.json";
  const fs::path rows_path = data / "offload-measurements.json";
  // Asked for after the environment is set, so that the file lands where the loads will look. The
  // result may be empty and is dereferenced only past the check below.
  const auto calibration_path = mvd::model_calibration_file_path();
  if (!calibration_path) return mvd::bench::skip(state, "no calibration path");
  write(presets_path, mvd::codec::to_pretty(presets));
  write(rows_path, mvd::codec::to_compact(rows));
  write(*calibration_path, calibration.to_json());

  mvd::bench::interleaved_median_ratio(
      state, "views_ms",
      [&] {
        auto loaded = mvd::PresetFile::load();
        if (!loaded.ok()) return false;
        // Made anew in each round. A cache kept between rounds would hide the cost of the
        // fingerprints after the first one.
        mvd::HintCache cache;
        auto views = mvd::build_preset_views(loaded.value().file.presets, loaded.value().file.active_id,
                                             mvd::load_measure_rows(), mvd::load_all_calibration_records(), &cache);
        g_fingerprints = cache.fingerprints.size();
        benchmark::DoNotOptimize(views);
        return views.size() == 64;
      },
      "parse_ms",
      [&] {
        // Reading the files is part of this side too, so both sides pay for getting the same bytes
        // from disk.
        bool ok = true;
        for (const fs::path& p : {presets_path, rows_path, *calibration_path}) {
          auto v = mvd::json::parse(read_all(p));
          ok = ok && v.ok();
          benchmark::DoNotOptimize(v);
        }
        return ok;
      });
}
BENCHMARK(BM_preset_views)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto views = runs.counters_of("BM_preset_views");
  // Also covers the fingerprint line, which would print 0 if the benchmark was filtered out.
  if (views.empty()) return;
  std::printf("preset answer (median): %.2f ms; json::parse of the three files: %.2f ms\n", double(views["views_ms"]),
              double(views["parse_ms"]));
  std::printf("views/parse time ratio (medians): %.2f (target <= 2.00)\n", double(views["ratio"]));
  std::printf("fingerprints computed in one answer: %zu (8 models)\n", g_fingerprints);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
