// File-name and text searches over real trees: case rules, snippets, the
// match and byte budgets, and when an answer must say it may be partial.
#include "workspace/files/workspace_search.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::WorkspaceTree;
using Files = std::vector<std::string>;

// The two spellings differ in one byte per accented letter, 0xa9 against 0x89, which folding of
// ASCII letters alone leaves untouched.
const std::string kEte = "\xc3\xa9t\xc3\xa9";      // été
const std::string kEteUpper = "\xc3\x89T\xc3\x89";  // ÉTÉ

// A text of n characters where character i is a letter from i (some of
// them two bytes long, so that characters and bytes differ).
std::string chars(std::size_t n, std::size_t from = 0) {
  std::string s;
  // The choice depends on the absolute index, so a piece starting at from matches the same stretch
  // of a longer text. chars(3) is one two-byte letter and two b, 3 characters in 4 bytes.
  for (std::size_t i = from; i < from + n; ++i) s += (i % 3 == 0) ? std::string("\xc3\xa0") : std::string(1, 'b');
  return s;
}

TEST(WorkspaceSearch, BlankQueriesAreRefused) {
  WorkspaceTree t;
  EXPECT_EQ(search_workspace_file_names(t.ws(), "  \t").message(), "query is required");
  EXPECT_EQ(find_workspace_text(t.ws(), " \n ").message(), "query is required");
  EXPECT_EQ(find_workspace_text("", "x").message(), "workspace is required");
  // The workspace path is not trimmed: with a leading space it names a different, missing folder.
  // In the same way "ssh:prod" is looked up as a plain local path.
  EXPECT_EQ(find_workspace_text(" " + t.ws(), "x").message(), "Workspace inaccessible: No such file or directory");
  EXPECT_EQ(search_workspace_file_names("ssh:prod", "x").message(), "Workspace inaccessible: No such file or directory");
}

TEST(WorkspaceSearch, FileNamesUseFullUnicodeLowerCase) {
  WorkspaceTree t;
  for (const std::string& name : std::vector<std::string>{"readme.md", "docs/ReadMe.txt", "src/a.rs", "src/deep/b.rs", "other/src.txt",
                           kEteUpper + ".txt", "notes.md"})
    t.file(name);
  struct Case {
    std::string query;
    Files found;
  };
  // The query is trimmed, lowered and looked for in the whole relative path. So "src/" finds files
  // at any depth below src but not other/src.txt, whose path has no "src/" in it. Matches are
  // expected in path order, docs before readme.md.
  const std::vector<Case> cases = {
      {"README", {"docs/ReadMe.txt", "readme.md"}},
      {"src/", {"src/a.rs", "src/deep/b.rs"}},
      {" " + kEte + " ", {kEteUpper + ".txt"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    auto r = search_workspace_file_names(t.ws(), c.query);
    ASSERT_TRUE(r.ok()) << c.query;
    EXPECT_EQ(r->files, c.found) << c.query;
    EXPECT_EQ(r->tool, "search_files");
    EXPECT_EQ(r->reason, "filename search is read-only");
    EXPECT_FALSE(r->truncated);
  }
}

TEST(WorkspaceSearch, TextFoldsAsciiOnlyAndKeepsOneMatchPerLine) {
  WorkspaceTree t;
  t.file("a.txt", "fixme here\nnothing\nFIXME twice fixme\n" + kEteUpper + " chaud\n");
  t.file("b.txt", "windows fixme\r\nend\r\n");
  // The length of 12 keeps the zero byte and what follows it. The file contains the query but must
  // add no match, because a zero byte marks it as not text.
  t.file("c.txt", std::string("fixme\0binary", 12));
  t.file("d.txt", "caf\xe9 fixme\n");
  auto r = find_workspace_text(t.ws(), "Fixme");
  ASSERT_TRUE(r.ok());
  // Line numbers start at 1, and a line with two hits appears once. The stray 0xe9 in d.txt does
  // not exclude the file; it comes back as the three bytes of U+FFFD.
  const std::vector<TextMatch> expected = {
      {"a.txt", 1, "fixme here"},
      {"a.txt", 3, "FIXME twice fixme"},
      {"b.txt", 1, "windows fixme"},  // no carriage return
      {"d.txt", 1, "caf\xef\xbf\xbd fixme"},
  };
  EXPECT_EQ(r->matches, expected);
  EXPECT_EQ(r->reason, "text search is read-only");
  EXPECT_FALSE(r->truncated);
  EXPECT_TRUE(r->files.empty());
  // Only the capitalised word is in a.txt, so the lower-case query finds nothing while the exact
  // bytes find one line.
  EXPECT_TRUE(find_workspace_text(t.ws(), kEte)->matches.empty());
  EXPECT_EQ(find_workspace_text(t.ws(), kEteUpper)->matches.size(), 1u);
  // Neither a line end nor the removed carriage return is part of a line.
  EXPECT_TRUE(find_workspace_text(t.ws(), "fixme\r\nend")->matches.empty());
  // The two words are neighbours in a.txt, but lines are searched one at a time, so a query
  // spanning a line feed cannot match.
  EXPECT_TRUE(find_workspace_text(t.ws(), std::string("here\nnothing"))->matches.empty());
}

TEST(WorkspaceSearch, SnippetsCountCharacters) {
  WorkspaceTree t;
  // Hits at character 100 of a 500-character line and at character 10.
  t.file("far.txt", chars(100) + "NEEDLE" + chars(394, 106) + "\n");
  // After 10 characters and the 6 of the needle, the filler goes on from index 16, which keeps the
  // letter pattern aligned with the line.
  t.file("near.txt", chars(10) + "NEEDLE" + chars(300, 16) + "\n");
  auto r = find_workspace_text(t.ws(), "needle");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->matches.size(), 2u);
  // A snippet holds 240 characters and starts at most 80 before the hit: 100 - 80 = 20, then 80 +
  // 6 + 154 = 240. Counting bytes would give another window, as a third of the filler letters take
  // two.
  EXPECT_EQ(r->matches[0].text, chars(80, 20) + "NEEDLE" + chars(154, 106));  // characters 20 to 259
  // With only 10 characters before the hit the window starts at 0, and the space not used on the
  // left goes to the right: 10 + 6 + 224 = 240.
  EXPECT_EQ(r->matches[1].text, chars(10) + "NEEDLE" + chars(224, 16));       // characters 0 to 239
}

TEST(WorkspaceSearch, MatchLimit) {
  // One below, at and one above the limit. A file with exactly 50 matches is already reported as
  // partial, although nothing was left out.
  for (int count : {49, 50, 51}) {
    WorkspaceTree t;
    std::string text;
    for (int i = 0; i < count; ++i) text += "todo " + std::to_string(i) + "\n";
    t.file("list.txt", text);
    auto r = find_workspace_text(t.ws(), "TODO");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->matches.size(), std::min(count, 50)) << count;
    EXPECT_EQ(r->truncated, count >= 50) << count;
    EXPECT_EQ(r->reason, count >= 50 ? std::string(kPartialSearchNotice) : "text search is read-only");
  }
}

