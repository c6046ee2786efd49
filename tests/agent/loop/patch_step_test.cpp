// The propose_patch step on real temporary workspaces: recording, the merge
// over several calls, the read-proof refusals and their recovery queue, the
// stops of repeated bad edits, and unreviewed application with its history,
// its refusals and an application left half undone.
#include "agent/loop/patch_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/changes/change_apply.hpp"
#include "agent/changes/patch_arguments.hpp"
#include "agent/changes/read_proof.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "agent/tasks/task_history.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/json_args.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::args;
using test::next_id;

namespace fs = std::filesystem;

// The text goes through the JSON writer, so a quote, backslash or newline in a path or content
// arrives escaped. Without that, content such as "n\n" would put a raw line break inside the
// string and the arguments would no longer parse.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }
// One edit with a single replacement: old_text is the fragment looked for in the file and new_text
// what takes its place. Text around the fragment, such as the final newline, is not part of the
// edit.
std::string modify(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"modify","rationale":"r","replacements":[{"old_text":)" +
         quoted(old_text) + R"(,"new_text":)" + quoted(new_text) + "}]}";
}
// A create edit carries the whole content instead of replacements, and the tests below use it
// without a read first, as there is no earlier content to prove.
std::string create(const std::string& path, const std::string& content) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"create","rationale":"r","content":)" + quoted(content) + "}";
}
std::string remove(const std::string& path) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"delete","rationale":"r"})";
}
std::string rename(const std::string& path, const std::string& destination) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"rename","rationale":"r","destination":)" +
         quoted(destination) + "}";
}
// A comma goes before every entry but the first, so one edit gives {"edits":[{...}]} and two give
// {"edits":[{...},{...}]}. The entries are pasted in as they are and must already be JSON.
std::string edits(const std::vector<std::string>& list) {
  std::string out = R"({"edits":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}
// The fixture plays the part of the agent loop. Its members hold the state the step reads and
// changes, view() hands them over, and call() runs the step once. The state stays between calls,
// so several calls in one test act as successive proposals of one task, and a test must reset by
// hand whatever an earlier call left behind, such as status and turn_stop.
class PatchStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is a temporary one, and the other two variables are cleared so that values
    // from the shell running the tests cannot change the outcome.
    env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_APPLY_SANDBOX").unset("MVD_TASK_HISTORY_DIR");
    // The temporary folder may be reached through a symbolic link; the canonical form gives the
    // workspace one spelling throughout the input, the traces and the file helpers.
    w = fs::canonical(work.path()).string();
    profile::MvdProfile p = profile::default_profile();
    p.guardrail.mode = "off";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a profile
    // that was not saved.
    ASSERT_TRUE(profile::profile_save_active(p).ok());
    input.workspace = w;
    // The history file is found by the request id, and the structural grant is given for the
    // request and task ids together, so tests must not share them.
    input.request_id = next_id("patch-req-");
    input.task_id = next_id("patch-task-");
    // The wording counts: the step takes from this text which files the user does not want read,
    // as the test with "Ne lis pas" shows.
    input.user_input = "Corrige le calcul dans src/a.js";
  }
  // The hook is set through a free function and outlives the fixture object. It is cleared here,
  // not at the end of the test that sets it, because a failed ASSERT leaves a test early.
  void TearDown() override { set_apply_written_hook({}); }

  void file(const std::string& rel, const std::string& content) {
    fs::create_directories((fs::path(w) / rel).parent_path());
    // Binary mode keeps "\n" as one byte on every platform, so the hash of the file equals the
    // hash of the literal in the test. The temporary stream closes at the end of the statement,
    // which puts the content on disk before the step looks at it.
    std::ofstream(fs::path(w) / rel, std::ios::binary | std::ios::trunc) << content;
  }
  // A file that is missing gives an empty string, the same as an empty file, so tests that care
  // about absence use exists().
  std::string on_disk(const std::string& rel) {
    std::ifstream in(fs::path(w) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) { return fs::exists(fs::path(w) / rel); }
  // A read of the file as it is now, recorded as the loop records it.
  void read(const std::string& rel) {
    ToolTrace t;
    t.tool = "read_file";
    t.arguments = R"({"path":)" + quoted(rel) + "}";
    t.status = "ok";
    // The label is built from the file on disk at this moment, so the file must be written first.
    // The trace is not renewed later: a test that edits a file again after an application calls
    // read() again to have a trace for the new content.
    t.note = read_digest_label(true, "", WorkspaceFilePath{w, rel}) + ";coverage=full";
    t.excerpt = on_disk(rel);
    traces.push_back(t);
  }

  // Each field is tied to the fixture member behind it, and what the step changes shows up in
  // those members after the call. A field left out here would drop out of the state carried from
  // one call to the next.
  PatchStepView view() {
    return PatchStepView{.input = input,
                         .tool_traces = traces,
                         .patch_arguments = patch_arguments,
                         .candidate = candidate,
                         .verification = verification,
                         .status = status,
                         .turn_stop = turn_stop,
                         .answer = answer,
                         .auto_apply_allowed = auto_apply,
                         .fix_loop_active = fix_loop_active,
                         .fix_rounds = fix_rounds,
                         .auto_applied_count = auto_applied_count,
                         .auto_applied_files = auto_applied_files,
                         .validation_rounds = validation_rounds,
                         .rejected_proposals = rejected_proposals,
                         .edit_errors = edit_errors,
                         .last_rejection = last_rejection,
                         .recovery_read_paths = recovery_read_paths,
                         .recovery_read_done = recovery_read_done,
                         .last_auto_applied_fingerprint = fingerprint,
                         .auto_applied_changes = applied_changes,
                         .applied_any = applied_any,
                         .outcome_lines = outcome_lines};
  }
  // The view is built anew for each call, so changes a test makes to the members between two calls
  // are seen by the second.
  ToolCallResult call(const std::string& arguments) { return run_propose_patch_step(args(arguments), view()); }

  // Members are destroyed in reverse order, so env goes before the folders, and its variable does
  // not outlast the folder it names.
  test::TempDir data, work;
  test::ScopedEnv env;
  std::string w;
  NativeLoopInput input;
  std::vector<ToolTrace> traces;
  std::optional<json::Value> patch_arguments;
  std::optional<PatchCandidate> candidate;
  // NONE and completed are the state before any proposal. A refusal that lets the turn go on
  // leaves status at completed, which many tests check.
  std::string verification = "NONE";
  std::string status = "completed";
  bool turn_stop = false;
  std::string answer;
  // With false a valid proposal is recorded and the disk is left alone; tests of unreviewed
  // application set it to true before the first call.
  bool auto_apply = false;
  bool fix_loop_active = false;
  std::uint32_t fix_rounds = 0, auto_applied_count = 0, auto_applied_files = 0, validation_rounds = 0;
  std::uint32_t rejected_proposals = 0, edit_errors = 0;
  std::string last_rejection;
  std::vector<std::string> recovery_read_paths;
  bool recovery_read_done = false;
  // Empty until a call applies a candidate, and kept for the calls after it.
  std::optional<std::uint64_t> fingerprint;
  std::vector<TaskChangeSet> applied_changes;
  bool applied_any = false;
  std::vector<std::string> outcome_lines;
};

