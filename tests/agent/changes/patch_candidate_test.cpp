// propose_patch on real temporary workspaces: conflicts between edits, the
// edit errors, line-ending tolerant matching, the line diff and its text,
// the candidate records and the merge of a proposal sent over several calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/changes/patch_arguments.hpp"
#include "agent/changes/patch_candidate.hpp"
#include "agent/read_proof_fixture.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/json_args.hpp"

namespace mvd {
namespace {

using test::args;

namespace fs = std::filesystem;
using test::Workspace;

// Going through the JSON writer escapes backslashes, quotes and line breaks, so a path such as
// src\a.rs or a fragment with "\r\n" arrives exactly as the test wrote it.
std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

// The position of a pair in `reps` is the zero-based replacement index that the edit errors
// report.
std::string modify(const std::string& path, const std::vector<std::pair<std::string, std::string>>& reps) {
  std::string list;
  for (const auto& [old_text, new_text] : reps)
    list += (list.empty() ? "" : ",") + std::string(R"({"old_text":)") + quoted(old_text) +
            R"(,"new_text":)" + quoted(new_text) + "}";
  return R"({"path":)" + quoted(path) + R"(,"operation":"modify","rationale":"r","replacements":[)" + list + "]}";
}
// The rationale carries blanks on both sides so that a test can see it trimmed: the candidate is
// expected to hold "why".
std::string create(const std::string& path, const std::string& content) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"create","rationale":" why ","content":)" + quoted(content) +
         "}";
}
std::string remove(const std::string& path) {
  return R"({"path":)" + quoted(path) + R"(,"operation":"delete","rationale":"r"})";
}
// `op` is inserted as written, which lets a test send "move" or an odd spelling such as "Move".
std::string rename(const std::string& path, const std::string& destination, const std::string& op = "rename") {
  return R"({"path":)" + quoted(path) + R"(,"operation":")" + op + R"(","rationale":"r","destination":)" +
         quoted(destination) + "}";
}
// The order of the list matters to the callers: files and file_states of a candidate are read by
// the index of the edit that produced them.
std::string edits(const std::vector<std::string>& list) {
  std::string out = R"({"edits":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]}";
}

// The expected text is built with the library's own message lookup, so rows that use it check the
// code, the path and the index but not the wording. An empty `replacement` means that the error
// concerns the edit as a whole.
std::string edit_error(const std::string& code, const std::string& path, std::optional<std::size_t> replacement) {
  return patch_edit_error_json(code, path, replacement, edit_error_message(code));
}

// Every file under a folder with its bytes: what a call must leave alone.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map orders entries by path, so two snapshots compare equal whatever order the directory is
  // walked in.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The link test has to come first: is_regular_file follows links, so a link to a file would
    // otherwise be recorded by the content of its target, and replacing the link with a copy would
    // go unnoticed.
    if (e.is_symlink()) files[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) files[e.path().string()] = test::read_file(e.path());
    else files[e.path().string()] = "dir";
  }
  return files;
}

// gtest builds a new fixture object for each test, so every test begins with its own workspace and
// files from one cannot disturb another.
class PatchCandidateTest : public ::testing::Test {
 protected:
  Result<PatchCandidate> propose(const std::string& arguments) {
    return propose_patch(ws.root(), "req-1", "task-1", args(arguments));
  }
  // Returns the refusal text for comparison. A proposal that succeeds is reported and yields a
  // marker, so the comparison in the caller fails too, with a readable value, and message() is not
  // asked of a success.
  std::string refusal(const std::string& arguments) {
    auto r = propose(arguments);
    EXPECT_FALSE(r.ok()) << arguments;
    return r.ok() ? std::string("<candidate>") : r.message();
  }
  // A refusal is reported with its text, but the test goes on with an empty candidate. That is why
  // callers assert the number of files before they index into them.
  PatchCandidate candidate(const std::string& arguments) {
    auto r = propose(arguments);
    EXPECT_TRUE(r.ok()) << arguments << "\n" << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(r).value() : PatchCandidate{};
  }
  Workspace ws;
};

