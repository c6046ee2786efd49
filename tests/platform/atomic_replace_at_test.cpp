// Replacing an entry of an open folder: the folder written is the one that
// was opened, whatever its path names by then; modes are kept; names that
// are paths are refused; nothing temporary stays behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace mvd::platform {
namespace {

namespace fs = std::filesystem;

FileHandle open_folder(const fs::path& p) { return FileHandle(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::size_t entries(const fs::path& p) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p)) ++n;
  return n;
}

TEST(AtomicReplaceAt, WritesIntoTheOpenedFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "checked");
  FileHandle folder = open_folder(dir / "checked");
  ASSERT_TRUE(folder.valid());
  // The path now names another folder; the write still lands in the first.
  fs::rename(dir / "checked", dir / "moved");
  fs::create_directories(dir / "checked");
  ASSERT_TRUE(atomic_replace_at(folder, "a.txt", "content").ok());
  EXPECT_EQ(test::read_file(dir / "moved/a.txt"), "content");
  EXPECT_FALSE(fs::exists(dir / "checked/a.txt"));
  struct stat st {};
  ::stat((dir / "moved/a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AtomicReplaceAt, KeepsTheModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  test::write_file(dir / "run.sh", "old");
  ::chmod((dir / "run.sh").c_str(), 0751);
  FileHandle folder = open_folder(dir.path());
  ASSERT_TRUE(atomic_replace_at(folder, "run.sh", "new").ok());
  struct stat st {};
  ::stat((dir / "run.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(test::read_file(dir / "run.sh"), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicReplaceAt, RefusesNamesThatAreNotOneEntry) {
  test::TempDir dir;
  fs::create_directories(dir / "sub");
  FileHandle folder = open_folder(dir.path());
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "sub/x.txt", "../x.txt", std::string("a\0b", 3)}) {
    EXPECT_EQ(atomic_replace_at(folder, name, "x").message(), "Invalid argument") << name;
  }
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(entries(dir / "sub"), 0u);
}

}  // namespace
}  // namespace mvd::platform
