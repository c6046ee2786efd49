/*
 * Checks how the data folder is chosen and where items land inside it. The choice goes from the
 * thread's override to MVD_DATA_DIR, then to a prepared folder around the executable, then to the
 * user's data home, and may end with no folder. A folder holding two valid marker files uses the
 * installation layout with its French folder names; elsewhere an item keeps its plain name. The
 * last tests cover single variables that replace one item's path. Most cases set the environment
 * of this process, while the executable rule runs in a child.
 */
#include "app/data_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "app/data_dir_layout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mvd::test::ScopedEnv;
using mvd::test::TempDir;
using mvd::test::write_file;

namespace {

constexpr const char* kMarker = "stockage.mvd.json";
constexpr const char* kReady = "stockage.mvd.ready.json";

// The two markers differ in spacing and in an extra key, neither of which may matter; only the
// schema counts.
void prepare_installation(const fs::path& dir) {
  write_file(dir / kMarker, "{\"schema\": 1, \"created\": \"2026-01-01\"}");
  write_file(dir / kReady, "{\"schema\":1}");
}

// The test program's folder holds no markers, so the executable rule never
// applies here; it is tested with a copied program below.
ScopedEnv& plain_env(ScopedEnv& env) {
  // Sets every variable the lookup can fall back on, so nothing inherited decides a result. With
  // LOCALAPPDATA present the expected folder is /lad/Mirvalde, although HOME is set too. The
  // caller's object is returned so that more changes can be chained onto it.
  return env.unset("MVD_DATA_DIR").set("LOCALAPPDATA", "/lad").unset("XDG_DATA_HOME").set("HOME", "/home/u");
}

}  // namespace

// The override and the variable name different folders, so each answer shows which of the two was
// used: the override on this thread inside the block, the variable on another thread and again
// after the block.
TEST(DataDir, ThreadOverrideWinsAndStaysOnItsThread) {
  ScopedEnv env;
  plain_env(env).set("MVD_DATA_DIR", "/from/env");
  {
    mvd::ScopedDataDirOverride o(fs::path("/from/override"));
    EXPECT_EQ(mvd::app_data_dir(), fs::path("/from/override"));
    EXPECT_EQ(mvd::app_data_path("privacy.json"), fs::path("/from/override/privacy.json"));
    std::optional<fs::path> seen_elsewhere;
    // The join comes before the value is read, so the comparison runs once the other thread has
    // finished.
    std::thread([&] { seen_elsewhere = mvd::app_data_dir(); }).join();
    EXPECT_EQ(seen_elsewhere, fs::path("/from/env"));
  }
  EXPECT_FALSE(mvd::data_dir_override().has_value());
  EXPECT_EQ(mvd::app_data_dir(), fs::path("/from/env"));
}

// Trimming covers Unicode spaces as well as ASCII ones, but only at the ends: an inner space
// stays, and a relative path is kept as it is. A value that is blank after trimming, or not valid
// UTF-8, counts as unset and gives the data home.
TEST(DataDir, DataDirVariableIsTrimmedAndIgnoredWhenBlankOrNotUnicode) {
  struct Case {
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      {"  /data/dir  ", "/data/dir"},
      {"\t/data/dir\n", "/data/dir"},
      {"\xc2\xa0/data/dir\xe3\x80\x80", "/data/dir"},  // no-break and ideographic spaces
      {"/with inner space", "/with inner space"},
      {"relative/dir", "relative/dir"},
      {"   ", "/lad/Mirvalde"},
      {"", "/lad/Mirvalde"},
      {"\xe2\x80\x83\xe2\x80\xa8", "/lad/Mirvalde"},  // em space, line separator
      {"/data/\xff", "/lad/Mirvalde"},
  };
  for (const auto& c : cases) {
    // A fresh environment per case, so no value carries over into the next one.
    ScopedEnv env;
    plain_env(env).set("MVD_DATA_DIR", c.value);
    EXPECT_EQ(mvd::app_data_dir(), fs::path(c.expected)) << '"' << c.value << '"';
  }
}

