/*
 * Checks where the program finds its data folder and its own executable. For the data folder, a
 * table of environments is applied row by row and the folder is looked up after each, so the
 * lookup must read the environment on every call rather than keep an earlier answer. The
 * executable's path is checked against the running test program, and its folder against that path.
 */
#include "platform/known_folders.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace {

struct DataHomeCase {
  const char* name;
  std::optional<std::string> local_app_data;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;
};

// No value removes the variable, while an empty string sets it to empty; the table has rows for
// both.
void apply(mvd::test::ScopedEnv& env, const char* var, const std::optional<std::string>& v) {
  if (v) env.set(var, *v);
  else env.unset(var);
}

}  // namespace

TEST(KnownFolders, DataHomeFollowsLocalAppDataThenXdgThenHome) {
  const DataHomeCase cases[] = {
      {"LOCALAPPDATA wins", "/win/AppData/Local", "/xdg", "/home/u", "/win/AppData/Local"},
      {"LOCALAPPDATA as it stands", "  /spaced ", "/xdg", "/home/u", "  /spaced "},
      {"XDG_DATA_HOME next", std::nullopt, "/xdg/data", "/home/u", "/xdg/data"},
      {"relative XDG_DATA_HOME ignored", std::nullopt, "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty XDG_DATA_HOME ignored", std::nullopt, "", "/home/u", "/home/u/.local/share"},
      {"HOME last", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty HOME", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    mvd::test::ScopedEnv env;
    apply(env, "LOCALAPPDATA", c.local_app_data);
    apply(env, "XDG_DATA_HOME", c.xdg_data_home);
    apply(env, "HOME", c.home);
    auto got = mvd::platform::local_app_data_dir();
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.expected) << c.name;
    } else {
      // The streamed got->string() runs only when the check fails, which is when got holds a
      // value.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->string();
    }
  }
}

TEST(KnownFolders, ExecutableIsThisTestProgram) {
  auto exe = mvd::platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name the test binary is built under; renaming the binary breaks this check.
  EXPECT_EQ(exe->filename(), "mvd_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  auto dir = mvd::platform::executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, exe->parent_path());
}
