/*
 * Checks which file, if any, a request obliges the agent to read first, on a small real workspace
 * that the fixture builds anew for each test. The main table passes a request, earlier turns, tool
 * traces and prior reads to read_requirement_for_request and compares both the kind and the path
 * of the verdict. The other tests cover roots that are no usable folder, a link that leads out of
 * the workspace, and the order and merging of the references found by the lookup functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/changes/read_proof.hpp"
#include "agent/read_proof_fixture.hpp"

namespace mvd {
namespace {

using Kind = ReadRequirement::Kind;
using test::read_now;
using test::Workspace;

// Used in failure messages, where the bare enum value would say little. The switch has no default,
// so a value outside the four cases falls through to "?".
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::NotRequired: return "NotRequired";
    case Kind::ReadFirst: return "ReadFirst";
    case Kind::Unresolved: return "Unresolved";
    case Kind::OutsideWorkspace: return "OutsideWorkspace";
  }
  return "?";
}

// One tree for every verdict.
class ReadRequirementTest : public ::testing::Test {
 protected:
  // The table's rows depend on this exact tree. A new file can change verdicts: a second deep.cfg,
  // for example, would make that bare name ambiguous, as dup.txt already is.
  ReadRequirementTest() {
    ws.file("src/main.rs", "fn main() {}\n");
    ws.file("a.rs", "pub fn a() {}\n");
    ws.file("docs/guide.md", "# Guide\n");
    // Two files with one base name: a request for dup.txt cannot be tied to either, and the
    // verdict is NotRequired.
    ws.file("x/one/dup.txt");
    ws.file("y/dup.txt");
    ws.file("l1/l2/l3/l4/l5/l6/deep.cfg");
    ws.file("node_modules/pkg/index.js");
    ws.outside_file("secret.txt", "top secret\n");
    // Makes ext/secret.txt reachable by path although the file lies outside the root.
    ws.link("ext", ws.outside());
  }
  Workspace ws;
};

TEST_F(ReadRequirementTest, Verdicts) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<AgentConversationTurn> conversation;
    std::vector<ToolTrace> traces;
    std::vector<PriorRead> prior;
    ReadRequirement expected;
  };
  // Taken from the file as the fixture wrote it, so a prior read with this digest counts as
  // current, and one with another digest leads back to ReadFirst.
  const std::string guide_digest = ws.digest("docs/guide.md");
  // Names are also found inside longer words: data.rs contains a.rs, which exists at the root, so
  // the verdict is ReadFirst for a.rs. Earlier turns count when the request names nothing itself
  // and the role is exactly "user"; "User" is ignored.
  const Case cases[] = {
      {"unread file", "lis src/main.rs", {}, {}, {}, {Kind::ReadFirst, "src/main.rs"}},
      {"read in this task", "lis src/main.rs", {}, {read_now(ws, "src/main.rs")}, {}, {Kind::NotRequired, ""}},
      {"only a missing path", "résume docs/absent.md", {}, {}, {}, {Kind::Unresolved, ""}},
      {"missing beside existing", "compare docs/absent.md et docs/guide.md", {}, {}, {},
       {Kind::ReadFirst, "docs/guide.md"}},
      {"parent reference", "lis ../secret.txt", {}, {}, {}, {Kind::OutsideWorkspace, ""}},
      {"covered parent reference", "lis ../src/main.rs", {}, {}, {}, {Kind::OutsideWorkspace, ""}},
      {"absolute path", "lis /etc/hosts", {}, {}, {}, {Kind::OutsideWorkspace, ""}},
      {"bare name twice", "ouvre dup.txt", {}, {}, {}, {Kind::NotRequired, ""}},
      {"bare name once, six folders deep", "regarde deep.cfg", {}, {}, {},
       {Kind::ReadFirst, "l1/l2/l3/l4/l5/l6/deep.cfg"}},
      {"substring mention", "que fait data.rs ?", {}, {}, {}, {Kind::ReadFirst, "a.rs"}},
      {"path below a skipped folder", "lis node_modules/pkg/index.js", {}, {}, {},
       {Kind::ReadFirst, "node_modules/pkg/index.js"}},
      {"quoted path with backslashes", "lis \"src\\main.rs\"", {}, {}, {}, {Kind::ReadFirst, "src/main.rs"}},
      {"earlier user turn", "et ensuite ?", {{"user", "lis docs/guide.md"}, {"assistant", "D'accord."}}, {}, {},
       {Kind::ReadFirst, "docs/guide.md"}},
      {"earlier turn, prior read current", "et ensuite ?", {{"user", "lis docs/guide.md"}}, {},
       {{"docs/guide.md", guide_digest}}, {Kind::NotRequired, ""}},
      {"earlier turn, prior read stale", "et ensuite ?", {{"user", "lis docs/guide.md"}}, {},
       {{"docs/guide.md", std::string(64, '0')}}, {Kind::ReadFirst, "docs/guide.md"}},
      {"the request's own names win", "lis a.rs", {{"user", "lis docs/guide.md"}}, {}, {}, {Kind::ReadFirst, "a.rs"}},
      {"other roles are not scanned", "et ensuite ?",
       {{"User", "lis docs/guide.md"}, {"assistant", "lis src/main.rs"}}, {}, {}, {Kind::NotRequired, ""}},
      {"earlier turn missing path", "et ensuite ?", {{"user", "lis docs/absent.md"}}, {}, {}, {Kind::Unresolved, ""}},
      {"web address only", "voir https://example.org/page.html", {}, {}, {}, {Kind::NotRequired, ""}},
      {"plain sentence", "bonjour, comment vas-tu ?", {}, {}, {}, {Kind::NotRequired, ""}},
      {"link out of the workspace", "lis ext/secret.txt", {}, {}, {}, {Kind::Unresolved, ""}},
  };
  for (const auto& c : cases) {
    ReadRequirement got = read_requirement_for_request(ws.root(), c.request, c.conversation, c.traces, c.prior);
    EXPECT_EQ(got, c.expected) << c.name << ": " << kind_name(got.kind) << " " << got.path;
  }
}

TEST_F(ReadRequirementTest, WithoutAWorkspaceOnlyTheWholeTextIsJudged) {
  // Four roots without a usable folder: empty, blanks, a path that does not exist, and a regular
  // file.
  for (const std::string& root : {std::string(""), std::string("   "), ws.root() + "/absent", ws.root() + "/a.rs"}) {
    EXPECT_EQ(read_requirement_for_request(root, "C:\\Users\\x\\notes.txt", {}, {}, {}).kind, Kind::OutsideWorkspace);
    // An ordinary sentence, yet it begins like a drive path, and without a workspace that is
    // enough for OutsideWorkspace.
    EXPECT_EQ(read_requirement_for_request(root, "C: est un lecteur", {}, {}, {}).kind, Kind::OutsideWorkspace);
    // The file exists in the fixture's tree, but there is no root to look it up in, so nothing is
    // required.
    EXPECT_EQ(read_requirement_for_request(root, "lis src/main.rs", {}, {}, {}).kind, Kind::NotRequired);
  }
  // The root is trimmed.
  EXPECT_EQ(read_requirement_for_request("  " + ws.root() + "\n", "lis a.rs", {}, {}, {}),
            (ReadRequirement{Kind::ReadFirst, "a.rs"}));
}

TEST_F(ReadRequirementTest, ALinkOutIsNeitherFoundNorDigested) {
  // The true digest of the outside file. With it, the refusal below must come from where the file
  // lies and not from a digest that differs.
  const std::string outside_digest = sha256_of_file(ws.outside() + "/secret.txt").value();
  EXPECT_EQ(lookup_file_references(ws.root(), {"lis ext/secret.txt"}),
            (std::vector<FileReference>{{FileReference::Kind::Missing, "ext/secret.txt"}}));
  EXPECT_FALSE(read_already_proven(ws.root(), "ext/secret.txt", {}, {{"ext/secret.txt", outside_digest}}));
  // Neither the path through the link nor the bare name secret.txt may lead to the file behind
  // ext.
  EXPECT_TRUE(files_named_in_request(ws.root(), "lis ext/secret.txt et secret.txt").empty());
}

TEST_F(ReadRequirementTest, LookupKeepsOrderWithoutDuplicates) {
  using FK = FileReference::Kind;
  // References to the outside carry an empty path, so ../x.md and ../y.md are equal and leave one
  // entry. The second text repeats the first two names and adds nothing.
  EXPECT_EQ(lookup_file_references(ws.root(), {"lis src/main.rs et docs/absent.md puis ../x.md",
                                               "encore src/main.rs, docs/absent.md et ../y.md"}),
            (std::vector<FileReference>{{FK::Found, "src/main.rs"}, {FK::Missing, "docs/absent.md"}, {FK::Outside, ""}}));
  // The text names a.rs first, yet src/main.rs comes first in the result: this order is not that
  // of the text.
  EXPECT_EQ(files_named_in_request(ws.root(), "compare a.rs avec src/main.rs"),
            (std::vector<std::string>{"src/main.rs", "a.rs"}));
  EXPECT_TRUE(files_named_in_request("", "compare a.rs avec src/main.rs").empty());
  EXPECT_TRUE(files_named_in_request(ws.root() + "/missing", "compare a.rs").empty());
}

}  // namespace
}  // namespace mvd
