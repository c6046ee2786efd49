/*
 * Pins the text rules that decide which file a path, a message, a trace or a note refers to. Most
 * tests are tables of input and expected result, with the input printed on failure. The functions
 * clean up text to different degrees: some drop a leading "./", others only trim and turn
 * backslashes into slashes, and a caller that mixes them up will miss matches. The workspace
 * contents play no part in these cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/changes/read_proof.hpp"
#include "agent/read_proof_fixture.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

using test::read_trace;

TEST(OutsideReference, Table) {
  struct Case {
    const char* text;
    bool outside;
  };
  // A ".." counts only as a whole component, so "a/../b" is outside while "a..b/c" and "docs/..."
  // are not. A drive needs a letter, so "1:x" is inside. Text containing "://" is not taken as an
  // outside reference, even with "../" elsewhere in it.
  const Case cases[] = {
      {"..\\x", true},        {"a/../b", true},          {"C:\\x", true},        {"C:x", true},
      {"z:", true},           {"/etc/hosts", true},      {"\\x", true},          {"\\\\server\\share", true},
      {"  ../up  ", true},    {"a\\..", true},           {"src/./a.rs", false},  {"docs/...", false},
      {"a..b/c", false},      {"src//a.rs", false},      {"1:x", false},         {"", false},
      {"https://x.org/../y", false}, {"file:///etc/passwd", false}, {"see ../x at ftp://h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_outside_reference(c.text), c.outside) << c.text;
}

TEST(NormalizeReferencePath, Table) {
  struct Case {
    const char* text;
    const char* normal;
  };
  // The first row is trimmed, becomes "././src/a.rs", then loses each leading "./" to leave
  // "src/a.rs". A "./" further in stays, as does a leading "../", and "./" alone ends up empty
  // while "." is kept.
  const Case cases[] = {
      {"  .\\.\\src\\a.rs  ", "src/a.rs"}, {"./", ""}, {".", "."}, {"a", "a"}, {"././x", "x"},
      {"src/./a.rs", "src/./a.rs"}, {"../x", "../x"}, {"\t.\\x\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_reference_path(c.text), c.normal) << c.text;
}

TEST(TextMentionsPath, SubstringsInEitherSlashForm) {
  EXPECT_TRUE(text_mentions_path("regarde src\\a.rs vite", "src/a.rs"));
  EXPECT_TRUE(text_mentions_path("regarde src/a.rs", "src\\a.rs"));
  // Matching is by substring and not by component, so a mention of data.rs also counts as one of
  // a.rs.
  EXPECT_TRUE(text_mentions_path("que fait data.rs ?", "a.rs"));
  EXPECT_FALSE(text_mentions_path("regarde SRC/A.RS", "src/a.rs"));
  // An empty path would be a substring of any text, so it has to be ruled out on its own.
  EXPECT_FALSE(text_mentions_path("anything", ""));
}

TEST(DigestOfNote, Table) {
  struct Case {
    const char* note;
    std::optional<std::string> digest;
  };
  // The digest runs from after "sha256=" to a semicolon, space or newline. It is compared with
  // "unread" only after that cut, so "unreadable" passes as a digest; the characters are not
  // checked to be hex.
  const Case cases[] = {
      {"sha256=unread;coverage=full", std::nullopt},
      {"sha256=", std::nullopt},
      {"sha256=;coverage=full", std::nullopt},
      {"sha256=ab12;coverage=excerpt", "ab12"},
      {"sha256=ab12 and more", "ab12"},
      {"sha256=ab12\nnext", "ab12"},
      {"sha256=unreadable", "unreadable"},
      {"SHA256=ab12", std::nullopt},
      {"file content cannot authorize a read", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_of_note(c.note), c.digest) << c.note;
}

TEST(ReferenceTokens, QuotedSegmentsThenWords) {
  // The quoted segment comes first, then each word stripped of outer punctuation. The word made
  // from the opening quote and "my" shrinks to two bytes and is dropped, while "notes.txt" appears
  // again on its own.
  EXPECT_EQ(reference_tokens("ouvre \"my notes.txt\" puis (main.rs),"),
            (std::vector<std::string>{"my notes.txt", "ouvre", "notes.txt", "puis", "main.rs"}));
  // The apostrophe of an elision opens a segment that runs to the end.
  EXPECT_EQ(reference_tokens("explique l'index.html"),
            (std::vector<std::string>{"index.html", "explique", "l'index.html"}));
  // Quote kinds are not paired: a backquote closes what a double quote opened.
  EXPECT_EQ(reference_tokens("\"src/a.rs` b.rs"), (std::vector<std::string>{"src/a.rs", "src/a.rs", "b.rs"}));
  // Other white space than the ASCII space separates words too.
  EXPECT_EQ(reference_tokens("lis\xC2\xA0src/a.rs\xE2\x80\x83ok"), (std::vector<std::string>{"lis", "src/a.rs"}));
}

TEST(ReferenceTokens, KeepsThreeTo180BytesWithoutUrls) {
  // Length is measured after trimming: "(ab)" has four bytes but leaves two, so it goes, while
  // "a.b" has exactly three and stays.
  EXPECT_EQ(reference_tokens("ab (ab) a.b"), std::vector<std::string>{"a.b"});
  const std::string word180(180, 'x'), word181(181, 'y');
  EXPECT_EQ(reference_tokens(word180 + " " + word181), std::vector<std::string>{word180});
  // The whole word is dropped, so the src/a.rs at the end of the address is not picked up as a
  // file.
  EXPECT_EQ(reference_tokens("voir https://example.org/src/a.rs"), std::vector<std::string>{"voir"});
  // Trimmed of punctuation first, then of white space.
  EXPECT_EQ(reference_tokens("' a.rs '"), (std::vector<std::string>{"a.rs", "a.rs"}));
}

TEST(ResolveToolPathArgument, NamesOnlyInsidePaths) {
  auto args = [](const char* text) { return json::parse(text).value(); };
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({"path":12})")), std::nullopt);
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({"path":"   "})")), std::nullopt);
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({"path":"../x"})")), std::nullopt);
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({"path":"/etc/hosts"})")), std::nullopt);
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({})")), std::nullopt);
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"([1])")), std::nullopt);
  // The root is handed back exactly as given, spaces included; only the path is trimmed and gets
  // forward slashes.
  EXPECT_EQ(resolve_tool_path_argument(" /w ", args(R"({"path":" src\\a.rs "})")),
            (WorkspaceFilePath{" /w ", "src/a.rs"}));
  // A URL is not an outside reference, so it passes as if it were a relative path. A result
  // therefore does not mean that such a file exists.
  EXPECT_EQ(resolve_tool_path_argument("/w", args(R"({"path":"http://x/y"})")), (WorkspaceFilePath{"/w", "http://x/y"}));
}

TEST(TraceProvesRead, Table) {
  struct Case {
    ToolTrace trace;
    const char* path;
    bool proves;
  };
  // Both traces carry a usable note, so they fail only because no path text can be had from their
  // arguments.
  ToolTrace not_json = read_trace("src/a.rs", "sha256=ab");
  not_json.arguments = "path=src/a.rs";
  ToolTrace path_number = read_trace("src/a.rs", "sha256=ab");
  path_number.arguments = R"({"path":3})";
  // The trace's path is trimmed and its slashes unified, but "./" is not dropped on either side,
  // so rows two and three both fail. Status is not looked at, so a rejected read still counts
  // here, unlike in check_patch_read_proofs. The note must begin with "sha256=", though "unread"
  // after it is enough.
  const Case cases[] = {
      {read_trace("src/a.rs", "sha256=unread", "", "read_range"), "src/a.rs", true},
      {read_trace("src/a.rs", "sha256=unread", "", "read_range"), "./src/a.rs", false},
      {read_trace("./src/a.rs", "sha256=ab;coverage=full"), "src/a.rs", false},
      {read_trace(" src\\a.rs ", "sha256=ab;coverage=full"), "src/a.rs", true},
      {read_trace("src/a.rs", "sha256=ab", "", "read_file", "rejected"), "src/a.rs", true},
      {read_trace("src/a.rs", "sha256=ab", "", "list_files"), "src/a.rs", false},
      {read_trace("src/a.rs", "file content cannot authorize a read"), "src/a.rs", false},
      {read_trace("src/a.rs", "sha256"), "src/a.rs", false},
      {read_trace("src/A.rs", "sha256=ab"), "src/a.rs", false},
      {not_json, "src/a.rs", false},
      {path_number, "src/a.rs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trace_proves_read(c.trace, c.path), c.proves) << c.trace.tool << " " << c.trace.arguments << " "
                                                            << c.trace.note << " for " << c.path;
}

}  // namespace
}  // namespace mvd
