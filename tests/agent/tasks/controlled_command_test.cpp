// Controlled runs with fake executables in private folders, the program
// lookups on a private PATH, the validation ids and probes, the run record.
#include "agent/tasks/controlled_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "app/task_control.hpp"
#include "records/json/parse.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Three bytes in UTF-8, and they count toward the excerpt's limit of 4000 bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

// Replaces the permissions outright, so the file is 0750 whatever the umask, and creates the
// folder if needed. The path it returns can go straight to run().
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

// The tests pass the temporary folder as cwd, so their scripts can use bare names such as data,
// child or started, and the test finds those files under the same folder.
ControlledRunOutcome run(const fs::path& program, const fs::path& cwd, std::chrono::nanoseconds timeout = 10s,
                         const TaskControl* control = nullptr, std::vector<std::string> args = {}) {
  return run_controlled_command(program, std::move(args), cwd, timeout, control);
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// ended but has not been reaped still answers, so the state in /proc has to be read as well.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for the reaper has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search runs
  // from the end. In "12 (sh) Z 1" the last ")" is at index 6 and the state letter at index 8.
  const auto close = line.rfind(')');
  // If the process vanished after the kill call, the file cannot be read, the line stays empty and
  // npos counts as gone.
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Polls until a number can be read, as the script may not have written the file yet. It returns 0
// if none turns up. Callers must check for that first, since kill with pid 0 addresses the test's
// own process group, which would never look gone.
pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  test::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// Steps through the alphabet by 7 and shifts by one more after every 26 characters: index 0 is
// 'a', 1 is 'h', 26 is 'b'. The text repeats only after 676 bytes, so an excerpt cut a few bytes
// off does not compare equal, as it would with one repeated letter.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// --- excerpts ------------------------------------------------------------------

TEST(ControlledRun, LongOutputKeepsItsNewestBytes) {
  TempDir dir;
  const std::string data = pattern(20000);
  dir.write("data", data);
  const auto out = run(script(dir.path(), "long", "cat data"), dir.path());
  EXPECT_EQ(out.status, "PASSED");
  EXPECT_TRUE(out.truncated);
  // The data from offset 16003 to the end is 3997 bytes, which fill the limit together with the
  // ellipsis.
  EXPECT_EQ(out.stdout_excerpt, kEllipsis + data.substr(data.size() - 3997));
}

TEST(ControlledRun, ExcerptBoundaries) {
  TempDir dir;
  // The two sizes on either side of the limit: 4000 bytes are kept whole and unmarked, 4001 are
  // cut. This test writes to stderr, the one above to stdout, so both streams are held to the same
  // rule.
  for (const std::size_t size : {4000u, 4001u}) {
    const std::string data = pattern(size);
    dir.write("data", data);
    const auto out = run(script(dir.path(), "w", "cat data >&2"), dir.path());
    if (size == 4000) {
      EXPECT_EQ(out.stderr_excerpt, data);
      EXPECT_FALSE(out.truncated);
    } else {
      // Offset 4 is one byte for the excess and three for the ellipsis, so going one byte over
      // costs four bytes of data.
      EXPECT_EQ(out.stderr_excerpt, kEllipsis + data.substr(1 + 3));
      EXPECT_TRUE(out.truncated);
    }
  }
  // A character across the cut is left out whole.
  const std::string text = "abc\xC3\xA9" + std::string(3996, 'x');  // the cut falls inside the é
  // The text is 4001 bytes, so the newest 3997 begin at offset 4, the second byte of the é that
  // sits at offsets 3 and 4. That lone byte is dropped too, and the excerpt ends up at 3999 bytes,
  // one short of the limit.
  bool cut = false;
  EXPECT_TRUE(output_excerpt(text, &cut) == kEllipsis + std::string(3996, 'x'));
  EXPECT_TRUE(cut);
}

TEST(ControlledRun, InvalidUtf8BecomesReplacementAndNulsGo) {
  TempDir dir;
  // The shell's printf turns \377 into the byte 0xFF, which can never occur in UTF-8, and \000
  // into a NUL.
  const auto out = run(script(dir.path(), "bad", "printf 'a\\377b\\000c'"), dir.path());
  // The literal is split because b and c are hex digits: written in one piece, the escape \xBD
  // would swallow them.
  EXPECT_EQ(out.stdout_excerpt, "a\xEF\xBF\xBD" "bc");
}

// --- how runs end ------------------------------------------------------------------

TEST(ControlledRun, ExitCodesAndStatuses) {
  TempDir dir;
  // Text on stderr does not turn a run into a failure; the exit code decides.
  const auto ok = run(script(dir.path(), "ok", "echo warn >&2; exit 0"), dir.path());
  EXPECT_EQ(ok.status, "PASSED");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.stderr_excerpt, "warn\n");
  EXPECT_TRUE(ok.process_started);
  const auto bad = run(script(dir.path(), "bad", "echo out; exit 3"), dir.path());
  EXPECT_EQ(bad.status, "FAILED");
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_EQ(bad.stdout_excerpt, "out\n");
}

