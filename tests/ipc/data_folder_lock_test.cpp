// One program per data folder: a second mvd-ipc or program started on a
// folder that another holds says so in French, naming what holds it (the
// window or a windowless tool), and leaves at once without changing a byte
// there; a killed holder keeps nobody out; a folder that cannot be locked
// is said in French with the system's words as details.
#include <gtest/gtest.h>

#include <signal.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <map>
#include <string>

#include "platform/process.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under `dir` with its bytes (folders as "<dir>") and its
// modification time: what "no byte changed" compares.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto stamp = std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    out[e.path().string()] = (e.is_directory() ? std::string("<dir>") : test::read_file(e.path())) + "@" + stamp;
  }
  return out;
}

class DataFolderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string()).set("LOCALAPPDATA", (dir.path() / "local").string()).unset("DISPLAY")
        .unset("WAYLAND_DISPLAY");
  }

  // The first holder, once it has answered a command that writes.
  void start_holder() {
    holder.emplace(std::vector<std::string>{MVD_IPC_TOOL});
    const auto answer = holder->ask(R"({"id":1,"cmd":"privacy_set","args":{"enabled":true}})", 30000);
    ASSERT_TRUE(answer) << "the first tool did not answer";
    ASSERT_NE(answer->find("\"ok\":true"), std::string::npos) << *answer;
  }

  static platform::RunOutput second_run(const std::string& program, std::vector<std::string> args = {}) {
    platform::BoundedRun run;
    run.limit = 20s;
    run.pipe_input = true;
    run.input = R"({"id":1,"cmd":"privacy_set","args":{"enabled":false}})" "\n";
    return platform::run_bounded(platform::ProcessSpec::of(program, std::move(args)), run);
  }

  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
  std::optional<test::LineProcess> holder;
};

TEST_F(DataFolderLock, ASecondStartOnAHeldFolderChangesNoByteAndSaysWhy) {
  start_holder();
  const auto before = folder_state(data);
  struct Row {
    const char* label;
    std::string program;
  };
  for (const Row& row : {Row{"mvd-ipc", MVD_IPC_TOOL}, Row{"mirvalde", MVD_APP}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto out = second_run(row.program);
    ASSERT_TRUE(out.started) << row.label << out.start_error;
    EXPECT_FALSE(out.timed_out) << row.label << ": it waited for the first program";
    EXPECT_EQ(out.status.exit_code, 1) << row.label << out.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << row.label;
    EXPECT_NE(out.err.find("Un outil de Mirvalde sans fenêtre (mvd-ipc) se sert déjà de ce dossier de données : " +
                           data.string() + ". Attends qu’il ait fini, ou arrête-le, avant de relancer Mirvalde."),
              std::string::npos)
        << row.label << out.err;
    EXPECT_EQ(out.out, "") << row.label << ": it answered a command";
    EXPECT_EQ(folder_state(data), before) << row.label;
  }
  // The first one is still the folder's and still answers.
  const auto answer = holder->ask(R"({"id":2,"cmd":"privacy_status","args":{}})", 30000);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"ok\":true"), std::string::npos) << *answer;
}

// A data folder moved elsewhere behind a link still starts, and its lock is
// the real folder's: reached by its real name, it is already held.
TEST_F(DataFolderLock, AFolderBehindALinkIsHeldUnderEitherName) {
  const fs::path real = dir.path() / "elsewhere";
  fs::create_directories(real);
  fs::create_directory_symlink(real, data);
  start_holder();
  test::ScopedEnv by_real_name;
  by_real_name.set("MVD_DATA_DIR", real.string());
  const auto out = second_run(MVD_IPC_TOOL);
  ASSERT_TRUE(out.started) << out.start_error;
  EXPECT_EQ(out.status.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("Un outil de Mirvalde sans fenêtre (mvd-ipc) se sert déjà de ce dossier de données"),
            std::string::npos)
      << out.err;
}

// True while some process holds a flock on `dir`, as the kernel lists it;
// looking takes no lock, so the holder is never disturbed.
bool flock_held(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// The window holds the folder: a tool started on it names the window.
TEST_F(DataFolderLock, TheWindowHoldingTheFolderIsNamed) {
  fs::create_directories(data);
  test::LineProcess window({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1366x768x24", MVD_APP});
  ASSERT_TRUE(window.running());
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!flock_held(data) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);  // polling the kernel's list, bounded
  ASSERT_TRUE(flock_held(data)) << "the window never took the folder";
  const auto out = second_run(MVD_IPC_TOOL);
  ASSERT_TRUE(out.started) << out.start_error;
  EXPECT_EQ(out.status.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("Mirvalde est déjà ouvert sur ce dossier de données : " + data.string() +
                         ". Utilise la fenêtre déjà ouverte, ou ferme-la avant de relancer Mirvalde."),
            std::string::npos)
      << out.err;
}

TEST_F(DataFolderLock, AFolderThatCannotBeLockedIsSaidInFrench) {
  const fs::path nowhere = dir.path() / "gone" / "data";
  test::write_file(dir.path() / "gone", "a file where a folder should be");
  test::ScopedEnv elsewhere;
  elsewhere.set("MVD_DATA_DIR", nowhere.string());
  const auto out = second_run(MVD_IPC_TOOL);
  ASSERT_TRUE(out.started) << out.start_error;
  EXPECT_EQ(out.status.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("Impossible de réserver le dossier de données " + nowhere.string() +
                         ". Un fichier occupe la place d’un dossier sur le chemin de " + nowhere.string() +
                         ".\nDétails techniques : Not a directory"),
            std::string::npos)
      << out.err;
}

TEST_F(DataFolderLock, AKilledHolderKeepsNobodyOut) {
  start_holder();
  ::kill(holder->pid(), SIGKILL);
  ASSERT_EQ(holder->wait_exit(10000), 128 + SIGKILL);
  const auto out = second_run(MVD_IPC_TOOL);
  ASSERT_TRUE(out.started) << out.start_error;
  EXPECT_EQ(out.status.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("\"ok\":true"), std::string::npos) << out.out << out.err;
}

}  // namespace
}  // namespace mvd
