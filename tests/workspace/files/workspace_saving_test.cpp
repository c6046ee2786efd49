// Saving an edited file: the optimistic comparison, the limits, read-only
// files, what a link and a file's mode become, and a write that fails.
#include "workspace/files/workspace_saving.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::WorkspaceTree;

// The tests compare messages as whole strings, so a change to the wording in the saving code has
// to be repeated here.
const std::string kChanged =
    "Le fichier a changé sur le disque. Rouvrez-le avant d'enregistrer pour conserver ces changements.";
const std::string kPartial = "Le fichier est affiché partiellement et ne peut pas être enregistré.";
const std::string kNotText = "Le contenu n'est pas un fichier texte pris en charge.";
const std::string kReadOnly = "Le fichier est en lecture seule.";

// Folds success and refusal into one string, so a table row can hold either and a failed
// comparison prints the message that came back.
std::string outcome(const Result<void>& r) { return r.ok() ? "ok" : r.message(); }

// Names in the folder other than the expected ones (a temporary file left).
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  // Looks at direct children only. A file left in a subfolder goes unseen unless that subfolder is
  // passed in.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".mvd-tmp") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

TEST(WorkspaceSaving, EdgeTable) {
  // One save: the bytes on disk, the bytes the caller believes are there, the bytes to write, and
  // either "ok" or the exact refusal.
  struct Case {
    std::string name;
    std::string on_disk;
    std::string expected;
    std::string text;
    std::string answer;
  };
  // 262,144 bytes is the largest file that can still be saved; the rows with one more byte
  // (262,145) get the partial-display refusal.
  const std::string full(262'144, 'f');
  // The new text has its own, larger limit: 4,194,304 bytes pass and one more is refused, although
  // the file it replaces holds a single byte.
  const std::string four_mib(4'194'304, 'w');
  // Some rows fix the order of the checks. In expected_too_long the disk holds "small" and the
  // expected text is 262,145 bytes, yet the answer is the partial refusal and not the changed one,
  // so length is judged ahead of the comparison. Strings with a zero byte are built with an
  // explicit length of 3, since a plain literal would end at the zero. A lone 0xe9 is not valid
  // UTF-8, hence the encoding refusal.
  const std::vector<Case> cases = {
      {"plain", "old\n", "old\n", "new\n", "ok"},
      {"crlf_vs_lf", "a\r\nb\r\n", "a\nb\n", "x", kChanged},
      {"bom_kept", "\xef\xbb\xbfx", "\xef\xbb\xbfx", "\xef\xbb\xbfy", "ok"},
      {"bom_missing", "\xef\xbb\xbfx", "x", "y", kChanged},
      {"exactly_full", full, full, "short", "ok"},
      {"one_past_full", full + "f", full + "f", "short", kPartial},
      {"expected_too_long", "small", full + "f", "short", kPartial},
      {"text_four_mib", "a", "a", four_mib, "ok"},
      {"text_past_four_mib", "a", "a", four_mib + "w", kNotText},
      {"text_with_nul", "a", "a", std::string("b\0c", 3), kNotText},
      {"empty_file", "", "", "anything at all", "ok"},
      {"latin1_on_disk", "caf\xe9", "caf\xe9", "cafe", "unsupported encoding"},
      {"zero_on_disk", std::string("a\0b", 3), std::string("a\0b", 3), "ab", "file is not text"},
  };
  for (const Case& c : cases) {
    WorkspaceTree t;
    const fs::path p = t.file(c.name + ".txt", c.on_disk);
    EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), c.name + ".txt", c.expected, c.text)), c.answer) << c.name;
    // A refusal must leave the disk bytes as they were, so the value to compare with depends on
    // the expected answer.
    EXPECT_EQ(test::read_file(p), c.answer == "ok" ? c.text : c.on_disk) << c.name;
    EXPECT_TRUE(leftovers(t.root()).empty()) << c.name;
  }
}

