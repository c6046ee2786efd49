// The offload profiles as tables (dense, expert and fallback cases), the
// binary flags of an instance's back end from a runtime package, the
// measurements that match each profile, and the status texts, also under a
// French numeric locale.
#include <gtest/gtest.h>

#include "planning/offload_profiles.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/user_locale.hpp"

namespace mvd::planning {
namespace {

// One expected profile, filled by position in the tables. Neighbouring members share a type, so
// the compiler would not notice two swapped numbers or two swapped flags; the order is GPU layers,
// expert layers, available, all experts.
struct Row {
  std::uint32_t gpu_layers, cpu_moe_layers;
  bool available, cpu_moe_all;
  std::string parameter;
  std::string reason;
};

// Compares the profiles by position, since callers rely on the order speed, balanced, context. The
// size assertion leaves only this helper, so the cases after a failing one still run. want is
// indexed without a check: a case must give three rows.
void expect_rows(const std::vector<OffloadProfile>& got, const std::vector<Row>& want, const std::string& what) {
  ASSERT_EQ(got.size(), 3u) << what;
  const char* ids[] = {"speed", "balanced", "context"};
  const char* titles[] = {"Priorité vitesse", "Équilibré", "Priorité contexte"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].id, ids[i]) << what;
    EXPECT_EQ(got[i].title, titles[i]) << what;
    EXPECT_EQ(got[i].gpu_layers, want[i].gpu_layers) << what << " " << ids[i];
    EXPECT_EQ(got[i].cpu_moe_layers, want[i].cpu_moe_layers) << what << " " << ids[i];
    EXPECT_EQ(got[i].available, want[i].available) << what << " " << ids[i];
    EXPECT_EQ(got[i].cpu_moe_all, want[i].cpu_moe_all) << what << " " << ids[i];
    EXPECT_EQ(got[i].parameter, want[i].parameter) << what << " " << ids[i];
    EXPECT_EQ(got[i].unavailable_reason, want[i].reason) << what << " " << ids[i];
  }
}

// The apostrophe is the typographic one, written as an escape; a straight apostrophe in the
// program's text would not compare equal.
const std::string kMiddle = "Ce modèle n\u2019a pas assez de couches pour un placement intermédiaire.";
const std::string kWider = "Ce modèle n\u2019a pas assez de couches pour un placement plus large en RAM.";
const std::string kPartial = "Le binaire ou le nombre de couches ne permet pas un déplacement partiel des experts.";
const std::string kNoCpuMoe = "Le binaire ne confirme pas --cpu-moe.";
const std::string kNothing =
    "Le nombre de couches ou le contrôle du binaire manque. Aucun placement partiel n\u2019est proposé.";