TEST_F(PatchCandidateTest, OneFileIsOneEntryWhateverItsSpelling) {
  // alias.txt is a second name for a.txt, and lnk a second name for the folder real, so the rows
  // can reach one file by spelling as well as through a link.
  ws.file("src/a.rs", "fn a() {}\n");
  ws.file("a.txt", "x\n");
  ws.link("alias.txt", ws.root() + "/a.txt");
  ws.dir("real");
  ws.link("lnk", ws.root() + "/real");
  struct Row {
    std::vector<std::string> edits;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{modify("src\\a.rs", {{"a", "b"}}), modify("src/a.rs", {{"fn", "pub fn"}})}, "conflicting edits"},
      {{modify("src/a.rs", {{"a", "b"}}), modify("src/a.rs ", {{"fn", "pub fn"}})}, "conflicting edits"},
      {{modify("./src//a.rs", {{"a", "b"}}), remove("src/a.rs")}, "conflicting operation"},
      {{create("./n.txt", "1"), create("n.txt", "2")}, "conflicting edits"},
      {{create("lnk/n.txt", "1"), create("real/./n.txt", "2")}, "conflicting edits"},
      {{modify("alias.txt", {{"x", "y"}}), remove("a.txt")}, "conflicting operation"},
      {{create("b.txt", "1"), rename("a.txt", "b.txt")}, "conflicting edits"},
      {{rename("a.txt", "c\\d.txt"), create("c/d.txt", "1")}, "conflicting operation"},
      {{rename("a.txt", "c.txt"), rename("src/a.rs", "./c.txt", "move")}, "conflicting edits"},
  };
  // One snapshot covers all rows: a write by any refused proposal would still show at the end.
  const auto before = snapshot(ws.root());
  for (const Row& row : rows) EXPECT_EQ(refusal(edits(row.edits)), row.text) << edits(row.edits);
  EXPECT_EQ(snapshot(ws.root()), before);

  // A create is named by the folder it lands in, as the file system has it.
  const PatchCandidate c = candidate(edits({create("lnk\\.\\n.txt", "1"), create(".//top.txt", "2")}));
  ASSERT_EQ(c.files.size(), 2u);
  // lnk\.\n.txt becomes lnk/./n.txt, and the link lnk then leads to real, which gives real/n.txt.
  // The file state below must carry the same name.
  EXPECT_EQ(c.files[0].relative_path, "real/n.txt");
  EXPECT_EQ(c.files[1].relative_path, "top.txt");
  EXPECT_EQ(c.file_states[0].path, "real/n.txt");
  // A link is read as the file it names.
  const PatchCandidate via_link = candidate(edits({modify("alias.txt", {{"x", "y"}})}));
  ASSERT_EQ(via_link.files.size(), 1u);
  EXPECT_EQ(via_link.files[0].relative_path, "a.txt");
}