TEST(ControlledRun, MissingProgramIsUnavailable) {
  TempDir dir;
  const auto out = run(dir / "no-such-program", dir.path());
  EXPECT_EQ(out.status, "UNAVAILABLE");
  // This flag separates a program that never ran from one that ran and failed, which the status
  // texts UNAVAILABLE and FAILED also keep apart.
  EXPECT_FALSE(out.process_started);
  EXPECT_FALSE(out.exit_code);
  EXPECT_FALSE(out.truncated || out.timeout || out.cancelled);
}

TEST(ControlledRun, TimeOutEndsTheWholeGroup) {
  TempDir dir;
  // The shell records the pid of its background sleep ($!) and its own ($$), then blocks in wait.
  // A script's shell does no job control, so both stay in one process group, and killing only the
  // shell would leave the sleep behind.
  const auto prog = script(dir.path(), "sleeper", "sleep 60 & echo $! > child; echo $$ > main; wait");
  const auto out = run(prog, dir.path(), 300ms);
  EXPECT_EQ(out.status, "TIMED_OUT");
  EXPECT_TRUE(out.timeout);
  EXPECT_FALSE(out.cancelled);
  // 137 is 128 + 9, the shell's way to write death by signal 9.
  EXPECT_EQ(out.exit_code, 137);  // our SIGKILL
  const pid_t main = read_pid(dir / "main"), child = read_pid(dir / "child");
  ASSERT_GT(main, 0);
  ASSERT_GT(child, 0);
  // Death and reaping happen after the run has returned, so the test polls. The 5 s are far below
  // the 60 s of the sleep, so an ordinary end of the sleep cannot satisfy the check.
  EXPECT_TRUE(test::eventually([&] { return process_gone(main) && process_gone(child); }, 5s));
}

TEST(ControlledRun, CancelEndsTheRun) {
  TempDir dir;
  TaskControl control;
  // Waits for the file the script touches, so that the cancel meets a running process and not one
  // yet to start. The result of the wait is ignored: cancel() is called even if the file never
  // showed up.
  std::thread canceller([&] {
    test::eventually([&] { return fs::exists(dir / "started"); });
    control.cancel();
  });
  // The timeout is as long as the sleep, so a prompt end can only come from the cancel.
  const auto out = run(script(dir.path(), "sleeper", "touch started; sleep 60; exit 0"), dir.path(), 60s, &control);
  // The thread uses dir and control by reference and must be joined before either goes away;
  // destroying a joinable std::thread would also terminate the program.
  canceller.join();
  EXPECT_EQ(out.status, "CANCELLED");
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timeout);
}

TEST(ControlledRun, ProcessThatLeftTheGroupCannotHangTheRun) {
  TempDir dir;
  // setsid puts the inner shell in a session and group of its own, out of reach of a kill sent to
  // the run's group, while it still holds the output pipe open. The pid is written to a temporary
  // name and renamed, so the loop never sees half a number, and exec keeps that pid for the sleep.
  // The loop makes sure the escape has happened before the main script exits.
  const auto prog = script(dir.path(), "escape", "setsid sh -c 'echo $$ > escaped.tmp; mv escaped.tmp escaped; exec sleep 60' &\n"
                         "while [ ! -s escaped ]; do sleep 0.01; done; echo started");
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = run(prog, dir.path());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 30s);  // the grace is 2 s; a hang would take the full minute
  // The status comes from the main program's own exit, not from the process it left behind.
  EXPECT_EQ(out.status, "PASSED");
  EXPECT_EQ(out.stdout_excerpt, "started\n");
  // Only 8 bytes were written, far below the limit. The flag is also set when the output was given
  // up on before its end was seen.
  EXPECT_TRUE(out.truncated);
  const pid_t escaped = read_pid(dir / "escaped");
  ASSERT_GT(escaped, 0);
  EXPECT_TRUE(test::eventually([&] { return process_gone(escaped); }, 5s));
}

