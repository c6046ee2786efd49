// The walk: order, depth and count limits, skipped folders, manifests and
// their excerpts, and links in and out of the workspace.
#include "workspace/files/workspace_listing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::WorkspaceTree;
using Files = std::vector<std::string>;

// Padding to three digits makes text order match number order for 0 to 999, so the listing's last
// entry can be predicted. Without it, f10 would sort before f2.
std::string numbered(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.txt", i);
  return name;
}

TEST(WorkspaceListing, EmptyFolderAndRootErrors) {
  WorkspaceTree t;
  auto overview = build_workspace_overview(t.ws());
  ASSERT_TRUE(overview.ok());
  EXPECT_EQ(overview->root, fs::canonical(t.root()).string());
  EXPECT_TRUE(overview->files.empty());
  EXPECT_TRUE(overview->manifests.empty());
  EXPECT_FALSE(overview->truncated);
  EXPECT_EQ(inspect_workspace_project(t.ws())->text, "");
  t.file("a.txt");
  EXPECT_EQ(build_workspace_overview((t.root() / "a.txt").string()).message(),
            "Le workspace sélectionné n'est pas un dossier.");
  // The listing side does not trim its argument: with a leading space the string names a relative
  // path that does not exist. The system's own text then follows the prefix.
  EXPECT_EQ(build_workspace_overview(" " + t.ws()).message(), "Workspace inaccessible: No such file or directory");
  EXPECT_EQ(list_workspace_tree("").message(), "Workspace inaccessible: No such file or directory");
}

TEST(WorkspaceListing, OrderFoldsAsciiCaseAndSortsUnderscoreFirst) {
  WorkspaceTree t;
  // The names are created out of order, so the expected order has to come from the walk. The
  // underscore (0x5f) lies below the lower-case letters but above the upper-case ones, so it comes
  // first only if names are folded to lower case. Folding also puts B/inner.txt between alpha.md
  // and Zeta.txt.
  for (const char* name : {"Zeta.txt", "alpha.md", "_init.py", "B/inner.txt", "a/x.txt"}) t.file(name);
  auto r = list_workspace_tree(t.ws());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files, (Files{"_init.py", "a/x.txt", "alpha.md", "B/inner.txt", "Zeta.txt"}));
  EXPECT_EQ(r->tool, "list_workspace");
  EXPECT_EQ(r->reason, "workspace listing is read-only");
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->truncated);
}

TEST(WorkspaceListing, FileCountLimit) {
  struct Case {
    int files;
    bool folder_after;
    std::size_t listed;
    bool truncated;
  };
  // Exactly 300 files are a complete listing, and one more sets the flag. In the third case the
  // folder sorts after f299.txt, so it is met when the list is already full. It is empty, yet it
  // still counts as something left out.
  for (const Case c : {Case{300, false, 300, false}, Case{301, false, 300, true}, Case{300, true, 300, true}}) {
    WorkspaceTree t;
    for (int i = 0; i < c.files; ++i) t.file(numbered(i));
    if (c.folder_after) t.folder("zz_folder");
    auto r = list_workspace_tree(t.ws());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->files.size(), c.listed) << c.files;
    EXPECT_EQ(r->truncated, c.truncated) << c.files << " " << c.folder_after;
    EXPECT_EQ(r->files.back(), numbered(299));
  }
}

TEST(WorkspaceListing, DepthLimitAndSkippedFolders) {
  WorkspaceTree t;
  t.file("a/b/c/d/x.txt");
  // Skipped folder names match without regard to case and below the root too, as the two entries
  // under src show. A leading dot alone is no reason to skip: .github and .vscode are walked.
  t.file("Node_Modules/pkg/index.js");
  t.file("src/.GIT/config");
  t.file("src/Target/out.o");
  t.file("dist");  // a file with a skipped folder's name
  t.file(".github/workflows/ci.yml");
  t.file(".vscode/settings.json");
  auto r = list_workspace_tree(t.ws());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files, (Files{".github/workflows/ci.yml", ".vscode/settings.json", "a/b/c/d/x.txt", "dist"}));
  // Folders skipped by name do not count as truncation. The flag is for limits that were reached.
  EXPECT_FALSE(r->truncated);
  // An empty folder one level deeper is not entered, and says so.
  t.folder("a/b/c/d/e");
  // With the root at depth 0, a/b/c/d is at depth 4 and its files are listed. Folder e would be
  // depth 5.
  EXPECT_TRUE(list_workspace_tree(t.ws())->truncated);
}

