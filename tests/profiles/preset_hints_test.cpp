// A preset's context hints from measured rows and calibration tiers whose
// launch arguments are the preset's placement, the recommended mark, and
// the size rules of the switch. Calibration records carry the fingerprint
// computed now for a tiny model file, so the record test matches for real.
#include <gtest/gtest.h>

#include "models/calibration/calibration_fingerprint.hpp"
#include "profiles/preset_hints.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// The split key of the fixture's preset: its runtime, GPU mode, CPU weights, 32 layers, then the
// two MoE settings. Changing the preset in SetUp means changing this too. The fifth part need not
// agree: the GPU test below puts "x" there and still expects hints.
constexpr const char* kSplit = "mvd-local-gguf|auto|allowed|32|0|moe:0|all:false";

class PresetHints : public ::testing::Test {
 protected:
  // The model file has to be written before its fingerprint is computed, and the data folder set
  // before anything resolves a path in it.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string()).unset("MVD_MODEL_CALIBRATION");
    std::filesystem::create_directories(dir / "data");
    test::write_tiny_llama_gguf(dir / "m.gguf");
    model = (dir / "m.gguf").string();
    now = calibration_fingerprint(model);
    // Filled by position, so the values must follow the field order of AgentPreset. The ones the
    // tests lean on are back end "cpu", GPU mode "auto", 32 GPU layers, "allowed" weights and no
    // MoE layers.
    preset = {"p", "P", model, "mvd-local-gguf", "cpu", "auto", {}, "", {}, 32, "allowed", 0, false, ""};
  }
  // A tier that passes every acceptance check: tested, 64 tokens generated, 0.95 full. Tests then
  // spoil one property at a time, so a lost hint has a single cause.
  static TierSummary tier(std::uint32_t tokens, double tok_s, std::string placement, std::string cls = "recommended") {
    TierSummary t;
    t.tokens = tokens;
    t.tok_s = tok_s;
    t.tested = true;
    t.generated_tokens = 64;
    t.fill_ratio = 0.95f;
    t.tier_class = std::move(cls);
    t.placement = std::move(placement);
    return t;
  }
  CalibrationRecord record(std::vector<TierSummary> tiers, std::string backend = "cpu",
                           std::vector<std::string> gpus = {}, std::string split = kSplit) const {
    CalibrationRecord r;
    r.valid = true;
    r.model_path = model;
    r.fingerprint = now;
    // Only the back end, GPUs, split and runtime are replaced. The rest stays as computed from the
    // real file, which is what lets the record match the preset's model.
    r.fingerprint.backend = std::move(backend);
    r.fingerprint.gpus = std::move(gpus);
    r.fingerprint.split = std::move(split);
    r.fingerprint.runtime_id = "mvd-local-gguf";
    r.tiers = std::move(tiers);
    return r;
  }
  // Measured with the preset's own placement: 32 layers, no MoE layers. An `answer` left empty
  // makes the hint's quality count as not validated, while "ok" validates it.
  MeasureRow row(std::uint32_t context, double tok_s, std::string answer = "ok") const {
    return {model, 32, 0, false, context, tok_s, true, std::move(answer)};
  }
  static std::string labels(const std::vector<ContextHint>& hints) {
    std::string out;
    for (const auto& h : hints) out += (out.empty() ? "" : " | ") + h.label;
    return out;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::string model;
  CalibrationFingerprint now;
  AgentPreset preset;
};

// Ends the label of a hint whose quality is not validated: here, rows with an empty answer and the
// calibration tiers.
const std::string kNv = " · qualité à fenêtre pleine non validée";

TEST_F(PresetHints, MeasuredRowsAndTheRecommendedMark) {
  struct Case {
    const char* what;
    std::vector<MeasureRow> rows;
    std::string want;
  };
  // In the third case the fastest is 60.0, so the bar is 51.0: 52.0 at 16K passes, 49.0 at 32K
  // does not, and 16K is recommended. The rows go in unsorted and the hints come out by size.
  // Between two equal rows of one size, the later takes the mark.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"one hint", {row(8192, 40.0)}, "8K · recommandé · 40,0 tok/s"},
      {"the largest within 85 % of the fastest", {row(32768, 49.0), row(8192, 60.0), row(16384, 52.0)},
       "8K · testé · 60,0 tok/s | 16K · recommandé · 52,0 tok/s | 32K · testé · 49,0 tok/s"},
      {"two rows of one size: both, the second marked", {row(8192, 50.0), row(8192, 50.0, "")},
       "8K · testé · 50,0 tok/s | 8K · recommandé · 50,0 tok/s" + kNv},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(preset_context_hints(preset, c.rows, {})), c.want) << c.what;
}

