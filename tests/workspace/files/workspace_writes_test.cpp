// Writes beneath a workspace root where openat2 is refused (an older kernel,
// a container's filter): they go through, links inside are followed, and
// every way out is refused with the same text as where openat2 answers.
#include "workspace/files/workspace_writes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "records/content_hash.hpp"
#include "support/temp_dir.hpp"
#include "support/without_openat2.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::WorkspaceTree;

// Gives an empty string on success, so the steps can be added together and the sum is empty only
// if each of them passed.
std::string failed(const char* step, const Result<void>& r) {
  return r.ok() ? std::string() : std::string(step) + ": " + r.message() + "\n";
}

// Takes a result of any value type and drops the value, so reads and lookups fit in the same table
// as writes.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.message();
}

TEST(WorkspaceWrites, WritesCreatesRenamesAndDeletesGoThroughWithoutOpenat2) {
  // ENOSYS is what a kernel without the call answers, EPERM a usual answer of a system call
  // filter. Each gets a fresh tree, because the steps below move and delete its files.
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    WorkspaceTree t;
    t.file("real/b.txt", "old");
    t.file("real/gone.txt", "bye");
    t.link("via", "real");
    t.link("deep/up", "../real");  // a link climbing, still inside
    const std::string text = test::run_without_openat2(refusal, [&] {
      Result<WorkspaceDir> opened = WorkspaceDir::open(t.root());
      if (!opened) return "open: " + opened.message();
      const WorkspaceDir& dir = *opened;
      std::string out;
      std::vector<std::string> made;
      // Only the folders above a.txt are made, and they are listed from the outside in. The list
      // is used again at the end to remove them.
      out += failed("make_parents", dir.make_parents("new/sub/a.txt", &made));
      if (made != std::vector<std::string>{"new", "new/sub"}) out += "made folders wrong\n";
      out += failed("create", dir.create_file("new/sub/a.txt", "one", std::nullopt, ".a.tmp"));
      const std::optional<std::uint64_t> old_hash = content_hash("old");
      // The last argument is the hash of the "old" bytes that real/b.txt holds at this point, so
      // the condition on the present content is met.
      out += failed("replace through a link", dir.replace_file("via/b.txt", "new", 0644, ".b.tmp", old_hash));
      out += failed("create through a climbing link", dir.create_file("deep/up/c.txt", "c", 0600, ".c.tmp"));
      // Source and target lie in different folders, the target behind a link. Moving the only file
      // away also leaves new/sub empty, which the removal at the end depends on.
      out += failed("rename", dir.rename_noreplace("new/sub/a.txt", "via/a.txt"));
      out += failed("delete through a link", dir.remove_file("deep/up/gone.txt"));
      // deep/up and via both lead to real, so this reads the file just renamed through the other
      // link.
      Result<std::optional<std::string>> read = dir.read_file("deep/up/a.txt");
      if (!read || *read != std::optional<std::string>("one")) out += "read through a link wrong\n";
      Result<std::optional<EntryInfo>> entry = dir.entry("via/c.txt");
      // Two layers are unwrapped: the result says whether the lookup worked, the optional inside
      // whether the entry exists.
      if (!entry || !*entry || !S_ISREG((*entry)->mode)) out += "entry through a link wrong\n";
      // From here on folder flushes wait for flush_folders, so the rename below is checked
      // together with the call that completes it.
      dir.defer_folder_flush(true);
      out += failed("deferred rename", dir.rename_noreplace("via/c.txt", "deep/up/d.txt"));
      out += failed("flush", dir.flush_folders());
      dir.remove_folders_if_empty(made);
      return out;
    });
    EXPECT_EQ(text, "");
    // b.txt was replaced in place, gone.txt deleted, a.txt moved in, and c.txt created and renamed
    // to d.txt. An exact list also shows that no temporary name remains.
    EXPECT_EQ(folder_names(t.root() / "real"), (std::vector<std::string>{"a.txt", "b.txt", "d.txt"}));
    EXPECT_EQ(test::read_file(t.root() / "real" / "a.txt"), "one");
    EXPECT_EQ(test::read_file(t.root() / "real" / "b.txt"), "new");
    EXPECT_EQ(test::read_file(t.root() / "real" / "d.txt"), "c");
    EXPECT_FALSE(fs::exists(t.root() / "new"));
    EXPECT_TRUE(fs::is_symlink(t.root() / "via"));
  }
}