// --- environment ---------------------------------------------------------------

TEST(ControlledRun, ChildSeesOnlyAllowedEnvironment) {
  TempDir dir;
  test::ScopedEnv env;
  // A mix of three sorts: names the child must not see, names that pass with their value (LC_ALL,
  // HTTPS_PROXY), and CARGO_TERM_COLOR, whose value is replaced.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus")
      .set("SSH_AUTH_SOCK", "/run/agent")
      .set("XDG_RUNTIME_DIR", "/run/user/0")
      .set("DISPLAY", ":9")
      .set("MVD_SECRET_SETTING", "x")
      .set("npm_config_registry", "http://example.invalid")
      .set("LC_ALL", "C.UTF-8")
      .set("HTTPS_PROXY", "http://127.0.0.1:9")
      .set("CARGO_TERM_COLOR", "always");
  // env prints the environment it was given, one NAME=value per line, so the excerpt is the list
  // to check.
  const auto out = run("/usr/bin/env", dir.path());
  ASSERT_EQ(out.status, "PASSED");
  std::set<std::string> names;
  std::istringstream lines(out.stdout_excerpt);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  for (const auto& name : names) {
    // The two names spelled out here are set by the runner itself, so they may appear although the
    // allow check need not accept them.
    EXPECT_TRUE(controlled_env_allows(name) || name == "CARGO_TERM_COLOR" || name == "GIT_TERMINAL_PROMPT") << name;
  }
  // The two cargo names at the end of the list were not set above: they check that a plain run
  // does not add them. The next test shows the run that does.
  for (const char* dropped : {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "XDG_RUNTIME_DIR", "DISPLAY",
                              "MVD_SECRET_SETTING", "npm_config_registry", "CARGO_NET_OFFLINE", "CARGO_TARGET_DIR"})
    EXPECT_FALSE(names.count(dropped)) << dropped;
  EXPECT_NE(out.stdout_excerpt.find("LC_ALL=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(out.stdout_excerpt.find("HTTPS_PROXY=http://127.0.0.1:9\n"), std::string::npos);
  // The parent has "always", so this shows the runner's value winning over an inherited one.
  EXPECT_NE(out.stdout_excerpt.find("CARGO_TERM_COLOR=never\n"), std::string::npos);
  EXPECT_NE(out.stdout_excerpt.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
}

TEST(ControlledRun, CargoTargetsArePrivatePerWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "a/shop");
  fs::create_directories(dir / "b/shop");
  // The script prints both variables with a bar between them, so that one excerpt can be split
  // into the target folder and the offline flag.
  const auto prog = script(dir.path(), "show", "printf '%s|%s' \"$CARGO_TARGET_DIR\" \"$CARGO_NET_OFFLINE\"");
  std::vector<fs::path> targets;
  // Both folders end in "shop", so a target named after the last path part alone would be shared
  // by two projects.
  for (const char* project : {"a/shop", "b/shop"}) {
    // The last member, true, is what gives the child the two cargo variables.
    const auto out = run_controlled_process({prog, {}, dir / project, true}, 10s, nullptr);
    ASSERT_EQ(out.status, "PASSED");
    const auto bar = out.stdout_excerpt.find('|');
    EXPECT_EQ(out.stdout_excerpt.substr(bar + 1), "true");
    targets.emplace_back(out.stdout_excerpt.substr(0, bar));
  }
  ASSERT_NE(targets[0], targets[1]);
  EXPECT_EQ(targets[0].parent_path(), targets[1].parent_path());
  for (const auto& t : targets) {
    // The project's folder name stays readable in front, and what follows the dash tells the two
    // apart.
    EXPECT_TRUE(t.filename().string().starts_with("shop-")) << t;
    struct stat st {};
    ASSERT_EQ(::stat(t.c_str(), &st), 0) << t;
    // The mask strips the file type bits. Only the owner may enter, and the parent folder is held
    // to the same mode below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(t.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(t.parent_path().filename(), "mvd-validation-target");  // not a guessable shared name
  }
  // The same folder keeps its target.
  EXPECT_EQ(*cargo_target_dir(dir / "a/shop"), targets[0]);
}

// --- program lookups -----------------------------------------------------------

TEST(ProgramLookup, ExactExecutableRegularFileFromAbsoluteEntries) {
  TempDir dir;
  fs::create_directories(dir / "first/mvn");  // a folder of that name
  test::write_file(dir / "second/mvn", "not executable");
  fs::create_directories(dir / "rel");
  script(dir / "rel", "mvn", "exit 0");
  const auto found = script(dir / "third", "mvn", "exit 0");
  script(dir / "fourth", "mvn", "exit 0");
  test::ScopedEnv env;
  // The search has to pass a folder called mvn, a file without execute permission, an empty entry
  // and a relative one before it reaches third. The fourth entry would match as well, so this also
  // checks that the earlier one wins.
  const std::string path = (dir / "first").string() + ":" + (dir / "second").string() + "::rel:" +
                           (dir / "third").string() + ":" + (dir / "fourth").string();
  env.set("PATH", path);
  EXPECT_EQ(find_program_on_path("mvn"), found);
  // A name that is only the start of the file's name does not match, and the next line checks that
  // a name with a slash is not looked up.
  EXPECT_FALSE(find_program_on_path("mv"));
  EXPECT_FALSE(find_program_on_path("third/mvn"));
  // Without PATH there is no built-in list of folders to fall back on.
  env.unset("PATH");
  EXPECT_FALSE(find_program_on_path("mvn"));
}

TEST(ProgramLookup, NpmCliBesideOrBelowNode) {
  TempDir dir;
  script(dir / "usr/bin", "node", "exit 0");
  test::ScopedEnv env;
  env.set("PATH", (dir / "usr/bin").string());
  // Debian's own place may exist on this machine; only ours can be asserted
  // when it does not.
  if (!fs::exists("/usr/share/nodejs/npm/bin/npm-cli.js")) {
    EXPECT_FALSE(resolve_npm_cli());
  }
  // Found from node's own place: one level up from usr/bin, then lib/node_modules. The file is not
  // made executable, since it is node that will run it.
  test::write_file(dir / "usr/lib/node_modules/npm/bin/npm-cli.js", "");
  auto npm = resolve_npm_cli();
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->node, dir / "usr/bin/node");
  EXPECT_EQ(npm->cli, dir / "usr/lib/node_modules/npm/bin/npm-cli.js");
  // Both copies now exist, and the one directly beside node takes precedence over the one under
  // lib.
  test::write_file(dir / "usr/bin/node_modules/npm/bin/npm-cli.js", "");
  EXPECT_EQ(resolve_npm_cli()->cli, dir / "usr/bin/node_modules/npm/bin/npm-cli.js");
}

// --- validation ids and probes -------------------------------------------------

TEST(ValidationActions, ParserTable) {
  struct Case {
    const char* args;
    std::string expected;  // the id, or the refusal
  };
  // The shape is judged before the id. Anything but an object with "action" as its only member,
  // holding a non-empty id without spaces or punctuation, is an arbitrary command; a well-formed
  // id that is not on the list is merely unavailable. Outer white space is trimmed, but case is
  // not folded, so Cargo_test is an unknown id.
  const Case cases[] = {
      {R"({"action":"  cargo_test\t"})", "cargo_test"},
      {R"({"action":"Cargo_test"})", "action unavailable"},
      {R"({"action":"cargo_test","cwd":"/"})", "arbitrary command rejected"},
      {R"({})", "arbitrary command rejected"},
      {R"({"action":3})", "arbitrary command rejected"},
      {R"({"action":""})", "arbitrary command rejected"},
      {R"(["cargo_test"])", "arbitrary command rejected"},
      {R"("cargo_test")", "arbitrary command rejected"},
      {R"({"action":"cargo test"})", "arbitrary command rejected"},
      {R"({"action":"git_status;rm"})", "arbitrary command rejected"},
      {R"({"action":"git_push"})", "action unavailable"},
      {R"({"action":"format_disk"})", "action unavailable"},
      {R"({"action":"gradle_test"})", "gradle_test"},
  };
  for (const auto& c : cases) {
    // A row that is not valid JSON would be a mistake in the table, so it stops the test before
    // the parser is judged.
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    auto got = parse_validation_action(*args);
    EXPECT_EQ(got ? *got : got.message(), c.expected) << c.args;
  }
}

// The walk accepts a manifest only if it is the single one within two levels of the workspace. The
// steps build on one another, so their order matters: each adds or removes files left by the step
// before.
TEST(ValidationActions, ManifestWalk) {
  TempDir dir;
  const auto ws = dir.path();
  EXPECT_FALSE(find_manifest_dir(ws, "Cargo.toml"));
  test::write_file(ws / "crates/one/Cargo.toml", "");
  EXPECT_EQ(find_manifest_dir(ws, "Cargo.toml"), ws / "crates/one");
  test::write_file(ws / "other/Cargo.toml", "");
  EXPECT_FALSE(find_manifest_dir(ws, "Cargo.toml"));  // two: neither
  fs::remove(ws / "other/Cargo.toml");
  // Each of these lies within the depth the walk covers, so if one counted there would be several
  // matches and the result would be empty.
  for (const char* hidden : {"target/x/Cargo.toml", "node_modules/Cargo.toml", ".hidden/Cargo.toml"})
    test::write_file(ws / hidden, "");
  EXPECT_EQ(find_manifest_dir(ws, "Cargo.toml"), ws / "crates/one");
  fs::remove_all(ws / "crates");
  // crates/one was two levels down and was found; one level more is out of reach.
  test::write_file(ws / "a/b/c/Cargo.toml", "");  // three levels down
  EXPECT_FALSE(find_manifest_dir(ws, "Cargo.toml"));
  // The workspace folder itself is searched too, not only the folders below it.
  test::write_file(ws / "Cargo.toml", "");
  EXPECT_EQ(find_manifest_dir(ws, "Cargo.toml"), ws);
}

TEST(ValidationActions, Probes) {
  TempDir dir;
  const auto ws = dir.path();
  // Once decoded, "test" is the script npm writes by default, but with ECHO in capitals, doubled
  // spaces and two stray backslashes; none of that may hide it. "build" holds a single space,
  // which counts as no script.
  test::write_file(ws / "package.json", R"({"scripts":{"test":"ECHO \"Error: no test\\\\ specified\"  &&  exit 1","build":" "}})");
  EXPECT_FALSE(package_json_script_dir(ws, "test"));  // the placeholder, in other quotes and case
  EXPECT_FALSE(package_json_script_dir(ws, "build"));
  test::write_file(ws / "package.json", R"({"scripts":{"test":"node --test"}})");
  EXPECT_EQ(package_json_script_dir(ws, "test"), ws);
  test::write_file(ws / "sub/x.py", "");
  test::write_file(ws / "Y.PY", "");
  // sub/x.py is not directly in the folder and Y.PY differs in case, so neither counts.
  EXPECT_FALSE(dir_has_extension(ws, "py"));
  test::write_file(ws / "CMakeLists.txt", "");
  test::write_file(ws / "pyproject.toml", "[tool.PYTEST]");
  test::write_file(ws / "pom.xml", "");
  // CMakeLists.txt without a build folder offers nothing, and neither does the pyproject section
  // in capitals. mvn_test is offered on the strength of pom.xml alone, whether or not this machine
  // has Maven; only planning the command looks for the program.
  EXPECT_EQ(available_validation_actions(ws), (std::vector<std::string>{"npm_test", "mvn_test"}));
  test::write_file(ws / "requirements.txt", "PyTest==8\n");
  fs::create_directories(ws / "build");
  fs::create_directories(ws / ".git");
  test::write_file(ws / "go.mod", "");
  // The list follows a fixed order of actions, not the order in which the files were made. The
  // build folder brings in both cmake_build and ctest, and an empty .git folder is enough for the
  // two git actions.
  EXPECT_EQ(available_validation_actions(ws),
            (std::vector<std::string>{"npm_test", "git_status", "git_diff", "pytest", "go_test", "cmake_build",
                                      "ctest", "mvn_test"}));
}