// --- recording and merging ------------------------------------------------------------

TEST_F(PatchStep, ReadThenPatchRecordsTheCandidateWithItsDiffAndHashes) {
  file("src/a.js", "const a = 1;\n");
  read("src/a.js");
  // The read above is what lets this edit through; the same call without it would be refused as
  // FILE_NOT_INSPECTED.
  const ToolCallResult r = call(edits({modify("src/a.js", "const a = 1;", "const a = 2;")}));
  EXPECT_EQ(r, (ToolCallResult{"ok", "candidate recorded; not applied; files 1", "", 0}));
  ASSERT_TRUE(candidate);
  EXPECT_EQ(verification, "CANDIDATE_VALID");
  ASSERT_EQ(candidate->files.size(), 1u);
  // The diff has the two file headers and the changed lines, with no @@ line between them.
  EXPECT_EQ(candidate->files[0].diff, "--- a/src/a.js\n+++ b/src/a.js\n-const a = 1;\n+const a = 2;\n");
  ASSERT_EQ(candidate->file_states.size(), 1u);
  // Both hashes cover the whole file. The edit replaces "const a = 1;" and the newline after it
  // stays, so the after hash is that of "const a = 2;\n".
  EXPECT_EQ(candidate->file_states[0].before_hash, OptionalHash(ContentHash{content_hash("const a = 1;\n")}));
  EXPECT_EQ(candidate->file_states[0].after_hash, OptionalHash(ContentHash{content_hash("const a = 2;\n")}));
  EXPECT_EQ(on_disk("src/a.js"), "const a = 1;\n");
  EXPECT_FALSE(applied_any);
  EXPECT_EQ(fix_rounds, 0u);  // not in a fix loop

  // After a failed validation a recorded correction counts as a fix round.
  fix_loop_active = true;
  // The count is that of the merged candidate, not of this call: src/a.js from the first call and
  // src/b.js from this one make 2.
  EXPECT_EQ(call(edits({create("src/b.js", "b\n")})).text, "candidate recorded; not applied; files 2");
  EXPECT_EQ(fix_rounds, 1u);
}