// Dense models put min(blocks, 64) layers on the GPU for speed, three quarters for balanced and
// half for context, rounded down, at least 1 and at most 64. 32 blocks give 32, 24, 16; 100 give
// 64, then 75 cut to 64, then 50. A profile that moves no more layers to RAM than the one before
// it is unavailable, as with 2 blocks: 2, 1, 1.
TEST(OffloadProfiles, DenseExpertAndFallbackTables) {
  // The two found flags tell an unknown count from a real one; the number beside a false flag is
  // 0. The last three flags are the options the binary offers: layers, all experts, some experts.
  const struct {
    const char* what;
    bool blocks_found;
    std::uint32_t blocks;
    bool experts_found;
    std::uint32_t experts;
    bool ngl, cpu_moe, n_cpu_moe;
    std::vector<Row> rows;
  } cases[] = {
      {"dense 32", true, 32, false, 0, true, false, false,
       {{32, 0, true, false, "--n-gpu-layers 32", ""}, {24, 0, true, false, "--n-gpu-layers 24", ""},
        {16, 0, true, false, "--n-gpu-layers 16", ""}}},
      {"dense 100", true, 100, false, 0, true, true, true,
       {{64, 0, true, false, "--n-gpu-layers 64", ""}, {64, 0, false, false, "--n-gpu-layers 64", kMiddle},
        {50, 0, true, false, "--n-gpu-layers 50", ""}}},
      {"dense 2", true, 2, false, 0, true, false, false,
       {{2, 0, true, false, "--n-gpu-layers 2", ""}, {1, 0, true, false, "--n-gpu-layers 1", ""},
        {1, 0, false, false, "--n-gpu-layers 1", kWider}}},
      {"dense 1", true, 1, false, 0, true, false, false,
       {{1, 0, true, false, "--n-gpu-layers 1", ""}, {1, 0, false, false, "--n-gpu-layers 1", kMiddle},
        {1, 0, false, false, "--n-gpu-layers 1", kWider}}},
      {"experts 48", true, 48, true, 8, true, true, true,
       {{48, 0, true, false, "aucun expert déplacé en RAM", ""}, {48, 24, true, false, "--n-cpu-moe 24", ""},
        {48, 42, true, false, "--n-cpu-moe 42", ""}}},
      {"experts 70", true, 70, true, 8, true, true, true,
       {{64, 0, true, false, "aucun expert déplacé en RAM", ""}, {64, 35, true, false, "--n-cpu-moe 35", ""},
        {64, 61, true, false, "--n-cpu-moe 61", ""}}},
      {"only --cpu-moe", true, 48, true, 8, true, true, false,
       {{48, 0, true, false, "aucun expert déplacé en RAM", ""}, {48, 24, false, false, "--n-cpu-moe 24", kPartial},
        {48, 0, true, true, "--cpu-moe", ""}}},
      {"unknown blocks, only --n-cpu-moe", false, 0, true, 8, true, false, true,
       {{0, 0, true, false, "aucun expert déplacé en RAM", ""}, {0, 0, false, false, "--n-cpu-moe 0", kPartial},
        {0, 0, false, true, "--cpu-moe", kNoCpuMoe}}},
      {"experts without expert options", true, 32, true, 8, true, false, false,
       {{32, 0, true, false, "--n-gpu-layers 32", ""}, {24, 0, true, false, "--n-gpu-layers 24", ""},
        {16, 0, true, false, "--n-gpu-layers 16", ""}}},
      {"one expert is dense", true, 32, true, 1, true, true, true,
       {{32, 0, true, false, "--n-gpu-layers 32", ""}, {24, 0, true, false, "--n-gpu-layers 24", ""},
        {16, 0, true, false, "--n-gpu-layers 16", ""}}},
      {"600 blocks unknown", true, 600, false, 0, true, true, true,
       {{0, 0, true, false, "placement GPU actuel", ""}, {0, 0, false, false, "", kNothing},
        {0, 0, false, false, "", kNothing}}},
      {"no layer option", true, 32, false, 0, false, false, false,
       {{0, 0, true, false, "placement GPU actuel", ""}, {0, 0, false, false, "", kNothing},
        {0, 0, false, false, "", kNothing}}},
  };
  // With experts the GPU layers stay at the speed value, and the experts of half, then seven
  // eighths, of the blocks go to RAM. This counts the real blocks, not the 64 cap: 70 gives 35 and
  // 61. It needs more than one expert and at least one expert option, otherwise the dense rows
  // apply. Without a usable block count (600 is treated as unknown) or a layer option, only the
  // current placement is offered.
  for (const auto& c : cases)
    expect_rows(offload_profiles(c.blocks_found, c.blocks, c.experts_found, c.experts, c.ngl, c.cpu_moe, c.n_cpu_moe),
                c.rows, c.what);
  EXPECT_EQ(offload_profiles(true, 48, true, 8, true, true, true)[2].objective,
            "Mettre la plus grande partie des experts en RAM pour laisser de la VRAM au contexte. La génération "
            "ralentit.");
  // 24 of 32 layers stay on the GPU, so 8, a quarter, are left in RAM.
  EXPECT_EQ(offload_profiles(true, 32, false, 0, true, false, false)[1].objective,
            "Laisser environ un quart des couches en RAM.");
  EXPECT_EQ(offload_profiles(false, 0, false, 0, false, false, false)[0].objective, "Conserver le placement GPU actuel.");
  // Pins the key names and their order in the JSON. An unavailable profile still carries its
  // parameter and cpu_moe_all, so a reader must look at available before using them.
  EXPECT_EQ(codec::to_compact(offload_profiles(false, 0, true, 8, true, false, true)[2]),
            "{\"id\":\"context\",\"title\":\"Priorité contexte\",\"objective\":\"Mettre tous les experts en RAM pour "
            "laisser de la VRAM au contexte. La génération ralentit.\",\"parameter\":\"--cpu-moe\",\"unavailable_reason\":"
            "\"Le binaire ne confirme pas --cpu-moe.\",\"gpu_layers\":0,\"cpu_moe_layers\":0,\"available\":false,"
            "\"cpu_moe_all\":true}");
}

