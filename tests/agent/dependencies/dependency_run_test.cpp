// Carrying out dependency requests: the fixed argument lists and the
// outcome codes, the recording of what a run changed, and real npm and
// cargo runs against the loopback package registry.
#include "agent/dependencies/dependency_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/changes/change_review.hpp"
#include "agent/dependency_fixture.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_history.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(DependencyRunArguments, FixedListsAfterTheirChecks) {
  // The npm lists begin with the path of the npm script, while the cargo lists begin with the
  // subcommand. The registry is joined to its option as a single argument.
  EXPECT_EQ(*npm_install_arguments("/n/npm-cli.js", "left-pad", "1.3.0", "http://r"),
            (Args{"/n/npm-cli.js", "install", "left-pad@1.3.0", "--save-exact", "--ignore-scripts", "--no-audit",
                  "--no-fund", "--registry=http://r"}));
  EXPECT_EQ(*npm_uninstall_arguments("/n/npm-cli.js", "@scope/pkg", "http://r"),
            (Args{"/n/npm-cli.js", "uninstall", "@scope/pkg", "--ignore-scripts", "--no-audit", "--no-fund",
                  "--registry=http://r"}));
  EXPECT_EQ(*cargo_add_arguments("demo-lib", "0.1.0"), (Args{"add", "demo-lib@0.1.0"}));
  EXPECT_EQ(*cargo_remove_arguments("demo-lib"), (Args{"remove", "demo-lib"}));
  // Only an exact version passes, so the range "^1.0" is refused. A package given as a source URL
  // gets a code of its own, distinct from that of a malformed name.
  EXPECT_EQ(npm_install_arguments("c", "left-pad", "^1.0", "r").message(), "DEPENDENCY_NAME_VALIDATION");
  EXPECT_EQ(npm_install_arguments("c", "git+https://x/y", "1.0.0", "r").message(), "DEPENDENCY_URL_SOURCE_REJECTED");
  EXPECT_EQ(cargo_remove_arguments("demo lib").message(), "DEPENDENCY_NAME_VALIDATION");
  EXPECT_TRUE(cargo_remove_arguments("demo-lib"));  // a removal checks no version

  // Slashes, dots and dashes in a real script path must pass. A chaining sign is refused even in
  // the middle of an argument, as in "/opt/no;de/npm-cli.js".
  EXPECT_TRUE(refuse_chained_arguments({"/usr/lib/node_modules/npm/bin/npm-cli.js", "install"}));
  for (const char* bad : {"/opt/no;de/npm-cli.js", "a&&b", "a|b"})
    EXPECT_EQ(refuse_chained_arguments({"install", bad}).message(), "DEPENDENCY_NO_ARBITRARY_COMMAND") << bad;
}

