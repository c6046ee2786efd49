// Task authorization, the apply sandbox, the workspace root check and the
// automatic application rules, on real folders.
#include "agent/tasks/task_authorization.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "agent/tasks/apply_sandbox.hpp"
#include "app/data_dir.hpp"
#include "records/content_hash.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Gives each test two real folders, a file, a link to the first folder and a private data folder,
// with both environment variables unset so that the machine's own settings do not decide the
// outcome.
class TaskAuthorizationTest : public ::testing::Test {
 protected:
  TaskAuthorizationTest() : data_override_(data.path()) {
    env.unset("MVD_DATA_DIR").unset("MVD_APPLY_SANDBOX");
    fs::create_directories(tree.path() / "D" / "sub");
    fs::create_directories(tree.path() / "D2");
    tree.write("file.txt", "x");
    fs::create_directory_symlink(tree.path() / "D", tree.path() / "link to D");
    // The code under test answers with real paths, and the temporary folder's own path may contain
    // links, so expectations are built from the resolved form.
    d = fs::canonical(tree.path() / "D");
    d2 = fs::canonical(tree.path() / "D2");
    clear_task_authorizations_for_tests();
  }
  ~TaskAuthorizationTest() override { clear_task_authorizations_for_tests(); }
  // Grants are process-wide: each test starts from none and takes ids of
  // its own.
  std::string task(const char* name) const {
    // For example "SandboxRootLists/t", so equal short names in different tests do not meet in the
    // shared table of grants.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
  }
  static std::string message(const Result<TaskAuthorization>& r) { return r.ok() ? "ok" : r.message(); }

  // Members are built in order of declaration, and data_override_ needs this folder's path, so
  // data has to come first. In reverse, the override ends before the folder object does.
  test::TempDir data;
  test::TempDir tree;
  test::ScopedEnv env;
  fs::path d, d2;

 private:
  ScopedDataDirOverride data_override_;
};

TEST_F(TaskAuthorizationTest, WorkspaceRootTexts) {
  EXPECT_EQ(require_workspace_dir(" \t\n").error().message, "workspace is required");
  EXPECT_EQ(require_workspace_dir((tree.path() / "file.txt").string()).error().message,
            "workspace is not a directory");
  EXPECT_EQ(require_workspace_dir((tree.path() / "missing").string()).error().message,
            "Workspace inaccessible: No such file or directory");
  // Text that looks like a remote host is not treated specially: it is taken as a relative path,
  // which does not exist.
  EXPECT_EQ(require_workspace_dir("ssh:prod").error().message, "Workspace inaccessible: No such file or directory");
  // Through a link, with "/./" and white space around: the real folder.
  auto r = require_workspace_dir("  " + (tree.path() / "link to D").string() + "/./sub/..\n");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, d);
}

TEST_F(TaskAuthorizationTest, AuthorizeGivesTheRootTextsAndTheRealPath) {
  EXPECT_EQ(message(authorize_task("r", task("t"), "  ", false)), "workspace is required");
  EXPECT_EQ(message(authorize_task("r", task("t"), (tree.path() / "file.txt").string(), false)),
            "workspace is not a directory");
  EXPECT_EQ(message(authorize_task("r", task("t"), (tree.path() / "nope").string(), false)),
            "Workspace inaccessible: No such file or directory");
  // None of the three refusals may leave a grant behind.
  EXPECT_FALSE(task_authorization_for(task("t")));
  // All three texts are trimmed before use, and the folder is stored with its link resolved, so
  // later comparisons work on real paths.
  auto granted = authorize_task(" r ", " " + task("t") + " ", " " + (tree.path() / "link to D").string() + "/./ ", false);
  ASSERT_TRUE(granted.ok()) << granted.message();
  EXPECT_EQ(*granted, (TaskAuthorization{"r", task("t"), d.string(), false}));
  EXPECT_EQ(task_authorization_for(task("t")), *granted);
  EXPECT_FALSE(task_authorization_for(" " + task("t")));  // lookups take the id as given
}

TEST_F(TaskAuthorizationTest, StructuralFlagCarriesOverOnlyForTheSameFolder) {
  const std::string t = task("t");
  // The steps run against one task id, and each sees the grant left by the last. The link leads to
  // the same real folder, so the flag stays although it was not asked for. Moving to D2 clears it,
  // and going back to D does not revive it, since the task has just one grant and the older one
  // was replaced.
  struct Step {
    fs::path folder;
    bool asked;
    bool stored;
  } steps[] = {{tree.path() / "D", true, true},
               {tree.path() / "link to D", false, true},
               {tree.path() / "D2", false, false},
               {tree.path() / "D", false, false}};
  for (const auto& s : steps) {
    auto r = authorize_task("r", t, s.folder.string(), s.asked);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->structural, s.stored) << s.folder;
  }
}