// Each fake binary is a shell script that prints one different option, so the flag that comes back
// shows which binary was asked.
TEST(OffloadProfiles, BackEndFlagsComeFromTheBinaryThatServesIt) {
  test::TempDir dir;
  test::RuntimePackage pkg(dir / "runtime");
  pkg.main_executable("bin/llama-server", "#!/bin/sh\necho '  --cpu-moe  keep experts'\n");
  pkg.variant("nvidia", "cuda/llama-server", "#!/bin/sh\necho '  -ngl, --n-gpu-layers N'\n");
  pkg.variant("amd", "vulkan/llama-server", "#!/bin/sh\necho '  --n-cpu-moe N'\n");
  pkg.write_manifest();
  test::ScopedEnv env;
  env.set("MVD_MANAGED_RUNTIME_DIR", pkg.dir().string());
  // "cpu" leads to the main executable, "vulkan" and "amd" to the amd variant, "cuda" to the
  // nvidia one. The empty name also gets the nvidia variant, and so does "Vulkan", because the
  // comparison is case-sensitive.
  const struct {
    const char* backend;
    bool ngl, cpu_moe, n_cpu_moe;
  } cases[] = {{"Vulkan", true, false, false}, {"vulkan", false, false, true}, {"amd", false, false, true},
               {"cuda", true, false, false},   {"", true, false, false},      {"cpu", false, true, false}};
  for (const auto& c : cases) {
    const auto caps = runtime_capabilities_for_backend(c.backend);
    EXPECT_EQ(caps.supports_gpu_layers, c.ngl) << c.backend;
    EXPECT_EQ(caps.supports_cpu_moe, c.cpu_moe) << c.backend;
    EXPECT_EQ(caps.supports_n_cpu_moe, c.n_cpu_moe) << c.backend;
  }
  // A runtime folder that does not exist is no error: every flag is false, which leads the
  // profiles to their fallback rows.
  env.set("MVD_MANAGED_RUNTIME_DIR", (dir / "none").string());
  EXPECT_EQ(runtime_capabilities_for_backend("vulkan"), RuntimeBinaryCaps{});
}

// Sets only the fields that matching looks at; the rest keep their defaults, so the row is
// uncertified and has no speed or memory figure.
OffloadMeasurement measured(std::string model, std::string profile, std::uint32_t gpu_layers,
                            std::uint32_t cpu_moe_layers, bool all = false) {
  OffloadMeasurement m;
  m.model_path = std::move(model);
  m.profile = std::move(profile);
  m.gpu_layers = gpu_layers;
  m.cpu_moe_layers = cpu_moe_layers;
  m.cpu_moe_all = all;
  return m;
}