// Both output streams are searched, without regard to case. ENOTFOUND must land on the network
// code: unlike "Not Found" it has no space, so a looser match would take a failed name lookup for
// a missing package. Text that matches nothing falls through to INSTALL_FAILED.
TEST(DependencyRunArguments, FailureClassification) {
  struct Case {
    const char* out;
    const char* err;
    std::string_view code;
  } cases[] = {
      {"", "npm ERR! code E404", "DEPENDENCY_NOT_FOUND"},
      {"Network down", "HTTP 404", "DEPENDENCY_NOT_FOUND"},  // 404 is tested first
      {"", "error: package `x` Not Found in registry", "DEPENDENCY_NOT_FOUND"},
      {"", "npm ERR! code ENOTFOUND", "NETWORK_UNAVAILABLE"},
      {"NETWORK failure", "", "NETWORK_UNAVAILABLE"},
      {"", "ETIMEDOUT", "NETWORK_UNAVAILABLE"},
      {"", "npm error code ECONNREFUSED", "NETWORK_UNAVAILABLE"},
      {"", "error: could not compile", "INSTALL_FAILED"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_dependency_failure(c.out, c.err), c.code) << c.out << c.err;
}

// These tests run no package manager. They change the workspace by hand between the two recording
// calls, so what is recorded can be checked without npm or cargo installed.
class DependencyRunRecording : public ::testing::Test, protected test::DependencyFixture {
 protected:
  // The activity log is the process's own and the tests reuse request ids.
  void SetUp() override { task_activity_log().clear_for_tests(); }
  // Clearing again afterwards keeps this test's events from reaching other tests in the same
  // process.
  void TearDown() override { task_activity_log().clear_for_tests(); }
  // The values are given by position, so they depend on the field order of
  // `PendingDependencyRequest`. Each request has the id "req-run" and the package "left-pad" until
  // a test overwrites them, and removals pass an empty version.
  PendingDependencyRequest request(std::string ecosystem, std::string operation, std::string version = "1.3.0") {
    return PendingDependencyRequest{"req-run", "task-run", workspace.string(), std::move(ecosystem), "left-pad",
                                    std::move(version), registry.base_url(), std::move(operation)};
  }
};

TEST_F(DependencyRunRecording, ChangedFilesBecomeTheAppliedSetAndTheJournal) {
  write_package_json();
  const PendingDependencyRequest r = request("npm", "add");
  // Has to be taken before any file changes. It is the baseline from which the finishing call
  // tells create, modify and delete apart.
  const DependencyRunBefore before = note_dependency_run_before(r, workspace);
  EXPECT_FALSE(before.lockfile);
  EXPECT_FALSE(before.node_modules_existed);
  // What npm does.
  test::write_file(workspace / "package.json", R"({"dependencies":{"left-pad":"1.3.0"}})");
  test::write_file(workspace / "package-lock.json", "{}");
  fs::create_directories(workspace / "node_modules" / "left-pad");

  // Compares the workspace with the baseline, then builds the change set, writes the journal and
  // logs the activity.
  auto done = finish_dependency_change(r, workspace, before);
  ASSERT_TRUE(done) << done.message();
  const TaskChangeSet& set = done->change_set;
  // The new `node_modules` folder adds no entry to the set. It shows only as a flag in the record.
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].relative_path, "package.json");
  EXPECT_EQ(set.files[0].operation, "modify");
  // A dependency run stores a short summary of operation, package and version here, not a patch.
  EXPECT_EQ(set.files[0].diff, "add left-pad 1.3.0");
  EXPECT_EQ(set.files[1].relative_path, "package-lock.json");
  EXPECT_EQ(set.files[1].operation, "create");
  EXPECT_EQ(set.files[1].diff, "lockfile left-pad 1.3.0");
  // The files were changed on disk before the set was built, so it starts out as applied.
  EXPECT_TRUE(set.applied);
  EXPECT_GE(set.cycle, 1u);

  const DependencyEffectRecord& rec = done->record;
  EXPECT_TRUE(rec.node_modules_created);
  EXPECT_FALSE(rec.cargo_cache_touched);
  EXPECT_EQ(rec.status, "INSTALLED");
  EXPECT_EQ(rec.scripts, "blocked");
  EXPECT_EQ(rec.workspace, workspace.string());
  EXPECT_LE(rec.started_at, rec.completed_at);
  EXPECT_FALSE(done->journal_error);
  EXPECT_EQ(DependencyEffectRecord::load("req-run"), rec);

  // Kind and detail are joined so that one comparison covers both, along with the order: manifest
  // first, then lockfile.
  std::vector<std::string> kinds;
  for (const TaskActivityEvent& e : task_activity("req-run")) kinds.push_back(e.kind + ":" + e.detail);
  EXPECT_EQ(kinds, (std::vector<std::string>{"dependency.manifest:package.json",
                                             "dependency.lockfile:package-lock.json"}));
}

TEST_F(DependencyRunRecording, NothingChangedStillWritesTheRecord) {
  write_cargo_toml();
  PendingDependencyRequest r = request("cargo", "remove", "");
  r.package = "demo-lib";
  // Made before the baseline is taken, because the note is an argument of the finishing call and
  // is evaluated first. The folder therefore counts as already there, and `node_modules_created`
  // stays false.
  fs::create_directories(workspace / "node_modules");
  auto done = finish_dependency_change(r, workspace, note_dependency_run_before(r, workspace));
  ASSERT_TRUE(done) << done.message();
  EXPECT_TRUE(done->change_set.files.empty());
  EXPECT_EQ(done->record.status, "REMOVED");
  // Set although no file changed in this test, so the flag follows from the ecosystem and not from
  // a comparison.
  EXPECT_TRUE(done->record.cargo_cache_touched);
  EXPECT_FALSE(done->record.node_modules_created);
  EXPECT_EQ(done->record.scripts, "not-applicable");
  EXPECT_EQ(done->record.manifest, "Cargo.toml");
  EXPECT_EQ(done->record.lockfile, "Cargo.lock");
  EXPECT_TRUE(DependencyEffectRecord::load("req-run"));
}

