// The boot commands through mvd-ipc on a scratch data folder, row by row of
// the boot mark's states, with the exact bytes of every record; the write
// and removal failures; and the settling of a partial download.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/data_dir.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_bookkeeping.hpp"

namespace mvd::updater {
namespace {

namespace fs = std::filesystem;

// These serve both as records written before a launch and as the exact bytes expected afterwards,
// so key order and spacing count.
constexpr const char* kStarted = R"({"phase":"started","version":"0.3.10"})";
constexpr const char* kReady = R"({"phase":"ready","version":"0.3.10"})";

// A missing file and a folder in its place both give nullopt, which lets a row state "no record"
// and be compared directly.
std::optional<std::string> file_text(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  return test::read_file(p);
}

// Drives the real mvd-ipc tool over its line protocol. One process serves a whole test, while the
// records it works on lie in the test's own data folder.
class BootCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the tool starts, because a child process takes its environment at launch.
    env.set("MVD_DATA_DIR", data().string());
    fs::create_directories(data());
    tool.emplace(std::vector<std::string>{MVD_IPC_TOOL});
    ASSERT_TRUE(tool->running());
  }
  fs::path data() const { return dir / "data"; }
  // The arguments must already be JSON. The id is 1 each time, so whole answer lines can be
  // compared, and a missing answer becomes a text that equals no expected line.
  std::string ask(const std::string& cmd, const std::string& args = "{}") {
    const std::string line = R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}";
    return tool->ask(line, 20000).value_or("<no answer>");
  }
  // The version is escaped because one row passes a tab. "0.3.10" gives the arguments
  // {"version":"0.3.10"}.
  std::string boot(const std::string& cmd, const std::string& version) {
    std::string args = R"({"version":)";
    json::append_escaped(args, version);
    return ask(cmd, args + "}");
  }
  // Empties the folder but keeps it, since the running tool goes on using it.
  void reset() {
    for (const auto& entry : fs::directory_iterator(data())) fs::remove_all(entry.path());
  }
  // Members go in reverse order: first the tool, then the environment settings, then the folder,
  // so the folder outlives the process that writes in it.
  test::TempDir dir;
  test::ScopedEnv env;
  std::optional<test::LineProcess> tool;
};

constexpr const char* kOk = R"({"id":1,"ok":true,"value":null})";