// Removes one source at a time: LOCALAPPDATA first, then HOME with .local/share since
// XDG_DATA_HOME is unset, then nothing. Without a folder an item has no path either, rather than a
// relative one.
TEST(DataDir, FallsBackToTheDataHomeAndElseToNothing) {
  ScopedEnv env;
  plain_env(env);
  EXPECT_EQ(mvd::app_data_dir(), fs::path("/lad/Mirvalde"));
  EXPECT_EQ(mvd::app_data_path("saved-tasks.json"), fs::path("/lad/Mirvalde/saved-tasks.json"));
  env.unset("LOCALAPPDATA");
  EXPECT_EQ(mvd::app_data_dir(), fs::path("/home/u/.local/share/Mirvalde"));
  env.unset("HOME");
  EXPECT_FALSE(mvd::app_data_dir().has_value());
  EXPECT_FALSE(mvd::app_data_path("saved-tasks.json").has_value());
}

// The same folder answers twice: with both markers "logs" maps to Journaux, and once the ready
// marker is gone it is plain "logs" again.
TEST(DataDir, PreparedFolderMapsItemsIntoTheInstallationLayout) {
  TempDir t;
  prepare_installation(t.path());
  ScopedEnv env;
  plain_env(env).set("MVD_DATA_DIR", t.path().string());
  EXPECT_EQ(mvd::app_data_path("logs"), t / "Journaux");
  EXPECT_EQ(mvd::app_data_path("saved-tasks.json"), t.path() / "Configurations et sauvegardes" / "saved-tasks.json");
  // The markers are read again on every call.
  fs::remove(t / kReady);
  EXPECT_EQ(mvd::app_data_path("logs"), t / "logs");
  EXPECT_EQ(mvd::app_data_path("saved-tasks.json"), t / "saved-tasks.json");
}

TEST(DataDir, OnlyTwoMarkersWithTheIntegerSchemaOneMakeAPreparedFolder) {
  struct Case {
    const char* name;
    // An absent value means that marker file is not written at all, which differs from a file with
    // bad content.
    std::optional<std::string> marker;
    std::optional<std::string> ready;
    bool prepared;
  };
  const Case cases[] = {
      {"both schema 1", "{\"schema\":1}", "{\"schema\": 1, \"extra\": [true]}", true},
      {"schema 2 in one", "{\"schema\":1}", "{\"schema\":2}", false},
      {"schema 1.0", "{\"schema\":1.0}", "{\"schema\":1}", false},
      {"schema as text", "{\"schema\":1}", "{\"schema\":\"1\"}", false},
      {"schema missing", "{\"version\":1}", "{\"schema\":1}", false},
      {"not an object", "[1]", "{\"schema\":1}", false},
      {"not JSON", "{\"schema\":1", "{\"schema\":1}", false},
      {"ready marker missing", "{\"schema\":1}", std::nullopt, false},
      {"main marker missing", std::nullopt, "{\"schema\":1}", false},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.marker) write_file(t / kMarker, *c.marker);
    if (c.ready) write_file(t / kReady, *c.ready);
    EXPECT_EQ(mvd::is_installation_data_dir(t.path()), c.prepared) << c.name;
  }
  // Something exists under the ready marker's name but cannot be read as a file; the answer must
  // be a plain no.
  TempDir unreadable;
  write_file(unreadable / kMarker, "{\"schema\":1}");
  fs::create_directory(unreadable / kReady);  // a folder where the file should be
  EXPECT_FALSE(mvd::is_installation_data_dir(unreadable.path()));
}