TEST_F(PatchStep, LaterCallsMergeAndAConflictingOneKeepsTheEarlierProposal) {
  file("src/a.js", "one\n");
  read("src/a.js");
  ASSERT_EQ(call(edits({modify("src/a.js", "one", "two")})).status, "ok");
  ASSERT_EQ(call(edits({create("src/new.js", "n\n")})).text, "candidate recorded; not applied; files 2");
  // Copies, since the step works on the members themselves; comparing with them after the refusal
  // shows that a merge which fails midway leaves no trace.
  const PatchCandidate kept = *candidate;
  const json::Value kept_arguments = *patch_arguments;

  // Valid alone, refused once merged: the call is refused, nothing is lost.
  const ToolCallResult r = call(edits({remove("src/a.js")}));
  EXPECT_EQ(r.status, "rejected");
  EXPECT_EQ(r.text, std::string(kUnmergedProposalPrefix) + "conflicting operation");
  EXPECT_EQ(r.note, r.text);
  EXPECT_EQ(*candidate, kept);
  EXPECT_EQ(*patch_arguments, kept_arguments);
  EXPECT_EQ(verification, "CANDIDATE_VALID");
  // The refusal does not end the turn: the model can still send another proposal on top of the
  // kept one.
  EXPECT_EQ(status, "completed");
  EXPECT_TRUE(exists("src/a.js"));
}

// --- refusals ------------------------------------------------------------------------

TEST_F(PatchStep, UnreadFilesAreQueuedForARecoveryReadFourAtMost) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  std::vector<std::string> list;
  for (const auto& n : names) {
    file(n, "x\n");
    list.push_back(modify(n, "x", "y"));
  }
  // Four edits per call at most: two calls name the six files.
  ToolCallResult r = call(edits({list[0], list[1], list[2]}));
  EXPECT_EQ(r.status, "rejected");
  EXPECT_EQ(r.text, read_proof_error_json("FILE_NOT_INSPECTED", {"a.txt", "b.txt", "c.txt"},
                                          kFileNotInspectedMessage));
  EXPECT_EQ(r.note, r.text);
  // The first call queued a, b and c. This one names a, d, e and f: a is already queued and is not
  // added twice, d takes the fourth place, and e and f no longer fit.
  r = call(edits({list[0], list[3], list[4], list[5]}));
  EXPECT_EQ(recovery_read_paths, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
  EXPECT_EQ(verification, "NONE");  // the read-proof guard leaves it
  EXPECT_FALSE(candidate);
  EXPECT_EQ(status, "completed");

  // Once the recovery read has happened nothing more is queued.
  recovery_read_paths.clear();
  recovery_read_done = true;
  // a.txt is still unread and the queue has room, so the flag alone is what keeps it out.
  call(edits({list[0]}));
  EXPECT_TRUE(recovery_read_paths.empty());
}

TEST_F(PatchStep, AFileTheUserSaidNotToReadIsNeverQueued) {
  input.user_input = "Corrige src/app.js. Ne lis pas src/util.js.";
  file("src/app.js", "app\n");
  file("src/util.js", "util\n");
  // The forbidden file comes first, so a queue that simply took the first path would fail here.
  // The refusal still names both files in the order of the edits; the user's wish filters the
  // queue and not the message.
  const ToolCallResult r = call(edits({modify("src/util.js", "util", "u"), modify("src/app.js", "app", "a")}));
  EXPECT_EQ(r.text, read_proof_error_json("FILE_NOT_INSPECTED", {"src/util.js", "src/app.js"},
                                          kFileNotInspectedMessage));
  EXPECT_EQ(recovery_read_paths, (std::vector<std::string>{"src/app.js"}));
}

