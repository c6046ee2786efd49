// The residency policy through the mvd-ipc tool and in process: defaults,
// both file forms, mode normalisation, unreadable files left alone, preload
// kept, the refusal without a place to save, and the small services.
#include <gtest/gtest.h>

#include "runtime/residency.hpp"
#include "selection_fixture.hpp"

namespace mvd {
namespace {

using test::read_file;
using test::write_file;

// Checks how the residency policy is read, normalised and saved, by comparing whole answers and
// file bytes. The helper here builds the expected JSON view; only the mode and the four flags
// vary, the flags being off unless given. Most tests write the policy file or send a save, ask for
// the policy and compare the text exactly, so field order and spacing count too. The others call
// the residency functions in process, where the resident role and the last swap note are shared
// state that outlives a call.
std::string residency_view(const std::string& mode, bool f = false, bool a = false, bool v = false, bool p = false) {
  auto b = [](bool x) { return x ? "true" : "false"; };
  return R"({"mode":")" + mode + R"(","keep_front":)" + b(f) + R"(,"keep_agent":)" + b(a) + R"(,"keep_vision":)" +
         b(v) + R"(,"preload":)" + b(p) + R"(,"label":"Automatique","warning":"","try_anyway":false,"blocked":false})";
}

class Residency : public test::SelectionTest {};

TEST_F(Residency, FilesReadAsTheyAreOrAsTheDefaults) {
  EXPECT_EQ(ask("residency_get"), ok(residency_view("auto")));
  // Reading gives the defaults without creating the file.
  EXPECT_FALSE(exists(residency()));
  struct Case {
    std::string bytes;
    std::string view;
    // Set where the answer must also carry the notice about the damaged file.
    bool damaged = false;
  };
  // The list form holds mode, front, agent, vision and, if present, preload, in that order. " Keep
  // " becomes auto because only blanks are forgiven, not capitals, yet its keep_agent still
  // counts. A repeated key or a flag of the wrong type spoils the whole file: even a readable
  // "one" gives way to the defaults.
  const Case cases[] = {
      {R"({"mode": "manual"})", residency_view("manual")},
      {R"({"mode": " Keep ", "keep_agent": true})", residency_view("auto", false, true)},
      {R"(["keep", true, false, true])", residency_view("keep", true, false, true)},
      {R"(["one", false, false, false, true])", residency_view("one", false, false, false, true)},
      {R"({"mode": "one", "mode": "manual"})", residency_view("auto"), true},
      {R"({"mode": "one", "preload": "yes"})", residency_view("auto"), true},
      {"not json", residency_view("auto"), true},
      {"", residency_view("auto"), true},
  };
  // A file that does not read gives the defaults and says so beside them.
  const std::string said = R"(,"notices":["Le réglage des modèles en mémoire est endommagé. Il est conservé tel quel )"
                           "à sa place : " + residency().string() +
                           R"(. Rien n’y a été écrit. Le prochain enregistrement le mettra de côté sous un nom à lui, )"
                           R"(sans l’effacer."]})";
  for (const auto& c : cases) {
    write_file(residency(), c.bytes);
    std::string expected = ok(c.view);
    // Cuts the closing brace of the answer so the notices fit inside; `said` brings its own brace.
    if (c.damaged) expected = expected.substr(0, expected.size() - 1) + said;
    EXPECT_EQ(ask("residency_get"), expected) << c.bytes;
    // The read must leave the bytes alone, damaged or not.
    EXPECT_EQ(read_file(residency()), c.bytes);
  }
  const std::string policy_text = R"({"mode": " Keep "})";
  write_file(residency(), policy_text);
  EXPECT_EQ(residency_get().mode, " Keep ");  // stored as saved; consumers normalise
  // Kind 0 is auto, so the stored " Keep " acts as auto although it is returned unchanged.
  EXPECT_EQ(residency_mode_kind(residency_get()), 0);
}