// Each way out, tried by every operation that names a path: the same
// refusal with openat2 and without it, and nothing changes anywhere.
TEST(WorkspaceWrites, LinksOutAreRefusedWithOrWithoutOpenat2) {
  WorkspaceTree t;
  t.file("real/b.txt", "b");
  // Gives the links that lead back to real an existing file to name, so their refusal cannot be
  // put down to a missing one.
  t.file("real/secret.txt", "inside");
  t.write_outside("secret.txt", "outside");
  t.link("out_abs", t.outside());
  t.link("out_rel", "../outside");
  t.link("in_abs", t.root() / "real");  // absolute, even pointing inside
  t.link("hop", "out_rel");             // a link to a link out
  t.link("real/up_out", "../../outside");
  // From real the text climbs to the parent of the workspace and comes back to the same folder.
  // The end point is inside, but the way there leaves the root, and that is enough to refuse it.
  t.link("real/out_and_back", "../../ws/real");
  // Climbs three levels from deep/er: to deep, to the root, then above it.
  t.link("deep/er/top", "../../../outside");
  t.link("loop", "loop");
  // A magic link of /proc: a descriptor of the outside folder.
  const platform::FileHandle outside_fd(::open(t.outside().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(outside_fd.valid());
  const std::string escapes = "path escapes the workspace";
  // A folder path to go through, the root to start from and the one message that all operations
  // must give.
  struct Case {
    fs::path root;
    std::string folder;
    std::string expect;
    std::string from = "real/b.txt";  // a file that a rename moves in
  };
  // Not every row is an escape. A link to itself gives the ELOOP text, a regular file used as a
  // folder gives ENOTDIR, and the /proc descriptor link is refused as ELOOP. That last row has its
  // own root, so it names "status" as the file to move.
  const std::vector<Case> cases = {
      {t.root(), "out_abs", escapes},
      {t.root(), "out_rel", escapes},
      {t.root(), "in_abs", escapes},
      {t.root(), "hop", escapes},
      {t.root(), "real/up_out", escapes},
      {t.root(), "real/out_and_back", escapes},
      {t.root(), "deep/er/top", escapes},
      {t.root(), "loop", system_text(ELOOP)},
      {t.root(), "real/b.txt", system_text(ENOTDIR)},
      {"/proc/self", "fd/" + std::to_string(outside_fd.get()), system_text(ELOOP), "status"},
  };
  // Collects only the mismatches, each with its folder and step, so an empty string means full
  // agreement. The same function runs with and without openat2, which holds both to one table.
  const auto run = [&]() {
    std::string out;
    for (const Case& c : cases) {
      Result<WorkspaceDir> opened = WorkspaceDir::open(c.root);
      if (!opened) return "open " + c.root.string() + ": " + opened.message();
      const WorkspaceDir& dir = *opened;
      const std::string at = c.folder + "/secret.txt";
      // Creating and renaming in need a name not yet taken; the other operations use secret.txt,
      // which exists behind several of the links.
      const std::string fresh = c.folder + "/new.txt";
      // The elements of a braced list are evaluated in order, so the operations run from top to
      // bottom. A rename is tried with the bad path as target and then as source, because either
      // end could lead out.
      const std::vector<std::pair<std::string, std::string>> got = {
          {"make_parents", outcome(dir.make_parents(c.folder + "/x/new.txt"))},
          {"create", outcome(dir.create_file(fresh, "x", std::nullopt, ".n.tmp"))},
          {"replace", outcome(dir.replace_file(at, "x", 0644, ".r.tmp", std::nullopt))},
          {"rename in", outcome(dir.rename_noreplace(c.from, fresh))},
          {"rename out", outcome(dir.rename_noreplace(at, "real/taken.txt"))},
          {"delete", outcome(dir.remove_file(at))},
          {"read", outcome(dir.read_file(at))},
          {"entry", outcome(dir.entry(at))},
      };
      for (const auto& [step, message] : got)
        if (message != c.expect) out += c.folder + " " + step + ": " + message + "\n";
    }
    return out;
  };
  EXPECT_EQ(run(), "");
  // First the kernel's own answer, then both refusals, on one shared tree: this works only because
  // no operation may change anything.
  for (const int refusal : {ENOSYS, EPERM}) EXPECT_EQ(test::run_without_openat2(refusal, run), "") << refusal;
  // The exact lists would show a new.txt, a folder x, a taken.txt or a temporary file, even if the
  // call that made it had reported a refusal.
  EXPECT_EQ(folder_names(t.outside()), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_file(t.outside() / "secret.txt"), "outside");
  EXPECT_EQ(folder_names(t.root() / "real"), (std::vector<std::string>{"b.txt", "out_and_back", "secret.txt", "up_out"}));
  EXPECT_EQ(test::read_file(t.root() / "real" / "secret.txt"), "inside");
  EXPECT_EQ(folder_names(t.root()),
            (std::vector<std::string>{"deep", "hop", "in_abs", "loop", "out_abs", "out_rel", "real"}));
}

}  // namespace
}  // namespace mvd::workspace
