// The start-up storage check on real folders: a marked installation folder
// laid out, the refusals that write nothing, and the check as a program
// beside its own marker runs it.
#include "app/installation_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/data_dir_layout.hpp"
#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::vector<std::string> kLayout = {
    "Modèles", "Composants Vision", "Runtime Local MVD", "Cache et téléchargements temporaires",
    "Configurations et sauvegardes", "Conversations", "Journaux"};

// What the folder holds, names only, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(InstallationStorage, AMarkedFolderWithNothingToBringInIsLaidOut) {
  TempDir install, home;
  write_file(install / "stockage.mvd.json", R"({"schema":1,"note":"x"})");
  ASSERT_FALSE(is_installation_data_dir(install.path()));

  auto done = organise_installation_storage(install.path(), home / "Mirvalde", home / "local.mirvalde.app");
  ASSERT_TRUE(done.ok()) << done.message();

  EXPECT_TRUE(is_installation_data_dir(install.path()));
  EXPECT_EQ(read_file(install / "stockage.mvd.ready.json"), R"({"schema":1})");
  EXPECT_EQ(read_file(install / "stockage.mvd.transfert.json"),
            R"({"completed":0,"phase":"terminé","schema":1,"total":0})");
  for (const std::string& folder : kLayout) EXPECT_TRUE(fs::is_directory(install / folder)) << folder;
  const fs::path config = install / "Configurations et sauvegardes";
  EXPECT_EQ(read_file(config / "storage-migration-paths.json"), "[]");
  const std::string root = install.path().string();
  const std::string text = read_file(config / "storage-locations.json");
  for (const std::string& line :
       {"\"cache_root\": \"" + root + "/Cache et téléchargements temporaires\"", "\"log_root\": \"" + root + "/Journaux\"",
        "\"model_preferred\": \"" + root + "/Modèles\"", "\"runtime_root\": \"" + root + "/Runtime Local MVD\"",
        std::string("\"schema\": 1"), std::string("\"vision_follows_models\": false"),
        "\"vision_root\": \"" + root + "/Composants Vision\""})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_LT(text.find("cache_root"), text.find("vision_root"));
  // Nothing was made in the former places.
  EXPECT_TRUE(fs::is_empty(home.path()));

  // Ready: the next start returns at once and writes nothing.
  fs::remove(config / "storage-migration-paths.json");
  ASSERT_TRUE(organise_installation_storage(install.path(), std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(fs::exists(config / "storage-migration-paths.json"));
}

TEST(InstallationStorage, RefusalsWriteNothing) {
  const std::pair<std::string, std::string> markers[] = {
      {R"({"schema":2})", "Organisation du stockage non reconnue. Données conservées."},
      {R"({"schema":1.0})", "Organisation du stockage non reconnue. Données conservées."},
      {R"({"schema":"1"})", "Organisation du stockage non reconnue. Données conservées."},
      {R"([1])", "Organisation du stockage non reconnue. Données conservées."},
  };
  for (const auto& [marker, message] : markers) {
    TempDir install;
    write_file(install / "stockage.mvd.json", marker);
    auto done = organise_installation_storage(install.path(), std::nullopt, std::nullopt);
    ASSERT_FALSE(done.ok()) << marker;
    EXPECT_EQ(done.message(), message) << marker;
    EXPECT_EQ(entries(install.path()), std::vector<std::string>{"stockage.mvd.json"}) << marker;
  }

  // Not JSON: the reader's own text.
  TempDir broken;
  write_file(broken / "stockage.mvd.json", "{schema");
  auto done = organise_installation_storage(broken.path(), std::nullopt, std::nullopt);
  ASSERT_FALSE(done.ok());
  EXPECT_FALSE(done.message().empty());
  EXPECT_EQ(entries(broken.path()), std::vector<std::string>{"stockage.mvd.json"});

  // The installation folder reached through a link.
  TempDir real, links;
  write_file(real / "stockage.mvd.json", R"({"schema":1})");
  fs::create_directory_symlink(real.path(), links / "install");
  done = organise_installation_storage(links / "install", std::nullopt, std::nullopt);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.message(), "Le dossier d’installation est un lien. Transfert arrêté.");
  EXPECT_EQ(entries(real.path()), std::vector<std::string>{"stockage.mvd.json"});
}

