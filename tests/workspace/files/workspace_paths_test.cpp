// Root check and path resolution on real trees: what resolves, what is
// refused and with which text, links in and out, and what never blocks.
#include "workspace/files/workspace_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::WorkspaceTree;

// Puts both results into one string so that a table can hold them. The "ok:" prefix keeps a
// returned path from being mistaken for an error text.
std::string outcome(const Result<ResolvedFile>& r) { return r.ok() ? "ok:" + r->relative : r.message(); }

TEST(WorkspaceRoot, ChecksAndTexts) {
  WorkspaceTree t;
  const fs::path file = t.file("plain.txt", "x");
  const std::string missing = "No such file or directory";
  struct Case {
    std::string workspace;
    std::string required;  // require_workspace_dir
    std::string listing;   // check_listing_root
  };
  // The two checks differ on purpose in this table: require_workspace_dir trims blanks around the
  // path and has its own texts for an empty value and for a plain file, while check_listing_root
  // takes the string as it stands. "ssh:prod" is treated as an ordinary relative name. The
  // explicit length 2 keeps the zero byte in the string, and both checks must refuse it instead of
  // stopping at it and accepting the folder.
  const std::vector<Case> cases = {
      {"", "workspace is required", "Workspace inaccessible: " + missing},
      {"  \n\t", "workspace is required", "Workspace inaccessible: " + missing},
      {"ssh:prod", "Workspace inaccessible: " + missing, "Workspace inaccessible: " + missing},
      {file.string(), "workspace is not a directory", "Le workspace sélectionné n'est pas un dossier."},
      {" " + t.ws() + "\n", "ok", "Workspace inaccessible: " + missing},
      {t.ws() + "/./", "ok", "ok"},
      {t.ws() + std::string("\0x", 2), "Workspace inaccessible: Invalid argument",
       "Workspace inaccessible: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto required = require_workspace_dir(c.workspace);
    auto listing = check_listing_root(c.workspace);
    EXPECT_EQ(required.ok() ? "ok" : required.message(), c.required) << c.workspace;
    EXPECT_EQ(listing.ok() ? "ok" : listing.message(), c.listing) << c.workspace;
    // The accepted path comes back canonical even when it was given with blanks or "/./". Later
    // containment checks compare against this form.
    if (required.ok()) EXPECT_EQ(*required, fs::canonical(t.root()));
  }
}

TEST(WorkspacePaths, ResolutionTable) {
  WorkspaceTree t;
  t.file("src/main.rs", "fn main() {}");
  t.file("b.txt", "b");
  // A colon is an ordinary character in a POSIX file name, so this must resolve as a plain file
  // and not be taken for a drive.
  t.file("C:x.txt", "a plain name here");
  t.folder("docs");
  t.link("inside_rel", "src/main.rs");
  t.link("inside_abs", t.root() / "b.txt");
  t.write_outside("secret.txt");
  t.link("out_file", t.outside() / "secret.txt");
  t.link("out_dir", t.outside());
  t.link("dangling", t.root() / "nothing-here");
  // The two links point at each other, so resolving either one fails. The table expects the same
  // answer as for a missing file.
  t.link("loop_a", t.root() / "loop_b");
  t.link("loop_b", t.root() / "loop_a");
  t.fifo("pipe");
  const fs::path root = *require_workspace_dir(t.ws());
  struct Case {
    std::string relative;
    std::string expected;
  };
  // Any ".." part is refused by its text, even in a/../b.txt, which would end inside the root.
  // Links are judged by their target: out_dir/secret.txt exists outside and is refused, while
  // out_dir/none.txt has no target and is merely absent. The lengths 13 and 7 keep the bytes after
  // the zero: 5 + 1 + 7 and 5 + 1 + 1. Cut at the zero, both would wrongly name b.txt.
  const std::vector<Case> cases = {
      {"src\\main.rs", "ok:src/main.rs"},
      {"./src/main.rs", "ok:src/main.rs"},
      {" src/main.rs\n", "ok:src/main.rs"},
      {"src//main.rs", "ok:src/main.rs"},
      {"", "path is required"},
      {"   ", "path is required"},
      {"a/../b.txt", "path escapes the workspace"},
      {"../x", "path escapes the workspace"},
      {"..\\x", "path escapes the workspace"},
      {"/x.txt", "path escapes the workspace"},
      {"\\\\server\\share\\a.rs", "path escapes the workspace"},
      {"C:x.txt", "ok:C:x.txt"},
      {"C:/x.txt", "file is absent"},
      {"docs", "file is absent"},
      {"missing.txt", "file is absent"},
      {"inside_rel", "ok:src/main.rs"},
      {"inside_abs", "ok:b.txt"},
      {"out_file", "path escapes the workspace"},
      {"out_dir/secret.txt", "path escapes the workspace"},
      {"out_dir/none.txt", "file is absent"},
      {"dangling", "file is absent"},
      {"loop_a", "file is absent"},
      {"pipe", "file is absent"},
      {std::string("b.txt\0../../x", 13), "path escapes the workspace"},
      {std::string("b.txt\0x", 7), "file is absent"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(resolve_workspace_path(root, c.relative)), c.expected) << c.relative;
  // The resolved path is the canonical one.
  EXPECT_EQ(resolve_workspace_path(root, "inside_rel")->full, root / "src/main.rs");
}

TEST(WorkspacePaths, OpenedFileStaysTheResolvedFileAfterTheNameIsSwapped) {
  WorkspaceTree t;
  t.file("notes.txt", "inside");
  t.write_outside("secret.txt", "outside");
  const fs::path root = *require_workspace_dir(t.ws());
  // The order matters here: the file is opened while the name is still good, the name is swapped,
  // and only then is the content read.
  Result<WorkspaceFile> opened = open_workspace_file(root, "notes.txt");
  ASSERT_TRUE(opened.ok());
  // The name now leads out of the workspace; the descriptor does not follow.
  fs::remove(t.root() / "notes.txt");
  // The two files hold different words, so the text read below tells which of them was reached.
  fs::create_symlink(t.outside() / "secret.txt", t.root() / "notes.txt");
  // Works from the file already opened, not from its name. On POSIX the removed file's data lives
  // on while a descriptor refers to it, so reading still gives "inside".
  Result<platform::FileHandle> fd = open_for_reading(*opened);
  ASSERT_TRUE(fd.ok()) << fd.message();
  char buf[32] = {};
  const ssize_t n = ::read(fd->get(), buf, sizeof buf);
  // A failed read returns -1, which as a size would be huge. The check turns it into an empty
  // string, and the comparison then fails cleanly.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inside");
  // A fresh lookup of the same name does see the new link and refuses it.
  EXPECT_EQ(outcome(resolve_workspace_path(root, "notes.txt")), "path escapes the workspace");
}

TEST(WorkspacePaths, FoldersAreCheckedOnTheOpenedFolder) {
  WorkspaceTree t;
  t.folder("inner");
  t.link("inner_link", t.root() / "inner");
  t.link("out_link", t.outside());
  const fs::path root = *require_workspace_dir(t.ws());
  // The path passed in is the link, but the result carries the folder it leads to, which is what
  // gets compared with the root.
  auto inner = open_folder_within_root(root, t.root() / "inner_link");
  ASSERT_TRUE(inner.ok()) << inner.message();
  EXPECT_EQ(inner->full, root / "inner");
  EXPECT_EQ(open_folder_within_root(root, t.root() / "out_link").message(), "path escapes the workspace");
  // A missing folder gives the bare system text here, without the prefix that the root checks put
  // before it.
  EXPECT_EQ(open_folder_within_root(root, t.root() / "none").message(), "No such file or directory");
}

TEST(WorkspacePaths, NewFileTable) {
  WorkspaceTree t;
  t.file("exists.txt", "x");
  t.link("out_dir", t.outside());
  t.link("dangling", t.root() / "nothing-here");
  t.link("out_file_link", t.outside() / "gone.txt");
  t.folder("real");
  t.link("in_dir", t.root() / "real");
  struct Case {
    std::string relative;
    std::string expected;
  };
  // Folders that do not exist yet are allowed, and the part that does exist is resolved through
  // its links, so in_dir/x.txt becomes real/x.txt. A dangling link is refused even though its
  // target is missing: creating a file through it could make the target, which for out_file_link
  // lies outside the workspace.
  const std::vector<Case> cases = {
      {"new\\dir\\file.txt", "new/dir/file.txt"},
      {" fresh.txt ", "fresh.txt"},
      {".//a/./b.txt", "a/b.txt"},
      {"in_dir/x.txt", "real/x.txt"},
      {"in_dir\\.\\deeper\\x.txt", "real/deeper/x.txt"},
      {"exists.txt", "path already exists"},
      {"out_dir/x.txt", "path escapes the workspace"},
      {"out_dir/deeper/x.txt", "path escapes the workspace"},
      {"dangling", "path escapes the workspace: No such file or directory"},
      {"out_file_link", "path escapes the workspace: No such file or directory"},
      {"../x.txt", "path escapes the workspace"},
      {"/tmp/x.txt", "path escapes the workspace"},
      {"", "path is required"},
  };
  for (const Case& c : cases) {
    // Takes the workspace string itself, not a checked root, so the root errors can come from this
    // call as well.
    auto r = resolve_new_workspace_path(t.ws(), c.relative);
    EXPECT_EQ(r.ok() ? *r : r.message(), c.expected) << c.relative;
  }
  EXPECT_EQ(resolve_new_workspace_path("", "a.txt").message(), "workspace is required");
  // Nothing was made.
  EXPECT_FALSE(fs::exists(t.root() / "new"));
  EXPECT_FALSE(fs::exists(t.outside() / "x.txt"));
}

TEST(WorkspacePaths, OneIdentityPerFile) {
  WorkspaceTree t;
  t.file("src/a.rs", "x");
  t.folder("real");
  t.link("alias.rs", t.root() / "src/a.rs");
  t.link("in_dir", t.root() / "real");
  t.link("out_dir", t.outside());
  const fs::path root = *require_workspace_dir(t.ws());
  struct Case {
    std::string relative;
    // An empty optional stands for every refusal. There is no error text to tell an escaping path
    // from an empty one.
    std::optional<std::string> identity;
  };
  // Different spellings of one file must give equal strings, or a caller comparing them would take
  // one file for two. Slashes, blanks, "." parts and links are all settled first. The file need
  // not exist: in_dir/n.txt and real/./n.txt both give real/n.txt. A folder has an identity too.
  const std::vector<Case> cases = {
      {"src/a.rs", "src/a.rs"},       {" src\\a.rs", "src/a.rs"},      {"./src//a.rs", "src/a.rs"},
      {"alias.rs", "src/a.rs"},       {"in_dir/n.txt", "real/n.txt"},  {"real/./n.txt", "real/n.txt"},
      {"src", "src"},                 {"out_dir/x", std::nullopt},     {"../x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(workspace_path_identity(root, c.relative), c.identity) << c.relative;
}

TEST(WorkspacePaths, DisplayAndContainment) {
  const fs::path root = "/srv/app";
  EXPECT_TRUE(path_within_root(root, "/srv/app"));
  EXPECT_TRUE(path_within_root(root, "/srv/app/a"));
  // Containment goes by whole path parts. A plain prefix test on the text would accept /srv/apple
  // as lying within /srv/app.
  EXPECT_FALSE(path_within_root(root, "/srv/apple/a"));
  EXPECT_FALSE(path_within_root(root, "/srv"));
  // The root "/" already ends in a slash, so adding another before comparing would reject every
  // path below it.
  EXPECT_TRUE(path_within_root("/", "/etc/passwd"));
  EXPECT_EQ(workspace_relative_display(root, "/srv/app/src/a.rs"), "src/a.rs");
  // A path outside the root is shown whole, not as an error.
  EXPECT_EQ(workspace_relative_display(root, "/elsewhere/a.rs"), "/elsewhere/a.rs");
  // Bytes that are not UTF-8 are replaced for display, so the shown name cannot be relied on to
  // open the file again.
  EXPECT_EQ(workspace_relative_display(root, fs::path(std::string("/srv/app/caf\xe9.txt"))), "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(workspace_relative_display("/", "/etc/passwd"), "etc/passwd");
}

}  // namespace
}  // namespace mvd::workspace