TEST_F(TaskAuthorizationTest, SandboxFromTheEnvironment) {
  const std::string t = task("t");
  env.set("MVD_APPLY_SANDBOX", tree.path().string());  // the parent: outside
  EXPECT_EQ(message(authorize_task("r", t, d.string(), false)), "workspace is outside the authorized sandbox");
  EXPECT_FALSE(task_authorization_for(t));
  // A root that does not exist is passed over instead of failing the list, and the second root
  // matches once its link is resolved.
  env.set("MVD_APPLY_SANDBOX", "/nonexistent:" + (tree.path() / "link to D").string());
  EXPECT_EQ(message(authorize_task("r", t, d.string(), false)), "ok");
  // Set but empty: no roots, and the file beside is not read.
  data.write("apply-sandbox.txt", d2.string() + "\n");
  // An empty list of roots means no restriction here. The file names only D2, so if it were read
  // the next authorization of D would be refused, as it is once the variable is unset.
  env.set("MVD_APPLY_SANDBOX", "");
  EXPECT_TRUE(apply_sandbox_roots().empty());
  EXPECT_EQ(message(authorize_task("r", t, d.string(), false)), "ok");
  env.unset("MVD_APPLY_SANDBOX");
  EXPECT_EQ(apply_sandbox_roots(), std::vector<std::string>{d2.string()});
  EXPECT_EQ(message(authorize_task("r", t, d.string(), false)), "workspace is outside the authorized sandbox");
}

TEST_F(TaskAuthorizationTest, SandboxRootLists) {
  using V = std::vector<std::string>;
  // Empty entries disappear, so a doubled or trailing colon adds no root.
  EXPECT_EQ(sandbox_roots_from_env_value("a::b:"), (V{"a", "b"}));
  EXPECT_EQ(sandbox_roots_from_env_value(""), V{});
  EXPECT_EQ(sandbox_roots_from_env_value(":"), V{});
  EXPECT_EQ(sandbox_roots_from_env_value("\"/x y\": /z "), (V{"\"/x y\"", " /z "}));  // no quoting, untrimmed
  // Lines are trimmed, and "#" starts a comment only as the first visible character, so "/srv/b#1"
  // is a path. Order and duplicates are kept.
  EXPECT_EQ(sandbox_roots_from_file_text("# comment\r\n\r\n  /srv/a  \r\n   # indented comment\n/srv/b#1\n\t\n/srv/a"),
            (V{"/srv/a", "/srv/b#1", "/srv/a"}));
  EXPECT_EQ(sandbox_roots_from_file_text("#only\n\n"), V{});
  // A folder where the file is expected reads as no roots.
  fs::create_directory(data.path() / "apply-sandbox.txt");
  // The fixture left the variable unset, so this call does go to the file's path.
  EXPECT_TRUE(apply_sandbox_roots().empty());
}

TEST_F(TaskAuthorizationTest, WorkspaceInSandboxComparesWholeCanonicalPaths) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(workspace_in_sandbox(d, V{"/missing", (tree.path() / "link to D").string()}));
  // The root is resolved first, so "sub/.." is D itself.
  EXPECT_TRUE(workspace_in_sandbox(d, V{(tree.path() / "D" / "sub" / "..").string()}));
  // A root covers exactly its own folder, neither the ones below nor, as the next line shows, the
  // ones above.
  EXPECT_FALSE(workspace_in_sandbox(d / "sub", V{d.string()}));
  EXPECT_FALSE(workspace_in_sandbox(d, V{tree.path().string()}));
  EXPECT_FALSE(workspace_in_sandbox(d, V{d.string() + "x"}));
  // An empty list matches nothing here, though authorize_task accepts any folder when there are no
  // roots. Callers have to deal with the empty list before they ask.
  EXPECT_FALSE(workspace_in_sandbox(d, V{}));
}

TEST_F(TaskAuthorizationTest, AutonomyAllowsAutoApply) {
  const std::string t = task("t");
  // approve_task depends on a stored grant, and none exists yet. The two lines after the grant
  // show that its folder is compared by real path and does not extend to subfolders.
  EXPECT_FALSE(autonomy_allows_auto_apply("approve_task", t, d.string(), true));
  ASSERT_TRUE(authorize_task("r", t, d.string(), false).ok());
  EXPECT_TRUE(autonomy_allows_auto_apply("approve_task", t, (tree.path() / "link to D").string(), true));
  EXPECT_FALSE(autonomy_allows_auto_apply("approve_task", t, (d / "sub").string(), true));
  EXPECT_FALSE(autonomy_allows_auto_apply("approve_task", t, d.string(), false));
  // These two modes need no grant, as "other" has none. The mode is trimmed but its case counts,
  // so Safe_auto is unknown and refused.
  EXPECT_TRUE(autonomy_allows_auto_apply(" safe_auto ", "other", d.string(), true));
  EXPECT_TRUE(autonomy_allows_auto_apply("autonomous_workspace", "other", d.string(), true));
  EXPECT_FALSE(autonomy_allows_auto_apply("Safe_auto", "other", d.string(), true));
  EXPECT_FALSE(autonomy_allows_auto_apply("always_ask", t, d.string(), true));
  EXPECT_FALSE(autonomy_allows_auto_apply("safe_auto", t, (tree.path() / "file.txt").string(), true));
  env.set("MVD_APPLY_SANDBOX", d2.string());
  // The sandbox binds the modes without a grant as well.
  EXPECT_FALSE(autonomy_allows_auto_apply("safe_auto", t, d.string(), true));
  EXPECT_TRUE(autonomy_allows_auto_apply("safe_auto", t, d2.string(), true));
}