TEST_F(PatchStep, TheSecondEditErrorStopsThePartialTaskQuotingIt) {
  file("src/a.js", "const a = 1;\n");
  read("src/a.js");
  // The file was read in full, so the call gets past the read proof and fails on the fragment
  // itself: the file holds "const a = 1;", not "const a = 7;".
  ToolCallResult r = call(edits({modify("src/a.js", "const a = 7;", "const a = 2;")}));
  EXPECT_EQ(r.status, "rejected");
  EXPECT_EQ(r.text, patch_edit_error_json("EDIT_NOT_FOUND", "src/a.js", 0, kEditNotFoundMessage));
  EXPECT_EQ(edit_errors, 1u);
  EXPECT_EQ(status, "completed");
  EXPECT_FALSE(turn_stop);

  // A different fragment from the first failure, so the count runs over the edit errors of the
  // task and not over repeats of one edit.
  r = call(edits({modify("src/a.js", "const b", "const c")}));
  EXPECT_EQ(edit_errors, 2u);
  EXPECT_EQ(status, "partial");
  EXPECT_TRUE(turn_stop);
  // The answer quotes the second error and not the first. Its last sentence says that nothing was
  // written for this refusal, which the check of the disk below confirms.
  EXPECT_EQ(answer, "Résultat partiel. La correction du fragment a échoué. " + r.text +
                        " Rien n'a été écrit pour ce refus.");
  EXPECT_EQ(on_disk("src/a.js"), "const a = 1;\n");
}

TEST_F(PatchStep, TwoMalformedProposalsEndAsInvalid) {
  // Valid JSON with an operation the step does not know, so it is the patch reader that refuses
  // it. The value is kept in a variable because the expected note is made from the same arguments.
  const json::Value bad = args(R"({"edits":[{"path":"a.txt","operation":"chmod"}]})");
  ToolCallResult r = run_propose_patch_step(bad, view());
  EXPECT_EQ(r.status, "rejected");
  EXPECT_TRUE(r.text.starts_with("Patch proposal rejected:")) << r.text;
  EXPECT_EQ(r.note, "malformed patch; " + describe_patch_arguments(bad));
  EXPECT_EQ(verification, "NONE");
  EXPECT_EQ(last_rejection, r.text);
  EXPECT_EQ(status, "completed");

  // Text that is not JSON at all is described as it came.
  const json::Value text(std::string("{edits: oops"));
  // A JSON string value built directly: this text could not pass through args(), which parses its
  // input.
  r = run_propose_patch_step(text, view());
  EXPECT_EQ(r.note, "malformed patch; " + describe_patch_arguments(text));
  // The first refusal left verification at NONE and the turn open; the second, though malformed in
  // another way, brings the count to 2 and ends the turn.
  EXPECT_EQ(rejected_proposals, 2u);
  EXPECT_EQ(verification, "CANDIDATE_REJECTED");
  EXPECT_EQ(status, "invalid-proposal");
  EXPECT_TRUE(turn_stop);
}

// --- unreviewed application --------------------------------------------------------------

