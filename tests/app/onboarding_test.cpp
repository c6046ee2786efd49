#include "app/onboarding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class Onboarding : public ::testing::Test {
 protected:
  Onboarding() : data_(dir_.path()) {
    env_.unset("MVD_ONBOARDING_STATE").unset("MVD_RUNTIME_SELECTION_FILE").unset("MVD_MODEL_PLACEMENT");
  }
  fs::path state_file() const { return dir_ / "onboarding-state.json"; }
  void selection(const std::string& text) const { test::write_file(dir_ / "runtime-selection.json", text); }

  test::TempDir dir_;
  ScopedDataDirOverride data_;
  test::ScopedEnv env_;
};

TEST_F(Onboarding, FirstStartNeedsTheWizard) {
  OnboardingStatus s = onboarding_status(false, false);
  EXPECT_TRUE(s.required);
  EXPECT_EQ(s.completed_version, 0u);
  EXPECT_FALSE(s.existing_install);
  EXPECT_FALSE(s.manual_placement);
  EXPECT_EQ(codec::to_compact(s),
            R"({"required":true,"completed_version":0,"existing_install":false,"manual_placement":false,"preview":false,"start_notices":[]})");
}

TEST_F(Onboarding, FinishRecordsTheProfileAndRoundTrips) {
  auto done = onboarding_finish("b", false);
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_FALSE(done->required);
  EXPECT_EQ(done->completed_version, 1u);
  EXPECT_EQ(test::read_file(state_file()), "{\n  \"schema\": 1,\n  \"completed\": true,\n  \"profile\": \"b\"\n}");
  auto stored = codec::from_text<OnboardingState>(test::read_file(state_file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->profile, "b");

  OnboardingStatus later = onboarding_status(false, false);
  EXPECT_FALSE(later.required);
  EXPECT_EQ(later.completed_version, 1u);
  // Replay asks for the wizard again; preview never does.
  EXPECT_TRUE(onboarding_status(true, false).required);
  EXPECT_FALSE(onboarding_status(true, true).required);

  // Finishing again replaces the profile, and the profile is kept as sent.
  ASSERT_TRUE(onboarding_finish("{\"roles\": [\"é\"]}", false).ok());
  auto again = codec::from_text<OnboardingState>(test::read_file(state_file()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->profile, "{\"roles\": [\"é\"]}");
}

TEST_F(Onboarding, PreviewWritesNothing) {
  auto r = onboarding_finish("max", true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->preview);
  EXPECT_FALSE(r->required);
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(Onboarding, OnlyACompletedWizardOfThisVersionCounts) {
  struct Case {
    const char* content;
    unsigned version;
  };
  const Case cases[] = {
      {R"({"schema": 1, "completed": true, "profile": "x", "extra": [1]})", 1},
      {R"({"schema": 2, "completed": true, "profile": "x"})", 0},
      {R"({"schema": 1, "completed": false, "profile": "x"})", 0},
      {R"({"schema": 1, "completed": true, "profile": null})", 0},
      {R"({"schema": 1, "completed": true})", 0},
      {R"({"schema": 1, "completed": true, "completed": true, "profile": "x"})", 0},
      {R"({"schema": "1", "completed": true, "profile": "x"})", 0},
      {"{\"schema\": 1, \"comp", 0},
  };
  for (const Case& c : cases) {
    test::write_file(state_file(), c.content);
    OnboardingStatus s = onboarding_status(false, false);
    EXPECT_EQ(s.completed_version, c.version) << c.content;
    EXPECT_EQ(s.required, c.version == 0) << c.content;
  }
}

TEST_F(Onboarding, AnExistingInstallationSkipsTheWizard) {
  struct Case {
    const char* selection;
    bool installed;
  };
  const Case cases[] = {
      {R"({"agent_role": {"runtime_id": "mvd-local-gguf", "model_id": "/m/agent.gguf"}})", true},
      {R"({"front_role": {"runtime_id": "ollama", "model_id": "qwen3:8b"}})", true},
      {R"({"front_role": {"runtime_id": "ollama", "model_id": "  "}})", false},
      // Older files name the models at the top level only.
      {R"({"runtime_id": "ollama", "front_model": "llama3"})", true},
      {R"({"front_role": {"runtime_id": "ollama", "model_id": ""}, "front_model": "stale"})", false},
      {R"({"vision_role": {"runtime_id": "ollama", "model_id": "llava"}})", false},
      {R"({"front_role": {"runtime_id": "ollama", "model_id": 5}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    selection(c.selection);
    OnboardingStatus s = onboarding_status(false, false);
    EXPECT_EQ(s.existing_install, c.installed) << c.selection;
    EXPECT_EQ(s.required, !c.installed) << c.selection;
  }
}

TEST_F(Onboarding, ReportsAManualPlacement) {
  const std::string placement =
      R"({"model_file": "/m/a.gguf", "mode": "multi", "backend": "cuda", "gpu_ids": ["0", "1"],)"
      R"( "split_mode": "layer", "tensor_split": [1, 1], "gpu_layers": 40, "context_tokens": 8192, "manual": MANUAL})";
  auto with = [&](const char* manual) {
    std::string p = placement;
    p.replace(p.find("MANUAL"), 6, manual);
    return p;
  };
  test::write_file(dir_ / "model-placement.json", "{\"placements\": [" + with("false") + "]}");
  EXPECT_FALSE(onboarding_status(false, false).manual_placement);
  test::write_file(dir_ / "model-placement.json", "{\"placements\": [" + with("false") + ", " + with("true") + "]}");
  EXPECT_TRUE(onboarding_status(false, false).manual_placement);
  // One entry missing a key makes the whole file unread.
  test::write_file(dir_ / "model-placement.json", "{\"placements\": [" + with("true") + ", {\"manual\": true}]}");
  EXPECT_FALSE(onboarding_status(false, false).manual_placement);
}

TEST_F(Onboarding, TrimmedEnvironmentOverride) {
  const fs::path elsewhere = dir_ / "sub" / "state.json";
  env_.set("MVD_ONBOARDING_STATE", "  " + elsewhere.string() + "\t");
  EXPECT_EQ(onboarding_state_path(), elsewhere);
  ASSERT_TRUE(onboarding_finish("p", false).ok());
  EXPECT_TRUE(fs::exists(elsewhere));
  env_.set("MVD_ONBOARDING_STATE", "   ");
  EXPECT_EQ(onboarding_state_path(), state_file());
}

TEST_F(Onboarding, AFailedWriteLeavesThePreviousRecord) {
  ASSERT_TRUE(onboarding_finish("first", false).ok());
  const std::string before = test::read_file(state_file());
  // A folder where the file's folder should be: the write cannot happen.
  env_.set("MVD_ONBOARDING_STATE", (dir_ / "blocked" / "state.json").string());
  test::write_file(dir_ / "blocked", "a file, not a folder");
  auto r = onboarding_finish("second", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Impossible d'enregistrer l’état de l’accueil : un fichier occupe la place d’un dossier sur le "
                         "chemin de " + (dir_ / "blocked" / "state.json").string() +
                         ". Les fichiers existants sont conservés.\nDétails techniques : Not a directory");
  env_.unset("MVD_ONBOARDING_STATE");
  EXPECT_EQ(test::read_file(state_file()), before);
}

TEST_F(Onboarding, SourcesCanBeHandedIn) {
  OnboardingSources sources{[] { return true; }, [] { return true; }};
  OnboardingStatus s = onboarding_status(false, false, sources);
  EXPECT_TRUE(s.existing_install);
  EXPECT_TRUE(s.manual_placement);
  EXPECT_FALSE(s.required);
}

}  // namespace
}  // namespace mvd