// Known names have fixed places, some of them nested, and the last rows pin down the edges.
// "conversations.log" fits two patterns and goes to Conversations, not Journaux.
// "conversations-old" and "logs.old" fit neither and land with the configurations, as does
// "Conversations", because case counts. ".log" is a log file, while "log" without the dot is not.
TEST(DataDir, InstallationLayoutPlacesEveryKindOfItem) {
  const fs::path root("/inst");
  const std::pair<const char*, const char*> cases[] = {
      {"logs", "/inst/Journaux"},
      {"close-trace.log", "/inst/Journaux/close-trace.log"},
      {"cache", "/inst/Cache et téléchargements temporaires"},
      {"catalog", "/inst/Cache et téléchargements temporaires/Catalogue"},
      {"vision-stage", "/inst/Cache et téléchargements temporaires/Images temporaires"},
      {"runtime", "/inst/Runtime Local MVD"},
      {"voice", "/inst/Runtime Local MVD/Dictée"},
      {"sensor-provider", "/inst/Runtime Local MVD/Capteurs"},
      {"models", "/inst/Modèles"},
      {"vision", "/inst/Composants Vision"},
      {"configurations", "/inst/Configurations et sauvegardes"},
      {"profiles", "/inst/Configurations et sauvegardes/Profils"},
      {"components", "/inst/Configurations et sauvegardes/Composants"},
      {"conversations", "/inst/Conversations"},
      {"conversations.json", "/inst/Conversations/conversations.json"},
      {"conversations.unsaved.json", "/inst/Conversations/conversations.unsaved.json"},
      {"checkpoints", "/inst/Conversations/Points de reprise"},
      {"task-history", "/inst/Conversations/Historique des tâches"},
      {"privacy.json", "/inst/Configurations et sauvegardes/privacy.json"},
      {"logs.old", "/inst/Configurations et sauvegardes/logs.old"},
      {"conversations-old", "/inst/Configurations et sauvegardes/conversations-old"},
      {"conversations.log", "/inst/Conversations/conversations.log"},
      {"Conversations", "/inst/Configurations et sauvegardes/Conversations"},
      {".log", "/inst/Journaux/.log"},
      {"log", "/inst/Configurations et sauvegardes/log"},
  };
  for (const auto& [item, expected] : cases) {
    EXPECT_EQ(mvd::installation_data_path(root, item), fs::path(expected)) << item;
  }
}

// Categories are a smaller set than items: "catalog" has its own place as an item but is no
// category, so it gets the same default folder as an unknown, miscased or empty name.
TEST(DataDir, CategoriesHaveTheirTopLevelFolders) {
  const std::pair<const char*, const char*> cases[] = {
      {"models", "Modèles"},
      {"vision", "Composants Vision"},
      {"runtime", "Runtime Local MVD"},
      {"cache", "Cache et téléchargements temporaires"},
      {"conversations", "Conversations"},
      {"logs", "Journaux"},
      {"configurations", "Configurations et sauvegardes"},
      {"Models", "Configurations et sauvegardes"},
      {"catalog", "Configurations et sauvegardes"},
      {"", "Configurations et sauvegardes"},
  };
  for (const auto& [category, folder] : cases) EXPECT_EQ(mvd::installation_category_folder(category), folder) << category;
}

// The executable rule needs markers beside a program: a copy of the helper
// program is run from a prepared temporary folder.
TEST(DataDir, PreparedExecutableFolderWinsOverTheDataHome) {
  // Copying the program into the prepared folder is what puts the markers beside the executable;
  // the built helper's own folder is left untouched.
  TempDir t;
  const fs::path program = t / "mvd_store_child";
  fs::copy_file(MVD_STORE_CHILD, program);
  fs::permissions(program, fs::perms::owner_all);
  prepare_installation(t.path());

  // MVD_DATA_DIR is removed for the child because it would win over the executable's folder, and
  // LOCALAPPDATA is set so that a wrong fallback shows up as /lad. The output is read to its end
  // before waiting, since the wait kills the rest of the group. The checks are EXPECT because a
  // gtest ASSERT cannot be used in a function that returns a value.
  auto run = [&](const char* item) {
    mvd::test::ChildProcess child({program.string(), "data-dir", item},
                                  {{"MVD_DATA_DIR", std::nullopt}, {"LOCALAPPDATA", "/lad"}});
    EXPECT_TRUE(child.started());
    std::string out = child.read_all(std::chrono::seconds(10));
    auto status = child.wait(std::chrono::seconds(10));
    EXPECT_TRUE(status.has_value());
    return out;
  };
  EXPECT_EQ(run("saved-tasks.json"), "dir=" + t.path().string() + "\npath=" + t.path().string() +
                                         "/Configurations et sauvegardes/saved-tasks.json\n");
  // Spoiling one marker is enough: the same program in the same folder now falls back to the data
  // home and the plain layout.
  write_file(t / kReady, "{\"schema\":2}");
  EXPECT_EQ(run("saved-tasks.json"), "dir=/lad/Mirvalde\npath=/lad/Mirvalde/saved-tasks.json\n");
}

