// The automatic configuration's costs against references measured in the
// same run: the presets over 1,390 entries against ten runs over 139 (the
// keys must stay linear), the per-model choices over 139 models against one
// preset run over them, and the local evidence of 100 calibrated tiny
// models against a bare header read and quick digest of each file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_records.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "planning/auto_config/auto_config.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

// The 64-bit type makes products such as `12 * GiB` 64-bit too; in plain int they would overflow.
constexpr std::uint64_t GiB = 1073741824;

// Builds a made-up entry from `i` alone, so the input is the same in every run. The different
// remainders mix the traits: model 35 becomes "Model 35 R1 A3B", class 36B, usage agent, 12 GiB.
// `files` counts the selected file too, so 10 gives nine variants and 1 gives none.
mvd::CatalogViewModel model(int i, int files) {
  mvd::CatalogViewModel e;
  e.catalog_id = "model-" + std::to_string(i);
  e.display_name = "Model " + std::to_string(i) + (i % 7 == 0 ? " R1" : "") + (i % 5 == 0 ? " A3B" : "");
  e.parameter_class = std::to_string(1 + i % 40) + "B";
  e.usages = {i % 3 == 0 ? "coder" : "agent"};
  if (i % 4 == 0) e.observed_roles = {"agent"};
  e.tools_proven = i % 2 == 0;
  e.selected_file = e.catalog_id + "-0.gguf";
  e.selected_quant = "Q4_K_M";
  e.selected_bytes = (1 + i % 12) * GiB;
  e.missing_bytes = e.selected_bytes;
  for (int f = 1; f < files; ++f) {
    mvd::CatalogViewVariant v;
    v.file = e.catalog_id + "-" + std::to_string(f) + ".gguf";
    v.quant = f % 2 ? "Q5_K_M" : "Q8_0";
    // Sizes grow by a quarter GiB per file: model 0 selects 1 GiB and its file 3 takes 1.75 GiB.
    // With ten files the largest is 12 + 9 / 4 = 14.25 GiB, more than the 12 GiB card in
    // `machine`.
    v.bytes = e.selected_bytes + f * (GiB / 4);
    // File 3 is the one marked installed, and its path must keep the form that `evidence` spells
    // out, or the two no longer match.
    v.installed = f == 3;
    v.installed_path = v.installed ? "/models/" + v.file : "";
    e.variants.push_back(v);
  }
  return e;
}

// A fixed description, so the host's own hardware does not change the input of the presets and
// choices.
mvd::AutoConfigMachine machine() {
  mvd::AutoConfigMachine m;
  m.ram_bytes = 64 * GiB;
  m.available_ram_bytes = 40 * GiB;
  m.disk_bytes = 500 * GiB;
  m.cpu = "Bench CPU";
  m.cpu_threads = 16;
  mvd::GpuDevice g;
  g.id = "nvidia-0";
  g.vendor = "nvidia";
  g.name = "Bench GPU";
  g.vram_bytes = 12 * GiB;
  g.compute_capability = "8.6";
  g.compatible = true;
  g.backend = "cuda";
  m.gpus = {g};
  return m;
}

// The paths match the installed file 3 of the first 40 models in a ten-file catalog. In a one-file
// catalog none of them matches, as there is no file 3. The second value cycles from 4096 to 32768.
std::vector<mvd::LocalModelEvidence> evidence() {
  std::vector<mvd::LocalModelEvidence> ev;
  for (int i = 0; i < 40; ++i) ev.push_back({"/models/model-" + std::to_string(i) + "-3.gguf", 4096u * (1 + i % 8)});
  return ev;
}

std::vector<mvd::CatalogViewModel> catalog(int models, int files) {
  std::vector<mvd::CatalogViewModel> out;
  for (int i = 0; i < models; ++i) out.push_back(model(i, files));
  return out;
}

// File f of every model as a one-file entry: the large catalog's files cut
// into ten catalogs of 139 entries.
std::vector<mvd::CatalogViewModel> slice(const std::vector<mvd::CatalogViewModel>& models, int f) {
  std::vector<mvd::CatalogViewModel> out;
  // Taken by value, so clearing the variants and moving the entry out leave the caller's catalog
  // intact for the next slice.
  for (auto e : models) {
    if (f > 0) {
      // File 0 is the selected one, so file f sits at index f - 1 and f must not exceed the number
      // of variants. `v` points into `e.variants`, so its fields must be copied before the clear
      // below.
      const auto& v = e.variants[f - 1];
      e.selected_file = v.file;
      e.selected_quant = v.quant;
      e.selected_bytes = v.bytes;
      e.installed = v.installed;
      e.installed_path = v.installed_path;
      e.missing_bytes = v.installed ? 0 : v.bytes;
    }
    e.variants.clear();
    out.push_back(std::move(e));
  }
  return out;
}

