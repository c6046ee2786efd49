// Entries reached beneath a folder without following links, and trees that
// stay private whatever writes in them, on real scratch folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/private_files.hpp"
#include "support/temp_dir.hpp"

namespace mvd::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenEntryBeneath, ReachesOnlyWhatLiesBeneathThroughNoLink) {
  test::TempDir dir, outside;
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(outside.path(), dir / "x");
  fs::create_directory_symlink(dir / "a", dir / "linked");
  test::write_file(dir / "a" / "b" / "f.json", "f");
  // A missing last name still counts as reached. A .. after a link gives kNotBeneath although
  // dir/x/../f.json shortens to dir/f.json as text: the system would follow x first and end up
  // beside the outside folder.
  const struct {
    const char* name;
    fs::path file;
    std::string failure;  // empty: reached
  } rows[] = {
      {"a file two folders down", dir / "a" / "b" / "f.json", ""},
      {"a name not there yet", dir / "a" / "new.json", ""},
      {"a linked folder then ..", dir / "x" / ".." / "f.json", std::string(kNotBeneath)},
      {"a linked folder on the way", dir / "linked" / "b" / "f.json", std::string(kLinkOnTheWay)},
      {"a link to an outside folder", dir / "x" / "f.json", std::string(kLinkOnTheWay)},
      {"outside the root", outside / "f.json", std::string(kNotBeneath)},
      {"the root itself", dir.path(), std::string(kNotBeneath)},
  };
  for (const auto& row : rows) {
    auto entry = open_entry_beneath(dir.path(), row.file);
    if (row.failure.empty()) {
      ASSERT_TRUE(entry) << row.name << ": " << entry.message();
      EXPECT_EQ(entry->name, row.file.filename().string()) << row.name;
    } else {
      ASSERT_FALSE(entry) << row.name;
      EXPECT_EQ(entry.message(), row.failure) << row.name;
    }
  }

  // A link at the entry is told, read through never, removed as itself.
  test::write_file(outside / "bashrc", "the user's own");
  fs::create_symlink(outside / "bashrc", dir / "a" / "store.json");
  auto link = open_entry_beneath(dir.path(), dir / "a" / "store.json");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_link());
  EXPECT_FALSE(link->open_regular());
  ASSERT_TRUE(link->remove());
  // symlink_status looks at the link itself; plain exists on the path would follow it to bashrc.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a" / "store.json")));
  EXPECT_EQ(test::read_file(outside / "bashrc"), "the user's own");
}

// Reads the entry's own mode, through no link, and keeps only the nine permission bits. If lstat
// fails, the zeroed st gives 0, which matches no mode expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MakePrivateTree, NarrowsWhatIsThereAndWhatComesLater) {
  test::TempDir dir;
  const fs::path root = dir / "web";
  fs::create_directories(root / "old");
  test::write_file(root / "old" / "data.db", "x");
  ::chmod((root / "old").c_str(), 0755);
  ::chmod((root / "old" / "data.db").c_str(), 0644);
  ASSERT_TRUE(make_private_tree(root));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "old"), 0700u);
  EXPECT_EQ(mode_of(root / "old" / "data.db"), 0600u);

  // Another process's own umask does not widen what it makes there later
  // (where the file system keeps default ACLs).
  const mode_t was = ::umask(022);
  // Under umask 022 alone, 0666 would become 0644. A default ACL on the folder takes the umask's
  // place and leaves 0600. old was there before the call, so this also needs the ACL on folders
  // already in the tree.
  const int fd = ::open((root / "old" / "later.db").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  const int made = ::mkdir((root / "new").c_str(), 0777);
  // new was made after the call, so deeper.db is narrowed only if new took over the default ACL of
  // root.
  const int deeper = ::open((root / "new" / "deeper.db").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ::umask(was);
  // Checked only after the umask is back: a failing ASSERT returns at once and would leave 022 set
  // for later tests.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(made, 0);
  ASSERT_GE(deeper, 0);
  ::close(fd);
  ::close(deeper);
  // A size of 0 asks only whether the attribute is there. Without it the umask decides and the
  // checks below cannot hold; those above have already run.
  if (::getxattr(root.c_str(), "system.posix_acl_default", nullptr, 0) < 0) GTEST_SKIP() << "no ACLs here";
  EXPECT_EQ(mode_of(root / "old" / "later.db"), 0600u);
  EXPECT_EQ(mode_of(root / "new"), 0700u);
  EXPECT_EQ(mode_of(root / "new" / "deeper.db"), 0600u);
}

}  // namespace
}  // namespace mvd::platform