TEST(WorkspaceSearch, ALargeFileIsSearchedInItsFirstFourMiB) {
  WorkspaceTree t;
  {
    // The inner block closes the stream, so the bytes are on disk before the search reads them.
    std::ofstream log(t.root() / "big.log", std::ios::binary);
    // 1023 letters and a line feed make 1024 bytes, so line index i starts close to i KiB.
    const std::string line(1023, 'l');
    for (int i = 0; i < 5 * 1024; ++i) log << (i == 3 * 1024 || i == 4 * 1024 + 5 ? "marker" : line) << '\n';
    // The second marker lies past the first 4 MiB.
  }
  auto r = find_workspace_text(t.ws(), "marker");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0].line, 3u * 1024 + 1);
  EXPECT_TRUE(r->truncated);

  // A cut file without any line feed in its first 4 MiB is skipped.
  WorkspaceTree u;
  // The only line feed comes 10 bytes after the cut, so the part that is read holds no complete
  // line. The query would match it, yet the answer is empty and marked partial.
  u.file("one_line.txt", std::string(kSearchFileBytes + 10, 'm') + "\n");
  r = find_workspace_text(u.ws(), "mmm");
  EXPECT_TRUE(r->matches.empty());
  EXPECT_TRUE(r->truncated);
}

// Stands in for the normal opener and fails for one file only. Removing the read permission would
// not do, since root can open such a file anyway.
Result<platform::FileHandle> refuse_notes(const WorkspaceFile& file) {
  if (file.file.relative == "notes.txt") return Error("Permission denied");
  return open_for_reading(file);
}

TEST(WorkspaceSearch, AnUnopenableFileMakesTheAnswerPartial) {
  WorkspaceTree t;
  t.file("notes.txt", "target\n");
  t.file("other.txt", "target\n");
  auto r = find_workspace_text(t.ws(), "target", refuse_notes);
  ASSERT_TRUE(r.ok());
  // The failure costs only the file concerned: the search goes on, returns the other match and
  // stays a success.
  EXPECT_EQ(r->matches, (std::vector<TextMatch>{{"other.txt", 1, "target"}}));
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->reason, kPartialSearchNotice);
}

TEST(WorkspaceSearch, ATruncatedListingMakesBothSearchesSay) {
  WorkspaceTree t;
  // The names run from f1000 to f1300, so all 301 contain "f1" and only the cap of 300 can shorten
  // the answer.
  for (int i = 0; i < 301; ++i) t.file("f" + std::to_string(1000 + i) + ".txt", "x\n");
  auto names = search_workspace_file_names(t.ws(), "f1");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->files.size(), 300u);
  EXPECT_TRUE(names->truncated);
  auto text = find_workspace_text(t.ws(), "nothing");
  ASSERT_TRUE(text.ok());
  // No file matches, but an empty answer drawn from a shortened listing must still say it may be
  // partial.
  EXPECT_TRUE(text->truncated);
  EXPECT_EQ(text->reason, kPartialSearchNotice);
}

TEST(WorkspaceSearch, TheTotalBudgetEndsTheSearch) {
  WorkspaceTree t;
  // Nine files of 4 MiB: the ninth lies past the 32 MiB budget.
  std::string body;
  while (body.size() < kSearchFileBytes - 16) body += "filler line\n";
  // Each body ends 16 bytes below 4 MiB and the last line adds 8, so the file cap cuts none of
  // them. Eight files take all but 64 bytes of the 32 MiB, too little to reach the word at the end
  // of the ninth.
  for (int i = 1; i <= 9; ++i) t.file("part" + std::to_string(i) + ".txt", body + "found " + std::to_string(i) + "\n");
  auto r = find_workspace_text(t.ws(), "found");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->matches.size(), 8u);
  EXPECT_TRUE(r->truncated);
}

}  // namespace
}  // namespace mvd::workspace
