// The validation runner: its checks in order, its activity events, and real
// tools (git, cmake and ctest, cargo, node and npm, python3) in private
// projects.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/task_activity.hpp"
#include "app/task_control.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A middle dot in UTF-8 with a space on each side. It joins the parts of an event detail, as in
// the command, "code 1" and "2 erreurs".
const char* const kDot = " \xC2\xB7 ";

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body + "\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Activity is looked up by request id, so each test needs its own to see only its own events.
std::string new_request_id() {
  static std::atomic<int> n{0};
  return "validation-req-" + std::to_string(++n);
}

// Keeps only kind and detail, so expected lists do not depend on the other fields of an event.
std::vector<std::pair<std::string, std::string>> events_of(const std::string& request_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : task_activity(request_id)) out.emplace_back(e.kind, e.detail);
  return out;
}

class ValidationRunner : public ::testing::Test {
 protected:
  ValidationRunner() {
    env.set("MVD_APPLY_SANDBOX", "");  // no root configured
    fs::create_directories(ws);
  }
  // Reads ws at the time of the call, so a test may point it at another folder before running.
  ValidationRunRecord run(const std::string& action, const TaskControl* control = nullptr) {
    return run_validation(ws.string(), action, request, "task-1", control);
  }
  // Runs a program to set up a project; fails the test when it does not pass.
  void setup(const std::string& program, std::vector<std::string> args, const fs::path& cwd) {
    // Looked up on the current PATH, so setup has to come before a test narrows PATH to its stub
    // folder.
    auto path = find_program_on_path(program);
    ASSERT_TRUE(path) << program;
    const auto out = run_controlled_command(*path, std::move(args), cwd, 120s, nullptr);
    ASSERT_EQ(out.status, "PASSED") << out.stdout_excerpt << out.stderr_excerpt;
  }

  TempDir dir;
  // Built from dir, which therefore has to be declared first, as members are initialised in
  // declaration order.
  fs::path ws = dir / "project";
  std::string request = new_request_id();
  test::ScopedEnv env;
};

// --- the checks before anything runs -----------------------------------------------

TEST_F(ValidationRunner, AlreadyCancelled) {
  TaskControl control;
  control.cancel();
  // Makes git_status available for this project, so the cancellation alone explains why nothing
  // ran.
  fs::create_directories(ws / ".git");
  const auto r = run("git_status", &control);
  EXPECT_EQ(r.status, "CANCELLED");
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.process_started);
  // The exit code is empty, not 0, because no process ran to produce one.
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.action_id, "git_status");
  EXPECT_EQ(r.request_id, request);
  EXPECT_EQ(r.task_id, "task-1");
  EXPECT_TRUE(events_of(request).empty());
}

TEST_F(ValidationRunner, EarlyRefusalsInOrder) {
  struct Case {
    std::string workspace;
    std::string action;
    std::string stderr_excerpt;
  };
  // With .git present git_status is a valid action, so its refusals below come from the workspace
  // value. cargo_check fails for lack of a manifest.
  fs::create_directories(ws / ".git");
  // Paired faults show which check wins. A remote workspace with an unknown action gives the
  // remote message, so that check comes first, and leading spaces do not hide the ssh: prefix.
  // Unknown actions carry no message.
  const std::vector<Case> cases = {
      {"  ssh:profile-1", "git_status", "Action distante non disponible dans cette version"},
      {"  ssh:profile-1", "rm -rf", "Action distante non disponible dans cette version"},
      {ws.string(), "rm -rf /", ""},
      {ws.string(), "git_push", ""},
      {(dir / "missing").string(), "git_status", "Workspace invalide."},
      {"", "git_status", "Workspace invalide."},
      {ws.string(), "cargo_check", "Ce projet n'a pas cette validation."},
  };
  for (const auto& c : cases) {
    const auto r = run_validation(c.workspace, c.action, request, "task-1", nullptr);
    EXPECT_EQ(r.status, "UNAVAILABLE") << c.workspace << " " << c.action;
    EXPECT_EQ(r.stderr_excerpt, c.stderr_excerpt) << c.workspace << " " << c.action;
    EXPECT_EQ(r.action_id, c.action);
    EXPECT_FALSE(r.process_started);
    EXPECT_EQ(r.error_count, 0u);
    EXPECT_EQ(r.stdout_excerpt, "");
  }
  // All the cases share one request id, so an event written by any of them would show here.
  EXPECT_TRUE(events_of(request).empty());
}