TEST_F(TaskAuthorizationTest, OperationClasses) {
  for (const char* op : {"create", " Create ", "MODIFY", "\tmodify\n"}) EXPECT_TRUE(is_automatic_operation(op)) << op;
  for (const char* op : {"move", "Delete", " rename "}) EXPECT_TRUE(is_structural_operation(op)) << op;
  // An operation can belong to neither class. The rules below refuse such a one as not automatic;
  // they do not ask for authorization.
  for (const char* op : {"copy", "", "create!", "re name"}) {
    EXPECT_FALSE(is_automatic_operation(op)) << op;
    EXPECT_FALSE(is_structural_operation(op)) << op;
  }
}

TEST_F(TaskAuthorizationTest, FingerprintStreamsTheFilesThroughContentHash) {
  // With no input the hash stays at its starting value, the 64-bit FNV offset basis.
  EXPECT_EQ(candidate_fingerprint_text({}), 14695981039346656037ull);
  EXPECT_EQ(content_hash(""), 14695981039346656037ull);
  EXPECT_EQ(content_hash("a"), 0xaf63dc4c8601ec8cull);  // published FNV-1a 64 test vector
  EXPECT_EQ(content_hash("foobar"), 0x85944171f73967e8ull);
  const std::vector<CandidateFileRef> files = {{"src/a.rs", "modify", "", "fn a() {}"},
                                                {"b.txt", "rename", "c.txt", ""}};
  // Each file adds its path, its second path and its content, each followed by a line feed, so the
  // empty second path of a.rs shows as a blank line. The operation itself is not part of the text.
  EXPECT_EQ(candidate_fingerprint_text(files), content_hash("src/a.rs\n\nfn a() {}\nb.txt\nc.txt\n\n"));
}

class AutoApply : public TaskAuthorizationTest {
 protected:
  struct Case {
    const char* name;
    std::vector<CandidateFileRef> files;
    AutoApplyCounters counters;
    std::optional<std::uint64_t> previous;
    std::string expected;  // the reason, "structural" or "ready"
  };
  // Runs the decision with D as the task's folder and folds the outcome into one word, so the
  // tables can compare strings. The view only refers to the texts passed in, which must live until
  // the call returns.
  std::string decide(const Case& c, std::string_view task_id, std::string_view candidate_task,
                     std::string_view candidate_workspace) {
    CandidateView view{"r", candidate_task, candidate_workspace, c.files};
    AutoApplyOutcome o = auto_apply_candidate(d.string(), task_id, view, c.counters, c.previous);
    // There is no default, so a compiler can warn when a kind is added and not handled here.
    switch (o.kind) {
      case AutoApplyOutcome::Kind::Refused: return o.reason;
      case AutoApplyOutcome::Kind::StructuralAuthorizationRequired: return "structural";
      case AutoApplyOutcome::Kind::ReadyToApply: return "ready";
    }
    return "?";
  }
  // All entries share one path, as the limit rows depend only on how many there are.
  static std::vector<CandidateFileRef> files(std::size_t n, const char* op = "create") {
    std::vector<CandidateFileRef> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({"f", op, "", ""});
    return out;
  }
};

