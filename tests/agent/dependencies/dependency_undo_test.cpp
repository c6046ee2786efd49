// Undoing a dependency install on real folders: which records and sets
// remove the created node_modules, and which leave everything in place.
#include "agent/dependencies/dependency_undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/dependencies/dependency_record.hpp"
#include "agent/dependencies/dependency_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The members are public because the case table below changes them through a DependencyUndo
// reference. From a lambda in a derived test class, protected members could not be reached that
// way.
class DependencyUndo : public ::testing::Test {
 public:
  DependencyUndo() {
    // Journals go to a temporary folder apart from the project, so removing or replacing things in
    // the workspace does not touch them.
    env.set("MVD_DATA_DIR", home.path().string()).set("MVD_TASK_HISTORY_DIR", (home.path() / "hist").string());
    workspace = fs::canonical(tree.path()) / "projet";
    fs::create_directories(workspace / "node_modules" / "left-pad");
    test::write_file(workspace / "node_modules" / "left-pad" / "index.js", "x");
    // This record meets the conditions for removal: an installed npm add for this workspace that
    // created node_modules. Tests then spoil one condition at a time.
    record.task_id = "task-1";
    record.request_id = "req-1";
    record.workspace = workspace.string();
    record.ecosystem = "npm";
    record.operation = "add";
    record.package = "left-pad";
    record.version = "1.3.0";
    record.manifest = "package.json";
    record.lockfile = "package-lock.json";
    record.node_modules_created = true;
    record.status = "INSTALLED";
    record.scripts = "blocked";
    // Comes last because run_files reads operation, package and version from the record.
    files = run_files();
  }
  // The remover is a global hook. An empty function clears the replacement, so later tests delete
  // folders for real again.
  ~DependencyUndo() override { set_dependency_tree_remover({}); }

  // The files of the run's change set for the record.
  std::vector<TaskFileChange> run_files() const {
    // The summaries come from the same functions that a run uses, fed with the three fields set
    // here. The manifest summary for this record is "add left-pad 1.3.0".
    PendingDependencyRequest r;
    r.operation = record.operation;
    r.package = record.package;
    r.version = record.version;
    TaskFileChange manifest, lock;
    manifest.relative_path = "package.json";
    manifest.diff = dependency_manifest_summary(r);
    lock.relative_path = "package-lock.json";
    lock.diff = dependency_lockfile_summary(r);
    return {manifest, lock};
  }
  // Writes the journal first, because undo_dependency_install receives only the request id and has
  // to find the record there. Changes a test makes to the record take effect through this write.
  // An empty ws stands for the fixture's workspace.
  Result<void> undo(std::string ws = {}) {
    EXPECT_TRUE(write_dependency_journal(record));
    return undo_dependency_install("req-1", ws.empty() ? workspace.string() : ws, files);
  }
  // Looks at a file deep in the tree, so a folder that was emptied but left standing does not
  // count as installed.
  bool installed() const { return fs::exists(workspace / "node_modules" / "left-pad" / "index.js"); }

  test::TempDir home, tree;
  test::ScopedEnv env;
  fs::path workspace;
  DependencyEffectRecord record;
  std::vector<TaskFileChange> files;
};

TEST_F(DependencyUndo, TheCreatedFolderIsRemoved) {
  ASSERT_TRUE(undo());
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
  EXPECT_TRUE(undo());  // nothing left to do the second time
}

TEST_F(DependencyUndo, AnotherSpellingOfTheWorkspaceCounts) {
  // Surrounding blanks, a line break and a trailing slash do not make it another workspace.
  ASSERT_TRUE(undo("  " + workspace.string() + "/ \n"));
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
}

// Keeping the folder is a success and not an error: an undo that has nothing it may delete must
// not block the rest. Each row spoils one condition of a record that would otherwise lead to
// removal.
TEST_F(DependencyUndo, EverythingStaysWhenTheRecordDoesNotProveTheFolderIsTheRuns) {
  // This folder has to exist so that its row tests a real but different workspace. "parti" is not
  // created and tests a path that cannot be resolved.
  fs::create_directories(tree.path() / "ailleurs");
  struct Case {
    const char* what;
    std::function<void(DependencyUndo&)> change;
  } cases[] = {
      {"existed before", [](DependencyUndo& t) { t.record.node_modules_existed = true; }},
      {"not created", [](DependencyUndo& t) { t.record.node_modules_created = false; }},
      {"cargo", [](DependencyUndo& t) { t.record.ecosystem = "cargo"; }},
      {"blank task id", [](DependencyUndo& t) { t.record.task_id.clear(); }},
      {"other workspace", [](DependencyUndo& t) { t.record.workspace = (t.tree.path() / "ailleurs").string(); }},
      {"recorded workspace gone", [](DependencyUndo& t) { t.record.workspace = (t.tree.path() / "parti").string(); }},
      {"the agent's patch set", [](DependencyUndo& t) {
         t.files = t.run_files();
         t.files[1].relative_path = "src/index.js";
       }},
      {"a summary the run did not write", [](DependencyUndo& t) { t.files[0].diff = "add left-pad 9.9.9"; }},
      {"no files", [](DependencyUndo& t) { t.files.clear(); }},
  };
  for (const Case& c : cases) {
    // The copies restore the valid state after each row. Without them an earlier change would
    // still be in force and could hide a condition that is no longer checked.
    DependencyEffectRecord kept = record;
    const std::vector<TaskFileChange> kept_files = files;
    c.change(*this);
    EXPECT_TRUE(undo()) << c.what;
    EXPECT_TRUE(installed()) << c.what;
    record = kept;
    files = kept_files;
  }
  // No journal at all.
  EXPECT_TRUE(undo_dependency_install("req-sans-journal", workspace.string(), files));
  EXPECT_TRUE(installed());
}

TEST_F(DependencyUndo, ALinkOutOfTheWorkspaceIsLeftAlone) {
  // The real folder has to go first, since a link cannot be created where something already
  // exists.
  fs::remove_all(workspace / "node_modules");
  const fs::path outside = tree.path() / "dehors";
  fs::create_directories(outside / "left-pad");
  test::write_file(outside / "left-pad" / "index.js", "x");
  fs::create_directory_symlink(outside, workspace / "node_modules");
  ASSERT_TRUE(undo());
  // The link itself stays as well, not just the files behind it.
  EXPECT_TRUE(fs::is_symlink(workspace / "node_modules"));
  EXPECT_TRUE(fs::exists(outside / "left-pad" / "index.js"));
}

TEST_F(DependencyUndo, AFailedRemovalIsReportedAndWhatWentStaysGone) {
  test::write_file(workspace / "node_modules" / "premier.txt", "x");
  // Stands in for a deletion that gets part of the way: one file goes, then the folder reports
  // busy.
  set_dependency_tree_remover([](const fs::path& folder) {
    fs::remove(folder / "premier.txt");
    return std::make_error_code(std::errc::device_or_resource_busy);
  });
  auto r = undo();
  ASSERT_FALSE(r);
  // The system's text is followed by the error number, which is 16 for this condition on Linux.
  EXPECT_EQ(r.message(), "undo failed: Device or resource busy (os error 16)");
  // A failed removal is not rolled back: the deleted file stays away while the package is still
  // there.
  EXPECT_FALSE(fs::exists(workspace / "node_modules" / "premier.txt"));
  EXPECT_TRUE(installed());
}

}  // namespace
}  // namespace mvd