TEST_F(ValidationRunner, SandboxRootMustBeTheWorkspaceItself) {
  fs::create_directories(ws / ".git");
  // The parent contains the workspace but is still refused: the root has to be the same folder,
  // not an ancestor.
  env.set("MVD_APPLY_SANDBOX", dir.path().string());  // the parent
  auto r = run("git_status");
  EXPECT_EQ(r.status, "UNAVAILABLE");
  EXPECT_EQ(r.stderr_excerpt, "Ce dossier est hors du bac \xC3\xA0 sable autoris\xC3\xA9.");
  env.set("MVD_APPLY_SANDBOX", (dir / "gone").string());  // a root that no longer exists
  EXPECT_EQ(run("git_status").stderr_excerpt, "Ce dossier est hors du bac \xC3\xA0 sable autoris\xC3\xA9.");

  fs::create_directory_symlink(ws, dir / "link");
  // Roots are separated by colons. The first no longer exists and is passed over; the second
  // matches although it is a symlink with a trailing slash, so paths are compared after resolving
  // them.
  env.set("MVD_APPLY_SANDBOX", (dir / "gone").string() + ":" + (dir / "link").string() + "/");
  r = run("git_status");
  // The .git folder is empty, so git itself may well fail. Only the fact that it was started
  // matters here.
  EXPECT_TRUE(r.process_started) << r.stderr_excerpt;
  EXPECT_NE(r.status, "UNAVAILABLE");
}

TEST_F(ValidationRunner, ProgramMissingOnThisMachine) {
  // The pom.xml makes mvn_test available, so the run gets as far as looking for the program.
  test::write_file(ws / "pom.xml", "<project/>");
  // This folder is never created, so no program can be found through PATH.
  env.set("PATH", (dir / "empty-bin").string());
  const auto r = run("mvn_test");
  EXPECT_EQ(r.status, "UNAVAILABLE");
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter d is one.
  EXPECT_EQ(r.stderr_excerpt, "La commande pr\xC3\xA9" "d\xC3\xA9" "finie n'est pas disponible sur cette machine.");
}

TEST_F(ValidationRunner, ManifestOutsideTheWorkspaceIsRefused) {
  // A linked folder leads the manifest walk out of the workspace.
  const auto outside = dir / "outside";
  // The only Cargo.toml lies outside the project and is reached through the link, so the command's
  // folder would be outside too.
  test::write_file(outside / "Cargo.toml", "");
  fs::create_directory_symlink(outside, ws / "linked");
  // A working cargo is on PATH, so a missing program cannot be the cause of the refusal.
  script(dir / "bin", "cargo", "exit 0");
  env.set("PATH", (dir / "bin").string());
  const auto r = run("cargo_check");
  EXPECT_EQ(r.status, "UNAVAILABLE");
  EXPECT_EQ(r.stderr_excerpt, "Le r\xC3\xA9pertoire de la commande sort du workspace.");
}

// --- events ------------------------------------------------------------------------

TEST_F(ValidationRunner, FailedRunWritesThreeEventsWithTheErrorCount) {
  test::write_file(ws / "CMakeLists.txt", "");
  fs::create_directories(ws / "build");
  // One error goes to each stream and the warning is not counted, so the total is 2 only if both
  // streams are searched.
  script(dir / "bin", "cmake", "echo 'main.c:1: error: one'; echo 'error: two' >&2; echo 'warning: x'; exit 1");
  env.set("PATH", (dir / "bin").string());
  const auto r = run("cmake_build");
  EXPECT_EQ(r.status, "FAILED");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_count, 2u);
  EXPECT_TRUE(r.process_started);
  EXPECT_GE(r.ended_at, r.started_at);
  // The order matters: start, failure, then analysis. The passed and timed-out runs below have no
  // analyzing event.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"process.validation", "cmake --build build"},
      {"process.failed", std::string("cmake --build build") + kDot + "code 1" + kDot + "2 erreurs"},
      {"process.analyzing", "cmake --build build"},
  };
  EXPECT_EQ(events_of(request), expected);
}

TEST_F(ValidationRunner, PassedRunWithStderrAndItsEvents) {
  test::write_file(ws / "go.mod", "module x\n");
  // Output on stderr alone does not make a run fail; with exit code 0 it is still PASSED.
  script(dir / "bin", "go", "echo 'ok x' ; echo 'note' >&2");
  env.set("PATH", (dir / "bin").string());
  const auto r = run("go_test");
  EXPECT_EQ(r.status, "PASSED");
  EXPECT_EQ(r.stdout_excerpt, "ok x\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"process.validation", "go test ./..."},
      {"process.completed", std::string("go test ./...") + kDot + "code 0"},
  };
  EXPECT_EQ(events_of(request), expected);
}