TEST_F(PatchCandidateTest, AdmissionTextsBeforeAnyFileIsRead) {
  EXPECT_EQ(refusal("{}").rfind("Patch proposal rejected:\n- expected field: edits\n", 0), 0u);
  // None of the five files exists, so the count text instead of "file is absent" shows that the
  // admission comes before any look at the disk.
  EXPECT_EQ(refusal(edits({remove("a"), remove("b"), remove("c"), remove("d"), remove("e")})),
            "patch file count exceeds the limit");
  // The size budget counts before the file is looked at.
  EXPECT_EQ(refusal(edits({create("big.txt", std::string(49'153, 'x'))})), "patch size exceeds the limit");
  // 49'152 bytes is the largest size that passes, one less than the refused create above. The
  // content has no line feed and still counts as one added line.
  const PatchCandidate c = candidate(edits({create("big.txt", std::string(49'152, 'x'))}));
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].additions, 1u);
  // Conflict first, then the size of the conflicting edit.
  EXPECT_EQ(refusal(edits({create("n.txt", "1"), create("n.txt", std::string(49'152, 'x'))})), "conflicting edits");
}

TEST_F(PatchCandidateTest, EditErrors) {
  // In "xx aaa yy" the fragment "aa" starts at byte 3 and again at byte 4. Overlapping places
  // count, so it is ambiguous although a search that skips past each hit would find it once.
  ws.file("aaa.txt", "xx aaa yy\n");
  ws.file("abc.txt", "abc\n");
  ws.file("src/a.rs", "fn a() {}\n");
  // The length is given explicitly because a string built from the literal alone would end at the
  // zero byte, and the file would be plain text.
  ws.file("bin.dat", std::string("a\0b", 3));
  // The single byte e9 followed by a line feed is not valid UTF-8. A modify is refused for its
  // encoding, whereas the zero byte in bin.dat makes that file "not text".
  ws.file("latin1.txt", "caf\xe9\n");
  ws.outside_file("secret.txt", "secret\n");
  // The link lies inside the workspace but its target does not, so the path has to be judged by
  // where it leads.
  ws.link("out.txt", ws.outside() + "/secret.txt");
  ws.file("dest.txt", "d\n");
  const std::string format = "INVALID_EDIT_FORMAT";
  // Nine equal replacements would also overlap one another. The expected format error without an
  // index shows that the list is refused as a whole, before its fragments are searched.
  const std::string nine_reps = [] {
    std::vector<std::pair<std::string, std::string>> reps(9, {"a", "b"});
    return modify("abc.txt", reps);
  }();
  struct Row {
    std::string edit;
    std::string text;
  };
  // For "abc", the fragments "ab" and "bc" cover bytes 0-2 and 1-3 and share the b. The overlap is
  // reported on the one that starts later in the file, so the index is 1 in the first order and 0
  // when the two are swapped. Error paths are trimmed (" abc.txt " becomes abc.txt), but in these
  // rows a backslash stays as sent. A folder given to modify counts as an absent file.
  const std::vector<Row> rows = {
      {modify("aaa.txt", {{"aa", "b"}}), edit_error("EDIT_AMBIGUOUS", "aaa.txt", 0)},
      {modify("abc.txt", {{"ab", "X"}, {"bc", "Y"}}), edit_error("EDIT_OVERLAP", "abc.txt", 1)},
      {modify("abc.txt", {{"bc", "Y"}, {"ab", "X"}}), edit_error("EDIT_OVERLAP", "abc.txt", 0)},
      {modify("abc.txt", {{"zz", "Y"}}), edit_error("EDIT_NOT_FOUND", "abc.txt", 0)},
      {nine_reps, edit_error(format, "abc.txt", std::nullopt)},
      {R"({"path":" abc.txt ","operation":"modify","rationale":"r","replacements":[{"old_text":"a","new_text":"b"},
          {"old_text":"b","new_text":"c"},{"old_text":"c"}]})",
       edit_error(format, "abc.txt", 2)},
      {R"({"path":"abc.txt","operation":"modify","rationale":"r","replacements":["a"]})",
       edit_error(format, "abc.txt", 0)},
      {R"({"path":"src\\a.rs","operation":"modify","rationale":"r","replacements":[{"old_text":"","new_text":"b"}]})",
       patch_edit_error_json(format, "src\\a.rs", 0, "old_text must not be empty. Nothing was written.")},
      {R"({"path":"abc.txt","operation":"modify","rationale":"r","content":"abc",
          "replacements":[{"old_text":"a","new_text":"b"}]})",
       patch_edit_error_json(format, "abc.txt", std::nullopt,
                             "modify does not accept content. Send replacements: "
                             "[{\"old_text\":\"exact fragment\",\"new_text\":\"replacement\"}]. Nothing was written.")},
      {create("src\\a.rs", "x"),
       patch_edit_error_json("FILE_ALREADY_EXISTS", "src\\a.rs", std::nullopt,
                             "create cannot overwrite an existing file. Call read_file on this path, then propose "
                             "modify with exact old_text/new_text replacements. Preserve unrelated text. Nothing was "
                             "written.")},
      {rename("abc.txt", "dest.txt"), "path already exists"},
      {rename("abc.txt", "../x.txt", "move"), "path escapes the workspace"},
      {modify("latin1.txt", {{"caf", "cafe"}}), edit_error("UNSUPPORTED_ENCODING", "latin1.txt", std::nullopt)},
      {modify("bin.dat", {{"a", "b"}}), "file is not text"},
      {remove("bin.dat"), "file is not text"},
      {modify("out.txt", {{"secret", "s"}}), "path escapes the workspace"},
      {remove("none.txt"), "file is absent"},
      {modify("src", {{"a", "b"}}), "file is absent"},
  };
  const auto before = snapshot(ws.root());
  // Each proposal has a single edit, so no refusal here can come from a conflict between edits.
  for (const Row& row : rows) EXPECT_EQ(refusal(edits({row.edit})), row.text) << row.edit;
  EXPECT_EQ(snapshot(ws.root()), before);
  // The wording is spelled out here because edit_error takes its message from the same function
  // and would follow any rewording.
  EXPECT_EQ(edit_error_message("EDIT_OVERLAP"),
            "Replacements overlap on the original file. Adjust the fragments so they do not overlap, then call "
            "propose_patch again. Nothing was written.");
  // An unknown code falls back to the general format message, so a caller always has a text to
  // send.
  EXPECT_EQ(edit_error_message("ANY_OTHER"), edit_error_message("INVALID_EDIT_FORMAT"));
  // The workspace's refusal is told by its code: reworded, it still becomes
  // the edit error; an uncoded text of the old words stays itself.
  const std::string exists = patch_edit_error_json(
      "FILE_ALREADY_EXISTS", "x", std::nullopt,
      "create cannot overwrite an existing file. Call read_file on this path, then propose modify with exact "
      "old_text/new_text replacements. Preserve unrelated text. Nothing was written.");
  // The second argument of Error is its code. Only "target_exists" turns into the edit error; the
  // message plays no part, as the next two checks show from the other side.
  EXPECT_EQ(map_create_path_error(Error("something is already there", "target_exists"), "x"), exists);
  EXPECT_EQ(map_create_path_error(Error("path already exists"), "x"), "path already exists");
  EXPECT_EQ(map_create_path_error(Error("path escapes the workspace", "escapes_workspace"), "x"),
            "path escapes the workspace");
}

TEST_F(PatchCandidateTest, SuccessfulEditsAndTheirRecords) {
  ws.file("abc.txt", "abc\n");
  ws.file("same.txt", "keep\n");
  ws.file("latin1.txt", "caf\xe9\nok\n");
  ws.file("old.txt", "moved text\n");
  // One proposal mixes four cases, and the checks below use their positions: 0 changed, 1 replaced
  // by the same text, 2 deleted, 3 moved. The last one also has a blank before its path, a
  // backslash in its destination and a capital in its operation.
  const PatchCandidate c = candidate(edits({modify("abc.txt", {{"ab", "X"}, {"c", "Y"}}),
                                             modify("same.txt", {{"keep", "keep"}}), remove("latin1.txt"),
                                             rename(" old.txt", "sub\\new.txt", "Move")}));
  EXPECT_EQ(c.request_id, "req-1");
  EXPECT_EQ(c.task_id, "task-1");
  EXPECT_EQ(c.workspace, ws.root());
  EXPECT_EQ(c.agent, "mvd-native");
  EXPECT_EQ(c.note, "in-memory candidate; disk was not written");
  ASSERT_EQ(c.files.size(), 4u);
  ASSERT_EQ(c.file_states.size(), 4u);

  const CandidateFile& m = c.files[0];
  // Both fragments are located in the original "abc\n", "ab" at bytes 0-2 and "c" at 2-3. They
  // touch without overlapping, so both apply and the line feed stays.
  EXPECT_EQ(m.proposed_content, "XY\n");
  EXPECT_EQ(m.operation, "modify");
  EXPECT_EQ(m.before_hash, ContentHash{content_hash("abc\n")});
  EXPECT_EQ(c.file_states[0], (CandidateFileState{"abc.txt", ContentHash{content_hash("abc\n")},
                                                  ContentHash{content_hash("XY\n")}, CandidateFileState::kChanged}));
  // The diff text has the two header lines and the marked lines, with no hunk headers.
  EXPECT_EQ(m.diff, "--- a/abc.txt\n+++ b/abc.txt\n-abc\n+XY\n");
  EXPECT_EQ(m.lines, (std::vector<ReviewLine>{{"removed", "abc"}, {"added", "XY"}}));

  // Replacing a text with itself is accepted. The file keeps its entry, and the diff says that
  // nothing changed instead of being empty.
  EXPECT_EQ(c.files[1].diff, "--- a/same.txt\n+++ b/same.txt\nno textual change\n");
  EXPECT_TRUE(c.files[1].lines.empty());

  const CandidateFile& d = c.files[2];
  // A delete accepts the file whose encoding a modify refuses. The invalid byte is shown as
  // U+FFFD, since the text is only for display here.
  EXPECT_EQ(d.proposed_content, "caf\ufffd\nok\n");
  EXPECT_EQ(d.lines, (std::vector<ReviewLine>{{"removed", "caf\ufffd"}, {"removed", "ok"}}));
  EXPECT_EQ(d.deletions, 2u);
  EXPECT_EQ(c.file_states[2].kind, CandidateFileState::kDeleted);
  EXPECT_FALSE(c.file_states[2].after_hash);
  // The hash is taken over the bytes on disk, not over the text with U+FFFD; otherwise it could
  // not be compared with the file later.
  EXPECT_EQ(c.file_states[2].before_hash, ContentHash{content_hash("caf\xe9\nok\n")});

  const CandidateFile& r = c.files[3];
  // Whether it is written "Move" or "move", the record holds the canonical operation, and it is
  // not folded into "rename".
  EXPECT_EQ(r.operation, "move");
  EXPECT_EQ(r.relative_path, "old.txt");
  EXPECT_EQ(r.destination, "sub/new.txt");
  // A move has a diff of its own form, source and then destination, because no line of the content
  // changes.
  EXPECT_EQ(r.diff, "old.txt\n\u2192 sub/new.txt\n");
  EXPECT_EQ(r.proposed_content, "moved text\n");
  EXPECT_TRUE(r.lines.empty());
  // The content travels unchanged, so both hashes are equal. The state still counts as changed,
  // and equal hashes alone must not be read as "nothing to do".
  EXPECT_EQ(c.file_states[3].before_hash, c.file_states[3].after_hash);
  EXPECT_EQ(c.file_states[3].kind, CandidateFileState::kChanged);

  // The candidate as the change-set helpers see it.
  const std::vector<TaskFileChange> changes = file_changes_from_candidate(c.files, c);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].after_hash, ContentHash{content_hash("XY\n")});
  EXPECT_EQ(changes[0].proposed_content, "XY\n");
  // A deleted file has no content afterwards, so the empty hash has to survive the conversion and
  // not become the hash of an empty text.
  EXPECT_FALSE(changes[2].after_hash);
  EXPECT_EQ(changes[3].after_hash, changes[3].before_hash);
  EXPECT_EQ(changes[3].destination, "sub/new.txt");
  for (const TaskFileChange& f : changes) EXPECT_EQ(f.disposition, "retained");
  // Nothing was written.
  EXPECT_EQ(test::read_file(fs::path(ws.root()) / "abc.txt"), "abc\n");
  // The source is still in place and the destination folder was not made, so even the preparation
  // of a move leaves the disk alone.
  EXPECT_TRUE(fs::exists(fs::path(ws.root()) / "old.txt"));
  EXPECT_FALSE(fs::exists(fs::path(ws.root()) / "sub"));
}

TEST_F(PatchCandidateTest, CreateRecordsAndTheKnownHash) {
  const PatchCandidate c = candidate(edits({create("docs/hello.txt", "hello\n")}));
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].rationale, "why");
  // There was no file before, which is told by an empty hash; an existing but empty file would
  // have one.
  EXPECT_FALSE(c.files[0].before_hash);
  // The value is written out as a number. The other tests compute their expectation with
  // content_hash itself and would still pass if the algorithm changed, while this one would fail.
  EXPECT_EQ(c.file_states[0].after_hash, ContentHash{12230792304413059251ull});
  EXPECT_EQ(c.file_states[0].kind, CandidateFileState::kCreated);
  EXPECT_EQ(c.files[0].diff, "--- a/docs/hello.txt\n+++ b/docs/hello.txt\n+hello\n");
  EXPECT_EQ(file_changes_from_candidate(c.files, c)[0].after_hash, ContentHash{12230792304413059251ull});
}

TEST_F(PatchCandidateTest, ModifySizeLimit) {
  // The trailing b makes "ab" occur exactly once, at the very end. limit.txt has 1'048'576 bytes,
  // the largest size a modify takes; over.txt has one more.
  ws.file("limit.txt", std::string(1'048'575, 'a') + "b");
  ws.file("over.txt", std::string(1'048'576, 'a') + "b");
  ws.file("sub/over.txt", std::string(2'000'000, '\0'));
  const PatchCandidate c = candidate(edits({modify("limit.txt", {{"ab", "c"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // Two bytes became one, so the result is one byte shorter than the file.
  EXPECT_EQ(c.files[0].proposed_content.size(), 1'048'575u);
  const std::string too_large = "This file exceeds the edit size limit. Nothing was written.";
  // The error names the path without the leading blank it was sent with.
  EXPECT_EQ(refusal(edits({modify(" over.txt", {{"ab", "c"}})})),
            patch_edit_error_json("INVALID_EDIT_FORMAT", "over.txt", std::nullopt, too_large));
  // Refused by its size, unread: its zero bytes are never seen.
  EXPECT_EQ(refusal(edits({modify("sub\\over.txt", {{"ab", "c"}})})),
            patch_edit_error_json("INVALID_EDIT_FORMAT", "sub/over.txt", std::nullopt, too_large));
  // A delete reads within the library's own limit.
  EXPECT_EQ(candidate(edits({remove("over.txt")})).files.size(), 1u);
}

TEST_F(PatchCandidateTest, LineEndingTolerantMatching) {
  // The three files mix their endings on purpose: CRLF throughout, CRLF beside a bare LF, and a
  // lone CR beside both.
  ws.file("crlf.txt", "one\r\ntwo\r\nthree\r\n");
  ws.file("twice.txt", "x\r\nx\nend\r\n");
  ws.file("cr.txt", "a\rb\r\nc\n");
  // An LF fragment on a CRLF file: the file's own endings are replaced, the
  // new text goes in as sent.
  PatchCandidate c = candidate(edits({modify("crlf.txt", {{"one\ntwo\n", "1\n2\n"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // "one\n" is not in the file byte for byte, so the folded search finds it. The match covers the
  // ten original bytes "one\r\ntwo\r\n", and the third line keeps its CRLF.
  EXPECT_EQ(c.files[0].proposed_content, "1\n2\nthree\r\n");
  // Replacement 0 matches exactly, replacement 1 only folded: replacement 0
  // is matched again with endings folded and is ambiguous there.
  EXPECT_EQ(refusal(edits({modify("twice.txt", {{"x\r\n", "y"}, {"end\n", "END\n"}})})),
            edit_error("EDIT_AMBIGUOUS", "twice.txt", 0));
  c = candidate(edits({modify("twice.txt", {{"x\nx", "y"}, {"end\n", "END\n"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // Folded, the file reads "x\nx\nend\n". "x\nx" is found once there and covers the four original
  // bytes "x\r\nx"; the line feed after it belongs to neither fragment and stays.
  EXPECT_EQ(c.files[0].proposed_content, "y\nEND\n");
  // Overlapping windows count twice in the folded pass as well.
  ws.file("overlap.txt", "a\r\na\r\na\n");
  // In the folded text "a\na\na\n" the fragment starts at 0 and at 2, and the two places share the
  // middle a.
  EXPECT_EQ(refusal(edits({modify("overlap.txt", {{"a\na", "x"}})})), edit_error("EDIT_AMBIGUOUS", "overlap.txt", 0));
  // A lone carriage return is a unit of its own: it matches only itself.
  EXPECT_EQ(refusal(edits({modify("cr.txt", {{"a\nb", "z"}})})), edit_error("EDIT_NOT_FOUND", "cr.txt", 0));
  c = candidate(edits({modify("cr.txt", {{"a\rb\nc", "z"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // The CR after a matches the CR of the fragment, and the fragment's LF matches the CRLF after b,
  // so everything but the last line feed is replaced.
  EXPECT_EQ(c.files[0].proposed_content, "z\n");
  // The exact pass is a plain byte search: it may end inside a pair.
  c = candidate(edits({modify("cr.txt", {{"b\r", "z"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // "b\r" takes the first half of the CRLF after b. Its line feed stays behind and now ends the
  // line on its own.
  EXPECT_EQ(c.files[0].proposed_content, "a\rz\nc\n");
}

// The unit-window rule read literally: the reference the folded search must
// agree with.
struct WindowMatch {
  // A half-open byte range in the original text, not in folded units; empty when nothing matches.
  std::optional<std::pair<std::size_t, std::size_t>> span;
  // Set when more than one window matches. The span then still holds the first of them.
  bool ambiguous = false;
};
// Splits a text into single characters, with each CRLF as one unit. Pairs are taken from the left,
// so "\r\r\n" gives a lone CR and then a pair.
std::vector<std::string> units_of(const std::string& text) {
  std::vector<std::string> units;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      units.emplace_back("\r\n");
      ++i;
    } else {
      units.emplace_back(1, text[i]);
    }
  }
  return units;
}
WindowMatch literal_window_match(const std::string& text, const std::string& fragment) {
  const auto t = units_of(text);
  const auto f = units_of(fragment);
  // LF and CRLF are equal to each other, while a lone CR equals only itself.
  const auto same = [](const std::string& a, const std::string& b) {
    const bool ea = a == "\n" || a == "\r\n", eb = b == "\n" || b == "\r\n";
    return a == b || (ea && eb);
  };
  WindowMatch out;
  std::vector<std::size_t> starts;
  // The bound is written as a sum because the sizes are unsigned: t.size() - f.size() would wrap
  // to a huge number for a fragment longer than the text.
  for (std::size_t s = 0; s + f.size() <= t.size(); ++s) {
    bool ok = true;
    for (std::size_t k = 0; k < f.size() && ok; ++k) ok = same(t[s + k], f[k]);
    if (ok) starts.push_back(s);
  }
  if (starts.empty()) return out;
  out.ambiguous = starts.size() > 1;
  std::size_t begin = 0;
  // Units are one or two bytes long, so the byte position is the sum of the lengths of the units
  // before the match.
  for (std::size_t k = 0; k < starts[0]; ++k) begin += t[k].size();
  std::size_t end = begin;
  for (std::size_t k = 0; k < f.size(); ++k) end += t[starts[0] + k].size();
  out.span = {begin, end};
  return out;
}

TEST(PatchCandidateText, FoldedSearchEqualsTheUnitWindowRule) {
  // A fixed seed gives the same sequence in every run, so a failing pair can be reproduced.
  std::mt19937 rng(1234);
  // Half of the alphabet is CR and LF, so that pairs, lone carriage returns and doubled endings
  // turn up often in such short texts.
  const char alphabet[] = {'a', 'b', '\r', '\n'};
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text, fragment;
    // Texts have 0 to 11 characters and fragments 1 to 4. A fragment is never empty, since an
    // empty one would match at every position.
    const int tl = static_cast<int>(rng() % 12), fl = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < tl; ++i) text += alphabet[rng() % 4];
    for (int i = 0; i < fl; ++i) fragment += alphabet[rng() % 4];
    const WindowMatch expected = literal_window_match(text, fragment);
    const TextUnits units = text_units(text);
    const std::string folded = text_units(fragment).folded;
    const auto first = next_fragment_match(units.folded, folded, 0);
    // Both searches must agree on whether there is a match at all; this is fatal because both
    // results are dereferenced below.
    ASSERT_EQ(first.has_value(), expected.span.has_value()) << testing::PrintToString(text) << " "
                                                            << testing::PrintToString(fragment);
    if (!first) continue;
    ++compared;
    EXPECT_EQ(units.byte_offset(*first), expected.span->first);
    // The end is mapped from the folded position after the match, so a CRLF that closes the match
    // has to be counted with both of its bytes.
    EXPECT_EQ(units.byte_offset(*first + folded.size()), expected.span->second);
    // The search resumes one unit after the first hit, not after its end, so that an overlapping
    // second match is found too.
    EXPECT_EQ(next_fragment_match(units.folded, folded, *first + 1).has_value(), expected.ambiguous)
        << testing::PrintToString(text) << " " << testing::PrintToString(fragment);
  }
  // Rounds without a match skip the offset checks. This makes sure that enough rounds got that far
  // for the comparison to mean something.
  EXPECT_GT(compared, 500);
}

TEST(PatchCandidateText, UnitsAndDiffLines) {
  // Nine bytes become seven units. The first pair shifts later offsets by one, so unit 2, the b,
  // lies at byte 3. In "\r\r\n" the first CR stands alone and the pair begins at unit 6, byte 7.
  // Offset 7 is one past the last unit and must give the full length, 9, because a match may end
  // there.
  const TextUnits u = text_units("a\r\nb\rc\r\r\n");
  EXPECT_EQ(u.folded, "a\nb\rc\r\n");
  EXPECT_EQ(u.byte_offset(0), 0u);
  EXPECT_EQ(u.byte_offset(2), 3u);
  EXPECT_EQ(u.byte_offset(6), 7u);
  EXPECT_EQ(u.byte_offset(7), 9u);
  // Offsets past a 64-character block count the pairs of the blocks before.
  std::string long_text;
  for (int k = 0; k < 100; ++k) long_text += "ab\r\n";
  const TextUnits l = text_units(long_text);
  EXPECT_EQ(l.folded.size(), 300u);
  // Each "ab\r\n" is three units and four bytes, so line k starts at unit 3k and byte 4k. k = 100
  // is the end of the text.
  for (std::size_t k = 0; k <= 100; ++k) EXPECT_EQ(l.byte_offset(3 * k), 4 * k) << k;
  // Unit 299 is the last line ending: 99 lines take 396 bytes and "ab" two more. The offset points
  // at the CR of the pair.
  EXPECT_EQ(l.byte_offset(299), 398u);
  using V = std::vector<std::string_view>;
  // A line feed ends a line and does not open another: the empty text has no lines, and "\n" has
  // one empty line. A last line without an ending still counts.
  EXPECT_EQ(split_diff_lines(""), V{});
  EXPECT_EQ(split_diff_lines("\n"), V{""});
  EXPECT_EQ(split_diff_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_diff_lines("a\n\nb"), (V{"a", "", "b"}));
  // The result is a position in the whole text, not a distance from the start of the search.
  EXPECT_EQ(next_fragment_match("abcabc", "abc", 1), 3u);
  // A start beyond the end is allowed and finds nothing, so a caller may go on from one past a hit
  // without a check of its own.
  EXPECT_EQ(next_fragment_match("abc", "abc", 4), std::nullopt);
}

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST_F(PatchCandidateTest, DiffTextAndKeptLines) {
  // 300 changed lines: all in `lines`, the first 160 in the text.
  ws.file("many.txt", numbered(0, 300, "old "));
  PatchCandidate c = candidate(edits({modify("many.txt", {{numbered(0, 300, "old "), numbered(0, 300, "new ")}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // 300 × 300 line pairs are past the limit of the common-subsequence diff, so lines are compared
  // by position, and each gives one removed and one added entry.
  EXPECT_EQ(c.files[0].lines.size(), 600u);
  EXPECT_EQ(c.files[0].additions, 300u);
  EXPECT_EQ(c.files[0].deletions, 300u);
  const std::string& text = c.files[0].diff;
  // Two header lines and 160 diff lines. As removed and added lines alternate, those are the 80
  // pairs numbered 0 to 79, so "+new 79" is the last one shown and "-old 80" is left out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 162);
  EXPECT_NE(text.find("\n+new 79\n"), std::string::npos);
  EXPECT_EQ(text.find("-old 80\n"), std::string::npos);

  // Two lines of context on each side; nothing marks a gap.
  ws.file("ctx.txt", numbered(1, 21));
  c = candidate(edits({modify("ctx.txt", {{"line 10\n", "ten\n"}, {"line 16\n", "sixteen\n"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  std::vector<std::string> shown;
  for (const ReviewLine& l : c.files[0].lines) shown.push_back(l.kind[0] + l.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"cline 8", "cline 9", "rline 10", "aten", "cline 11", "cline 12",
                                             "cline 14", "cline 15", "rline 16", "asixteen", "cline 17",
                                             "cline 18"}));

  // Only the final line feed, or only the line endings, change.
  ws.file("final.txt", "a\nb\n");
  ws.file("endings.txt", "a\r\nb\r\n");
  for (const auto& [path, rep] : std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
           {"final.txt", {"b\n", "b"}}, {"endings.txt", {"a\r\nb\r\n", "a\nb\n"}}}) {
    c = candidate(edits({modify(path, {rep})}));
    ASSERT_EQ(c.files.size(), 1u);
    // The diff compares lines without their endings, so both edits leave it two equal lists.
    EXPECT_EQ(c.files[0].diff, "--- a/" + path + "\n+++ b/" + path + "\nno textual change\n");
    EXPECT_TRUE(c.files[0].lines.empty());
    EXPECT_EQ(c.files[0].additions + c.files[0].deletions, 0u);
    // The bytes did change, and the hashes must show it, or an edit of line endings alone would
    // look like no edit.
    EXPECT_NE(c.file_states[0].after_hash, c.file_states[0].before_hash);
  }
}

TEST_F(PatchCandidateTest, CommonSubsequenceUpTo40000LinePairs) {
  // A line leaves the front and a line joins the end: the common-subsequence
  // diff says just that; compared line by line, every line differs.
  const std::string before = "first\n" + numbered(1, 200);
  ws.file("lcs.txt", before);                 // 200 lines before, 200 after
  ws.file("positional.txt", before + "x\n");  // 201 × 200 line pairs
  PatchCandidate c = candidate(edits({modify("lcs.txt", {{"first\n", ""}, {"line 199\n", "line 199\nlast\n"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].deletions, 1u);
  EXPECT_EQ(c.files[0].additions, 1u);
  EXPECT_EQ(c.files[0].lines.front(), (ReviewLine{"removed", "first"}));
  EXPECT_EQ(c.files[0].lines.back(), (ReviewLine{"added", "last"}));

  c = candidate(edits({modify("positional.txt", {{"first\n", ""}, {"x\n", "last\n"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  // 201 × 200 is 40'200 pairs, so the lines are compared by position. The missing first line
  // shifts all that follow, no position agrees, and every line is removed and added.
  EXPECT_EQ(c.files[0].deletions, 201u);
  EXPECT_EQ(c.files[0].additions, 200u);
  EXPECT_EQ(c.files[0].lines[0], (ReviewLine{"removed", "first"}));
  EXPECT_EQ(c.files[0].lines[1], (ReviewLine{"added", "line 1"}));

  // Ties remove first.
  ws.file("tie.txt", "a\n");
  c = candidate(edits({modify("tie.txt", {{"a", "b"}})}));
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].lines, (std::vector<ReviewLine>{{"removed", "a"}, {"added", "b"}}));
}

TEST_F(PatchCandidateTest, ProposalOverSeveralCalls) {
  ws.file("a.txt", "alpha\n");
  ws.file("b.txt", "beta\n");
  const json::Value first = args(edits({modify("a.txt", {{"alpha", "ALPHA"}})}));
  // A null pointer stands for no earlier proposal. The arguments handed back are what the next
  // call has to pass in as the previous ones.
  auto one = propose_merged_patch(ws.root(), "req-1", "task-1", nullptr, first);
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(one->arguments, first);

  // A later call adds a file: the earlier one stays in the proposal.
  auto two = propose_merged_patch(ws.root(), "req-1", "task-1", &one->arguments,
                                  args(edits({create("c.txt", "gamma\n")})));
  ASSERT_TRUE(two.ok()) << two.message();
  ASSERT_EQ(two->candidate.files.size(), 2u);
  // The earlier edit is worked out again from the file on disk, which still says "alpha", so its
  // fragment matches a second time.
  EXPECT_EQ(two->candidate.files[0].proposed_content, "ALPHA\n");
  EXPECT_EQ(two->candidate.files[1].relative_path, "c.txt");

  // A later call that edits a.txt again replaces its earlier edit.
  auto three = propose_merged_patch(ws.root(), "req-1", "task-1", &two->arguments,
                                    args(edits({modify("./a.txt", {{"alpha", "Alpha"}})})));
  ASSERT_TRUE(three.ok()) << three.message();
  ASSERT_EQ(three->candidate.files.size(), 2u);
  // The fragment "alpha" refers to the file on disk, not to the "ALPHA" of the earlier proposal.
  // The spelling ./a.txt still finds the earlier edit, and the new one takes its place at index 0.
  EXPECT_EQ(three->candidate.files[0].proposed_content, "Alpha\n");

  // Valid alone, refused merged: the call is refused and says so.
  const std::string prefix = "The earlier proposal is kept unchanged; these edits were not merged with it: ";
  auto clash = propose_merged_patch(ws.root(), "req-1", "task-1", &three->arguments, args(edits({remove("a.txt")})));
  ASSERT_FALSE(clash.ok());
  // A delete is another operation than the earlier modify of a.txt, so the merge appends it
  // instead of replacing, and the merged list then conflicts with itself.
  EXPECT_EQ(clash.message(), prefix + "conflicting operation");
  auto crowd = propose_merged_patch(ws.root(), "req-1", "task-1", &three->arguments,
                                    args(edits({remove("b.txt"), create("d.txt", "1"), create("e.txt", "2")})));
  ASSERT_FALSE(crowd.ok());
  // Three new edits pass alone, but with the two already in the proposal they make five, one over
  // the limit.
  EXPECT_EQ(crowd.message(), prefix + "patch file count exceeds the limit");
  // Refused alone: the new edits' own refusal, without the prefix.
  auto alone = propose_merged_patch(ws.root(), "req-1", "task-1", &three->arguments,
                                    args(edits({modify("b.txt", {{"zeta", "z"}})})));
  ASSERT_FALSE(alone.ok());
  // The index counts within the new call, so the sender can find the edit among the ones just
  // sent.
  EXPECT_EQ(alone.message(), edit_error("EDIT_NOT_FOUND", "b.txt", 0));
}

}  // namespace
}  // namespace mvd