// Data of an earlier installation is never left behind silently: the start
// stops with a message and neither side is touched.
TEST(InstallationStorage, FormerDataToBringInStopsTheStart) {
  TempDir install, home;
  write_file(install / "stockage.mvd.json", R"({"schema":1})");
  fs::create_directories(home / "Mirvalde");
  fs::create_directories(home / "local.mirvalde.app");

  // Empty former folders hold nothing to bring in.
  TempDir other;
  write_file(other / "stockage.mvd.json", R"({"schema":1})");
  ASSERT_TRUE(organise_installation_storage(other.path(), home / "Mirvalde", home / "local.mirvalde.app").ok());

  for (const fs::path& former : {home / "Mirvalde", home / "local.mirvalde.app"}) {
    SCOPED_TRACE(former.string());
    write_file(former / "conversations.json", "[]");
    auto done = organise_installation_storage(install.path(), home / "Mirvalde", home / "local.mirvalde.app");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "Les données de " + former.string() +
                                  " ne peuvent pas être transférées automatiquement dans le dossier d’installation. "
                                  "Les données originales sont conservées.");
    EXPECT_EQ(entries(install.path()), std::vector<std::string>{"stockage.mvd.json"});
    EXPECT_EQ(read_file(former / "conversations.json"), "[]");
    fs::remove(former / "conversations.json");
  }

  // The former data folder is the installation folder itself: its own
  // entries are not data to bring in, anything else is.
  write_file(install / "mirvalde.exe", "");
  fs::create_directory(install / "Journaux");
  ASSERT_TRUE(organise_installation_storage(install.path(), install.path(), std::nullopt).ok());
  fs::remove(install / "stockage.mvd.ready.json");
  write_file(install / "notes.txt", "x");
  EXPECT_FALSE(organise_installation_storage(install.path(), install.path(), std::nullopt).ok());
  EXPECT_FALSE(fs::exists(install / "stockage.mvd.ready.json"));
}

// The check as start-up runs it, from a program beside its own marker.
TEST(InstallationStorage, TheProgramsOwnFolderIsChecked) {
  auto run = [](const fs::path& program, const fs::path& home, std::string& out) {
    test::ChildProcess child({program.string(), "resolve-storage"},
                             {{"MVD_DATA_DIR", std::nullopt}, {"LOCALAPPDATA", home.string()}});
    EXPECT_TRUE(child.started());
    out = child.read_all(std::chrono::seconds(10));
    auto status = child.wait(std::chrono::seconds(10));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  TempDir install, home;
  const fs::path program = install / "mvd_store_child";
  fs::copy_file(MVD_STORE_CHILD, program);
  fs::permissions(program, fs::perms::owner_all);
  std::string out;

  // No marker, or a folder of that name: nothing is touched.
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_EQ(out, "ok");
  fs::create_directory(install / "stockage.mvd.json");
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_EQ(entries(install.path()), (std::vector<std::string>{"mvd_store_child", "stockage.mvd.json"}));
  fs::remove(install / "stockage.mvd.json");

  write_file(install / "stockage.mvd.json", R"({"schema":2})");
  EXPECT_EQ(run(program, home.path(), out), 1);
  EXPECT_EQ(out, "Organisation du stockage non reconnue. Données conservées.");

  write_file(install / "stockage.mvd.json", R"({"schema":1})");
  write_file(home / "Mirvalde" / "profiles.json", "{}");
  EXPECT_EQ(run(program, home.path(), out), 1);
  EXPECT_NE(out.find(home.path().string() + "/Mirvalde"), std::string::npos) << out;

  fs::remove_all(home / "Mirvalde");
  EXPECT_EQ(run(program, home.path(), out), 0);
  EXPECT_TRUE(is_installation_data_dir(install.path()));
}

}  // namespace
}  // namespace mvd