TEST_F(PresetHints, CalibrationTiersOfThePresetsPlacement) {
  const std::string layers = "--n-gpu-layers 32";
  struct Case {
    const char* what;
    std::vector<MeasureRow> rows;
    std::vector<CalibrationRecord> records;
    std::string want;
  };
  // Two tiers of one size: the first good at 30.0 tok/s, the second at 20.0 and altered by
  // `change`. If the second is passed over, the hint stays at 30,0; if it counts, it becomes 20,0.
  // The case that alters nothing proves that the second would otherwise win.
  auto skipped = [&](auto change) {
    TierSummary t = tier(16384, 20.0, layers);
    change(t);
    return std::vector<CalibrationRecord>{record({tier(16384, 30.0, layers), t})};
  };
  // Differs from a matching record in the digest alone, as the next one does in its stale flag, so
  // each shows that this one property is enough to drop the hint.
  CalibrationRecord other_digest = record({tier(8192, 30.0, layers)});
  other_digest.fingerprint.file_digest = "0000";
  CalibrationRecord stale = record({tier(8192, 30.0, layers)});
  stale.stale = true;
  // A failed tier takes away an earlier good one of its size, while an unusable one leaves it.
  // 30000 is not a multiple of 1024 and is printed whole; 65536 becomes 64K, recommended because
  // 29.0 is above 85 % of 30.0. When both layer options are present, --n-gpu-layers decides, so 40
  // is a mismatch despite the 32 after it.
  const std::vector<Case> cases = {
      {"a tier replaces the row of its size", {row(32768, 41.3)}, {record({tier(32768, 41.3, layers)})},
       "32K · recommandé · 41,3 tok/s" + kNv},
      {"30000 and 65536", {}, {record({tier(30000, 30.0, layers), tier(65536, 29.0, layers)})},
       "30000 · testé · 30,0 tok/s" + kNv + " | 64K · recommandé · 29,0 tok/s" + kNv},
      {"a later failed tier removes", {}, {record({tier(16384, 30.0, layers), tier(16384, 0, layers, "failed")})}, ""},
      {"untested keeps", {}, skipped([](TierSummary& t) { t.tested = false; }), "16K · recommandé · 30,0 tok/s" + kNv},
      {"31 tokens keeps", {}, skipped([](TierSummary& t) { t.generated_tokens = 31; }),
       "16K · recommandé · 30,0 tok/s" + kNv},
      {"fill 0.85 keeps", {}, skipped([](TierSummary& t) { t.fill_ratio = 0.85f; }),
       "16K · recommandé · 30,0 tok/s" + kNv},
      {"interrupted keeps", {}, skipped([](TierSummary& t) { t.tier_class = "interrupted"; }),
       "16K · recommandé · 30,0 tok/s" + kNv},
      {"underfilled keeps", {}, skipped([](TierSummary& t) { t.tier_class = "underfilled"; }),
       "16K · recommandé · 30,0 tok/s" + kNv},
      {"a later accepted tier wins", {}, skipped([](TierSummary&) {}), "16K · recommandé · 20,0 tok/s" + kNv},
      {"--n-gpu-layers 40 is not 32", {}, {record({tier(8192, 30.0, "--n-gpu-layers 40 --gpu-layers 32")})}, ""},
      {"--gpu-layers alone counts", {}, {record({tier(8192, 30.0, "-c 8192 --gpu-layers +32")})},
       "8K · recommandé · 30,0 tok/s" + kNv},
      {"no layers argument", {}, {record({tier(8192, 30.0, "-c 8192")})}, ""},
      {"another file digest", {}, {other_digest}, ""},
      {"a stale record", {}, {stale}, ""},
      {"another split key", {}, {record({tier(8192, 30.0, layers)}, "cpu", {}, "mvd-local-gguf|auto|allowed|32|0|moe:1|all:false")}, ""},
      {"a split key cut short", {}, {record({tier(8192, 30.0, layers)}, "cpu", {}, "mvd-local-gguf|auto|allowed|32|0|moe:0")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(preset_context_hints(preset, c.rows, c.records)), c.want) << c.what;
}

TEST_F(PresetHints, GpusDevicesAndForbiddenWeights) {
  // The fields up to `layers` describe the preset; those from `fp_backend` on describe the
  // calibration record it is held against.
  struct Case {
    const char* what;
    std::string backend, cpu_weights;
    std::vector<std::string> gpu_ids;
    std::vector<std::uint32_t> split;
    std::uint32_t layers;
    std::string fp_backend;
    std::vector<std::string> fp_gpus;
    std::string placement;
    bool hint;
  };
  // With weights forbidden, the arguments must ask for 999 layers whatever the preset says, along
  // with --fit off and the tensor override. That is why the preset has 20 layers and the case with
  // 20 in the arguments gets no hint.
  const std::string forbidden = "--n-gpu-layers 999 --fit off --device CUDA0 --override-tensor token_embd.weight=CUDA0";
  // A preset on "cuda" fits a record on "nvidia". The GPU nvidia-1 may appear as CUDA1, or as
  // CUDA0 when it is the record's only GPU; the same CUDA0 is refused when the record names
  // nvidia-0. A preset with no back end but a selected GPU fits the NVIDIA record and not the
  // processor one.
  const std::vector<Case> cases = {
      {"weights forbidden", "cuda", "forbidden", {"nvidia-0"}, {}, 20, "nvidia", {"nvidia-0"}, forbidden, true},
      {"weights forbidden without --fit off", "cuda", "forbidden", {"nvidia-0"}, {}, 20, "nvidia", {"nvidia-0"},
       "--n-gpu-layers 999 --device CUDA0 --override-tensor token_embd.weight=CUDA0", false},
      {"weights forbidden with 20 layers in the arguments", "cuda", "forbidden", {"nvidia-0"}, {}, 20, "nvidia",
       {"nvidia-0"}, "--n-gpu-layers 20 --fit off --device CUDA0 --override-tensor token_embd.weight=CUDA0", false},
      {"CUDA1", "cuda", "allowed", {"nvidia-1"}, {}, 32, "nvidia", {"nvidia-1"}, "--n-gpu-layers 32 --device CUDA1", true},
      {"one GPU seen as CUDA0", "cuda", "allowed", {"nvidia-1"}, {}, 32, "nvidia", {"nvidia-1"},
       "--n-gpu-layers 32 --device CUDA0", true},
      {"CUDA0 of another GPU", "cuda", "allowed", {"nvidia-1"}, {}, 32, "nvidia", {"nvidia-0"},
       "--n-gpu-layers 32 --device CUDA0", false},
      {"two GPUs split 3,1", "cuda", "allowed", {"nvidia-0", "nvidia-1"}, {3, 1}, 32, "nvidia", {"nvidia-0", "nvidia-1"},
       "--n-gpu-layers 32 --device CUDA0,CUDA1 --split-mode layer --tensor-split 3,1", true},
      {"two GPUs split otherwise", "cuda", "allowed", {"nvidia-0", "nvidia-1"}, {3, 1}, 32, "nvidia",
       {"nvidia-0", "nvidia-1"}, "--n-gpu-layers 32 --device CUDA0,CUDA1 --split-mode layer --tensor-split 1,1", false},
      {"no back end on an NVIDIA record", "", "allowed", {"nvidia-0"}, {}, 32, "nvidia", {"nvidia-0"},
       "--n-gpu-layers 32 --device CUDA0", true},
      {"no back end on a processor record", "", "allowed", {"nvidia-0"}, {}, 32, "cpu", {"nvidia-0"},
       "--n-gpu-layers 32 --device CUDA0", false},
  };
  for (const auto& c : cases) {
    AgentPreset p = preset;
    p.backend = c.backend;
    p.cpu_weights = c.cpu_weights;
    p.gpu_ids = c.gpu_ids;
    p.gpu_mode = "selected";
    p.split_mode = c.gpu_ids.size() > 1 ? "layer" : "";
    p.tensor_split = c.split;
    p.gpu_layers = c.layers;
    // Built from the preset's own values so that the split key agrees in every case, leaving the
    // result to the back end, the GPUs and the launch arguments.
    const std::string split =
        "mvd-local-gguf|selected|" + c.cpu_weights + "|" + std::to_string(c.layers) + "|x|moe:0|all:false";
    const auto hints = preset_context_hints(p, {}, {record({tier(8192, 30.0, c.placement)}, c.fp_backend, c.fp_gpus, split)});
    EXPECT_EQ(hints.size(), c.hint ? 1u : 0u) << c.what;
  }
}

TEST_F(PresetHints, TheFingerprintIsComputedOnlyForANamedModelAndOncePerAnswer) {
  HintCache cache;
  CalibrationRecord elsewhere = record({tier(8192, 30.0, "--n-gpu-layers 32")});
  // The record names another file than the preset, so it can be dropped on the path alone. The
  // cache staying empty shows that no fingerprint was computed for it.
  elsewhere.model_path = (dir / "other.gguf").string();
  (void)preset_context_hints(preset, {}, {elsewhere}, &cache);
  EXPECT_TRUE(cache.fingerprints.empty());
  const auto records = std::vector<CalibrationRecord>{record({tier(8192, 30.0, "--n-gpu-layers 32")})};
  // Another preset id on the same model. Both calls give a hint, yet the cache ends with one
  // entry, so the second call reused the first one's fingerprint.
  AgentPreset twin = preset;
  twin.id = "q";
  EXPECT_EQ(preset_context_hints(preset, {}, records, &cache).size(), 1u);
  EXPECT_EQ(preset_context_hints(twin, {}, records, &cache).size(), 1u);
  EXPECT_EQ(cache.fingerprints.size(), 1u);
}

TEST_F(PresetHints, ViewsCarryThePresetTheMarkAndTheHints) {
  AgentPreset other = preset;
  other.id = "q";
  other.name = "Autre";
  other.gpu_layers = 8;
  const auto views = build_preset_views({preset, other}, "q", {row(8192, 40.0)}, {});
  ASSERT_EQ(views.size(), 2u);
  // Compared as exact text, which also fixes the names and the order of the fields in the view.
  EXPECT_EQ(codec::to_compact(views[0]),
            R"({"id":"p","name":"P","model_file":")" + model +
                R"(","model_label":"m","selected":false,"tested_note":"","backend":"cpu","gpu_mode":"auto",)"
                R"("gpu_ids":[],"split_mode":"","tensor_split":[],"gpu_layers":32,"cpu_weights":"allowed",)"
                R"("cpu_moe_layers":0,"cpu_moe_all":false,"hints":[{"tokens":8192,"tok_s":40.0,"quality_validated":true,)"
                R"("label":"8K · recommandé · 40,0 tok/s"}]})");
  EXPECT_TRUE(views[1].selected);
  EXPECT_TRUE(views[1].hints.empty()) << "the row ran with 32 layers, not 8";
  EXPECT_TRUE(build_preset_views({}, "", {row(8192, 40.0)}, {}).empty());
}