TEST(ValidationActions, PlansAndTheProjectsOwnGradleWrapper) {
  TempDir dir;
  const auto ws = dir / "ws";
  fs::create_directories(ws);
  script(dir / "bin", "gradle", "exit 0");
  test::ScopedEnv env;
  env.set("PATH", (dir / "bin").string());
  test::write_file(ws / "build.gradle", "");
  // With no wrapper in the project, the program comes from PATH. The gradlew script added next
  // then takes its place, although gradle is still on PATH.
  EXPECT_EQ(plan_validation_command("gradle_test", ws)->program, dir / "bin/gradle");
  script(ws, "gradlew", "exit 0");
  const auto plan = plan_validation_command("gradle_test", ws);
  EXPECT_EQ(plan->program, ws / "gradlew");
  EXPECT_EQ(plan->arguments, std::vector<std::string>{"test"});
  test::write_file(ws / "pom.xml", "");
  // The manifest is there, so the action would be offered, but no plan can be made without the
  // program.
  EXPECT_FALSE(plan_validation_command("mvn_test", ws));  // no mvn on PATH
  EXPECT_FALSE(plan_validation_command("rm_rf", ws));
  EXPECT_EQ(validation_command_line("ctest"), "ctest --test-dir build --output-on-failure");
  // An unknown id does not fail in these three helpers. It gets an empty command line here, and
  // below the default limit of 120 seconds and the general progress kind.
  EXPECT_EQ(validation_command_line("nope"), "");
  EXPECT_EQ(validation_timeout_secs("git_diff"), 20u);
  EXPECT_EQ(validation_timeout_secs("nope"), 120u);
  EXPECT_EQ(validation_progress_kind("cargo_check"), "process.compiling");
  EXPECT_EQ(validation_progress_kind("npm_test"), "process.testing");
  EXPECT_EQ(validation_progress_kind("nope"), "process.validation");
}

