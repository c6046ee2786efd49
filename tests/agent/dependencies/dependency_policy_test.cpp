// The dependency workspace policy and the manifest change record, on real
// folders; the recorded cycles read back through the real mvd-ipc tool.
#include "agent/dependencies/dependency_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/tasks/task_history.hpp"
#include "app/data_dir.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The tests build real folders and links, write the root list or set its variable, and compare the
// policy's answer as text. The derived fixture reuses the same tree to record manifest changes: it
// writes the files as they stand after a change, passes the earlier contents along, and checks the
// change set both as returned and as read back from the history folder. Expected paths are
// canonical because both functions resolve links before they answer.
class DependencyPolicyTest : public ::testing::Test {
 protected:
  DependencyPolicyTest() : data_override_(data.path()) {
    // With both variables unset, the data folder comes from the override and the roots from the
    // file, unless a test sets the root variable itself.
    env.unset("MVD_DATA_DIR").unset("MVD_APPLY_SANDBOX").set("MVD_TASK_HISTORY_DIR", history.path().string());
    fs::create_directories(tree / "project" / "sub");
    fs::create_directories(tree / "other");
    tree.write("file.txt", "x");
    fs::create_directory_symlink(tree / "project", tree / "link");
    // The temporary folder may itself lie behind a link, so comparing with the plain path could
    // fail on some systems.
    project = fs::canonical(tree / "project");
  }
  // Folds both results into one string, so a path and a refusal can be checked by the same
  // comparison.
  static std::string outcome(const Result<fs::path>& r) { return r.ok() ? r->string() : r.message(); }
  void sandbox_file(const std::string& text) { data.write("apply-sandbox.txt", text); }

  test::TempDir data, tree, history;
  test::ScopedEnv env;
  fs::path project;

 private:
  // Declared last and therefore destroyed first, while the data folder it points to still exists.
  ScopedDataDirOverride data_override_;
};

// Neither a variable nor a file names a root here, and the answer is a refusal: no configuration
// does not mean no limit.
TEST_F(DependencyPolicyTest, NoRootsRefuseEveryWorkspace) {
  EXPECT_EQ(outcome(dependency_workspace_policy(project.string())), "DEPENDENCY_SANDBOX_ONLY");
}

TEST_F(DependencyPolicyTest, WorkspaceFailureTextsComeBackAsTheyAre) {
  // The project is a valid root, so the answers below come from the workspace text itself and not
  // from an empty root list.
  sandbox_file(project.string() + "\n");
  // Spaces and tabs count as no workspace at all.
  EXPECT_EQ(outcome(dependency_workspace_policy(" \t")), "workspace is required");
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "missing").string())),
            "Workspace inaccessible: No such file or directory");
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "file.txt").string())), "workspace is not a directory");
}

TEST_F(DependencyPolicyTest, RootsFromTheFileMatchByCanonicalFolder) {
  // CRLF, a comment, an indented root, a vanished root before the good one.
  sandbox_file("# roots\r\n" + (tree / "gone").string() + "\r\n   " + (tree / "link").string() + "/.  \r\n");
  // Blanks and the line break around the argument are trimmed before the comparison.
  EXPECT_EQ(outcome(dependency_workspace_policy("  " + project.string() + "\n")), project.string());
  // Both the listed root and this workspace go through the link, and the answer is the real
  // folder, so later steps work on one path whatever spelling came in.
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "link").string())), project.string());
  // Only the root itself matches. A folder inside it is refused, and so are its parent and a
  // sibling.
  EXPECT_EQ(outcome(dependency_workspace_policy((project / "sub").string())), "DEPENDENCY_SANDBOX_ONLY");
  EXPECT_EQ(outcome(dependency_workspace_policy(tree.path().string())), "DEPENDENCY_SANDBOX_ONLY");
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "other").string())), "DEPENDENCY_SANDBOX_ONLY");
}