TEST(OffloadProfiles, MeasurementsMatchTheirProfile) {
  test::TempDir dir;
  dir.write("m.gguf", "x");
  const std::string model = (dir / "m.gguf").string();
  const auto moe = offload_profiles(true, 48, true, 8, true, true, true);    // 48/0, 48/24, 48/42
  const auto dense = offload_profiles(true, 32, false, 0, true, false, false);  // 32, 24, 16
  // The same list is matched against both sets of profiles, so each row is a hit, a near miss or
  // irrelevant depending on the set.
  const std::vector<OffloadMeasurement> list = {
      measured(model, "balanced", 48, 20),                          // other expert layers
      measured(model, "balanced", 7, 24),                           // layers not compared with experts moved
      measured(model, "context", 10, 0),                            // dense: other layers
      measured(model, "context", 16, 0),                            // dense: same layers
      measured((dir / "other.gguf").string(), "speed", 32, 0),      // other model
      measured((dir / "." / "m.gguf").string(), "speed", 32, 0),    // same file, other spelling
  };
  // The result has one entry per profile, in profile order. Balanced passes over the row with 20
  // expert layers and takes the one with 24, although its 7 GPU layers differ from 48; context
  // wants 42 expert layers and finds 0.
  const auto moe_matches = match_profile_measurements(moe, list, model);
  ASSERT_EQ(moe_matches.size(), 3u);
  EXPECT_EQ(moe_matches[0], std::nullopt) << "speed fixes 48 layers";
  ASSERT_TRUE(moe_matches[1]);
  EXPECT_EQ(moe_matches[1]->gpu_layers, 7u);
  EXPECT_EQ(moe_matches[2], std::nullopt);
  // No experts move here, so GPU layers must agree: 16 is taken and 10 is not. Balanced finds
  // nothing, since its rows moved experts. Speed takes the last row, whose path is spelled
  // differently but names the same file.
  const auto dense_matches = match_profile_measurements(dense, list, model);
  EXPECT_EQ(dense_matches[0], list[5]);
  EXPECT_EQ(dense_matches[1], std::nullopt);
  EXPECT_EQ(dense_matches[2], list[3]);
}