// --- the run record -------------------------------------------------------------

TEST(ValidationRecord, ErrorLines) {
  // Two of the four lines count: "error" in any case must open the line and be followed by a mark
  // such as ":" or "[". Summaries like "errors: 2" and "3 errors" are left out, or they would
  // count the same errors again.
  EXPECT_EQ(count_error_lines("error[E0308]: mismatched types\nerrors: 2\n3 errors\nERROR: x", ""), 2u);
  EXPECT_EQ(count_error_lines("", "warning\r\nError: last line without a feed"), 1u);
  EXPECT_EQ(count_error_lines("", ""), 0u);
}

TEST(ValidationRecord, RefusedRunJsonHasAllFourteenMembersInOrder) {
  // The start time is passed in while the end time comes from the clock, so the test can only
  // bound it and must splice the actual value into the expected text.
  const auto r = unavailable_validation_record("npm_test", "req", "task", 12, "Ce projet n'a pas cette validation.");
  EXPECT_GE(r.ended_at, 12u);
  auto text = r.to_json();
  const std::string ended = std::to_string(r.ended_at);
  // Comparing the raw text makes the order of the members part of the check. A missing exit code
  // is written as null, not 0, and the refusal message takes the place of stderr.
  EXPECT_EQ(text, R"({"action_id":"npm_test","request_id":"req","task_id":"task","started_at":12,"ended_at":)" + ended +
                      R"(,"exit_code":null,"status":"UNAVAILABLE","stdout_excerpt":"","stderr_excerpt":"Ce projet n'a pas cette validation.","truncated":false,"timeout":false,"cancelled":false,"process_started":false,"error_count":0})");
  // The flag follows from the status text that was passed in.
  EXPECT_TRUE(early_validation_record("x", "r", "t", 1, "CANCELLED").cancelled);
}

TEST(ValidationRecord, OutcomeDetails) {
  ValidationRunRecord r;
  // One record is reused, so each call has to set all three fields or it would see values from the
  // call before.
  auto detail = [&](const char* status, std::optional<int> code, std::uint32_t errors) {
    r.status = status;
    r.exit_code = code;
    r.error_count = errors;
    return validation_outcome_detail("cargo_test", r);
  };
  // A timed-out or cancelled run carries 137 from the kill, which is left out because the words
  // already say why the run ended. The id is shown with its underscore as a space.
  EXPECT_EQ(detail("TIMED_OUT", 137, 0), "cargo test \xC2\xB7 temps d\xC3\xA9pass\xC3\xA9");
  EXPECT_EQ(detail("CANCELLED", 137, 0), "cargo test \xC2\xB7 annul\xC3\xA9");
  // Without an exit code, PASSED reads as code 0 and FAILED, just below, as code 1. The error
  // count is added only when it is above zero.
  EXPECT_EQ(detail("PASSED", std::nullopt, 0), "cargo test \xC2\xB7 code 0");
  EXPECT_EQ(detail("FAILED", std::nullopt, 1), "cargo test \xC2\xB7 code 1 \xC2\xB7 1 erreurs");
  EXPECT_EQ(detail("FAILED", 101, 0), "cargo test \xC2\xB7 code 101");
  // Nothing ran, so there is no code to report and the name stands alone.
  EXPECT_EQ(detail("UNAVAILABLE", std::nullopt, 0), "cargo test");
}

}  // namespace
}  // namespace mvd