// Both sides handle the same 1,390 files, so linear work gives a ratio near 1. Work that grew with
// the square would give about 10, from 1390² against 10 × 139².
void BM_presets_linear(benchmark::State& state) {
  const auto large = catalog(139, 10);
  std::vector<std::vector<mvd::CatalogViewModel>> small;
  for (int f = 0; f < 10; ++f) small.push_back(slice(large, f));
  const auto m = machine();
  const auto ev = evidence();
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] { return mvd::build_auto_config_presets(large, m, {}, ev).size() == 5; }, "ten_small_ms",
      [&] {
        bool ok = true;
        // The build call stands to the left of `&& ok`, so a failed run does not short-circuit the
        // later ones and the timed work stays at ten runs.
        for (const auto& s : small) ok = mvd::build_auto_config_presets(s, m, {}, ev).size() == 5 && ok;
        return ok;
      });
}
BENCHMARK(BM_presets_linear)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// One file per model means no variants here, and both sides get the same entries, machine and
// evidence, so the ratio compares just the two builders.
void BM_choices(benchmark::State& state) {
  const auto entries = catalog(139, 1);
  const auto m = machine();
  const auto ev = evidence();
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return !mvd::build_auto_config_choices(entries, m, {}, ev).empty(); }, "presets_ms",
      [&] { return mvd::build_auto_config_presets(entries, m, {}, ev).size() == 5; });
}
BENCHMARK(BM_choices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_local_evidence(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-auto-config-bench");
  ::setenv("MVD_DATA_DIR", dir.path.c_str(), 1);
  ::setenv("MVD_MODEL_CALIBRATION", (dir.path / "model-calibration.json").c_str(), 1);
  ::setenv("MVD_MODEL_PLACEMENT", (dir.path / "model-placement.json").c_str(), 1);
  std::vector<std::filesystem::path> files;
  mvd::CalibrationFile file;
  // Read once, ahead of the loop, and used for all 100 fingerprints.
  auto fingerprints = mvd::read_fingerprint_machine();
  for (int i = 0; i < 100; ++i) {
    const auto path = mvd::test::write_tiny_llama_gguf(dir.path / ("m" + std::to_string(i) + ".gguf"));
    files.push_back(path);
    mvd::CalibrationRecord r;
    r.valid = true;
    r.model_path = path.string();
    // Computed for the model written just above rather than made up, so the file has to exist
    // before this call.
    r.fingerprint = mvd::calibration_fingerprint(r.model_path, fingerprints);
    r.recommended_class = "recommended";
    r.recommended_context = 8192;
    mvd::TierSummary t;
    t.tokens = 1024;
    t.tested = true;
    t.tier_class = "recommended";
    r.tiers = {t};
    file.records.push_back(r);
  }
  // Saved under the path that MVD_MODEL_CALIBRATION was given above, before any timing. If the
  // save fails the benchmark is skipped, since there would be no records to collect.
  if (!mvd::json_save_calibration(dir.path / "model-calibration.json", file).ok()) {
    mvd::bench::skip(state, "cannot write the calibration file");
    return;
  }
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::collect_local_evidence().size() == 100; }, "bare_ms",
      [&] {
        std::size_t read = 0;
        for (const auto& f : files) {
          const auto ctx = mvd::models::gguf_metadata_u32(f, "context_length");
          const auto digest = mvd::models::model_file_digest(f);
          // Adds 1 when both reads succeed. Both calls are made before the `&&`, so a missing
          // header value does not spare the digest and shorten the reference.
          read += ctx.has_value() && !digest.empty();
        }
        return read == files.size();
      });
}
BENCHMARK(BM_local_evidence)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void print_summary(const mvd::bench::Runs& runs) {
  // An empty counter set drops its line, so a run that measured just some of the benchmarks prints
  // just those.
  if (auto c = runs.counters_of("BM_presets_linear"); !c.empty())
    std::printf("presets over 1,390 entries: %.2f ms, ten runs over 139: %.2f ms, ratio %.3f (target <= 1.3)\n",
                double(c["ours_ms"]), double(c["ten_small_ms"]), double(c["ratio"]));
  if (auto c = runs.counters_of("BM_choices"); !c.empty())
    std::printf("choices over 139 models: %.2f ms, one preset run: %.2f ms, ratio %.3f (target <= 1.5)\n",
                double(c["ours_ms"]), double(c["presets_ms"]), double(c["ratio"]));
  if (auto c = runs.counters_of("BM_local_evidence"); !c.empty())
    std::printf("local evidence of 100 records: %.2f ms, bare header reads and digests: %.2f ms, ratio %.3f "
                "(target <= 2)\n",
                double(c["ours_ms"]), double(c["bare_ms"]), double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