TEST(WorkspaceSaving, PathsAndRoots) {
  WorkspaceTree t;
  t.folder("dir");
  // Saving replaces and does not create: a missing name is refused even when the expected text is
  // empty, and a folder gets the same answer.
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "new.txt", "", "x")), "file is absent");
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "dir", "", "x")), "file is absent");
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "../x.txt", "", "x")), "path escapes the workspace");
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), " ", "", "x")), "path is required");
  EXPECT_EQ(outcome(save_workspace_text_file("", "a", "", "x")), "workspace is required");
  EXPECT_FALSE(fs::exists(t.root() / "new.txt"));
  t.write_outside("target.txt", "outside");
  t.link("out.txt", t.outside() / "target.txt");
  // The expected text equals what the outside file holds, so the refusal can only come from the
  // path and not from the comparison.
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "out.txt", "outside", "x")), "path escapes the workspace");
  EXPECT_EQ(test::read_file(t.outside() / "target.txt"), "outside");
}

TEST(WorkspaceSaving, SavesInTurn) {
  WorkspaceTree t;
  t.file("a.txt", "v1");
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "a.txt", "v1", "v2")), "ok");
  // The second save still expects v1 while the disk holds v2, so it is refused and v3 is not
  // written. Repeating it with v2 as the expected text goes through.
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "a.txt", "v1", "v3")), kChanged);
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "a.txt", "v2", "v3")), "ok");
  EXPECT_EQ(test::read_file(t.root() / "a.txt"), "v3");
}

TEST(WorkspaceSaving, ReadOnlyFilesAndModes) {
  WorkspaceTree t;
  const fs::path locked = t.file("locked.txt", "keep");
  ::chmod(locked.c_str(), 0444);
  // No write bit refuses even for root, which could write anyway.
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "locked.txt", "keep", "x")), kReadOnly);
  // Stale text on a read-only file reports the change and not the missing write bit: the
  // comparison comes before the permission check.
  EXPECT_EQ(outcome(save_workspace_text_file(t.ws(), "locked.txt", "stale", "x")), kChanged);
  EXPECT_EQ(test::read_file(locked), "keep");

  const fs::path script = t.file("run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  // Stops the test on failure, because the mode and owner read below say something about saving
  // only if the save took place.
  ASSERT_EQ(outcome(save_workspace_text_file(t.ws(), "run.sh", "#!/bin/sh\n", "#!/bin/sh\necho\n")), "ok");
  struct stat st {};
  ::stat(script.c_str(), &st);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // an executable script must come out as exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(WorkspaceSaving, ALinkInsideStaysALinkAndItsTargetIsWritten) {
  WorkspaceTree t;
  const fs::path target = t.file("real/config.txt", "before");
  // The link's text is relative and resolves from the folder holding the link, here the workspace
  // root.
  t.link("shortcut.txt", "real/config.txt");
  ASSERT_EQ(outcome(save_workspace_text_file(t.ws(), "shortcut.txt", "before", "after")), "ok");
  EXPECT_TRUE(fs::is_symlink(t.root() / "shortcut.txt"));
  EXPECT_EQ(test::read_file(target), "after");
  // The target's folder is searched, not the link's, because leftovers does not descend into
  // subfolders.
  EXPECT_TRUE(leftovers(t.root() / "real").empty());
}

TEST(WorkspaceSaving, AFailedWriteLeavesTheOldBytes) {
  WorkspaceTree t;
  const fs::path p = t.file("data.txt", "old content");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with EFBIG, whose text is the "File too large" expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the saved value can be put back
  // without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 1000 bytes against a limit of 100 make the write fail. The result is kept and checked only
  // after the limit and the handler are restored, since both apply to the whole test process.
  const Result<void> r = save_workspace_text_file(t.ws(), "data.txt", "old content", std::string(1000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(outcome(r), "File too large");
  EXPECT_EQ(test::read_file(p), "old content");
  EXPECT_TRUE(leftovers(t.root()).empty());
}

}  // namespace
}  // namespace mvd::workspace