// A rollback is expected only when the mark says this version started without becoming ready, and
// the attempt record says it was installed over an older version. Every other row breaks one of
// these conditions and expects no record.
TEST_F(BootCommands, EachLaunchMovesTheMarkAndRecordsAnInstallThatNeverCameUp) {
  const std::string rollback = R"({"failed":"0.3.10","reason":"boot-not-ready","restore":"0.3.9"})";
  // An absent optional means the file does not exist, before or after the launch. In "from kept as
  // written" the blanks around " v0.3.9 " go but the v stays.
  const struct {
    const char* name;
    std::optional<std::string> mark;     // boot-mark.json before the launch
    std::optional<std::string> attempt;  // update-attempt.json
    std::string version;                 // the page's argument
    std::optional<std::string> rollback; // update-rollback.json after updater_boot_started
  } rows[] = {
      {"no mark", std::nullopt, R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10", std::nullopt},
      {"started, from an older version", kStarted, R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10", rollback},
      {"the argument trimmed", kStarted, R"({"from":"0.3.9","to":" 0.3.10 ","notes":1})", " 0.3.10\t", rollback},
      {"from the same version", kStarted, R"({"from":"0.3.10","to":"0.3.10"})", "0.3.10", std::nullopt},
      {"from a two-part version", kStarted, R"({"from":"0.3","to":"0.3.10"})", "0.3.10", std::nullopt},
      {"from a number", kStarted, R"({"from":9,"to":"0.3.10"})", "0.3.10", std::nullopt},
      {"to another version", kStarted, R"({"from":"0.3.9","to":"0.3.11"})", "0.3.10", std::nullopt},
      {"from kept as written", kStarted, R"({"from":" v0.3.9 ","to":"0.3.10"})", "0.3.10",
       R"({"failed":"0.3.10","reason":"boot-not-ready","restore":"v0.3.9"})"},
      {"a ready mark", kReady, R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10", std::nullopt},
      {"a mark for another version", R"({"phase":"started","version":"0.3.9"})",
       R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10", std::nullopt},
      {"a mark in array form", R"(["0.3.10","started"])", R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10", rollback},
      {"a mark with text after it", std::string(kStarted) + "x", R"({"from":"0.3.9","to":"0.3.10"})", "0.3.10",
       std::nullopt},
      {"an attempt that is not JSON", kStarted, "{from", "0.3.10", std::nullopt},
      {"no attempt", kStarted, std::nullopt, "0.3.10", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before leaves a ready mark and perhaps an attempt record, which would otherwise
    // decide this row.
    reset();
    if (row.mark) test::write_file(data() / "boot-mark.json", *row.mark);
    if (row.attempt) test::write_file(data() / "update-attempt.json", *row.attempt);

    // Unreadable or missing records are no error: the command still answers ok.
    EXPECT_EQ(boot("updater_boot_started", row.version), kOk);
    // Whatever stood there, the mark ends as started for the trimmed version; the array form and
    // the one with text after it are rewritten too.
    EXPECT_EQ(file_text(data() / "boot-mark.json"), kStarted);
    EXPECT_EQ(file_text(data() / "update-rollback.json"), row.rollback);
    EXPECT_EQ(file_text(data() / "update-attempt.json"), row.attempt) << "the attempt record is never touched";
    // The start counts as unhealthy from this command until updater_boot_ready.
    EXPECT_NE(ask("updater_status").find(R"("startupUnhealthy":true)"), std::string::npos);

    EXPECT_EQ(boot("updater_boot_ready", row.version), kOk);
    EXPECT_EQ(file_text(data() / "boot-mark.json"), kReady);
    // Reaching ready withdraws the rollback just recorded, and succeeds as well in the rows where
    // none was written.
    EXPECT_FALSE(fs::exists(data() / "update-rollback.json"));
    EXPECT_NE(ask("updater_status").find(R"("startupUnhealthy":false)"), std::string::npos);
  }
}

TEST_F(BootCommands, FailedRecordsKeepTheMark) {
  test::write_file(data() / "boot-mark.json", kStarted);
  test::write_file(data() / "update-attempt.json", R"({"from":"0.3.9","to":"0.3.10"})");
  // A folder at the record's path makes writing the file fail, whatever the user's permissions.
  fs::create_directories(data() / "update-rollback.json");
  const std::string started = boot("updater_boot_started", "0.3.10");
  EXPECT_NE(started.find(R"("ok":false)"), std::string::npos) << started;
  EXPECT_EQ(file_text(data() / "boot-mark.json"), kStarted);

  // An empty folder in the record's place is removed like the record...
  EXPECT_EQ(boot("updater_boot_ready", "0.3.10"), kOk);
  EXPECT_FALSE(fs::exists(data() / "update-rollback.json"));
  EXPECT_EQ(file_text(data() / "boot-mark.json"), kReady);

  // ...one that holds something cannot be, and the mark stays started.
  test::write_file(data() / "boot-mark.json", kStarted);
  // write_file creates the parent folders, so this puts the folder back, now with a file in it.
  test::write_file(data() / "update-rollback.json" / "kept", "x");
  const std::string ready = boot("updater_boot_ready", "0.3.10");
  // The raw string needs the j delimiter because the error text itself contains a closing
  // parenthesis followed by a quote. Error 39 is ENOTEMPTY on Linux.
  EXPECT_EQ(ready, R"j({"id":1,"ok":false,"error":"Directory not empty (os error 39)"})j");
  // Still started, so the rollback record has to be removed before the mark is moved to ready.
  EXPECT_EQ(file_text(data() / "boot-mark.json"), kStarted);
  EXPECT_TRUE(fs::exists(data() / "update-rollback.json" / "kept"));
}

TEST(BootCommandsWithoutDataFolder, SucceedAndTouchNothing) {
  // No data folder can be determined: no override, no MVD_DATA_DIR, no home.
  test::ScopedEnv env;
  env.unset("MVD_DATA_DIR").unset("XDG_DATA_HOME").unset("HOME").unset("LOCALAPPDATA");
  ASSERT_FALSE(app_data_dir());
  // Called directly instead of through the tool, in the process whose variables were just unset.
  EXPECT_TRUE(updater_boot_started("0.3.10").ok());
  EXPECT_TRUE(updater_boot_ready("0.3.10").ok());
  EXPECT_FALSE(boot_mark_started("0.3.10"));
}

// A download not accepted is rejected whether or not it is complete; an accepted one gives
// "install" when complete and "interrupted" when not. A refused version is an error that leaves
// both files untouched, here still with "bytes" and "old".
TEST(SettlePartialDownload, OutcomesAndRefusedNames) {
  test::TempDir dir;
  const fs::path partial = dir / "update-0.3.11.partial";
  const fs::path state = dir / "update-partial.json";
  const struct {
    const char* name;
    std::string version;
    bool complete, accepted;
    bool files_before;
    std::string outcome;  // or the error text
    bool ok;
    bool partial_after, state_after;
    std::optional<std::string> state_text;
  } rows[] = {
      {"rejected", "0.3.11", false, false, true, "rejected", true, false, false, std::nullopt},
      {"rejected, nothing there", "0.3.11", true, false, false, "rejected", true, false, false, std::nullopt},
      {"complete", "0.3.11", true, true, true, "install", true, false, false, std::nullopt},
      {"interrupted", "0.3.11", false, true, false, "interrupted", true, false, true,
       R"({"status":"interrupted","version":"0.3.11"})"},
      {"interrupted keeps the partial file", "0.3.11", false, true, true, "interrupted", true, true, true,
       R"({"status":"interrupted","version":"0.3.11"})"},
      {"a path", "../0.3.11", false, false, true, "Version de mise à jour invalide.", false, true, true,
       "old"},
      {"a folder in the version", "0.3/11", false, false, true, "Version de mise à jour invalide.", false, true,
       true, "old"},
      {"not a version", "latest", false, true, true, "Version de mise à jour invalide.", false, true, true, "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing a file that is not there is no error, so the first row needs no special case.
    fs::remove(partial);
    fs::remove(state);
    if (row.files_before) {
      test::write_file(partial, "bytes");
      test::write_file(state, "old");
    }
    const auto r = settle_partial_download(dir.path(), row.version, row.complete, row.accepted);
    ASSERT_EQ(r.ok(), row.ok);
    // One column holds both expectations: the outcome when the call succeeds, the error text when
    // it does not.
    EXPECT_EQ(r.ok() ? r.value() : r.message(), row.outcome);
    EXPECT_EQ(fs::exists(partial), row.partial_after);
    EXPECT_EQ(fs::exists(state), row.state_after);
    if (row.state_text) {
      EXPECT_EQ(file_text(state), row.state_text);
    }
  }
}

TEST(SettlePartialDownload, AFailedStateWriteIsTheError) {
  test::TempDir dir;
  // The folder holds another one, so it can be neither written as a file nor replaced by one.
  fs::create_directories(dir / "update-partial.json" / "x");
  const auto r = settle_partial_download(dir.path(), "0.3.11", false, true);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(dir / "update-partial.json"));
}

}  // namespace
}  // namespace mvd::updater
