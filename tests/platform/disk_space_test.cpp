// Free disk space: the reading against stat(1) of the same folder, the
// nearest existing folder of a path, and the replaceable reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "platform/disk_space.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Free bytes for an unprivileged caller as stat(1) reads them.
std::optional<std::uint64_t> stat_available(const fs::path& dir) {
  // %a counts the blocks open to a caller without privileges and %S is the size of one block, so
  // their product is the free bytes. The quotes keep a path with spaces one argument.
  const std::string command = "stat -f -c '%a %S' '" + dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // Looked at only after pclose, so a failed read closes the pipe too.
  if (!read) return std::nullopt;
  std::uint64_t blocks = 0, size = 0;
  std::istringstream in(line);
  if (!(in >> blocks >> size)) return std::nullopt;
  return blocks * size;
}

TEST(DiskSpace, MatchesStatOfTheSameFolder) {
  test::TempDir dir;
  const auto ours = platform::disk_free_bytes(dir.path());
  const auto theirs = stat_available(dir.path());
  ASSERT_TRUE(theirs.has_value());
  ASSERT_TRUE(ours.known);
  // Other programs may write between the two readings, so 64 MiB of drift is allowed either way.
  // The slack is added, never subtracted: the values are unsigned, and with 10 MiB free a
  // subtraction would wrap to a huge number.
  constexpr std::uint64_t slack = 64ull * 1024 * 1024;
  EXPECT_LE(ours.bytes, *theirs + slack);
  EXPECT_GE(ours.bytes + slack, *theirs);
  const auto deeper = platform::disk_free_bytes(dir / "not" / "yet" / "made.gguf");
  ASSERT_TRUE(deeper.known) << "measured on the nearest existing folder";
  EXPECT_LE(deeper.bytes, *theirs + slack);
  EXPECT_GE(deeper.bytes + slack, *theirs);
  EXPECT_EQ(platform::disk_free_bytes("relative-that-does-not-exist/x"), platform::DiskFree{})
      << "no existing folder: unknown";
}

TEST(DiskSpace, NearestExistingAncestor) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  test::write_file(dir / "a" / "f", "x");
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A file counts as existing, and a link is returned as written, not resolved. A dangling link
  // counts as missing, so the climb goes on to its parent. A relative path of which nothing exists
  // comes back unchanged.
  const struct {
    fs::path in, out;
  } rows[] = {
      {"", ""},
      {dir / "a", dir / "a"},
      {dir / "a" / "f", dir / "a" / "f"},
      {dir / "a" / "b" / "c", dir / "a"},
      {dir / "link" / "b", dir / "link"},
      {dir / "dangling" / "b", dir.path()},
      {"/", "/"},
      {"no-such-folder/x", "no-such-folder/x"},
  };
  for (const auto& row : rows) EXPECT_EQ(platform::nearest_existing_ancestor(row.in), row.out) << row.in;
}

TEST(DiskSpace, TheReadingCanBeReplaced) {
  test::TempDir dir;
  fs::path asked;
  platform::set_disk_free_reader([&](const fs::path& p) -> std::optional<std::uint64_t> {
    asked = p;
    return p == dir.path() ? std::optional<std::uint64_t>(1234) : std::nullopt;
  });
  EXPECT_EQ(platform::disk_free_bytes(dir / "x" / "y"), (platform::DiskFree{true, 1234}));
  EXPECT_EQ(asked, dir.path());
  EXPECT_EQ(platform::disk_free_bytes("/"), platform::DiskFree{});
  // An empty function brings the built-in reading back. Left in place, the lambda would hold
  // references to dir and asked after they are gone.
  platform::set_disk_free_reader({});
  EXPECT_TRUE(platform::disk_free_bytes("/").known);
}

}  // namespace
}  // namespace mvd