TEST_F(PatchStep, AnAuthorizedTaskAppliesAndKeepsTheHistoryCycle) {
  auto_apply = true;
  file("src/a.js", "const a = 1;\n");
  read("src/a.js");
  const ToolCallResult r = call(edits({modify("src/a.js", "const a = 1;", "const a = 2;")}));
  EXPECT_EQ(r, (ToolCallResult{"ok", "applied for this authorized task. Do not say the project or the change is "
                                     "validated.", "", 0}));
  EXPECT_EQ(on_disk("src/a.js"), "const a = 2;\n");
  EXPECT_EQ(verification, "APPLIED");
  EXPECT_TRUE(applied_any);
  EXPECT_EQ(auto_applied_files, 1u);
  // The two counters differ: auto_applied_files grows with each application, here 0 to 1 and then
  // 2, while auto_applied_count stays 0 until an application happens in the fix loop.
  EXPECT_EQ(auto_applied_count, 0u);  // no fix loop yet
  EXPECT_TRUE(fingerprint);
  ASSERT_EQ(applied_changes.size(), 1u);
  EXPECT_EQ(applied_changes[0].cycle, 1u);
  EXPECT_TRUE(applied_changes[0].applied);
  EXPECT_FALSE(patch_arguments) << "applied edits leave the kept proposal";
  // The history is loaded back from disk, so this checks what a later process would find and not
  // the state in memory.
  const auto history = load_task_history(task_history_file(*task_history_dir(), input.request_id));
  ASSERT_TRUE(history.ok()) << history.message();
  ASSERT_EQ(history->cycles.size(), 1u);
  EXPECT_EQ(history->cycles[0].cycle, 1u);

  // A correction in the fix loop is applied on top and counted.
  fix_loop_active = true;
  // The application rewrote the file, so the first trace describes content that is gone. The next
  // edit looks for "const a = 2;", which the step itself put there.
  read("src/a.js");
  ASSERT_EQ(call(edits({modify("src/a.js", "const a = 2;", "const a = 3;")})).status, "ok");
  EXPECT_EQ(on_disk("src/a.js"), "const a = 3;\n");
  EXPECT_EQ(fix_rounds, 1u);
  EXPECT_EQ(auto_applied_count, 1u);
  EXPECT_EQ(auto_applied_files, 2u);
  ASSERT_EQ(applied_changes.size(), 2u);
  EXPECT_EQ(applied_changes[1].cycle, 2u);
}

TEST_F(PatchStep, AFileAlreadyHoldingTheCandidateIsNotWrittenAgain) {
  auto_apply = true;
  file("a.txt", "same\n");
  read("a.txt");
  // The bytes would be the same after a rewrite, so the write time is what can tell a skipped
  // write from a repeated one.
  const auto before = fs::last_write_time(fs::path(w) / "a.txt");
  const ToolCallResult r = call(edits({modify("a.txt", "same", "same")}));
  EXPECT_EQ(r, (ToolCallResult{"ok", "already applied; the mutation was not replayed", "", 0}));
  // APPLIED states that the disk holds the candidate. That nothing was done by this call shows in
  // applied_any, the empty change list and the file count.
  EXPECT_EQ(verification, "APPLIED");
  EXPECT_EQ(fs::last_write_time(fs::path(w) / "a.txt"), before);
  EXPECT_TRUE(applied_changes.empty());
  EXPECT_FALSE(applied_any);
  EXPECT_EQ(auto_applied_files, 0u);
}

TEST_F(PatchStep, ARenameWithNothingMovedNeedsStructuralAuthorization) {
  auto_apply = true;
  file("src/old.js", "keep\n");
  read("src/old.js");
  // The source still hashes to the rename's after hash: that is not "in place".
  const ToolCallResult r = call(edits({rename("src/old.js", "src/new.js")}));
  EXPECT_EQ(r, (ToolCallResult{"rejected", "structural authorization required for this task", "escalation", 0}));
  EXPECT_EQ(status, "escalation");
  EXPECT_TRUE(turn_stop);
  // The candidate itself is sound and is kept as valid; what is lacking is the permission to apply
  // it.
  EXPECT_EQ(verification, "CANDIDATE_VALID");
  EXPECT_EQ(on_disk("src/old.js"), "keep\n");
  EXPECT_FALSE(exists("src/new.js"));

  // With the structural grant the rename is applied, and then it is in place.
  ASSERT_TRUE(authorize_task(input.request_id, input.task_id, w, true).ok());
  // The refusal left escalation and a stopped turn in the fixture, so both are put back before the
  // next call.
  status = "completed";
  turn_stop = false;
  EXPECT_EQ(call(edits({rename("src/old.js", "src/new.js")})).status, "ok");
  EXPECT_FALSE(exists("src/old.js"));
  EXPECT_EQ(on_disk("src/new.js"), "keep\n");
  PatchCandidate moved = *candidate;
  EXPECT_TRUE(candidate_already_in_place(moved));
  // The destination is still there with the right content, so this shows that a rename counts as
  // in place when the source is gone too.
  file("src/old.js", "keep\n");  // the source is back: no longer in place
  EXPECT_FALSE(candidate_already_in_place(moved));
}