TEST_F(DependencyRunRecording, AJournalThatCannotBeWrittenIsReportedNotFatal) {
  // The fixture's history folder is "history" under `home`, and a plain file there makes the
  // journal write fail.
  test::write_file(home.path() / "history", "a file where the folder goes");
  write_package_json();
  const PendingDependencyRequest r = request("npm", "remove", "");
  const DependencyRunBefore before = note_dependency_run_before(r, workspace);
  // Present in the baseline and gone afterwards, so the manifest is reported as "delete".
  fs::remove(workspace / "package.json");
  auto done = finish_dependency_change(r, workspace, before);
  ASSERT_TRUE(done) << done.message();
  // By this point the package change is already on disk. The result stays a success and carries
  // the journal failure beside the change set, so the caller still learns which files changed.
  ASSERT_TRUE(done->journal_error);
  EXPECT_FALSE(done->journal_error->empty());
  ASSERT_EQ(done->change_set.files.size(), 1u);
  EXPECT_EQ(done->change_set.files[0].operation, "delete");
  // The summary ends in a blank because the version after the package name is empty.
  EXPECT_EQ(done->change_set.files[0].diff, "remove left-pad ");
  EXPECT_FALSE(DependencyEffectRecord::load("req-run"));
}

// Adds the real run to the recording fixture and so takes over its log clearing and request
// defaults. Tests skip themselves when the tool they need isn't there.
class DependencyRealRun : public DependencyRunRecording {
 protected:
  // Each run gets a fresh `TaskControl`, so no state of that object passes from one run to the
  // next.
  Result<DependencyRunResult> run(const PendingDependencyRequest& r) {
    return run_dependency_change(r, workspace, std::make_shared<TaskControl>());
  }
};

TEST_F(DependencyRealRun, NpmInstallThenUninstall) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  publish_left_pad();
  write_package_json();
  // A project .npmrc that points elsewhere loses to the checked registry.
  test::write_file(workspace / ".npmrc", "registry=http://127.0.0.1:9/\n");
  auto installed = run(request("npm", "add"));
  ASSERT_TRUE(installed) << installed.message();
  // The version stands without a caret because the install passes `--save-exact`.
  EXPECT_NE(test::read_file(workspace / "package.json").find(R"("left-pad": "1.3.0")"), std::string::npos);
  EXPECT_NE(test::read_file(workspace / "package-lock.json").find("left-pad"), std::string::npos);
  EXPECT_EQ(test::read_file(workspace / "node_modules" / "left-pad" / "dist" / "index.js"), test::kLeftPadIndex);
  ASSERT_EQ(installed->change_set.files.size(), 2u);
  EXPECT_EQ(installed->change_set.files[1].operation, "create");
  EXPECT_TRUE(installed->record.node_modules_created);
  EXPECT_EQ(DependencyEffectRecord::load("req-run"), installed->record);
  // Finding the tarball among the registry's own requests shows that the package came from the
  // loopback server and not from an npm cache or another host.
  bool tarball_fetched = false;
  for (const auto& q : registry.requests()) tarball_fetched |= q.target == "/left-pad/-/left-pad-1.3.0.tgz";
  EXPECT_TRUE(tarball_fetched);

  PendingDependencyRequest removal = request("npm", "remove", "");
  // A second id gives the removal a journal of its own instead of replacing that of the install.
  removal.request_id = "req-run-2";
  auto removed = run(removal);
  ASSERT_TRUE(removed) << removed.message();
  EXPECT_EQ(test::read_file(workspace / "package.json").find("left-pad"), std::string::npos);
  EXPECT_EQ(removed->record.status, "REMOVED");
  // The earlier install left the folder in place, so this run reports it as existing and not as
  // created.
  EXPECT_FALSE(removed->record.node_modules_created);
  EXPECT_TRUE(removed->record.node_modules_existed);
}

TEST_F(DependencyRealRun, UndoAllOfTheRunsSetRestoresTheFilesAndRemovesNodeModules) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  publish_left_pad();
  write_package_json();
  // Kept as exact text, since undo has to bring back the same bytes.
  const std::string manifest = test::read_file(workspace / "package.json");
  auto installed = run(request("npm", "add"));
  ASSERT_TRUE(installed) << installed.message();

  // The agent's own patch set of the same request keeps the packages.
  TaskChangeSet patch = installed->change_set;
  // Leaves only the package.json entry. With a patch as its diff in place of the run's summary,
  // the copy looks like an edit made by the agent.
  patch.files.resize(1);
  patch.files[0].diff = "--- a/package.json\n+++ b/package.json\n";
  patch.files[0].disposition = "discarded";  // nothing to restore on disk
  // Runs before the real undo, while the packages are still there to be kept.
  auto kept = review_change_set("undo_all", "", patch);
  ASSERT_TRUE(kept) << kept.message();
  EXPECT_TRUE(fs::is_directory(workspace / "node_modules" / "left-pad"));

  // The run's own set goes further: the manifest gets its old text back, the lockfile it created
  // is deleted, and `node_modules` goes too.
  auto undone = review_change_set("undo_all", "", installed->change_set);
  ASSERT_TRUE(undone) << undone.message();
  EXPECT_EQ(test::read_file(workspace / "package.json"), manifest);
  EXPECT_FALSE(fs::exists(workspace / "package-lock.json"));
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
}