TEST_F(AutoApply, RulesInOrder) {
  const std::string t = task("t");
  const std::uint64_t one_file = candidate_fingerprint_text(files(1));
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Counters are fix cycles, operations already applied and automatic turns. A total of 30
  // operations passes and 31 does not; with the largest 32-bit value, adding 2 would wrap to 1 and
  // pass if the sum were not guarded. An unknown operation anywhere in the list outranks a
  // structural one, even one listed earlier.
  const std::vector<Case> cases = {
      {"no files", {}, {}, {}, "candidate is empty"},
      {"spaced Create", {{"a", " Create ", "", "x"}}, {}, {}, "ready"},
      {"copy among creates", {{"a", "create", "", ""}, {"b", "copy", "", ""}}, {}, {}, "operation is not automatic"},
      {"copy before delete", {{"b", "delete", "", ""}, {"a", "copy", "", ""}}, {}, {}, "operation is not automatic"},
      {"delete unauthorized", {{"a", "delete", "", ""}}, {}, {}, "structural"},
      {"29 + 2", files(2), {0, 29, 0}, {}, "limit"},
      {"28 + 2", files(2), {0, 28, 0}, {}, "ready"},
      {"28 + 3", files(3), {0, 28, 0}, {}, "limit"},
      {"no wrap", files(2), {0, max, 0}, {}, "limit"},
      {"fix cycles 4", files(1), {4, 0, 0}, {}, "ready"},
      {"fix cycles 5", files(1), {5, 0, 0}, {}, "limit"},
      {"auto turns 5", files(1), {0, 0, 5}, {}, "ready"},
      {"auto turns 6", files(1), {0, 0, 6}, {}, "limit"},
      {"same as last", files(1), {}, one_file, "no-progress"},
      {"other than last", files(1), {}, one_file + 1, "ready"},
  };
  // No grant is made for this task, so automatic operations need none at this point; only
  // structural ones ask for it.
  for (const auto& c : cases) EXPECT_EQ(decide(c, t, t, d.string()), c.expected) << c.name;
}

TEST_F(AutoApply, CandidateMustBeForThisTaskAndFolder) {
  const std::string t = task("t");
  const Case c{"one", files(1), {}, {}, ""};
  EXPECT_EQ(decide(c, t, t, (tree.path() / "link to D").string()), "ready");
  // Another task, another folder, a subfolder and a folder that cannot be resolved all give the
  // same reason.
  EXPECT_EQ(decide(c, t, task("other"), d.string()), "sandbox");
  EXPECT_EQ(decide(c, t, t, d2.string()), "sandbox");
  EXPECT_EQ(decide(c, t, t, (d / "sub").string()), "sandbox");
  EXPECT_EQ(decide(c, t, t, (tree.path() / "missing").string()), "sandbox");
  // Before the structural rule: a foreign structural candidate is refused.
  const Case structural{"delete", {{"a", "delete", "", ""}}, {}, {}, ""};
  EXPECT_EQ(decide(structural, t, task("other"), d.string()), "sandbox");
}

TEST_F(AutoApply, StructuralWithAuthorizationIsReady) {
  const std::string t = task("t");
  // One structural operation is enough to hold back the whole candidate, including the plain
  // modify beside it.
  const Case c{"rename", {{"a", "rename", "b", ""}, {"c", "modify", "", "x"}}, {}, {}, ""};
  // A grant without the structural flag does not help; the second grant, for the same folder but
  // with the flag, does.
  ASSERT_TRUE(authorize_task("r", t, d.string(), false).ok());
  EXPECT_EQ(decide(c, t, t, d.string()), "structural");
  ASSERT_TRUE(authorize_task("r", t, d.string(), true).ok());
  EXPECT_EQ(decide(c, t, t, d.string()), "ready");
}

TEST_F(AutoApply, ReadyCarriesTheFingerprintAndTheRoots) {
  const std::string t = task("t");
  const auto one = files(1);
  // A named string, because the view only points at the text and is used for two calls.
  const std::string folder = d.string();
  CandidateView view{"r", t, folder, one};
  auto o = auto_apply_candidate(d.string(), t, view, {}, std::nullopt);
  ASSERT_EQ(o.kind, AutoApplyOutcome::Kind::ReadyToApply);
  EXPECT_EQ(o.fingerprint, candidate_fingerprint_text(one));
  // With no sandbox set, the outcome names the workspace itself as the only root. Once the
  // variable is set, it carries the configured list in its own order instead.
  EXPECT_EQ(o.roots, std::vector<std::string>{d.string()});
  env.set("MVD_APPLY_SANDBOX", d2.string() + ":" + d.string());
  o = auto_apply_candidate(d.string(), t, view, {}, std::nullopt);
  EXPECT_EQ(o.roots, (std::vector<std::string>{d2.string(), d.string()}));
}

TEST(AutoApplyErrors, SandboxRefusalsAreRecognised) {
  // Refusals are recognised by their wording, case included, as the last line shows. Rewording one
  // of these messages therefore changes how the error is classed.
  EXPECT_TRUE(is_sandbox_apply_error("APPLY_REJECTED workspace is outside the sandbox policy"));
  EXPECT_TRUE(is_sandbox_apply_error("workspace is not a directory"));
  EXPECT_TRUE(is_sandbox_apply_error("path is outside"));
  EXPECT_FALSE(is_sandbox_apply_error("before hash does not match"));
  EXPECT_FALSE(is_sandbox_apply_error("Sandbox"));
}

}  // namespace
}  // namespace mvd