TEST_F(PatchStep, TheSameCandidateTwiceIsNoProgressAndLimitsRefuse) {
  auto_apply = true;
  ASSERT_EQ(call(edits({create("made.txt", "m\n")})).status, "ok");
  // With the file still there the step would answer that the candidate is already applied;
  // removing it makes the second call reach the check for repeated candidates.
  fs::remove(fs::path(w) / "made.txt");  // undone by hand: the same candidate again
  const ToolCallResult r = call(edits({create("made.txt", "m\n")}));
  EXPECT_EQ(r, (ToolCallResult{"rejected", "no-progress", "no-progress", 0}));
  EXPECT_EQ(status, "no-progress");
  EXPECT_FALSE(exists("made.txt"));

  status = "completed";
  // Set by hand instead of applying 29 files. The whole call is refused, so the one file that
  // would still fit under 30 is not written either.
  auto_applied_files = 29;  // 29 + 2 files would pass 30
  EXPECT_EQ(call(edits({create("x.txt", "x\n"), create("y.txt", "y\n")})).text, "limit");
  EXPECT_EQ(status, "limit");
  EXPECT_EQ(verification, "CANDIDATE_VALID");
  EXPECT_FALSE(exists("x.txt"));
}

TEST_F(PatchStep, AnApplicationLeftHalfUndoneStopsAsPartialNamingTheFiles) {
  auto_apply = true;
  file("src/a.js", "const a = 1;\n");
  read("src/a.js");
  // Another program writes the file while the application checks its writes:
  // the rollback must not overwrite that, so the file is left changed.
  set_apply_written_hook([](const fs::path& workspace) {
    std::ofstream(workspace / "src/a.js", std::ios::binary | std::ios::trunc) << "edited elsewhere\n";
  });
  const ToolCallResult r = call(edits({modify("src/a.js", "const a = 1;", "const a = 2;")}));
  EXPECT_EQ(status, "partial");
  EXPECT_TRUE(turn_stop);
  EXPECT_EQ(answer,
            "L'application automatique a échoué et n'a pas été entièrement annulée. Vérifie ces fichiers : src/a.js.");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.note, "RECOVERY_REQUIRED");
  // The usual wording of a failed application would be false here, since the file is not back to
  // its first content; the text must name it instead.
  EXPECT_EQ(r.text.find("not applied"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("Nothing was written"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("src/a.js"), std::string::npos) << r.text;
  // The other program's text survives: neither the candidate nor the original is put over it.
  EXPECT_EQ(on_disk("src/a.js"), "edited elsewhere\n");
  EXPECT_FALSE(applied_any);
  EXPECT_TRUE(applied_changes.empty());
}

TEST_F(PatchStep, RecoveryPathsComeFromTheErrorOrTheCandidate) {
  PatchCandidate c;
  c.files.push_back(CandidateFile{});
  c.files[0].relative_path = "a.txt";
  c.files.push_back(CandidateFile{});
  c.files[1].relative_path = "b.txt";
  c.files[1].destination = "c/b.txt";
  // What the candidate touches, in order. A rename adds two paths, its source b.txt and its
  // destination c/b.txt, as either may be left in the wrong state.
  const std::vector<std::string> own{"a.txt", "b.txt", "c/b.txt"};
  // With the code recovery_required the message lists the files after the prefix. They are split
  // at the comma, not at spaces, so "dir/y z.txt" stays one path.
  EXPECT_EQ(recovery_required_paths(Error("RECOVERY_REQUIRED: x.txt, dir/y z.txt", "recovery_required"), c),
            (std::vector<std::string>{"x.txt", "dir/y z.txt"}));
  // The code says which form it is, whatever the words after the prefix.
  for (const char* words : {"an earlier application of this request was not finished (/data/apply-journal/r.json)",
                            "a former apply of this request is unfinished (/data/apply-journal/r.json)"})
    EXPECT_EQ(recovery_required_paths(Error(std::string("RECOVERY_REQUIRED: ") + words, "unfinished_apply"), c), own)
        << words;
}

}  // namespace
}  // namespace mvd