TEST_F(PresetHints, SizeRules) {
  CalibrationFile file;
  // The placements are empty because the known sizes do not depend on them. What counts is the
  // class: 4096 and 16384 stay, the failed 8192 and the interrupted 32768 do not.
  CalibrationRecord r = record({tier(4096, 30.0, ""), tier(8192, 0, "", "failed"), tier(16384, 20.0, "", "underfilled"),
                                tier(32768, 20.0, "", "interrupted")});
  // record() had put its own back end and split into the fingerprint, so the computed one is
  // restored whole.
  r.fingerprint = now;  // fully matching
  r.stale = true;       // not looked at here
  file.records = {r};
  const auto path = model_calibration_file_path();
  ASSERT_TRUE(path);
  // known_context_sizes takes no records as arguments, so they have to be in the calibration file
  // before it is called.
  ASSERT_TRUE(json_save_calibration(*path, file).ok());
  // 2048 comes from the hints, 16384 from the underfilled tier, and 4096 from both but is listed
  // once.
  EXPECT_EQ(known_context_sizes(model, {{2048, 1.0, false, "2K"}, {4096, 1.0, false, "4K"}}),
            (std::vector<std::uint32_t>{2048, 4096, 16384}));

  // A request of 0 names no size and so is not unmatched, even against an empty list.
  EXPECT_FALSE(context_is_unmatched(0, {}));
  EXPECT_TRUE(context_is_unmatched(4096, {8192}));
  EXPECT_FALSE(context_is_unmatched(8192, {8192}));

  InstanceRecord a, b;
  a.model_file = model;
  a.context_tokens = 8192;
  b.model_file = "/elsewhere.gguf";
  b.roles = {"agent"};
  b.context_tokens = 16384;
  // Each row holds the instances, the requested size and the expected one. A request of 4096 wins
  // outright, while 511 is passed over and falls back to the 8192 of `a`, which runs this model.
  // With no request, the agent's 16384 is used even though `b` runs another model; with no
  // instance either, the result is 0.
  const std::tuple<std::vector<InstanceRecord>, std::uint32_t, std::uint32_t> rows[] = {
      {{a, b}, 4096, 4096}, {{}, 0, 0}, {{a, b}, 0, 16384}, {{a}, 511, 8192}, {{b}, 0, 16384}};
  for (const auto& [instances, requested, want] : rows)
    EXPECT_EQ(agent_context_for_model(instances, model, requested), want) << requested;
}

}  // namespace
}  // namespace mvd
