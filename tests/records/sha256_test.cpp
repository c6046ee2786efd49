/*
 * Checks SHA-256 over strings, incremental states and files. Known digests anchor the results, and
 * the one-shot function then serves as the reference for larger inputs fed in pieces, copied
 * midway or read from disk.
 */
#include "records/sha256.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <string>

#include "support/temp_dir.hpp"

namespace mvd {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The term i * 7 alone repeats every 256 bytes; adding i / 65536 makes each 64 KiB stretch differ
// from the one before, so a skipped or repeated chunk changes the digest.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 65536);
  return bytes;
}

TEST(Sha256, IncrementalStateMatchesTheOneShotDigest) {
  EXPECT_EQ(Sha256().hex(), kEmpty);
  Sha256 abc;
  abc.update("a");
  abc.update("");
  abc.update("bc");
  EXPECT_EQ(abc.hex(), kAbc);
  // Pieces that straddle the 64-byte blocks, and a copy that goes on alone.
  const std::string big = patterned(100003);
  Sha256 whole;
  // 100003 bytes make 100 pieces of 997 and a last one of 303, which substr shortens by itself.
  for (std::size_t at = 0; at < big.size(); at += 997) whole.update(std::string_view(big).substr(at, 997));
  Sha256 half;
  half.update(std::string_view(big).substr(0, 50000));
  Sha256 copy = half;
  copy.update(std::string_view(big).substr(50000));
  EXPECT_EQ(whole.hex(), sha256_hex(big));
  EXPECT_EQ(copy.hex(), sha256_hex(big));
  EXPECT_EQ(half.hex(), sha256_hex(big.substr(0, 50000))) << "the copy left the original where it was";
  EXPECT_EQ(Sha256().finish().size(), 32u);
}

TEST(Sha256, KnownAnswersOfTheStandardVectors) {
  // FIPS 180-4's two-block message, and a million "a" fed in uneven pieces
  // through the long-input path.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  const char* kMillion = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(sha256_hex(million), kMillion);
  Sha256 pieces;
  // 65539 is 1024 blocks of 64 bytes plus 3, so each full piece shifts the block alignment by 3
  // bytes.
  for (std::size_t at = 0; at < million.size(); at += 65539) pieces.update(std::string_view(million).substr(at, 65539));
  // A state assigned and moved keeps its bytes.
  Sha256 assigned;
  // Assignment must discard this earlier input entirely, or the digest would include it.
  assigned.update("other");
  assigned = pieces;
  Sha256 moved(std::move(assigned));
  EXPECT_EQ(moved.hex(), kMillion);
  EXPECT_EQ(pieces.hex(), kMillion);
}

TEST(Sha256, DigestsOfFiles) {
  test::TempDir dir;
  dir.write("empty", "");
  dir.write("abc", "abc");
  // Past one 1 MiB read and into the next.
  const std::string big = patterned(3 * 1024 * 1024 / 2 + 7);
  dir.write("big", big);
  EXPECT_EQ(*file_sha256_hex(dir / "empty"), kEmpty);
  EXPECT_EQ(*file_sha256_hex(dir / "abc"), kAbc);
  EXPECT_EQ(*file_sha256_hex(dir / "big"), sha256_hex(big));
  const auto missing = file_sha256_hex(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory");
  EXPECT_FALSE(file_sha256_hex(dir.path()).ok()) << "a folder has no bytes to digest";

  // A link is read through only when asked to.
  std::filesystem::create_symlink(dir / "abc", dir / "link");
  EXPECT_EQ(*file_sha256_hex(dir / "link"), kAbc);
  // With false the link itself is refused, and the message is the system's text for ELOOP.
  const auto refused = file_sha256_hex(dir / "link", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), std::strerror(ELOOP));
}

}  // namespace
}  // namespace mvd