TEST_F(DependencyPolicyTest, TheEnvironmentBeatsTheFileEvenWhenEmpty) {
  sandbox_file(project.string() + "\n");
  // Set but empty is different from unset: it replaces the file with an empty list, so even the
  // root listed there is refused.
  env.set("MVD_APPLY_SANDBOX", "");
  EXPECT_EQ(outcome(dependency_workspace_policy(project.string())), "DEPENDENCY_SANDBOX_ONLY");
  // The variable takes several roots separated by colons. The vanished one is passed over and the
  // one after it still counts, while the project from the file stays refused.
  env.set("MVD_APPLY_SANDBOX", (tree / "gone").string() + ":" + (tree / "other").string());
  EXPECT_EQ(outcome(dependency_workspace_policy(project.string())), "DEPENDENCY_SANDBOX_ONLY");
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "other").string())), fs::canonical(tree / "other").string());
}

TEST_F(DependencyPolicyTest, ProtectedWordsAnywhereInThePathAreRefused) {
  std::string roots;
  // Every folder is also listed as a root, so a refusal can come only from its name. The words
  // match in any letter case and as part of a longer name; "guard-rail" is the counterexample,
  // since the hyphen breaks the word.
  for (const char* name : {"Projet-GuardRail", "MIRVALDE-data", "x/Mvd-Local-GGUF/y", "guard-rail"}) {
    fs::create_directories(tree / name);
    roots += (tree / name).string() + "\n";
  }
  sandbox_file(roots);
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "Projet-GuardRail").string())), "DEPENDENCY_SANDBOX_ONLY");
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "MIRVALDE-data").string())), "DEPENDENCY_SANDBOX_ONLY");
  // The last folder is harmless here; the word sits in its parent, so the whole path has to be
  // searched.
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "x/Mvd-Local-GGUF/y").string())), "DEPENDENCY_SANDBOX_ONLY");
  // The test folders themselves hold none of the words.
  EXPECT_EQ(outcome(dependency_workspace_policy((tree / "guard-rail").string())),
            fs::canonical(tree / "guard-rail").string());
}

// Inherits the tree and the history folder, so each test starts with no recorded cycles.
class ManifestRecordTest : public DependencyPolicyTest {
 protected:
  std::vector<PersistedTaskHistory> histories() const { return task_history_list(); }
};

