// Tool and test runs keep out of the user's folders: the scratch runner and
// every test executable's main give them scratch folders, so a run under a
// fresh HOME leaves that HOME empty even with commands that write the data
// folder and the files beside LOCALAPPDATA. A bare tool run says on its
// error stream that it uses the user's own folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::ipc {
namespace {
namespace fs = std::filesystem;

// Commands that write the data folder, a log and local-runtime.json.
constexpr const char* kWritingRequests =
    R"({"id":1,"cmd":"privacy_set","args":{"enabled":true}})" "\n"
    R"({"id":2,"cmd":"close_trace_append","args":{"step":"close-received","elapsedMs":1}})" "\n"
    R"({"id":3,"cmd":"local_backend_choose","args":{"backend":"cpu","tryAnyway":false}})" "\n";

std::vector<std::string> entries_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs `command` under a shell with HOME at `home`, no scratch variable, and
// the requests on its standard input; its error stream goes to `err`.
int run_under_home(const fs::path& home, const std::string& command, const fs::path& err) {
  test::ScopedEnv env;
  env.set("HOME", home.string());
  for (const char* v : {"MVD_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                        "XDG_STATE_HOME", "MVD_LOCAL_RUNTIME_FILE", "MVD_PRIVACY_FILE"})
    env.unset(v);
  env.set("MVD_TEST_REQUESTS", kWritingRequests);
  const std::string line = "printf '%s' \"$MVD_TEST_REQUESTS\" | timeout 120 " + command + " >/dev/null 2>" +
                           quoted(err.string());
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScratchFolders, RunsUnderAFreshHomeLeaveItEmpty) {
  struct Case {
    const char* what;
    std::string command;
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const Case cases[] = {
      {"the tool through the scratch runner", quoted(MVD_SCRATCH_RUN) + " " + quoted(MVD_IPC_TOOL)},
      {"a test that runs the tool without folders of its own",
       quoted(self) + " --gtest_filter=ScratchFolders.DISABLED_ToolRunInsideATest --gtest_also_run_disabled_tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const int code = run_under_home(home.path() / "home", c.command, home / "err.txt");
    fs::create_directories(home.path() / "home");  // the run must not need it
    EXPECT_EQ(code, 0) << test::read_file(home / "err.txt");
    EXPECT_EQ(entries_under(home.path() / "home"), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(home / "err.txt").find("MVD_DATA_DIR is not set"), std::string::npos)
        << test::read_file(home / "err.txt");
  }
}

// Run by the test above in a process of its own: a test that sets nothing
// and runs the tool that writes.
TEST(ScratchFolders, DISABLED_ToolRunInsideATest) {
  const char* data = std::getenv("MVD_DATA_DIR");
  ASSERT_NE(data, nullptr);
  const std::string line = "printf '%s' \"$MVD_TEST_REQUESTS\" | timeout 60 " + quoted(MVD_IPC_TOOL) + " >/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0);
  EXPECT_TRUE(fs::exists(fs::path(data) / "privacy.json")) << "the tool wrote into the scratch data folder";
}

TEST(ScratchFolders, ABareToolRunWarnsThatItUsesTheUsersFolder) {
  test::TempDir home;
  ASSERT_EQ(run_under_home(home.path(), quoted(MVD_IPC_TOOL), home / "err.txt"), 0);
  const std::string err = test::read_file(home / "err.txt");
  EXPECT_NE(err.find("mvd-ipc: warning: MVD_DATA_DIR is not set; the commands use " + home.path().string() +
                     "/.local/share/Mirvalde"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace mvd::ipc
