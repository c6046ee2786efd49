// Mode, effort and reasoning words, the profile's mode check and the known
// runtime ids.
#include "agent/front/interaction_settings.hpp"

#include <gtest/gtest.h>

#include "profiles/profile_checks.hpp"

namespace mvd {
namespace {

// Pins how words typed for effort and reasoning become enum values, and when a profile permits an
// interaction mode. The word tests feed a table of spellings through a parser and print the word
// on a mismatch. The mode test works differently: it starts from a profile with its modes switched
// off and turns on flags step by step, so its assertions depend on what earlier lines left set.
TEST(InteractionSettings, WorkEffort) {
  struct Case {
    std::string word;
    EffortLevel want;
  };
  // Outer blanks and letter case are ignored, so "  RaPiDe " reads as fast. A word outside the
  // table of known spellings, such as "maxi" or empty text, gives balanced instead of an error.
  const std::vector<Case> cases = {
      {"  RaPiDe ", EffortLevel::fast}, {"fast", EffortLevel::fast},        {"MAX", EffortLevel::max},
      {"approfondi", EffortLevel::thorough}, {"Thorough", EffortLevel::thorough}, {"équilibré", EffortLevel::balanced},
      {"equilibre", EffortLevel::balanced},  {"auto", EffortLevel::balanced},     {"", EffortLevel::balanced},
      {"ÉQUILIBRE", EffortLevel::balanced},  {"maxi", EffortLevel::balanced},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_work_effort(c.word), c.want) << c.word;
}

TEST(InteractionSettings, NativeReasoning) {
  using K = NativeReasoning::Choice;
  struct Case {
    std::string word;
    NativeReasoning want;
  };
  // Unlike effort, an unknown word is reported: it comes back as invalid with its text trimmed but
  // its case and accents kept, " Peut-Être " giving "Peut-Être". Recognised choices carry empty
  // text, and a blank word means provider.
  const std::vector<Case> cases = {
      {"ON", {K::enabled, ""}},       {"enabled", {K::enabled, ""}},   {"Off", {K::disabled, ""}},
      {"disabled", {K::disabled, ""}}, {"Default", {K::provider, ""}}, {" provider ", {K::provider, ""}},
      {"  ", {K::provider, ""}},       {" Peut-Être ", {K::invalid, "Peut-Être"}}, {"vrai", {K::invalid, "vrai"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_native_reasoning(c.word), c.want) << c.word;
}

TEST(InteractionSettings, Labels) {
  EXPECT_EQ(interaction_mode_label(InteractionMode::agent), "Agent");
  EXPECT_EQ(interaction_mode_label(InteractionMode::multitask), "Multitask");
  EXPECT_EQ(interaction_mode_label(InteractionMode::ask), "Ask");
  EXPECT_EQ(codec::enum_name(InteractionMode::plan), "plan");
}

// The base for the mode test: with modes, supported names and capabilities cleared, a true answer
// can only come from what the test switched on itself.
profile::MvdProfile bare_profile() {
  auto p = profile::default_profile();
  p.modes = {};
  p.agent.supported_modes.clear();
  p.agent.capabilities = {};
  p.front.capabilities.multitask = false;
  return p;
}

TEST(InteractionSettings, ModeAllowedByProfile) {
  auto p = bare_profile();
  // Ask needs its own mode flag alone; the supported names and capabilities are still empty here.
  p.modes.ask = true;
  EXPECT_TRUE(mode_allowed_by_profile(p, InteractionMode::ask));
  for (auto m : {InteractionMode::agent, InteractionMode::plan, InteractionMode::debug, InteractionMode::multitask})
    EXPECT_FALSE(mode_allowed_by_profile(p, m));

  p.modes.plan = true;
  p.agent.capabilities.plan = true;
  p.agent.supported_modes = {"Plan"};
  EXPECT_TRUE(mode_allowed_by_profile(p, InteractionMode::plan));
  // Supported names match in any case but are not trimmed: "Plan" passed above, while the leading
  // blank fails here.
  p.agent.supported_modes = {" plan"};
  EXPECT_FALSE(mode_allowed_by_profile(p, InteractionMode::plan));
  // The name matches again, so the refusal below comes from the capability alone.
  p.agent.supported_modes = {"plan"};
  p.agent.capabilities.plan = false;
  EXPECT_FALSE(mode_allowed_by_profile(p, InteractionMode::plan));

  p.modes.agent = true;
  EXPECT_FALSE(mode_allowed_by_profile(p, InteractionMode::agent));
  // Agent mode needs its flag and a listed name, but no capability flag.
  p.agent.supported_modes.push_back("AGENT");
  EXPECT_TRUE(mode_allowed_by_profile(p, InteractionMode::agent));

  p.modes.multitask = true;
  p.agent.capabilities.multitask = true;
  p.agent.supported_modes.push_back("multitask");
  EXPECT_FALSE(mode_allowed_by_profile(p, InteractionMode::multitask));  // the front model lacks it
  p.front.capabilities.multitask = true;
  EXPECT_TRUE(mode_allowed_by_profile(p, InteractionMode::multitask));

  p.modes.debug = true;
  p.agent.supported_modes.push_back("debug");
  EXPECT_FALSE(mode_allowed_by_profile(p, InteractionMode::debug));
  p.agent.capabilities.debug = true;
  EXPECT_TRUE(mode_allowed_by_profile(p, InteractionMode::debug));
}

TEST(InteractionSettings, KnownRuntimeIds) {
  // Ids are trimmed and compared in any case, but as a whole: "openai" does not match
  // "openai-compatible".
  EXPECT_TRUE(is_known_runtime_id("  OLLAMA "));
  EXPECT_TRUE(is_known_runtime_id("openai-compatible"));
  EXPECT_TRUE(is_known_runtime_id("MVD-Local-GGUF"));
  EXPECT_FALSE(is_known_runtime_id("openai"));
  EXPECT_FALSE(is_known_runtime_id(""));
  EXPECT_FALSE(is_known_runtime_id("ollama2"));
}

}  // namespace
}  // namespace mvd