TEST_F(ManifestRecordTest, ModifyCreateDeleteAndBackslashPaths) {
  tree.write("project/package.json", R"({"dependencies":{"left-pad":"1.3.0"}})");
  // The byte ff is not valid UTF-8. It is there to tell the hash, taken from raw bytes, from the
  // stored text, which has to be valid for JSON.
  tree.write("project/package-lock.json", "{\"lockfileVersion\":3,\"x\":\"\xff\"}");
  tree.write("project/sub/Cargo.lock", "lock");
  // The last field is the content before the change, and nullopt means the file did not exist. The
  // operation follows from that and from the disk: yarn.lock has old text but no file now, so it
  // is a delete.
  const std::vector<DependencyFileChange> changes = {
      {"package.json", "dépendance ajoutée : left-pad", R"({"dependencies":{}})"},
      {"package-lock.json", "fichier de verrouillage créé", std::nullopt},
      {"yarn.lock", "supprimé", "old lock"},
      {"sub\\Cargo.lock", "mis à jour", "old"},
  };
  // The workspace is given through the link and with blanks around it, yet the record must name
  // the real project folder.
  auto set = record_dependency_manifest_changes("req-1", "task-1", " " + (tree / "link").string() + " ", changes);
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_EQ(set->request_id, "req-1");
  EXPECT_EQ(set->task_id, "task-1");
  EXPECT_EQ(set->workspace, project.string());
  EXPECT_TRUE(set->applied);
  EXPECT_FALSE(set->closed);
  EXPECT_FALSE(set->application_eligible);
  EXPECT_EQ(set->cycle, 1u);
  EXPECT_EQ(set->guardrail_verdict, "");
  ASSERT_EQ(set->files.size(), 4u);

  const TaskFileChange& modified = set->files[0];
  EXPECT_EQ(modified.relative_path, "package.json");
  EXPECT_EQ(modified.operation, "modify");
  // The earlier hash is computed from the content passed in, the later one from the file on disk.
  EXPECT_EQ(modified.before_hash, ContentHash{content_hash(R"({"dependencies":{}})")});
  EXPECT_EQ(modified.after_hash, ContentHash{content_hash(R"({"dependencies":{"left-pad":"1.3.0"}})")});
  // One line was replaced by another, which counts as one addition and one deletion.
  EXPECT_EQ(modified.additions, 1u);
  EXPECT_EQ(modified.deletions, 1u);
  // The caller's summary takes the place of a diff, and the line list stays empty.
  EXPECT_EQ(modified.diff, "dépendance ajoutée : left-pad");
  EXPECT_TRUE(modified.lines.empty());
  EXPECT_EQ(modified.disposition, "retained");
  EXPECT_EQ(modified.previous_content, R"({"dependencies":{}})");
  EXPECT_EQ(modified.proposed_content, R"({"dependencies":{"left-pad":"1.3.0"}})");

  const TaskFileChange& created = set->files[1];
  EXPECT_EQ(created.operation, "create");
  EXPECT_FALSE(created.before_hash.has_value());
  // Hashing the raw bytes lets a later comparison with the file succeed even though the stored
  // text differs from it.
  EXPECT_EQ(created.after_hash, ContentHash{content_hash("{\"lockfileVersion\":3,\"x\":\"\xff\"}")});
  EXPECT_EQ(created.deletions, 0u);
  EXPECT_EQ(created.previous_content, "");
  // The invalid byte became ef bf bd, the UTF-8 form of the replacement character.
  EXPECT_EQ(created.proposed_content, "{\"lockfileVersion\":3,\"x\":\"\xef\xbf\xbd\"}");

  const TaskFileChange& deleted = set->files[2];
  EXPECT_EQ(deleted.operation, "delete");
  EXPECT_EQ(deleted.before_hash, ContentHash{content_hash("old lock")});
  EXPECT_FALSE(deleted.after_hash.has_value());
  EXPECT_EQ(deleted.proposed_content, "");

  // Backslashes are turned into slashes before the file is looked up; the existing Cargo.lock is
  // found, which makes this a modify.
  EXPECT_EQ(set->files[3].relative_path, "sub/Cargo.lock");
  EXPECT_EQ(set->files[3].operation, "modify");

  const auto stored = histories();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].cycles.size(), 1u);
  // Comparing the whole change set shows that no field is lost on the way through the history
  // file.
  EXPECT_EQ(stored[0].cycles[0], *set);
}

TEST_F(ManifestRecordTest, ABadPathRejectsTheWholeRecord) {
  tree.write("project/package.json", "{}");
  // The samples climb out with "..", start at a root in either slash style, or contain a colon.
  // "sub/../../x" starts inside but ends one level above the project.
  for (const char* bad : {"../package.json", "sub/../../x", "/etc/passwd", "\\etc\\passwd", "C:package.json",
                          "node_modules/a:b"}) {
    // The good entry comes first, so a record that stored entries as it went would leave a trace
    // of it.
    const std::vector<DependencyFileChange> changes = {{"package.json", "ok", "{}"}, {bad, "bad", std::nullopt}};
    auto set = record_dependency_manifest_changes("req-bad", "task-bad", project.string(), changes);
    ASSERT_FALSE(set.ok()) << bad;
    EXPECT_EQ(set.message(), "manifest path rejected") << bad;
  }
  EXPECT_TRUE(histories().empty());
  // The listing could skip a file it cannot use, so the absence of the file is checked as well.
  EXPECT_FALSE(fs::exists(task_history_file(history.path(), "req-bad")));
}

