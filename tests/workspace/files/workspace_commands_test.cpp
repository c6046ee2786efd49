// The workspace commands through the real mvd-ipc tool: each command's
// JSON, its argument errors and its failures, and two searches at once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "workspace/workspace_ipc.hpp"
#include "workspace_tree.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

using test::quoted;

// Each test gets its own folder tree and tool. Requests carry ids chosen by the test, and the same
// id is given to the expected answer.
class WorkspaceCommands : public test::WorkspaceIpc {
 protected:
  test::WorkspaceTree tree;
};

// Answers are compared as whole lines of text, so key order, empty fields and spacing are part of
// what is checked.
TEST_F(WorkspaceCommands, RecordsAndErrors) {
  ASSERT_TRUE(tool.running());
  tree.file("README.md", "# Demo\n");
  // The mixed line ends are deliberate: read_file must return the CR LF untouched, while
  // read_range and find_text show the lines without the CR.
  tree.file("src/main.rs", "fn main() {\r\n    // TODO\r\n}\n");
  const std::string ws = quoted(tree.ws());
  // The overview answers with the resolved folder, which differs from the given path when the
  // scratch folder lies behind a symbolic link.
  const std::string root = quoted(fs::canonical(tree.root()).string());
  EXPECT_EQ(call(1, "workspace_overview", R"({"path":)" + ws + "}"),
            ok(1, R"({"root":)" + root + R"(,"files":["README.md","src/main.rs"],)"
                  R"("manifests":[{"path":"README.md","content":"# Demo\n","truncated":false}],"truncated":false})"));
  EXPECT_EQ(call(2, "list_workspace", R"({"path":)" + ws + "}"),
            ok(2, R"({"tool":"list_workspace","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"workspace listing is read-only","files":["README.md","src/main.rs"],"text":"",)"
                  R"("matches":[],"truncated":false})"));
  // The upper-case query finds src/main.rs, so the match ignores case.
  EXPECT_EQ(call(3, "search_files", R"({"path":)" + ws + R"(,"query":"MAIN"})"),
            ok(3, R"({"tool":"search_files","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"filename search is read-only","files":["src/main.rs"],"text":"","matches":[],)"
                  R"("truncated":false})"));
  // The JSON text holds an escaped backslash, so the tool receives src\main.rs and must answer
  // with the forward-slash form.
  EXPECT_EQ(call(4, "read_file", R"({"path":)" + ws + R"(,"relative":"src\\main.rs"})"),
            ok(4, R"({"tool":"read_file","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"file read is read-only","files":["src/main.rs"],)"
                  R"("text":"fn main() {\r\n    // TODO\r\n}\n","matches":[],"truncated":false})"));
  // Lines count from 1 and both ends are included: 2 to 3 gives two lines, each with its number in
  // front and no line break after the last.
  EXPECT_EQ(call(5, "read_range", R"({"path":)" + ws + R"(,"relative":"src/main.rs","startLine":2,"endLine":3})"),
            ok(5, R"({"tool":"read_range","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"line range is read-only","files":["src/main.rs"],"text":"2:    // TODO\n3:}",)"
                  R"("matches":[],"truncated":false})"));
  EXPECT_EQ(call(6, "find_text", R"({"path":)" + ws + R"(,"query":"todo"})"),
            ok(6, R"({"tool":"find_text","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"text search is read-only","files":[],"text":"",)"
                  R"("matches":[{"path":"src/main.rs","line":2,"text":"    // TODO"}],"truncated":false})"));
  EXPECT_EQ(call(7, "inspect_project", R"({"path":)" + ws + "}"),
            ok(7, R"({"tool":"inspect_project","ok":true,"executed":false,"mutated":false,)"
                  R"("reason":"project inspection is read-only","files":["README.md","src/main.rs"],)"
                  R"("text":"# README.md\n# Demo\n","matches":[],"truncated":false})"));
  // One record serves for an empty path and for a missing folder, because the path's value does
  // not affect the answer. The key must still be there, as request 10 shows.
  const std::string closed = R"({"tool":"run_tests","ok":false,"executed":false,"mutated":false,)"
                             R"("reason":"test execution is closed; no process was started","files":[],"text":"",)"
                             R"("matches":[],"truncated":false})";
  EXPECT_EQ(call(8, "run_tests", R"({"path":""})"), ok(8, closed));
  EXPECT_EQ(call(9, "run_tests", R"({"path":"/no/such/folder"})"), ok(9, closed));
  EXPECT_EQ(call(10, "run_tests", "{}"),
            err(10, "invalid args `path` for command `\"run_tests\"`: command \"run_tests\" missing required key path"));

  // Failures are the operations' texts.
  const std::string file_ws = quoted((tree.root() / "README.md").string());
  // The same wrong path, a file in place of a folder, gives a French text from the overview and an
  // English one from read_file, so the two cannot share an expectation.
  EXPECT_EQ(call(11, "workspace_overview", R"({"path":)" + file_ws + "}"),
            err(11, "Le workspace sélectionné n'est pas un dossier."));
  EXPECT_EQ(call(12, "read_file", R"({"path":)" + file_ws + R"(,"relative":"x"})"),
            err(12, "workspace is not a directory"));
  // A folder is not a readable file, and it is reported as absent rather than with an error of its
  // own.
  EXPECT_EQ(call(13, "read_file", R"({"path":)" + ws + R"(,"relative":"src"})"), err(13, "file is absent"));
  EXPECT_EQ(call(14, "read_range", R"({"path":)" + ws + R"(,"relative":"src/main.rs","startLine":0,"endLine":3})"),
            err(14, "line range is invalid"));
  // A negative line fails earlier, while the arguments are read. Only the start of the message is
  // compared, which leaves the wording of the number error open.
  const std::string negative =
      call(15, "read_range", R"({"path":)" + ws + R"(,"relative":"src/main.rs","startLine":-1,"endLine":3})");
  EXPECT_TRUE(negative.starts_with(R"({"id":15,"ok":false,"error":"invalid args `startLine` for command `\"read_range\"`: )"))
      << negative;
  // A query of blanks alone counts as empty.
  EXPECT_EQ(call(16, "find_text", R"({"path":)" + ws + R"(,"query":"  "})"), err(16, "query is required"));
  // The path is looked up like a local folder name, and the system's own error text ends the
  // message.
  EXPECT_EQ(call(17, "search_files", R"({"path":"ssh:prod","query":"x"})"),
            err(17, "Workspace inaccessible: No such file or directory"));
  // Besides its text this error carries a code, which the last argument of err expects.
  EXPECT_EQ(call(18, "read_file", R"({"path":)" + ws + R"(,"relative":"../x"})"),
            err(18, "path escapes the workspace", "escapes_workspace"));
}

TEST_F(WorkspaceCommands, SaveWorkspaceFile) {
  ASSERT_TRUE(tool.running());
  const fs::path p = tree.file("notes.txt", "one\n");
  const std::string ws = quoted(tree.ws());
  // The save goes through only when the expected text equals what is on disk, and it answers null.
  EXPECT_EQ(call(1, "save_workspace_file", R"({"path":)" + ws + R"(,"relative":"notes.txt","expected":"one\n","text":"two\n"})"),
            ok(1, "null"));
  EXPECT_EQ(test::read_file(p), "two\n");
  // The disk now holds "two", so the old expected text no longer matches and the write is refused.
  EXPECT_EQ(call(2, "save_workspace_file", R"({"path":)" + ws + R"(,"relative":"notes.txt","expected":"one\n","text":"x"})"),
            err(2, "Le fichier a changé sur le disque. Rouvrez-le avant d'enregistrer pour conserver ces changements."));
  // A null does not mean "skip the comparison": it is refused as a wrong argument type before any
  // file is touched.
  EXPECT_EQ(call(3, "save_workspace_file", R"({"path":)" + ws + R"(,"relative":"notes.txt","expected":null,"text":"x"})"),
            err(3, "invalid args `expected` for command `\"save_workspace_file\"`: invalid type: null, expected a string"));
  // Neither refused save may have changed the file.
  EXPECT_EQ(test::read_file(p), "two\n");
}

// Each search must report eight matches of its own. If both drew on one shared budget, at least
// one would stop earlier and report fewer.
TEST_F(WorkspaceCommands, TwoTextSearchesAtOnceEachHaveTheirOwnBudget) {
  ASSERT_TRUE(tool.running());
  std::string body;
  while (body.size() < (4u << 20) - 16) body += "filler line\n";
  // The filler stops at 4,194,288 bytes and the last line adds 8, so each file is 8 bytes under 4
  // MiB. Eight files come to 64 bytes under 32 MiB, and the ninth no longer fits. The match is on
  // the last line, so a file counts only when it is read to its end.
  for (int i = 1; i <= 9; ++i) tree.file("part" + std::to_string(i) + ".txt", body + "found " + std::to_string(i) + "\n");
  const std::string ws = quoted(tree.ws());
  // Begins with a comma because the id is put in front of it for each request.
  const std::string search = R"(,"cmd":"find_text","args":{"path":)" + ws + R"(,"query":"found"}})";
  // Both requests go out before either is answered; cheap calls after them
  // collect the answers as they come.
  std::map<std::string, std::string> answers;
  // One send carries two request lines but waits for one answer line, so the second search is
  // already under way when the first answer is read.
  std::optional<std::string> line = tool.ask(R"({"id":"a")" + search + "\n" + R"({"id":"b")" + search, 60000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Ends when both searches have answered, when a call brings no line, or after 120 seconds.
  for (int n = 0; line && std::chrono::steady_clock::now() < deadline; ++n) {
    auto parsed = json::parse(*line);
    ASSERT_TRUE(parsed.ok()) << *line;
    // The cheap calls have numbers as ids, so they give no string here and only the answers to "a"
    // and "b" are kept.
    if (const std::string* id = parsed->get_string("id")) answers[*id] = *line;
    if (answers.count("a") && answers.count("b")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The line returned need not answer this call: it is the next one in the stream, which may be
    // a search result.
    line = tool.ask(R"({"id":)" + std::to_string(n) + R"(,"cmd":"run_tests","args":{"path":""}})", 60000);
  }
  // Fewer than two means the loop ended by its deadline or for want of a line.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [id, answer] : answers) {
    auto parsed = json::parse(answer);
    ASSERT_TRUE(parsed.ok());
    const json::Value* value = parsed->as_object().find("value");
    ASSERT_NE(value, nullptr) << answer;
    EXPECT_EQ(value->as_object().find("matches")->as_array().size(), 8u) << id;
    // True because the ninth file was left out.
    EXPECT_TRUE(value->as_object().find("truncated")->as_bool()) << id;
  }
}

}  // namespace
}  // namespace mvd