TEST_F(Residency, SavesTheNormalisedPolicyAndKeepsPreloadWhenNotGiven) {
  EXPECT_EQ(ask("residency_save", R"({"mode":"keep","keepFront":true,"keepAgent":false,"keepVision":true,"preload":true})"),
            ok(residency_view("keep", true, false, true, true)));
  // Fixes the saved form to the byte: indented by two spaces, with no newline at the end.
  EXPECT_EQ(read_file(residency()),
            "{\n  \"mode\": \"keep\",\n  \"keep_front\": true,\n  \"keep_agent\": false,\n  \"keep_vision\": true,\n"
            "  \"preload\": true\n}");
  // A missing preload and a null one mean the same: the true saved just before stays. "ONE" is
  // written as auto, since the mode is normalised before it is stored.
  for (const std::string preload : {std::string(), std::string(R"(,"preload":null)")}) {
    EXPECT_EQ(ask("residency_save", R"({"mode":"ONE","keepFront":false,"keepAgent":true,"keepVision":false)" + preload + "}"),
              ok(residency_view("auto", false, true, false, true)));
    EXPECT_NE(read_file(residency()).find("\"mode\": \"auto\""), std::string::npos);
    EXPECT_NE(read_file(residency()).find("\"preload\": true"), std::string::npos);
  }
  // Blanks around the mode are trimmed, and an explicit false does replace the kept preload.
  EXPECT_EQ(ask("residency_save", R"({"mode":" manual ","keepFront":false,"keepAgent":false,"keepVision":false,"preload":false})"),
            ok(residency_view("manual")));
  EXPECT_EQ(ask("residency_get"), ok(residency_view("manual")));
  // A required flag missing fails in the command layer, before anything is written.
  const std::string before = read_file(residency());
  // keepVision is the missing flag here.
  EXPECT_NE(ask("residency_save", R"({"mode":"one","keepFront":false,"keepAgent":false})").find("\"ok\":false"),
            std::string::npos);
  EXPECT_EQ(read_file(residency()), before);
}

TEST_F(Residency, TheVariableNamesTheFileAndItsFolderIsMade) {
  const auto file = data / "deep" / "er" / "residency.json";
  // The blanks around the path are trimmed, and neither "deep" nor "er" exists before the save.
  env.set("MVD_MODEL_RESIDENCY_FILE", "  " + file.string() + "  ");
  EXPECT_EQ(ask("residency_save", R"({"mode":"one","keepFront":false,"keepAgent":false,"keepVision":false})"),
            ok(residency_view("one")));
  EXPECT_TRUE(exists(file));
  EXPECT_FALSE(exists(residency()));
}

TEST_F(Residency, WithoutAPlaceToSaveTheSaveFails) {
  // Takes away every variable a folder could come from; HOME is set to empty, which must count as
  // no folder.
  env.unset("MVD_DATA_DIR").unset("LOCALAPPDATA").set("HOME", "").unset("XDG_DATA_HOME");
  // The text after << is evaluated only if the check fails, that is when there is a path to show.
  ASSERT_FALSE(residency_policy_path().has_value()) << residency_policy_path()->string();
  auto saved = residency_save("one", false, false, false, true);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "Dossier de configuration indisponible.");
  // Only saving fails; reading still answers with the defaults.
  EXPECT_EQ(residency_get(), ResidencyPolicy{});
}

TEST(ResidencyServices, PreloadListRoleMessagesAndModeKinds) {
  // Names are trimmed, empty ones dropped and repeats removed, with the first place kept: "a", "
  // a " and the last "a" leave one "a" ahead of "b".
  EXPECT_EQ(residency_preload_models(true, {"a", "  a ", "", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(residency_preload_models(false, {"a"}).empty());
  EXPECT_EQ(residency_manual_role_message("coding"), "Le modèle Agent doit être chargé.");
  EXPECT_EQ(residency_manual_role_message("agent"), "Le modèle Agent doit être chargé.");
  EXPECT_EQ(residency_manual_role_message("vision"), "Le modèle Vision doit être chargé.");
  // Roles are matched with their case, so "Vision" falls through to the text for the front role.
  EXPECT_EQ(residency_manual_role_message("Vision"), "Le modèle rôle Discussion doit être chargé.");
  // "manual\n" is trimmed to kind 3, while "Manual" is an unknown mode and falls back to 0.
  const std::pair<const char*, int> kinds[] = {{"auto", 0}, {"one", 1}, {" keep", 2}, {"manual\n", 3}, {"Manual", 0}};
  for (const auto& [mode, kind] : kinds) EXPECT_EQ(residency_mode_kind(ResidencyPolicy{mode}), kind) << mode;

  // A blank role reads back as the front role.
  set_current_resident_role("  ");
  EXPECT_EQ(current_resident_role(), "front");
  set_current_resident_role("coding");
  EXPECT_EQ(current_resident_role(), "coding");
  EXPECT_EQ(residency_manual_role_message(current_resident_role()), "Le modèle Agent doit être chargé.");
  // The role is shared by the whole process, so it is reset before the test ends.
  set_current_resident_role("");
  residency_note_swap("/m/a.gguf", "/m/b.gguf");
  EXPECT_EQ(residency_last_swap_note(), "swap /m/a.gguf -> /m/b.gguf");
}

// The local runtime is the answer both without a saved selection and with one that does not parse,
// such as a lone "[".
TEST_F(Residency, TheSelectedRuntimeFallsBackToTheLocalOne) {
  EXPECT_EQ(selected_runtime_id(), "mvd-local-gguf");
  write_file(selection(), R"({"runtime_id":"ollama"})");
  EXPECT_EQ(selected_runtime_id(), "ollama");
  write_file(selection(), "[");
  EXPECT_EQ(selected_runtime_id(), "mvd-local-gguf");
}

}  // namespace
}  // namespace mvd