TEST_F(DependencyRealRun, InstallScriptsNeverRun) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  // Lies outside the workspace, so nothing npm does to the project can create or remove it.
  const fs::path marker = home.path() / "postinstall-ran";
  // The raw string is split in two so that the marker path can be placed inside the script, whose
  // double quotes are escaped for JSON.
  const std::string v = registry.add_npm_release(
      "left-pad", "1.3.0",
      R"({"main":"dist/index.js","scripts":{"postinstall":"node -e \"require('fs').writeFileSync(')" +
          marker.string() + R"(','x')\""}})",
      {{"dist/index.js", test::kLeftPadIndex}});
  registry.add_npm_package("left-pad", test::npm_document("left-pad", "1.3.0", {{"1.3.0", v}}));
  write_package_json();
  auto installed = run(request("npm", "add"));
  ASSERT_TRUE(installed) << installed.message();
  // Shows that the package was really installed. Without this check, a missing marker could also
  // mean that npm never got as far as the script.
  EXPECT_TRUE(fs::exists(workspace / "node_modules" / "left-pad" / "package.json"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DependencyRealRun, MissingVersionAndStoppedRegistryMapToTheirCodes) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  publish_left_pad();
  write_package_json();
  PendingDependencyRequest unknown = request("npm", "add");
  // No package of this name was published to the registry.
  unknown.package = "inconnu";
  EXPECT_EQ(run(unknown).message(), "DEPENDENCY_NOT_FOUND");
  // npm says ETARGET for a version the registry does not list.
  EXPECT_EQ(run(request("npm", "add", "9.9.9")).message(), "INSTALL_FAILED");
  PendingDependencyRequest stopped = request("npm", "add");
  {
    // The registry ends with this block, so the address copied from it no longer has a server
    // behind it when the run starts.
    test::PackageRegistry gone;
    stopped.registry = gone.base_url();
  }
  EXPECT_EQ(run(stopped).message(), "NETWORK_UNAVAILABLE");
  // None of the failed runs may leave a journal, although they share the id that is loaded here.
  EXPECT_FALSE(DependencyEffectRecord::load("req-run"));
  EXPECT_EQ(run(request("python", "add")).message(), "DEPENDENCY_UNSUPPORTED_ECOSYSTEM");
}

TEST_F(DependencyRealRun, CargoAddThenRemove) {
  if (!have("cargo")) GTEST_SKIP() << "cargo is not installed";
  registry.add_crate_release("demo-lib", "0.1.0", "pub fn demo() -> u32 { 7 }\n");
  write_cargo_toml();
  PendingDependencyRequest add = request("cargo", "add", "0.1.0");
  // The request helper fills in "left-pad", so the crate name has to be set separately.
  add.package = "demo-lib";
  auto added = run(add);
  ASSERT_TRUE(added) << added.message();
  EXPECT_NE(test::read_file(workspace / "Cargo.toml").find("demo-lib = \"0.1.0\""), std::string::npos);
  ASSERT_EQ(added->change_set.files.size(), 2u);  // cargo add writes Cargo.lock too
  EXPECT_EQ(added->change_set.files[1].relative_path, "Cargo.lock");
  EXPECT_TRUE(added->record.cargo_cache_touched);
  EXPECT_EQ(added->record.scripts, "not-applicable");

  // Copying the request keeps its id, so the journal of the removal replaces that of the addition.
  // The version is cleared because a removal has none.
  PendingDependencyRequest remove = add;
  remove.operation = "remove";
  remove.version.clear();
  auto removed = run(remove);
  // Only this one code leads to a skip. Other failures go on to the assertion below and fail the
  // test.
  if (!removed && removed.message() == "INSTALL_FAILED") GTEST_SKIP() << "this cargo has no `cargo remove`";
  ASSERT_TRUE(removed) << removed.message();
  EXPECT_EQ(test::read_file(workspace / "Cargo.toml").find("demo-lib"), std::string::npos);
  EXPECT_EQ(removed->record.status, "REMOVED");
}

}  // namespace
}  // namespace mvd