TEST(WorkspaceListing, ManifestsAndExcerpts) {
  WorkspaceTree t;
  t.file("package.json", std::string(10'000, 'p'));
  t.file("README.md", "# Titre\n");
  t.file("docs/ReadMe.md", "docs\n");
  t.file("Cargo.toml", "[package]\n");
  t.file("compose.yml", "services: {}\n");
  t.file("compose.yaml", "services: {}\n");
  t.file("pyproject.toml", "[project]\n");
  t.file("requirements.txt", "requests\n");
  t.file("x/docker-compose.yml", "version: '3'\n");
  t.file("y/docker-compose.yaml", "ninth\n");
  t.file("latin1/readme.md", "caf\xe9");
  auto overview = build_workspace_overview(t.ws());
  ASSERT_TRUE(overview.ok());
  // All eleven files have manifest names, but only the first eight in listing order get an
  // excerpt. requirements.txt and the two docker-compose files sort after README.md, so they go
  // without.
  ASSERT_EQ(overview->manifests.size(), 8u);
  std::vector<std::string> paths;
  for (const auto& m : overview->manifests) paths.push_back(m.path);
  EXPECT_EQ(paths, (Files{"Cargo.toml", "compose.yaml", "compose.yml", "docs/ReadMe.md", "latin1/readme.md",
                          "package.json", "pyproject.toml", "README.md"}));
  // Index 4 is latin1/readme.md. Its lone 0xe9 byte is not valid UTF-8 and becomes U+FFFD, so an
  // excerpt can differ from the file's bytes.
  EXPECT_EQ(overview->manifests[4].content, "caf\xef\xbf\xbd");
  // Index 5 is package.json: 10,000 bytes cut to 8,192, with the flag set on that manifest alone
  // and not on its neighbour.
  EXPECT_EQ(overview->manifests[5].content, std::string(8'192, 'p'));
  EXPECT_TRUE(overview->manifests[5].truncated);
  EXPECT_FALSE(overview->manifests[6].truncated);
  // The later manifests are listed without an excerpt.
  EXPECT_EQ(overview->files.size(), 11u);

  auto inspected = inspect_workspace_project(t.ws());
  ASSERT_TRUE(inspected.ok());
  EXPECT_TRUE(inspected->truncated);
  // Each section is "# path", a newline and the excerpt, with two newlines between sections. The
  // excerpt's own final newline makes the third one seen here. Nothing is added after the last
  // section.
  EXPECT_TRUE(inspected->text.starts_with("# Cargo.toml\n[package]\n\n\n# compose.yaml\nservices: {}\n\n\n"));
  EXPECT_TRUE(inspected->text.ends_with("\n\n# README.md\n# Titre\n"));
  EXPECT_EQ(inspected->reason, "project inspection is read-only");
  // The same tree is complete as a plain listing, so the inspection's flag speaks of the excerpts
  // and not of the walk.
  EXPECT_FALSE(list_workspace_tree(t.ws())->truncated);
}

TEST(WorkspaceListing, LinksInsideAreWalkedAndLinksOutAreNot) {
  WorkspaceTree t;
  t.file("real/a.txt");
  t.link("again", t.root() / "real");
  t.write_outside("secret.txt");
  t.link("out", t.outside());
  t.link("out_file", t.outside() / "secret.txt");
  t.link("dangling", t.root() / "none");
  // A pipe is neither a file nor a folder to list. Opening one for reading could also wait for a
  // writer, so the walk has to pass it by.
  t.fifo("pipe");
  auto r = list_workspace_tree(t.ws());
  ASSERT_TRUE(r.ok());
  // The link to a folder inside is walked under the target's paths.
  EXPECT_EQ(r->files, (Files{"real/a.txt", "real/a.txt"}));
  // Entries left out because they lead outside, dangle or are not regular files do not make the
  // listing partial.
  EXPECT_FALSE(r->truncated);
}

TEST(WorkspaceListing, ALinkToAnEnclosingFolderStopsAtTheDepthLimit) {
  WorkspaceTree t;
  t.file("x.txt");
  t.link("sub/up", t.root());
  auto r = list_workspace_tree(t.ws());
  ASSERT_TRUE(r.ok());
  // Each pass through sub/up costs two levels, so the sub folder met at depth 5 is not entered,
  // and that sets the flag. The depth limit is what ends this loop.
  EXPECT_TRUE(r->truncated);
  // The root is walked at depths 0, 2 and 4 (through sub/up each time).
  EXPECT_EQ(r->files, Files(3, "x.txt"));
}

}  // namespace
}  // namespace mvd::workspace
