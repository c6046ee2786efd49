// Start-up modes and exit codes of the real program, without a display; the
// test host's switches, which the product does not read.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {
namespace {

using namespace std::chrono_literals;

EnvChanges headless(const TempDir& dir) {
  return {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"MVD_DATA_DIR", (dir.path() / "data").string()},
          {"MVD_TEST_BREAK_CONTEXT", std::nullopt}};
}

std::filesystem::path error_file() {
  return std::filesystem::path(MVD_MIRVALDE).parent_path() / "stockage.mvd.erreur.txt";
}

TEST(StartUp, PrepareStorageExitsZeroQuietly) {
  TempDir dir;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {MVD_MIRVALDE, "--prepare-storage"},
           {MVD_MIRVALDE, "--other", "--prepare-storage", "extra"},
       }) {
    auto r = run_child(argv, headless(dir), 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(error_file()));
  // Preparing storage builds no context and opens no window.
  EnvChanges broken = headless(dir);
  broken.emplace_back("MVD_TEST_BREAK_CONTEXT", "1");
  auto r = run_child({MVD_TEST_HOST, "--prepare-storage"}, broken, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(StartUp, NearMissesOfTheSwitchRunTheNormalMode) {
  TempDir dir;
  for (const char* arg : {"--PREPARE-STORAGE", "--prepare-storage=1", "-prepare-storage", "--prepare-storag",
                          "--prepare-storage "}) {
    SCOPED_TRACE(arg);
    // The normal mode gets as far as the window, which needs a display.
    auto r = run_child({MVD_MIRVALDE, arg}, headless(dir), 30s);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_NE(r.err.find("error while running Mirvalde: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
  }
}

TEST(StartUp, AContextFailureEndsWith101BeforeAnyWindow) {
  TempDir dir;
  EnvChanges env = headless(dir);
  env.emplace_back("MVD_TEST_BREAK_CONTEXT", "1");
  auto r = run_child({MVD_TEST_HOST}, env, 30s);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("the generated application context panicked during its creation"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("not-a-version"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("error while running Mirvalde"), std::string::npos) << r.err;
}

// The product reads none of the test host's switches: with all of them set it
// builds its context and gets as far as the window, and its executable does
// not even hold their names.
TEST(StartUp, TheProductIgnoresTheTestSwitches) {
  TempDir dir;
  dir.write("check.js", "return 1;");
  EnvChanges env = headless(dir);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"MVD_TEST_BREAK_CONTEXT", "1"},
           {"MVD_TEST_SHELL_CHECK", (dir / "check.js").string()},
           {"MVD_TEST_SHELL_DIALOG_ANSWER", "yes"},
           {"MVD_TEST_SHELL_SCREENSHOT", (dir / "shot.png").string()},
           {"MVD_TEST_SHELL_CLOSE_CLOCK", "manual"}})
    env.emplace_back(name, value);
  auto r = run_child({MVD_MIRVALDE}, env, 30s);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("error while running Mirvalde: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;

  const std::string product = read_file(MVD_MIRVALDE);
  ASSERT_GT(product.size(), 1000u);
  for (const char* name : {"MVD_TEST_BREAK_CONTEXT", "MVD_TEST_SHELL_CHECK", "MVD_TEST_SHELL_DIALOG_ANSWER",
                           "MVD_TEST_SHELL_SCREENSHOT", "MVD_TEST_SHELL_CLOSE_CLOCK", "MVD_SHELL_CHECK"})
    EXPECT_EQ(product.find(name), std::string::npos) << name << " is in the product";
  // The same names are there in the test host, so the search does find them.
  EXPECT_NE(read_file(MVD_TEST_HOST).find("MVD_TEST_BREAK_CONTEXT"), std::string::npos);
}

// The program beside its own marker: a hard link to the built program in
// a temporary installation folder (a copy when linking is refused).
std::filesystem::path place_program(const TempDir& install) {
  const std::filesystem::path program = install.path() / "mirvalde";
  std::error_code ec;
  std::filesystem::create_hard_link(MVD_MIRVALDE, program, ec);
  if (ec) std::filesystem::copy_file(MVD_MIRVALDE, program);
  install.write("stockage.mvd.json", R"({"schema":1})");
  return program;
}

EnvChanges former_home(const TempDir& home) {
  return {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"MVD_DATA_DIR", std::nullopt},
          {"LOCALAPPDATA", home.path().string()},
          {"MVD_TEST_BREAK_CONTEXT", std::nullopt}};
}

// The first n code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) return text.substr(0, i);
  }
  return text;
}

TEST(StartUp, PrepareStorageBringsInTheFormerData) {
  TempDir install, home;
  const auto program = place_program(install);
  write_file(home.path() / "Mirvalde" / "conversations.json", "[1]");
  auto r = run_child({program.string(), "--prepare-storage"}, former_home(home), 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(install.path() / "stockage.mvd.ready.json"), R"({"schema":1})");
  EXPECT_EQ(read_file(install.path() / "Conversations" / "conversations.json"), "[1]");
  EXPECT_EQ(read_file(install.path() / "Configurations et sauvegardes" / "storage-migration-paths.json"),
            "[[\"" + (home.path() / "Mirvalde" / "conversations.json").string() + "\",\"" +
                (install.path() / "Conversations" / "conversations.json").string() + "\"]]");
  EXPECT_FALSE(std::filesystem::exists(install.path() / "stockage.mvd.erreur.txt"));
}

// A message longer than the error file keeps: the file holds its first 3000
// characters, the error stream all of it, and the next start tries again.
TEST(StartUp, AFailedOrganisationStopsThePreparation) {
  TempDir install, home;
  const auto program = place_program(install);
  std::filesystem::path deep;
  for (int i = 0; i < 12; ++i) deep /= "é-" + std::string(200, 'a' + i);
  const auto source = home.path() / "Mirvalde" / deep / "f.txt";
  const auto destination = install.path() / "Configurations et sauvegardes" / deep / "f.txt";
  write_file(source, "former");
  write_file(destination, "other");
  const std::string message = "Transfert interrompu sur " + destination.string() +
                              " : Un fichier différent existe déjà dans " + destination.string() +
                              ". Aucun original n’a été supprimé.";
  ASSERT_GT(first_chars(message, 5000).size(), first_chars(message, 3000).size());

  auto r = run_child({program.string(), "--prepare-storage"}, former_home(home), 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(install.path() / "stockage.mvd.erreur.txt"), first_chars(message, 3000));
  EXPECT_FALSE(std::filesystem::exists(install.path() / "stockage.mvd.ready.json"));
  EXPECT_EQ(read_file(source), "former");

  // The hand-made file moved away: the next run resumes and succeeds, the
  // earlier destination kept among the backups.
  r = run_child({program.string(), "--prepare-storage"}, former_home(home), 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(destination), "former");
  EXPECT_EQ(read_file(install.path() / "Configurations et sauvegardes" / "Sauvegardes de transfert" /
                      "Configurations et sauvegardes" / deep / "f.txt"),
            "other");
}

}  // namespace
}  // namespace mvd::test
