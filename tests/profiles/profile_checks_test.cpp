// The default profile and the checks every stored profile passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "profiles/profile_checks.hpp"
#include "profiles/profile_document.hpp"

namespace mvd {
namespace {

using profile::default_profile;
using profile::MvdProfile;
using profile::validate_profile;

// The default profile's file bytes, pinned: the file users already have.
constexpr std::string_view kDefaultFile = R"({
  "schema_version": "1.0",
  "id": "local-universal",
  "name": "Local Universal",
  "description": "Profil générique Mirvalde. Les capacités détectées sur la machine ont priorité sur les valeurs par défaut du profil.",
  "front": {
    "provider": "mvd-local-gguf",
    "preferred_model": "",
    "roles": [
      "front",
      "vision",
      "routing",
      "summary"
    ],
    "capabilities": {
      "chat": true,
      "coding": false,
      "vision": true,
      "tools": true,
      "multitask": true,
      "structured_output": true
    },
    "context": {
      "max": 262144,
      "recommended": 32768,
      "choices": [
        32768,
        65536,
        131072,
        196608,
        262144
      ]
    },
    "effort": {
      "supported": true,
      "choices": [
        "auto",
        "low",
        "medium",
        "high"
      ],
      "default": "medium"
    }
  },
  "coding": {
    "provider": "mvd-local-gguf",
    "preferred_model": "",
    "roles": [
      "coding",
      "review"
    ],
    "capabilities": {
      "chat": true,
      "coding": true,
      "vision": false,
      "tools": true,
      "multitask": true,
      "structured_output": true
    },
    "context": {
      "max": 262144,
      "recommended": 131072,
      "choices": [
        32768,
        65536,
        131072,
        196608,
        262144
      ]
    },
    "effort": {
      "supported": true,
      "choices": [
        "auto",
        "low",
        "medium",
        "high"
      ],
      "default": "high"
    }
  },
  "agent": {
    "provider": "forgecode",
    "name": "ForgeCode",
    "capabilities": {
      "code_change": true,
      "plan": true,
      "debug": true,
      "multitask": true,
      "review": true
    },
    "supported_modes": [
      "agent",
      "plan",
      "debug",
      "multitask"
    ]
  },
  "guardrail": {
    "mode": "standard",
    "provider": "MVD Standard",
    "executable_or_endpoint": null,
    "fail_closed": true
  },
  "modes": {
    "agent": true,
    "plan": true,
    "debug": true,
    "multitask": true,
    "ask": true
  },
  "resources": {
    "lifecycle": "auto",
    "prefer_gpu": true,
    "allow_system_ram": true,
    "pagefile_policy": "user_setting",
    "app_ram_ceiling_bytes": 1073741824
  }
})";

// Compares bytes, not parsed values: key order, two-space indents, unescaped accents and the
// absence of a final newline all count.
TEST(DefaultProfile, FileBytesArePinned) { EXPECT_EQ(default_profile().to_json_pretty(), kDefaultFile); }

// Validation sorts the front roles and the agent's supported modes, which the default writes
// unsorted. The coding roles and the context choices are already in order, so they come through
// unchanged.
TEST(DefaultProfile, ReadBackOnlyTwoListsReorder) {
  auto read = MvdProfile::from_json(kDefaultFile);
  ASSERT_TRUE(read.ok()) << read.message();
  auto cleaned = validate_profile(*read);
  ASSERT_TRUE(cleaned.ok()) << cleaned.message();
  MvdProfile expected = default_profile();
  expected.front.roles = {"front", "routing", "summary", "vision"};
  expected.agent.supported_modes = {"agent", "debug", "multitask", "plan"};
  EXPECT_EQ(*cleaned, expected);
  // A second pass changes nothing more.
  EXPECT_EQ(*validate_profile(*cleaned), expected);
}

struct Check {
  const char* what;
  // Runs on a fresh raw default, before validation.
  std::function<void(MvdProfile&)> change;
  std::string error;                                   // "" = passes
  std::function<void(MvdProfile&)> expect = nullptr;   // the cleaned form, from the cleaned default
};

