/*
 * Tests the walk that lists a workspace's files as relative paths with forward slashes, and the
 * two functions whose order follows it: list_workspace_files puts longer paths first, and
 * find_files_by_name keeps exact name matches. Each test builds a small tree on disk and compares
 * the paths that come back. Directory order depends on the file system, so results are compared
 * without order unless the order itself is under test. Links are followed only while they stay
 * inside the root and do not loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes/read_proof.hpp"
#include "agent/read_proof_fixture.hpp"

namespace mvd {
namespace {

using test::Workspace;
using ::testing::UnorderedElementsAreArray;

// Keeps the order in which the callback is called, unsorted, so that other tests can use it as the
// reference order.
std::vector<std::string> walked(const std::string& root) {
  std::vector<std::string> out;
  walk_workspace_files(root, [&](const std::string& p) { out.push_back(p); });
  return out;
}

// The file name counts as a component: six folders plus seven.txt make seven, seven folders plus
// eight.txt make eight. The file beside e7 shows that only the deeper level is cut, not the whole
// branch.
TEST(WorkspaceWalk, ListsSevenComponentsButNotEight) {
  Workspace ws;
  ws.file("d1/d2/d3/d4/d5/d6/seven.txt");
  ws.file("e1/e2/e3/e4/e5/e6/e7/eight.txt");
  ws.file("e1/e2/e3/e4/e5/e6/beside.txt");
  EXPECT_THAT(walked(ws.root()), UnorderedElementsAreArray({"d1/d2/d3/d4/d5/d6/seven.txt",
                                                              "e1/e2/e3/e4/e5/e6/beside.txt"}));
}

// The skipped names are dist, target, node_modules and .git. They are skipped at any depth and
// also when they are plain files, as "dist" and "src/target" are here. The comparison is on the
// whole name, so .github stays.
TEST(WorkspaceWalk, SkipsFourNamesCaseSensitively) {
  Workspace ws;
  ws.file("dist");
  ws.file("Dist/a.rs");
  ws.file("Target/b.rs");
  ws.file("target/debug/c.rs");
  ws.file("node_modules/pkg/index.js");
  ws.file(".git/config");
  ws.file("src/dist/d.rs");
  ws.file("src/target");
  ws.file("src/keep.rs");
  ws.file(".github/ci.yml");
  EXPECT_THAT(walked(ws.root()), UnorderedElementsAreArray({"Dist/a.rs", "Target/b.rs", "src/keep.rs", ".github/ci.yml"}));
}

TEST(WorkspaceWalk, ListsLongestFirstAndKeepsWalkOrderOnEqualLengths) {
  Workspace ws;
  ws.file("src/main.rs");
  ws.file("lib.rs");
  ws.file("a.rs");
  // Lengths 11, 6 and 4 leave no ties, so this order is fixed on any file system.
  EXPECT_EQ(list_workspace_files(ws.root()), (std::vector<std::string>{"src/main.rs", "lib.rs", "a.rs"}));

  // Many names of one length: their order is the walk's, whatever it is.
  for (char c = 'a'; c <= 'p'; ++c) ws.file(std::string("k") + c + ".md");
  std::vector<std::string> same_length_walk;
  for (const auto& p : walked(ws.root()))
    if (p.size() == 5) same_length_walk.push_back(p);
  std::vector<std::string> same_length_list;
  auto listed = list_workspace_files(ws.root());
  for (const auto& p : listed)
    if (p.size() == 5) same_length_list.push_back(p);
  // Equal lengths must keep the order of the walk, which calls for a stable sort; an unstable one
  // could shuffle these sixteen names. The tree must not change between the two walks.
  EXPECT_EQ(same_length_list, same_length_walk);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
}

TEST(WorkspaceWalk, FollowsLinksThatStayInside) {
  Workspace ws;
  ws.file("real/inner.txt");
  ws.link("alias", "real");
  ws.link("absolute", ws.root() + "/real");
  ws.link("note.txt", "real/inner.txt");
  ws.link("broken", "nowhere");
  // One file is listed under four paths, once per route. Loop protection must therefore not skip
  // every directory already seen, or alias and absolute would vanish. The broken link is left out
  // without an error.
  EXPECT_THAT(walked(ws.root()), UnorderedElementsAreArray({"real/inner.txt", "alias/inner.txt",
                                                              "absolute/inner.txt", "note.txt"}));
}

TEST(WorkspaceWalk, LinksOutOfTheWorkspaceListNothingOutside) {
  Workspace ws;
  ws.file("src/main.rs");
  ws.outside_file("secret.txt", "secret\n");
  ws.outside_file("nested/deeper.txt", "secret\n");
  ws.link("slash", "/");
  ws.link("ext", ws.outside());
  ws.link("ext_relative", "../" + std::filesystem::path(ws.outside()).filename().string());
  ws.link("secret.txt", ws.outside() + "/secret.txt");
  // getenv returns null when HOME is unset, and then this link is simply not made.
  if (const char* home = std::getenv("HOME")) ws.link("home", home);
  EXPECT_EQ(walked(ws.root()), std::vector<std::string>{"src/main.rs"});
  // The root does hold an entry called secret.txt, but it is a link that leads out, so the search
  // by name must not report it either.
  EXPECT_EQ(find_files_by_name(ws.root(), "secret.txt"), std::vector<std::string>{});
}

TEST(WorkspaceWalk, WalksALoopOnce) {
  Workspace ws;
  ws.file("a/x.txt");
  // This link leads from a back to the root and the next one to a itself. Following either would
  // list x.txt again under ever longer paths.
  ws.link("a/loop", "..");
  ws.link("a/self", ".");
  EXPECT_EQ(walked(ws.root()), std::vector<std::string>{"a/x.txt"});
}

TEST(WorkspaceWalk, NamesBecomeTextWithSlashes) {
  Workspace ws;
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD. The
  // backslash in the next name is an ordinary character on Linux, yet it is listed as a slash.
  // Neither listed path can be used to open the file it came from.
  ws.file("src/caf\xff.rs");
  ws.file("win\\style.rs");
  EXPECT_THAT(walked(ws.root()), UnorderedElementsAreArray({"src/caf\xEF\xBF\xBD.rs", "win/style.rs"}));
}

TEST(WorkspaceWalk, NeverOpensAFifo) {
  Workspace ws;
  ws.fifo("pipe");
  ws.link("pipe_link", "pipe");
  ws.file("kept.rs");
  // Run apart so that a walk stuck on the FIFO fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = done->get_future();
  // The root is copied into the thread, which may still be running after the workspace object is
  // gone.
  std::thread([done, root = ws.root()] { done->set_value(walked(root)); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::vector<std::string>{"kept.rs"});
}

TEST(WorkspaceWalk, FindsFilesByExactName) {
  Workspace ws;
  ws.file("x/one/dup.txt");
  ws.file("y/dup.txt");
  ws.file("y/Dup.txt");
  ws.file("y/dup.txt.bak");
  auto found = find_files_by_name(ws.root(), "dup.txt");
  EXPECT_THAT(found, UnorderedElementsAreArray({"x/one/dup.txt", "y/dup.txt"}));
  std::vector<std::string> in_walk_order;
  for (const auto& p : walked(ws.root()))
    if (p == "x/one/dup.txt" || p == "y/dup.txt") in_walk_order.push_back(p);
  // Matches come back in walk order, not sorted by length as list_workspace_files would give them.
  EXPECT_EQ(found, in_walk_order);
}

TEST(WorkspaceWalk, ARootReachedThroughALinkIsResolvedOnce) {
  Workspace ws;
  ws.file("real/src/a.rs");
  // The link names its target through real, while the walk starts at entry. It counts as inside
  // only if the root is resolved to real first; compared with the unresolved root, it would seem
  // to lead out.
  ws.link("real/abs", ws.root() + "/real/src");
  ws.link("entry", "real");
  EXPECT_THAT(walked(ws.root() + "/entry/"), UnorderedElementsAreArray({"src/a.rs", "abs/a.rs"}));
  EXPECT_THAT(find_files_by_name(ws.root() + "/entry", "a.rs"), UnorderedElementsAreArray({"src/a.rs", "abs/a.rs"}));
}

TEST(WorkspaceWalk, ListingsOfDifferentTreesDoNotMix) {
  // Enough path text to fill several of the listing's blocks.
  Workspace big, small;
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back("folder" + std::to_string(i % 7) + "/a-rather-long-file-name-" + std::to_string(i) + ".txt");
    big.file(many.back(), "");
  }
  small.file("only.rs");
  // The listings alternate between the large and the small tree, twice, so text left over from one
  // call would show up in the next.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(list_workspace_files(big.root()), UnorderedElementsAreArray(many));
    EXPECT_EQ(list_workspace_files(small.root()), std::vector<std::string>{"only.rs"});
  }
}

TEST(WorkspaceWalk, AMissingOrFileRootListsNothing) {
  Workspace ws;
  ws.file("plain.txt");
  EXPECT_TRUE(list_workspace_files(ws.root() + "/absent").empty());
  EXPECT_TRUE(list_workspace_files(ws.root() + "/plain.txt").empty());
  // An empty root gives an empty list and is not taken to mean the current directory.
  EXPECT_TRUE(list_workspace_files("").empty());
}

}  // namespace
}  // namespace mvd