TEST_F(ManifestRecordTest, TheWorkspaceCheckTextStopsTheRecord) {
  auto set = record_dependency_manifest_changes("req-w", "task-w", (tree / "missing").string(), {});
  ASSERT_FALSE(set.ok());
  // This text differs from the policy's "Workspace inaccessible", so callers cannot match both
  // with one string.
  EXPECT_EQ(set.message(), "workspace is inaccessible: No such file or directory");
  set = record_dependency_manifest_changes("req-w", "task-w", (tree / "file.txt").string(), {});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.message(), "workspace is not a directory");
  EXPECT_TRUE(histories().empty());
}

TEST_F(ManifestRecordTest, ALinkOutOfTheWorkspaceIsNotRead) {
  tree.write("secret.txt", "outside bytes");
  // The link's name is inside the project but its target is not, so checking the path text alone
  // would let it through.
  fs::create_symlink(tree / "secret.txt", project / "package.json");
  const std::vector<DependencyFileChange> changes = {{"package.json", "s", "{}"}};
  auto set = record_dependency_manifest_changes("req-l", "task-l", project.string(), changes);
  ASSERT_TRUE(set.ok()) << set.message();
  // The outside file is treated as absent. With earlier content given, the change becomes a
  // delete, and none of the outside bytes reach the record.
  EXPECT_EQ(set->files[0].operation, "delete");
  EXPECT_FALSE(set->files[0].after_hash.has_value());
  EXPECT_EQ(set->files[0].proposed_content, "");
}

TEST_F(ManifestRecordTest, CyclesOneThenTwoShowUpInTaskHistoryList) {
  tree.write("project/package.json", R"({"dependencies":{"left-pad":"1.3.0"}})");
  auto first = record_dependency_manifest_changes("req-ipc", "task-ipc", project.string(),
                                                  std::vector<DependencyFileChange>{{"package.json", "a", "{}"}});
  ASSERT_TRUE(first.ok()) << first.message();
  // An empty change list still makes a cycle. The number rises because the request id is the same
  // as before.
  auto second = record_dependency_manifest_changes("req-ipc", "task-ipc", project.string(), {});
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(first->cycle, 1u);
  EXPECT_EQ(second->cycle, 2u);
  EXPECT_TRUE(second->files.empty());

  // The tool is a separate process and cannot see the data folder override held in this one; it
  // finds the records through the history variable.
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto line = tool.ask(R"({"id":1,"cmd":"task_history_list"})");
  ASSERT_TRUE(line.has_value());
  auto answer = json::parse(*line);
  ASSERT_TRUE(answer.ok()) << *line;
  // A missing ok field is read as false, so the check fails with the answer line instead of
  // following a null pointer.
  ASSERT_EQ(answer->get("ok") ? answer->get("ok")->as_bool() : false, true) << *line;
  const json::Array& listed = answer->get("value")->as_array();
  ASSERT_EQ(listed.size(), 1u) << *line;
  EXPECT_EQ(*listed[0].get_string("request_id"), "req-ipc");
  EXPECT_EQ(*listed[0].get_string("task_id"), "task-ipc");
  EXPECT_EQ(*listed[0].get_string("workspace"), project.string());
  const json::Array& cycles = listed[0].get("cycles")->as_array();
  ASSERT_EQ(cycles.size(), 2u);
  // Cycles are listed oldest first.
  EXPECT_EQ(cycles[0].get("cycle")->as_number().u64(), 1u);
  EXPECT_EQ(cycles[1].get("cycle")->as_number().u64(), 2u);
  for (const json::Value& c : cycles) EXPECT_TRUE(c.get("applied")->as_bool());
  const json::Value& file = cycles[0].get("files")->as_array().at(0);
  EXPECT_EQ(*file.get_string("relative_path"), "package.json");
  EXPECT_EQ(*file.get_string("operation"), "modify");
  EXPECT_EQ(*file.get_string("disposition"), "retained");
}

}  // namespace
}  // namespace mvd