// Holds the expectations shared by the two tests that follow, one under the default locale and one
// under a French one. The texts must not depend on which is active.
void expect_option_texts() {
  const auto profiles = offload_profiles(true, 32, false, 0, true, false, false);
  // With a single layer, balanced and context are both unavailable, which the later checks need.
  auto profiles_one = offload_profiles(true, 1, false, 0, true, false, false);
  OffloadMeasurement full = measured("/m.gguf", "balanced", 24, 0);
  full.certified = true;
  full.context = 32768;
  full.fill_ratio = 0.87f;
  // Chosen to show the rounding: the speed keeps one decimal, "12,3", and the prompt time none, so
  // 3.6 s reads "4 s".
  full.tok_s = 12.34;
  full.prompt_s = 3.6;
  // These strings are shown as they stand, so their decimal point survives beside the decimal
  // commas of the computed figures.
  full.gpus = {"RTX : 7.5 Go", "A4000 : 2 Go"};
  full.process_ram = 1610612736;    // 1.5 GiB
  full.available_ram = 8589934592;  // 8 GiB
  full.note = "stable";
  full.paging = "aucune pagination";
  full.short_answer = "Paris";
  OffloadMeasurement bare = measured("/m.gguf", "context", 16, 0);
  bare.context = 5000;
  // Measurements pair with profiles by position, and the last argument is the id of the
  // recommended profile.
  const auto options = offload_options(profiles, {std::nullopt, full, bare}, std::string("balanced"));
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].status, "estimé");
  EXPECT_EQ(options[0].context_text, "non mesuré");
  EXPECT_EQ(options[0].speed_text, "vitesse non mesurée");
  EXPECT_EQ(options[0].memory_text, "mémoire non mesurée");
  EXPECT_EQ(options[0].tradeoff, "Estimation seulement. Aucun essai enregistré pour ce profil.");
  EXPECT_FALSE(options[0].recommended);

  // "recommandé" takes precedence over "testé", although this profile has a measurement too.
  EXPECT_EQ(options[1].status, "recommandé");
  EXPECT_TRUE(options[1].recommended);
  // A context that is a multiple of 1024 is shortened: 32768 / 1024 = 32, hence "32K".
  EXPECT_EQ(options[1].context_text, "32K testé · remplissage 87 %");
  EXPECT_EQ(options[1].speed_text, "12,3 tok/s");
  EXPECT_EQ(options[1].memory_text, "RTX : 7.5 Go · A4000 : 2 Go · processus 1,5 Go · RAM libre 8,0 Go");
  EXPECT_EQ(options[1].tradeoff, "stable · aucune pagination · prompt 4 s · réponse de contrôle : Paris");

  // A row that is not certified still counts as tried, but its context of 5000 is not shown as
  // proven. Each missing figure gets its own wording, unlike the single memory text of a profile
  // that has no row.
  EXPECT_EQ(options[2].status, "testé");
  EXPECT_EQ(options[2].context_text, "essayé, non certifié");
  EXPECT_EQ(options[2].speed_text, "vitesse non mesurée");
  EXPECT_EQ(options[2].memory_text, "VRAM non mesurée · mémoire du processus non mesurée");
  // Empty parts are left out along with their separators, so a row without remarks gives an empty
  // text.
  EXPECT_EQ(options[2].tradeoff, "");

  // Unavailable profiles read "indisponible" with their reason, even when
  // recommended or measured.
  const auto unavailable = offload_options(profiles_one, {std::nullopt, full, std::nullopt}, std::string("balanced"));
  EXPECT_EQ(unavailable[1].status, "indisponible");
  // The flag follows the recommended id alone; only the status tells that the profile cannot be
  // used.
  EXPECT_TRUE(unavailable[1].recommended);
  EXPECT_EQ(unavailable[1].tradeoff, kMiddle);
  EXPECT_EQ(unavailable[2].tradeoff, kWider);
  EXPECT_EQ(unavailable[2].context_text, "non mesuré");

  // 5000 is no multiple of 1024, so it is written in full. The row is named "context" but is given
  // to the speed profile: the texts trust the pairing done by the caller.
  OffloadMeasurement odd = bare;
  odd.certified = true;
  odd.fill_ratio = 0.5f;
  EXPECT_EQ(offload_options(profiles, {odd, std::nullopt, std::nullopt}, std::nullopt)[0].context_text,
            "5000 testé · remplissage 50 %");
  EXPECT_EQ(codec::to_compact(options[0]),
            "{\"id\":\"speed\",\"title\":\"Priorité vitesse\",\"objective\":\"Mettre le plus de couches possible sur le "
            "GPU.\",\"available\":true,\"parameter\":\"--n-gpu-layers 32\",\"unavailable_reason\":\"\",\"status\":"
            "\"estimé\",\"context_text\":\"non mesuré\",\"speed_text\":\"vitesse non mesurée\",\"memory_text\":"
            "\"mémoire non mesurée\",\"tradeoff\":\"Estimation seulement. Aucun essai enregistré pour ce profil.\","
            "\"recommended\":false}");
}

TEST(OffloadProfiles, OptionTexts) { expect_option_texts(); }

TEST(OffloadProfiles, OptionTextsUnderAFrenchNumericLocale) {
  test::ScopedEnv env;
  // Set before the UserLocale object is built, so that the environment already names French when
  // the locale is taken.
  env.set("LC_ALL", "fr_FR.UTF-8");
  test::UserLocale locale;
  if (!locale.taken()) GTEST_SKIP() << "fr_FR.UTF-8 is not installed";
  // Checks that printf really writes a comma now; otherwise the shared expectations would pass
  // without testing anything new.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale must change printf for this test to mean anything";
  // A figure formatted through printf comes out with a comma already, and the texts must still
  // read "12,3" and "1,5", with the GPU strings left alone.
  expect_option_texts();
}

}  // namespace
}  // namespace mvd::planning