// The runner's own time-out for git is 20 s: this test waits for it.
TEST_F(ValidationRunner, TimedOutRunEvents) {
  fs::create_directories(ws / ".git");
  // exec replaces the shell with sleep, so no child is left behind when the process is killed. The
  // full path is needed because PATH holds only the stub folder.
  script(dir / "bin", "git", "exec /bin/sleep 60");
  env.set("PATH", (dir / "bin").string());
  const auto r = run("git_diff");
  EXPECT_EQ(r.status, "TIMED_OUT");
  EXPECT_TRUE(r.timeout);
  // 128 plus 9, the shell convention for a process ended by SIGKILL.
  EXPECT_EQ(r.exit_code, 137);
  // The detail gives the time-out in place of an exit code, although the record has one.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"process.validation", "git diff --no-ext-diff"},
      {"process.failed", std::string("git diff --no-ext-diff") + kDot + "temps d\xC3\xA9pass\xC3\xA9"},
  };
  EXPECT_EQ(events_of(request), expected);
}

// --- real tools ------------------------------------------------------------------

TEST_F(ValidationRunner, GitStatusAndDiff) {
  setup("git", {"init", "-q"}, ws);
  test::write_file(ws / "a.txt", "one\n");
  setup("git", {"add", "a.txt"}, ws);
  // The identity is passed on the command line, so the commit does not depend on the machine's git
  // configuration.
  setup("git", {"-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "-m", "first"}, ws);
  test::write_file(ws / "a.txt", "two\n");
  auto r = run("git_status");
  EXPECT_EQ(r.status, "PASSED") << r.stderr_excerpt;
  // In git's short format the first column is the index and the second the working tree, so a
  // space then M means changed but not staged.
  EXPECT_EQ(r.stdout_excerpt, " M a.txt\n");
  r = run("git_diff");
  EXPECT_EQ(r.status, "PASSED") << r.stderr_excerpt;
  EXPECT_NE(r.stdout_excerpt.find("-one\n+two\n"), std::string::npos) << r.stdout_excerpt;
}

TEST_F(ValidationRunner, CmakeBuildAndCtestPassThenFail) {
  test::write_file(ws / "CMakeLists.txt",
                   "cmake_minimum_required(VERSION 3.16)\nproject(p C)\nenable_testing()\n"
                   "add_executable(prog main.c)\nadd_test(NAME answer COMMAND prog)\n");
  // The program's exit code is VALUE, so editing the header turns the ctest result without
  // breaking the build.
  test::write_file(ws / "main.c", "#include \"value.h\"\nint main(void) { return VALUE; }\n");
  test::write_file(ws / "value.h", "#define VALUE 0\n");
  // Configured here because the action itself only runs cmake --build on an existing build folder.
  setup("cmake", {"-S", ".", "-B", "build"}, ws);
  auto r = run("cmake_build");
  EXPECT_EQ(r.status, "PASSED") << r.stdout_excerpt << r.stderr_excerpt;
  r = run("ctest");
  EXPECT_EQ(r.status, "PASSED") << r.stdout_excerpt;
  EXPECT_NE(r.stdout_excerpt.find("100% tests passed"), std::string::npos) << r.stdout_excerpt;

  test::write_file(ws / "value.h", "#define VALUE 3\n");
  // The changed header still compiles, so the build passes. The rebuild is needed, or ctest would
  // run the old program that returns 0.
  EXPECT_EQ(run("cmake_build").status, "PASSED");
  r = run("ctest");
  EXPECT_EQ(r.status, "FAILED");
  // A missing exit code becomes 0 and fails this check as well.
  EXPECT_NE(r.exit_code.value_or(0), 0);
  EXPECT_NE(r.stdout_excerpt.find("answer"), std::string::npos) << r.stdout_excerpt;
}

// A rustup cargo finds its toolchains from its own home, not the test's.
void point_rustup_home(test::ScopedEnv& env, const fs::path& cargo) {
  const fs::path bin = cargo.parent_path();
  // Only the usual layout is handled: /home/u/.cargo/bin/cargo gives /home/u as the home. A cargo
  // in /usr/bin leaves the environment as it is.
  if (bin.filename() != "bin" || bin.parent_path().filename() != ".cargo") return;
  const fs::path home = bin.parent_path().parent_path();
  // Values already set in the environment win over the derived ones.
  if (!std::getenv("CARGO_HOME")) env.set("CARGO_HOME", (home / ".cargo").string());
  if (!std::getenv("RUSTUP_HOME") && fs::is_directory(home / ".rustup")) env.set("RUSTUP_HOME", (home / ".rustup").string());
}

TEST_F(ValidationRunner, CargoCheckOfflineLeavesNoLockAndBuildsUnderThePrivateRoot) {
  auto cargo = find_program_on_path("cargo");
  if (!cargo) MVD_SKIP_FOR_DEV_DEPENDENCY() << "cargo is not installed";
  point_rustup_home(env, *cargo);
  ws = dir / "shop";
  fs::create_directories(ws);
  test::write_file(ws / "Cargo.toml", "[package]\nname = \"shop\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  test::write_file(ws / "src/main.rs", "fn main() { println!(\"hi\"); }\n");
  auto r = run("cargo_check");
  EXPECT_EQ(r.status, "PASSED") << r.stderr_excerpt;
  // Cargo would normally leave both a lock file and a target folder in the project. The run must
  // leave neither; the build output is looked for under cargo_target_dir instead.
  EXPECT_FALSE(fs::exists(ws / "Cargo.lock"));
  EXPECT_FALSE(fs::exists(ws / "target"));
  const auto target = cargo_target_dir(ws);
  ASSERT_TRUE(target);
  EXPECT_TRUE(fs::is_directory(*target / "debug")) << *target;

  // Two type mismatches give at least two errors. The check is a lower bound because cargo can add
  // error lines of its own.
  test::write_file(ws / "src/main.rs", "fn main() { let a: i32 = \"x\"; let b: u8 = \"y\"; }\n");
  r = run("cargo_test");
  EXPECT_EQ(r.status, "FAILED");
  EXPECT_GE(r.error_count, 2u) << r.stderr_excerpt;
  EXPECT_FALSE(fs::exists(ws / "Cargo.lock"));
  // Both runs share one request id, so the list also holds the events of the passing check. Only
  // the last two, failure and analysis, are examined.
  const auto events = events_of(request);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "process.analyzing");
  EXPECT_NE(events[events.size() - 2].second.find(" erreurs"), std::string::npos);

  // A lock file the project had stays.
  test::write_file(ws / "src/main.rs", "fn main() {}\n");
  // Together with the first check, this shows that only a lock file created by the run is removed.
  test::write_file(ws / "Cargo.lock", "version = 3\n\n[[package]]\nname = \"shop\"\nversion = \"0.1.0\"\n");
  EXPECT_EQ(run("cargo_check").status, "PASSED");
  EXPECT_TRUE(fs::exists(ws / "Cargo.lock"));
}

TEST_F(ValidationRunner, NpmTestPassesFailsAndThePlaceholderIsNotOffered) {
  if (!resolve_npm_cli()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node and npm are not installed";
  test::write_file(ws / "package.json", R"({"name":"p","version":"1.0.0","scripts":{"test":"node --test"}})");
  test::write_file(ws / "a.test.js",
                   "const test = require('node:test');\nconst assert = require('node:assert');\n"
                   "test('sum', () => { assert.strictEqual(1 + 1, 2); });\n");
  auto r = run("npm_test");
  EXPECT_EQ(r.status, "PASSED") << r.stdout_excerpt << r.stderr_excerpt;
  test::write_file(ws / "a.test.js",
                   "const test = require('node:test');\nconst assert = require('node:assert');\n"
                   "test('sum', () => { assert.strictEqual(1 + 1, 3); });\n");
  r = run("npm_test");
  EXPECT_EQ(r.status, "FAILED");
  EXPECT_NE(r.stdout_excerpt.find("fail 1"), std::string::npos) << r.stdout_excerpt;

  // This is the script npm init writes by default. It counts as having no tests, so the action is
  // refused instead of run and reported as failed.
  test::write_file(ws / "package.json",
                   R"({"name":"p","scripts":{"test":"echo \"Error: no test specified\" && exit 1"}})");
  r = run("npm_test");
  EXPECT_EQ(r.stderr_excerpt, "Ce projet n'a pas cette validation.");
}

TEST_F(ValidationRunner, PyCompileWithOnlyPython3OnPath) {
  const fs::path python3 = "/usr/bin/python3";
  if (!fs::exists(python3)) MVD_SKIP_FOR_DEV_DEPENDENCY() << "python3 is not installed";
  fs::create_directories(dir / "bin");
  // The folder offers python3 but no python, so the action has to work with that name alone.
  fs::create_symlink(python3, dir / "bin/python3");
  env.set("PATH", (dir / "bin").string());
  test::write_file(ws / "ok.py", "print('ok')\n");
  auto r = run("py_compile");
  EXPECT_EQ(r.status, "PASSED") << r.stdout_excerpt << r.stderr_excerpt;
  // ok.py is still there, so one broken file among good ones is enough to fail the run.
  test::write_file(ws / "bad.py", "def broken(:\n");
  r = run("py_compile");
  EXPECT_EQ(r.status, "FAILED");
  // The streams are joined so the check holds whichever one carries the error.
  EXPECT_NE((r.stdout_excerpt + r.stderr_excerpt).find("SyntaxError"), std::string::npos) << r.stdout_excerpt;
}

}  // namespace
}  // namespace mvd