// Rows with an error text must be refused with exactly that message; the others must pass and
// equal the cleaned default plus the row's own expected edits.
TEST(ValidateProfile, RefusesOrCleans) {
  using profile::ContextProfile;
  // Context braces read max, recommended, choices. Max is held between 4096 and 1048576, and
  // recommended between 4096 and max. Choices outside 4096 to max are dropped, the rest sorted and
  // merged: with max 200000, {1000, 64000, 64000, 300000} leaves {64000}. If none is left, the
  // list becomes 32768, when it fits, and max itself: 131072 gives {32768, 131072}, while 20000
  // gives {20000}.
  const std::vector<Check> checks = {
      {"version with spaces", [](MvdProfile& p) { p.schema_version = " 1.0 "; }, ""},
      {"version 1.0.0", [](MvdProfile& p) { p.schema_version = "1.0.0"; },
       "schema_version non supporté: 1.0.0 (supporté: 1.0)"},
      {"version 1", [](MvdProfile& p) { p.schema_version = "\t1 "; }, "schema_version non supporté: 1 (supporté: 1.0)"},
      {"version blank", [](MvdProfile& p) { p.schema_version = " \u00a0 "; }, "schema_version manquant"},
      {"version empty", [](MvdProfile& p) { p.schema_version = ""; }, "schema_version manquant"},
      {"blank id", [](MvdProfile& p) { p.id = "  "; }, "Le profil doit avoir un id et un nom"},
      {"blank name", [](MvdProfile& p) { p.name = ""; }, "Le profil doit avoir un id et un nom"},
      {"blank front and agent providers",
       [](MvdProfile& p) {
         // Both providers are blank, yet the Front/Coding message is expected: that check comes
         // before the agent's.
         p.front.provider = " ";
         p.agent.provider = "";
       },
       "Les providers Front/Coding sont obligatoires"},
      {"blank agent provider", [](MvdProfile& p) { p.agent.provider = "\n"; }, "Le provider Agent est obligatoire"},
      {"texts trimmed and cut",
       [](MvdProfile& p) {
         // Ids are cut to 128 characters and names to 160, after trimming. The name has 161
         // characters but 163 bytes, so a cut at 160 bytes would split the first é in two.
         p.id = "  " + std::string(130, 'i') + " ";
         p.name = std::string(159, 'n') + "éé";
         p.front.preferred_model = " qwen ";
       },
       "",
       [](MvdProfile& p) {
         // The name keeps one whole é as its 160th character.
         p.id = std::string(128, 'i');
         p.name = std::string(159, 'n') + "é";
         p.front.preferred_model = "qwen";
       }},
      {"context max 0",
       [](MvdProfile& p) { p.front.context = {0, 0, {}}; }, "",
       [](MvdProfile& p) { p.front.context = {4096, 4096, {4096}}; }},
      {"context choices out of range",
       [](MvdProfile& p) { p.front.context = {200000, 300000, {1000, 64000, 64000, 300000}}; }, "",
       [](MvdProfile& p) { p.front.context = {200000, 200000, {64000}}; }},
      {"context max 20000 without choices",
       [](MvdProfile& p) { p.coding.context = {20000, 5, {}}; }, "",
       [](MvdProfile& p) { p.coding.context = {20000, 4096, {20000}}; }},
      {"context max 131072 without choices",
       [](MvdProfile& p) { p.coding.context = {131072, 4294967295u, {2000000}}; }, "",
       [](MvdProfile& p) { p.coding.context = {131072, 131072, {32768, 131072}}; }},
      {"context max above the limit",
       [](MvdProfile& p) { p.front.context = {4294967295u, 32768, {262144, 32768}}; }, "",
       [](MvdProfile& p) { p.front.context = {1048576, 32768, {32768, 262144}}; }},
      {"effort HIGH Turbo low with Medium",
       [](MvdProfile& p) { p.front.effort = {false, {"HIGH", "Turbo", "low"}, "Medium"}; }, "",
       [](MvdProfile& p) { p.front.effort = {false, {"high", "low"}, "high"}; }},
      {"effort repeats apart stay, neighbours merge",
       [](MvdProfile& p) { p.coding.effort = {true, {"low", "Low", "high", "low", " auto"}, "LOW"}; }, "",
       [](MvdProfile& p) { p.coding.effort = {true, {"low", "high", "low"}, "low"}; }},
      {"effort none left",
       [](MvdProfile& p) { p.coding.effort = {true, {}, "high"}; }, "",
       [](MvdProfile& p) { p.coding.effort = {true, {"auto"}, "auto"}; }},
      {"guardrail EXTERNAL with a blank provider",
       [](MvdProfile& p) { p.guardrail = {"EXTERNAL", "  ", " /opt/check ", false}; }, "",
       [](MvdProfile& p) { p.guardrail = {"external", "External / Custom", "/opt/check", true}; }},
      {"guardrail external keeps its name",
       [](MvdProfile& p) { p.guardrail = {"external", " Mon vérificateur ", "  ", false}; }, "",
       [](MvdProfile& p) { p.guardrail = {"external", "Mon vérificateur", std::nullopt, true}; }},
      {"guardrail strict",
       [](MvdProfile& p) { p.guardrail = {"strict", "X", std::nullopt, false}; }, "",
       [](MvdProfile& p) { p.guardrail = {"standard", "MVD Standard", std::nullopt, true}; }},
      {"guardrail disabled",
       [](MvdProfile& p) { p.guardrail = {"disabled", "", "/bin/x", false}; }, "",
       [](MvdProfile& p) { p.guardrail = {"standard", "MVD Standard", "/bin/x", true}; }},
      {"guardrail OFF",
       [](MvdProfile& p) { p.guardrail = {"OFF", "MVD Standard", std::nullopt, true}; }, "",
       [](MvdProfile& p) { p.guardrail = {"off", "Disabled", std::nullopt, false}; }},
      {"guardrail basic untrimmed is not basic",
       [](MvdProfile& p) { p.guardrail = {" basic", "", std::nullopt, false}; }, "",
       [](MvdProfile& p) { p.guardrail = {"standard", "MVD Standard", std::nullopt, true}; }},
      {"ceiling 0", [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 0; }, "",
       [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 134217728; }},
      {"ceiling 2e9", [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 2000000000; }, "",
       [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 1073741824; }},
      {"ceiling inside", [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 500000000; }, "",
       [](MvdProfile& p) { p.resources.app_ram_ceiling_bytes = 500000000; }},
      {"policies",
       [](MvdProfile& p) {
         // Two rules in one row: case is ignored when matching a lifecycle, and an empty page file
         // policy falls back to its default. The next row shows that a lifecycle is not trimmed
         // first: the leading space makes it unknown, so it becomes auto.
         p.resources.lifecycle = "Keep_Front";
         p.resources.pagefile_policy = "";
       },
       "",
       [](MvdProfile& p) {
         // The lowercase form is what gets stored. In the effort rows above, words are lowercased
         // too but keep their order, and just neighbouring repeats merge: low, Low, high, low
         // becomes low, high, low. A default that is not among the remaining choices becomes the
         // first of them, so Medium turns into high.
         p.resources.lifecycle = "keep_front";
         p.resources.pagefile_policy = "user_setting";
       }},
      {"unknown lifecycle", [](MvdProfile& p) { p.resources.lifecycle = " min_memory"; }, "",
       [](MvdProfile& p) { p.resources.lifecycle = "auto"; }},
      {"supported modes cleaned",
       [](MvdProfile& p) { p.agent.supported_modes = {"Plan", "plan", " agent ", "PLAN", "plan "}; }, "",
       [](MvdProfile& p) { p.agent.supported_modes = {"agent", "plan"}; }},
      {"40 roles, the first 32 blank",
       [](MvdProfile& p) {
         // The list is cut to 32 entries before blanks are dropped. The blanks use up all 32
         // places, so r0 to r7 are lost and the result is empty; dropping blanks first would keep
         // those eight.
         p.front.roles.assign(32, "  ");
         for (int i = 0; i < 8; ++i) p.front.roles.push_back("r" + std::to_string(i));
       },
       "", [](MvdProfile& p) { p.front.roles.clear(); }},
      {"roles cut to 96 characters",
       [](MvdProfile& p) { p.coding.roles = {std::string(100, 'b'), "a", "a "}; }, "",
       [](MvdProfile& p) { p.coding.roles = {"a", std::string(96, 'b')}; }},
  };
  // Expected values start from the cleaned default, not the raw one: its sorted lists would
  // otherwise differ from the result in the passing rows.
  const MvdProfile cleaned_default = *validate_profile(default_profile());
  for (const auto& c : checks) {
    // A new copy for each row, so one row's change cannot leak into the next.
    MvdProfile p = default_profile();
    c.change(p);
    auto r = validate_profile(p);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok()) << c.what;
      // The message is read only when there is an error; a row that wrongly passes is reported
      // above and the loop goes on.
      if (!r.ok()) {
        EXPECT_EQ(r.message(), c.error) << c.what;
      }
      continue;
    }
    // Ends the whole test on a refusal, because *r below needs a value.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.message();
    MvdProfile expected = cleaned_default;
    // Without an expected edit the result must equal the cleaned default, as for " 1.0 ", which is
    // therefore stored trimmed. Calling an empty std::function would throw.
    if (c.expect) c.expect(expected);
    // Compares whole profiles, so a rule that also alters an unrelated field fails here. That is
    // how the guardrail rows pin fail_closed: it ends up true for external and standard, and false
    // for off, whatever was given.
    EXPECT_EQ(*r, expected) << c.what << "\n" << r->to_json_pretty();
  }
}

TEST(ProfileLists, KeepOrderOfWhatRemains) {
  // Matching ignores case but the original spelling is kept: High stays High, and turbo is
  // dropped.
  EXPECT_EQ(profile::retain_allowed_words({"High", "turbo", "low"}, {"auto", "low", "medium", "high"}),
            (std::vector<std::string>{"High", "low"}));
  // ASCII letters only: É stays as it is.
  EXPECT_EQ(profile::lowercase_strings({"ÉTÉ", "Plan"}), (std::vector<std::string>{"ÉtÉ", "plan"}));
  // The limit of 3 counts characters, so été stays whole although it takes 5 bytes. The
  // ideographic space U+3000 counts as blank, and its entry disappears. Nothing is sorted: été
  // stays ahead of abc.
  EXPECT_EQ(profile::clean_string_list({" été ", "\u3000", "abcdef"}, 3), (std::vector<std::string>{"été", "abc"}));
}

}  // namespace
}  // namespace mvd
