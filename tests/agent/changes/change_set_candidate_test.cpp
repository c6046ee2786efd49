// Change sets from patch candidates, and the tool loop's application of a
// candidate without review, on a real temporary workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/changes/change_set_commands.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/content_hash.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as stored. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Leaving out the before hash describes a file that did not exist, as a create needs. The diff,
// lines and additions are fixed and do not follow from the content.
CandidateFile candidate_file(std::string path, std::string op, std::string content, OptionalHash before = {}) {
  CandidateFile f;
  f.relative_path = std::move(path);
  f.operation = std::move(op);
  f.proposed_content = std::move(content);
  f.before_hash = before;
  f.diff = "+x";
  f.lines = {ReviewLine{"added", "+ x"}};
  f.additions = 1;
  f.rationale = "because";
  return f;
}

// Builds one state per file, its after hash computed from the proposed content, so the states
// match the files unless a test alters them.
PatchCandidate candidate(const std::string& workspace, std::vector<CandidateFile> files) {
  PatchCandidate c;
  c.request_id = "rq";
  c.task_id = "tk";
  c.workspace = workspace;
  for (const CandidateFile& f : files) {
    CandidateFileState s;
    s.path = f.relative_path;
    s.before_hash = f.before_hash;
    s.after_hash = ContentHash{content_hash(f.proposed_content)};
    c.file_states.push_back(s);
  }
  // The files are moved only after the loop has read them; moved earlier, they would leave no
  // states.
  c.files = std::move(files);
  return c;
}

TEST(ChangeSetFromCandidate, CopiesEveryFileAndNothingElse) {
  // A candidate without files gives no change set at all, rather than an empty one.
  EXPECT_FALSE(change_set_from_candidate(candidate("/w", {})).has_value());
  const PatchCandidate c =
      candidate("/w", {candidate_file("new.txt", "create", "n\n"), candidate_file("a.txt", "modify", "a\n", ContentHash{7})});
  const std::optional<TaskChangeSet> set = change_set_from_candidate(c);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->request_id, "rq");
  EXPECT_EQ(set->task_id, "tk");
  EXPECT_EQ(set->workspace, "/w");
  EXPECT_FALSE(set->closed || set->applied || set->application_eligible);
  EXPECT_EQ(set->cycle, 0u);
  ASSERT_EQ(set->files.size(), 2u);
  const TaskFileChange& created = set->files[0];
  EXPECT_FALSE(created.before_hash.has_value());
  // The after hash is taken from the file state with the same path, where the helper above put it.
  EXPECT_EQ(created.after_hash, OptionalHash(ContentHash{content_hash("n\n")}));
  EXPECT_EQ(created.disposition, "retained");
  EXPECT_EQ(created.lines, c.files[0].lines);
  EXPECT_EQ(created.previous_content, "");
  EXPECT_EQ(set->files[1].before_hash, OptionalHash(ContentHash{7}));
}

// Gives each test its own data folder and workspace, with the guardrail off and no sandbox roots
// configured.
class AutoApplyCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the profile is saved, so neither the save nor a later apply
    // runs with values from outside the test.
    env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_APPLY_SANDBOX").unset("MVD_TASK_HISTORY_DIR");
    // The canonical path has links resolved, so path comparisons hold even if the temporary folder
    // is reached through a link.
    w = fs::canonical(work.path()).string();
    profile::MvdProfile p = profile::default_profile();
    p.guardrail.mode = "off";
    ASSERT_TRUE(profile::profile_save_active(p).ok());
  }
  test::TempDir data, work;
  test::ScopedEnv env;
  std::string w;
};

TEST_F(AutoApplyCandidate, AppliesWithinTheWorkspaceAndRefusesTheSameCandidateTwice) {
  const PatchCandidate c = candidate(w, {candidate_file("src/made.txt", "create", "made\n")});
  // No earlier fingerprint is given, so there is nothing to compare this first attempt with. With
  // no sandbox variable set, the workspace itself is accepted, and the missing src folder is made
  // on the way.
  AutoApplyResult r = auto_apply_patch_candidate(w, "tk", c, {}, std::nullopt);
  ASSERT_EQ(r.kind, AutoApplyResult::Kind::Applied) << r.text;
  EXPECT_EQ(read_all(fs::path(w) / "src/made.txt"), "made\n");
  ASSERT_TRUE(r.applied);
  EXPECT_TRUE(r.applied->change_set.applied);
  EXPECT_EQ(r.applied->change_set.cycle, 1u);
  EXPECT_NE(r.fingerprint, 0u);
  // Passing the first fingerprint back marks the candidate as a repeat. The answer is Refused and
  // not ApplyFailed, although the file now exists, so the repeat is caught before the files are
  // considered.
  AutoApplyResult again = auto_apply_patch_candidate(w, "tk", c, {}, r.fingerprint);
  EXPECT_EQ(again.kind, AutoApplyResult::Kind::Refused);
  EXPECT_EQ(again.text, "no-progress");
}

TEST_F(AutoApplyCandidate, ReportsApplyFailuresAndSandboxRefusals) {
  std::ofstream(fs::path(w) / "a.txt") << "a\n";
  // The before hash 1 does not match the content on disk, so the file counts as changed since the
  // candidate was made and must stay as it is.
  const PatchCandidate stale = candidate(w, {candidate_file("a.txt", "modify", "b\n", ContentHash{1})});
  AutoApplyResult failed = auto_apply_patch_candidate(w, "tk", stale, {}, std::nullopt);
  EXPECT_EQ(failed.kind, AutoApplyResult::Kind::ApplyFailed);
  EXPECT_EQ(failed.text, "before hash does not match");
  EXPECT_EQ(read_all(fs::path(w) / "a.txt"), "a\n");

  // The root is the workspace's parent, which is not enough: being inside a root does not admit a
  // workspace.
  env.set("MVD_APPLY_SANDBOX", fs::path(w).parent_path().string());
  // This create would succeed by itself, so the sandbox is what stops it.
  const PatchCandidate fresh = candidate(w, {candidate_file("b.txt", "create", "b\n")});
  AutoApplyResult refused = auto_apply_patch_candidate(w, "tk", fresh, {}, std::nullopt);
  EXPECT_EQ(refused.kind, AutoApplyResult::Kind::Refused);
  EXPECT_EQ(refused.text, "sandbox");
  EXPECT_FALSE(fs::exists(fs::path(w) / "b.txt"));
}

}  // namespace
}  // namespace mvd
