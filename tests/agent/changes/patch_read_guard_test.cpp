/*
 * Checks that a proposed patch is turned down unless every existing file it touches was read in
 * its present version, and that text to be replaced was shown by such a read. Each test puts files
 * in a temporary workspace, builds tool traces that stand for earlier reads, and passes both to
 * check_patch_read_proofs with the patch arguments as JSON. An empty optional means the patch may
 * go on; otherwise the result is the exact JSON error text, compared byte for byte. Order matters
 * inside a test: a trace made before a file is rewritten is stale afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/changes/read_proof.hpp"
#include "agent/read_proof_fixture.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

using test::read_now;
using test::read_trace;
using test::Workspace;

const std::string kNotInspected =
    "Call read_file on each listed existing file, then call propose_patch again. The proposal was not recorded.";
const std::string kChanged =
    "The file changed after it was read. Call read_file again, then call propose_patch again. The proposal was not "
    "recorded.";
const std::string kNotFound =
    "old_text was not in the text shown for this file. Read that region with read_file or read_range, then call "
    "propose_patch again. Nothing was written.";

json::Value args(const std::string& text) { return json::parse(text).value(); }

// Pastes its parts in without escaping, so message and paths must already be valid JSON text. The
// paths argument is the inside of the array: one or more quoted strings split by commas, not a
// bare path.
std::string refusal(const std::string& code, const std::string& paths, const std::string& message) {
  return R"({"code":")" + code + R"(","message":")" + message + R"(","paths":[)" + paths + "]}";
}

class PatchReadGuard : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a rewrite of src/a.rs in one test does not
  // reach the next. The ext link gives a path that looks as if it is inside the workspace but
  // leads out of it.
  PatchReadGuard() {
    ws.file("src/a.rs", "fn main() {\n    run();\n}\n");
    ws.file("src/b.rs", "fn b() {}\n");
    ws.outside_file("secret.txt", "secret\n");
    ws.link("ext", ws.outside());
  }
  std::optional<std::string> check(const std::string& arguments, const std::vector<ToolTrace>& traces) {
    return check_patch_read_proofs(ws.root(), args(arguments), traces);
  }
  Workspace ws;
};

TEST(PatchReadGuardTexts, MessagesAndShapes) {
  // The sizes guard the local copies of the messages; the equality checks below then tie the
  // library constants to them. A change of wording has to be made in both places, with the size
  // updated.
  EXPECT_EQ(kNotInspected.size(), 106u);
  EXPECT_EQ(kChanged.size(), 119u);
  EXPECT_EQ(kNotFound.size(), 148u);
  EXPECT_EQ(kFileNotInspectedMessage, kNotInspected);
  EXPECT_EQ(kFileChangedSinceReadMessage, kChanged);
  EXPECT_EQ(kEditNotFoundMessage, kNotFound);
  // Quotes and backslashes in a path must come out escaped, or the error would not parse as JSON.
  EXPECT_EQ(read_proof_error_json("FILE_NOT_INSPECTED", {"a \"q\".rs", "b\\c"}, "m"),
            R"({"code":"FILE_NOT_INSPECTED","message":"m","paths":["a \"q\".rs","b\\c"]})");
  EXPECT_EQ(read_proof_error_json("X", {}, "m"), R"({"code":"X","message":"m","paths":[]})");
  // Index 0 is a real position and must be printed as 0. Only an absent index becomes null, as the
  // next check shows.
  EXPECT_EQ(patch_edit_error_json("EDIT_NOT_FOUND", "src/a.rs", 0, "m"),
            R"({"code":"EDIT_NOT_FOUND","message":"m","path":"src/a.rs","replacement":0})");
  EXPECT_EQ(patch_edit_error_json("EDIT_FAILED", "p", std::nullopt, "line\nbreak"),
            R"({"code":"EDIT_FAILED","message":"line\nbreak","path":"p","replacement":null})");
}

// No trace is given, so each input passes only because it asks for no proof: malformed edits, a
// create (even over the existing src/a.rs), a missing file, a directory, an unknown or non-text
// operation, or a path that is blank or leads outside. Passing here says only that no read is
// demanded, not that the patch is valid.
TEST_F(PatchReadGuard, PassesWhenNothingNeedsAProof) {
  for (const char* a : {R"({})", R"({"edits":{}})", R"({"edits":"x"})", R"([1,2])",
                        R"({"edits":[{"operation":"create","path":"src/new.rs"}]})",
                        R"({"edits":[{"operation":"create","path":"src/a.rs"}]})",
                        R"({"edits":[{"operation":"modify","path":"src/absent.rs"}]})",
                        R"({"edits":[{"operation":"modify","path":"../x.rs"}]})",
                        R"({"edits":[{"operation":"modify","path":"  "}]})",
                        R"({"edits":[{"operation":"modify","path":"src"}]})",
                        R"({"edits":[{"operation":"patch","path":"src/a.rs"}]})",
                        R"({"edits":[{"operation":7,"path":"src/a.rs"}]})",
                        R"({"edits":[{"operation":"modify","path":"ext/secret.txt"}]})"})
    EXPECT_EQ(check(a, {}), std::nullopt) << a;
}

TEST_F(PatchReadGuard, UnreadFilesAreNotInspected) {
  // Two edits of one file give two entries, since paths are neither merged nor sorted. The second
  // is written with a backslash and is reported with a slash.
  EXPECT_EQ(check(R"({"edits":[{"operation":"modify","path":"src/a.rs"},{"operation":"delete","path":"src\\a.rs"}]})", {}),
            refusal("FILE_NOT_INSPECTED", R"("src/a.rs","src/a.rs")", kNotInspected));
  // Operation names count after trimming and without regard to case, so " write " and "REPLACE"
  // need a read just as "delete" does.
  for (const char* op : {"Update", " write ", "REPLACE", "overwrite", "rename", "move", "delete"})
    EXPECT_EQ(check(std::string(R"({"edits":[{"operation":")") + op + R"(","path":"src/b.rs"}]})", {}),
              refusal("FILE_NOT_INSPECTED", R"("src/b.rs")", kNotInspected))
        << op;
  // Read with a leading "./", edited without it.
  EXPECT_EQ(check(R"({"edits":[{"operation":"modify","path":"src/a.rs"}]})", {read_now(ws, "./src/a.rs")}),
            refusal("FILE_NOT_INSPECTED", R"("src/a.rs")", kNotInspected));
  // A read that gave no digest, and one that was refused.
  EXPECT_EQ(check(R"({"edits":[{"operation":"delete","path":"src/a.rs"}]})",
                  {read_trace("src/a.rs", "sha256=unread;coverage=full")}),
            refusal("FILE_NOT_INSPECTED", R"("src/a.rs")", kNotInspected));
  // Starts from the kind of trace that proves a read elsewhere and changes only its status, so the
  // refusal can come from nothing else.
  ToolTrace refused = read_now(ws, "src/a.rs");
  refused.status = "rejected";
  EXPECT_EQ(check(R"({"edits":[{"operation":"delete","path":"src/a.rs"}]})", {refused}),
            refusal("FILE_NOT_INSPECTED", R"("src/a.rs")", kNotInspected));
}

TEST_F(PatchReadGuard, AFileRewrittenAfterItsReadHasChanged) {
  std::vector<ToolTrace> traces{read_now(ws, "src/a.rs", "fn main() {\n    run();\n}\n")};
  // The edit says "./src/a.rs" while the trace says "src/a.rs", and they match: the leading "./"
  // is dropped from the edit's path. The reverse pairing, tested above, does not match.
  const std::string edit = R"({"edits":[{"operation":"modify","path":"./src/a.rs"}]})";
  EXPECT_EQ(check(edit, traces), std::nullopt);
  ws.file("src/a.rs", "fn main() {}\n");
  EXPECT_EQ(check(edit, traces), refusal("FILE_CHANGED_SINCE_READ", R"("src/a.rs")", kChanged));
  // The stale trace stays in the list. One read of the current version is enough, and older ones
  // do not spoil it.
  traces.push_back(read_now(ws, "src/a.rs", "fn main() {}\n"));
  EXPECT_EQ(check(edit, traces), std::nullopt);
}

// With one file changed and another never read, the error names only the unread one. The changed
// file would come up on a later call, once src/b.rs has been read.
TEST_F(PatchReadGuard, NotInspectedWinsOverChanged) {
  std::vector<ToolTrace> traces{read_now(ws, "src/a.rs")};
  ws.file("src/a.rs", "changed\n");
  EXPECT_EQ(check(R"({"edits":[{"operation":"modify","path":"src/a.rs"},{"operation":"modify","path":"src/b.rs"}]})",
                  traces),
            refusal("FILE_NOT_INSPECTED", R"("src/b.rs")", kNotInspected));
}

TEST_F(PatchReadGuard, OldTextMustHaveBeenShownByThisVersion) {
  const std::string v1 = "fn main() {\n    run();\n}\n";
  std::vector<ToolTrace> traces{read_now(ws, "src/a.rs", "fn main() {\n", "read_range"),
                                read_now(ws, "src/a.rs", "    run();\n}\n", "read_range")};
  // Takes the inside of the replacements array as JSON text. The index in an error is the
  // zero-based place in this list.
  auto edit = [](const std::string& replacements) {
    return R"({"edits":[{"operation":"modify","path":"src/a.rs","replacements":[)" + replacements + "]}]}";
  };
  // An older range of the same version shows the first text, the latest the second.
  EXPECT_EQ(check(edit(R"({"old_text":"fn main() {"},{"old_text":"run();"},{"old_text":""},{"new_text":"x"})"), traces),
            std::nullopt);
  // The first text is found, so the error carries index 1. The match is exact: two trailing spaces
  // after "run();" are enough to miss.
  EXPECT_EQ(check(edit(R"({"old_text":"fn main() {"},{"old_text":"run();  "})"), traces),
            patch_edit_error_json("EDIT_NOT_FOUND", "src/a.rs", 1, kNotFound));
  // The old text ends in CR LF while the shown text has a bare LF. Line endings are not converted,
  // so this fails at index 0.
  EXPECT_EQ(check(edit(R"({"old_text":"fn main() {\r\n"})"), traces),
            patch_edit_error_json("EDIT_NOT_FOUND", "src/a.rs", 0, kNotFound));
  // The expected values above come from the library's own helper, so this spells out the full JSON
  // once to keep them honest.
  EXPECT_EQ(patch_edit_error_json("EDIT_NOT_FOUND", "src/a.rs", 1, kNotFound),
            R"({"code":"EDIT_NOT_FOUND","message":")" + kNotFound + R"(","path":"src/a.rs","replacement":1})");

  // A new version, read again: text shown only by the old version's reads no longer counts.
  ws.file("src/a.rs", "fn main() {\n    start();\n}\n");
  traces.push_back(read_now(ws, "src/a.rs", "    start();\n", "read_range"));
  EXPECT_EQ(check(edit(R"({"old_text":"start();"})"), traces), std::nullopt);
  // "start();" is found in the newest read, but "run();" was shown only for the former contents,
  // so index 1 is reported.
  EXPECT_EQ(check(edit(R"({"old_text":"start();"},{"old_text":"run();"})"), traces),
            patch_edit_error_json("EDIT_NOT_FOUND", "src/a.rs", 1, kNotFound));
  // Deletions carry no replacements to check.
  EXPECT_EQ(check(R"({"edits":[{"operation":"delete","path":"src/a.rs","replacements":[{"old_text":"nowhere"}]}]})",
                  traces),
            std::nullopt);
}

}  // namespace
}  // namespace mvd