// Trimmed strips the ends and treats a blank value as unset. AsGiven also refuses a blank value
// but keeps the spaces around any other, so " /a/b.json " comes back unchanged. AnyValue keeps
// even an empty value. None of the three accepts invalid UTF-8.
TEST(EnvOverride, EachFormDecidesWhatIsUsableAndWhatIsKept) {
  using mvd::EnvForm;
  struct Case {
    EnvForm form;
    std::optional<std::string> value;  // nothing: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {EnvForm::Trimmed, "  /a/b.json  ", "/a/b.json"},
      {EnvForm::Trimmed, "\xe3\x80\x80/a/b.json\xc2\xa0", "/a/b.json"},
      {EnvForm::Trimmed, " \t\n", std::nullopt},
      {EnvForm::Trimmed, "", std::nullopt},
      {EnvForm::Trimmed, "/a/\xff.json", std::nullopt},
      {EnvForm::Trimmed, std::nullopt, std::nullopt},
      {EnvForm::AsGiven, " /a/b.json ", " /a/b.json "},
      {EnvForm::AsGiven, "   ", std::nullopt},
      {EnvForm::AsGiven, "", std::nullopt},
      {EnvForm::AsGiven, " /a/\xff", std::nullopt},
      {EnvForm::AnyValue, "", ""},
      {EnvForm::AnyValue, "  ", "  "},
      {EnvForm::AnyValue, "\xff", std::nullopt},
      {EnvForm::AnyValue, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value) env.set("MVD_TEST_OVERRIDE", *c.value);
    else env.unset("MVD_TEST_OVERRIDE");
    EXPECT_EQ(mvd::env_override_value("MVD_TEST_OVERRIDE", c.form), c.expected)
        << static_cast<int>(c.form) << " \"" << c.value.value_or("<unset>") << '"';
  }
}

// Each owner reads its own variable in its own form and otherwise takes its item from the data
// folder, here a prepared one. The model store has no such item, so without its variable it has no
// path.
TEST(EnvOverride, OwnersGetTheirVariableElseTheirDataItem) {
  TempDir t;
  prepare_installation(t.path());
  ScopedEnv env;
  plain_env(env).set("MVD_DATA_DIR", t.path().string());
  // Cleared first, since values inherited from the shell would hide the data folder's answers.
  env.unset("MVD_CONVERSATIONS_DIR").unset("MVD_PRIVACY_FILE").unset("MVD_ONBOARDING_STATE").unset("MVD_MODEL_STORE");

  EXPECT_EQ(mvd::override_path(mvd::env::conversations_dir), t / "Conversations" / "conversations.json");
  EXPECT_EQ(mvd::override_path(mvd::env::privacy_file), t.path() / "Configurations et sauvegardes" / "privacy.json");
  EXPECT_FALSE(mvd::override_path(mvd::env::model_store).has_value());

  // The same padding gives different results: the conversations variable names a folder, keeps its
  // spaces and has the file name appended, the privacy file keeps its leading space, and the
  // onboarding path is trimmed to /o.json.
  env.set("MVD_CONVERSATIONS_DIR", " /conv ").set("MVD_PRIVACY_FILE", " /p.json").set("MVD_ONBOARDING_STATE", " /o.json ");
  EXPECT_EQ(mvd::override_path(mvd::env::conversations_dir), fs::path(" /conv /conversations.json"));
  EXPECT_EQ(mvd::override_path(mvd::env::privacy_file), fs::path(" /p.json"));
  EXPECT_EQ(mvd::override_path(mvd::env::onboarding_state), fs::path("/o.json"));

  // A blank value counts as unset and sends the lookup to the data folder, but every source of one
  // has been removed too, so no path is left.
  env.set("MVD_PRIVACY_FILE", "   ").unset("MVD_DATA_DIR").unset("LOCALAPPDATA").unset("HOME");
  EXPECT_FALSE(mvd::override_path(mvd::env::privacy_file).has_value());
}
