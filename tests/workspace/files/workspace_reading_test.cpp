// Reading text files: the text test, clipping, line ranges and their
// limits, and the memory a huge file costs.
#include "workspace/files/workspace_reading.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "workspace_tree.hpp"

namespace mvd::workspace {
namespace {

namespace fs = std::filesystem;
using test::WorkspaceTree;

// Computes the expected digest apart from the code under test. Each byte gives two lower-case
// digits, high half first: 0xe9 becomes "e9".
std::string sha256_hex(const std::string& bytes) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : h) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Joins text, reason and the truncation flag, so one comparison covers all three and a table row
// can hold either a result or an error.
std::string outcome(const Result<WorkspaceToolResult>& r) {
  if (!r.ok()) return "error:" + r.message();
  return r->text + "|" + r->reason + "|" + (r->truncated ? "cut" : "whole");
}

TEST(WorkspaceReading, DecodeTable) {
  WorkspaceTree t;
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // "ok" or the error
  };
  // A zero byte outranks bad encoding. In zero_after_latin1.txt the invalid byte comes first, yet
  // the answer is "file is not text", so the scan cannot settle on an error at the first bad byte.
  // The UTF-8 rows cover an overlong form, a surrogate, a value above U+10FFFF and a character
  // that the end of the file cuts short. Strings holding zeros need an explicit length, or they
  // would end at the first one.
  const std::vector<Case> cases = {
      {"empty.txt", "", "ok"},
      {"utf8.txt", "caf" + e_acute + "\nligne 2", "ok"},
      {"bom.txt", "\xef\xbb\xbfhello", "ok"},
      {"latin1.txt", "caf\xe9", "unsupported encoding"},
      {"zero.txt", std::string("ab\0cd", 5), "file is not text"},
      {"zero_after_latin1.txt", std::string("\xe9 then \0", 8), "file is not text"},
      {"utf16.txt", std::string("\xff\xfeh\0i\0", 6), "file is not text"},
      {"overlong.txt", "\xc0\xaf", "unsupported encoding"},
      {"surrogate.txt", "\xed\xa0\x80", "unsupported encoding"},
      {"above_max.txt", "\xf4\x90\x80\x80", "unsupported encoding"},
      {"cut_at_end.txt", "abc\xe2\x82", "unsupported encoding"},
  };
  for (const Case& c : cases) {
    const fs::path p = t.file(c.name, c.bytes);
    auto r = decode_workspace_text(p);
    EXPECT_EQ(r.ok() ? "ok" : r.message(), c.expected) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->text, c.bytes) << c.name;  // a byte-order mark stays
      EXPECT_EQ(r->sha256, sha256_hex(c.bytes)) << c.name;
      EXPECT_EQ(r->size, c.bytes.size());
    }
  }
  // Opening a pipe with no writer would normally block, so this case also shows that the call
  // returns at all.
  t.fifo("pipe");
  EXPECT_EQ(decode_workspace_text(t.root() / "pipe").message(), "file is absent");
  t.folder("dir");
  EXPECT_EQ(decode_workspace_text(t.root() / "dir").message(), "file is absent");
  EXPECT_EQ(decode_workspace_text(t.root() / "none").message(), "file is unreadable: No such file or directory");
}

TEST(WorkspaceReading, StreamingMatchesAWholeRead) {
  WorkspaceTree t;
  // Characters of 2, 3 and 4 bytes fall across every 64 KiB chunk edge.
  std::string text;
  const std::vector<std::string> pieces = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\n", "\r\n"};
  // Since 7 leaves 1 when divided by 6, the pieces simply come in turn, 13 bytes a round. 64 KiB
  // is not a multiple of 13, so the chunk edges move through the round: 196,608 is 9 past a
  // multiple and splits the 4-byte character before its last byte, while 262,144 is 12 past and
  // falls between "\r" and "\n".
  for (std::size_t i = 0; text.size() < 300'000; ++i) text += pieces[(i * 7) % pieces.size()];
  const fs::path p = t.file("mixed.txt", text);
  std::string seen;
  std::uint64_t last_line = 0, ended = 0;
  DecodeOptions options;
  // A line may arrive in several pieces, so the number may repeat but must not go back, and only
  // the piece that finishes a line has the last argument set. The pieces include the line endings,
  // which is why joining them gives back the whole text.
  options.on_line = [&](std::uint64_t line, std::string_view piece, bool ends) {
    EXPECT_GE(line, last_line);
    last_line = line;
    seen.append(piece);
    if (ends) ++ended;
  };
  auto r = decode_workspace_text(p, options);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->text, text);
  EXPECT_EQ(seen, text);
  EXPECT_EQ(r->sha256, sha256_hex(text));
  const auto lf = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(ended, lf);
  // A last line without a newline still counts as a line. A final newline does not open another
  // one.
  EXPECT_EQ(r->lines, lf + (text.back() == '\n' ? 0 : 1));

  // Keeping less changes neither the digest nor the counts.
  DecodeOptions short_keep;
  // The first ten bytes are the characters of 1, 2, 3 and 4 bytes, so this cut falls between
  // characters and a plain substr gives the expected text.
  short_keep.keep = 10;
  auto kept = decode_workspace_text(p, short_keep);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->text, text.substr(0, 10));
  EXPECT_EQ(kept->sha256, r->sha256);
  EXPECT_EQ(kept->size, text.size());
  EXPECT_EQ(kept->lines, r->lines);

  // A bad byte far past the first chunk is still found.
  std::string bad = text;
  // The byte 0xff cannot occur in UTF-8, whatever stands around it. Offset 200,000 is in the
  // fourth 64 KiB chunk.
  bad[200'000] = '\xff';
  t.file("bad.txt", bad);
  EXPECT_EQ(decode_workspace_text(t.root() / "bad.txt").message(), "unsupported encoding");
}

TEST(WorkspaceReading, ReadFileClipsOnACharacterBoundary) {
  WorkspaceTree t;
  // A 3-byte character that starts 1 byte before the cut.
  std::string straddle(kReadTextLimit - 1, 'x');
  straddle += "\xe2\x82\xac";
  straddle += "tail";
  t.file("straddle.txt", straddle);
  auto r = read_workspace_file(t.ws(), "straddle.txt");
  ASSERT_TRUE(r.ok()) << r.message();
  // One byte below the limit: the character that would straddle the cut is dropped whole, since
  // keeping its first byte would leave invalid UTF-8.
  EXPECT_EQ(r->text.size(), kReadTextLimit - 1);
  EXPECT_TRUE(r->text == std::string(kReadTextLimit - 1, 'x'));
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->files, std::vector<std::string>{"straddle.txt"});
  EXPECT_EQ(r->reason, "file read is read-only");

  std::string exact(kReadTextLimit, 'y');
  t.file("exact.txt", exact);
  r = read_workspace_file(t.ws(), "exact.txt");
  EXPECT_EQ(r->text.size(), kReadTextLimit);
  // A file of exactly the limit is complete. The flag needs at least one byte more.
  EXPECT_FALSE(r->truncated);

  t.file("bom.txt", "\xef\xbb\xbfhi");
  EXPECT_EQ(read_workspace_file(t.ws(), "bom.txt")->text, "\xef\xbb\xbfhi");
  t.file("latin1.txt", "caf\xe9\n");
  // A whole-file read refuses text that is not UTF-8, where a line range replaces the bad bytes.
  EXPECT_EQ(read_workspace_file(t.ws(), "latin1.txt").message(), "unsupported encoding");
  t.folder("dir");
  EXPECT_EQ(read_workspace_file(t.ws(), "dir").message(), "file is absent");
  EXPECT_EQ(read_workspace_file(t.ws(), "../x").message(), "path escapes the workspace");
  EXPECT_EQ(read_workspace_file("", "a").message(), "workspace is required");

  // The helper keeps the same character rule when it is given a string directly.
  EXPECT_EQ(clip_read_text(straddle).size(), kReadTextLimit - 1);
  EXPECT_EQ(clip_read_text("short"), "short");
}

TEST(WorkspaceReading, RangeTable) {
  WorkspaceTree t;
  t.file("crlf.txt", "one\r\ntwo\r\nthree");
  t.file("latin1.txt", "caf\xe9\nok\n");
  t.file("zero_late.txt", std::string("a\nb\n\0\n", 6));
  t.file("final_lf.txt", "a\nb\n");
  std::string many;
  for (int i = 1; i <= 500; ++i) many += "line " + std::to_string(i) + "\n";
  t.file("many.txt", many);
  struct Case {
    std::string file;
    std::uint64_t first, last;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"crlf.txt", 1, 3, "1:one\n2:two\n3:three|line range is read-only|whole"},
      {"crlf.txt", 2, 2, "2:two|line range is read-only|whole"},
      {"crlf.txt", 5, 9, "|line range is read-only|whole"},
      {"latin1.txt", 1, 2, "1:caf\xef\xbf\xbd\n2:ok|line range is read-only|whole"},
      {"zero_late.txt", 1, 2, "1:a\n2:b|line range is read-only|whole"},
      {"zero_late.txt", 1, 3, "error:file is not text"},
      {"zero_late.txt", 4, 4, "error:file is not text"},
      {"final_lf.txt", 1, 5, "1:a\n2:b|line range is read-only|whole"},
      {"many.txt", 0, 3, "error:line range is invalid"},
      {"many.txt", 10, 5, "error:line range is invalid"},
      {"many.txt", 1, 401, "error:line range is too large"},
      {"missing.txt", 1, 2, "error:file is absent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(read_workspace_range(t.ws(), c.file, c.first, c.last)), c.expected)
        << c.file << " " << c.first << "-" << c.last;
  // An invalid range is told before the workspace is looked at.
  EXPECT_EQ(read_workspace_range("/no/such/folder", "x", 0, 1).message(), "line range is invalid");
  // Exactly 400 lines is the largest range accepted. The file has 500, so it is the range and not
  // the end of the file that stops the output.
  auto r = read_workspace_range(t.ws(), "many.txt", 1, 400);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->text.starts_with("1:line 1\n2:line 2\n"));
  EXPECT_TRUE(r->text.ends_with("\n400:line 400"));
  EXPECT_FALSE(r->truncated);
}

TEST(WorkspaceReading, RangeOutputAndScanLimits) {
  WorkspaceTree t;
  // Lines of 100,000 bytes: the third would take the output past 256 KiB.
  std::string wide;
  for (int i = 0; i < 4; ++i) wide += std::string(100'000, static_cast<char>('a' + i)) + "\n";
  t.file("wide.txt", wide);
  auto r = read_workspace_range(t.ws(), "wide.txt", 1, 4);
  ASSERT_TRUE(r.ok());
  // Two numbered lines and the newline between them take 200,005 bytes. A third would add 100,003
  // and pass 262,144, so it is left out whole and not cut in the middle.
  EXPECT_EQ(r->text, "1:" + std::string(100'000, 'a') + "\n2:" + std::string(100'000, 'b'));
  EXPECT_TRUE(r->truncated);
  // When the output is partial, the notice takes the place of the usual reason text, so a caller
  // can learn of it from either field.
  EXPECT_EQ(r->reason, kPartialRangeNotice);
  // A first line longer than the limit gives nothing, with the notice.
  t.file("long_first.txt", std::string(kReadTextLimit + 10, 'z') + "\nnext\n");
  r = read_workspace_range(t.ws(), "long_first.txt", 1, 2);
  EXPECT_EQ(outcome(r), "|" + std::string(kPartialRangeNotice) + "|cut");

  // A file past 16 MiB: lines beyond the scan are out of reach.
  {
    // The inner scope closes the stream, so all bytes are written out before the file is read.
    // Each line is 1,024 bytes with its newline, which makes 17 MiB and lets line numbers be
    // turned into offsets.
    std::ofstream big(t.root() / "big.txt", std::ios::binary);
    const std::string line(1023, 'q');
    for (int i = 0; i < 17 * 1024; ++i) big << line << '\n';
  }
  r = read_workspace_range(t.ws(), "big.txt", 16 * 1024 + 10, 16 * 1024 + 20);
  EXPECT_EQ(outcome(r), "|" + std::string(kPartialRangeNotice) + "|cut");
  r = read_workspace_range(t.ws(), "big.txt", 16 * 1024 - 1, 16 * 1024 + 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, std::to_string(16 * 1024 - 1) + ":" + std::string(1023, 'q') + "\n" + std::to_string(16 * 1024) +
                         ":" + std::string(1023, 'q'));
  EXPECT_TRUE(r->truncated);
  // Within the first 16 MiB nothing is partial.
  r = read_workspace_range(t.ws(), "big.txt", 5, 6);
  // The size of the file alone does not make a range partial. What counts is whether the scan
  // reached the lines asked for.
  EXPECT_FALSE(r->truncated);
}

TEST(WorkspaceReading, RawTextHasASizeLimit) {
  WorkspaceTree t;
  t.file("src/a.rs", "fn a() {}\n");
  t.file("bin.dat", std::string("x\0y", 3));
  t.file("ten.txt", std::string(10, 't'));
  auto r = read_workspace_text(t.ws(), "src\\a.rs");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->relative, "src/a.rs");
  EXPECT_EQ(r->bytes, "fn a() {}\n");
  t.file("latin1.txt", "caf\xe9");
  // This reader hands back the bytes unchanged and accepts Latin-1. A zero byte is still refused.
  EXPECT_EQ(read_workspace_text(t.ws(), "latin1.txt")->bytes, "caf\xe9");
  EXPECT_EQ(read_workspace_text(t.ws(), "bin.dat").message(), "file is not text");
  // The limit includes its own value: ten bytes pass a limit of ten. Above it the call fails
  // instead of clipping, so a caller does not mistake a part for the whole file.
  EXPECT_EQ(read_workspace_text(t.ws(), "ten.txt", 10)->bytes.size(), 10u);
  EXPECT_EQ(read_workspace_text(t.ws(), "ten.txt", 9).message(), "file is unreadable: file is larger than 9 bytes");
  t.fifo("pipe");
  EXPECT_EQ(read_workspace_text(t.ws(), "pipe").message(), "file is absent");
}

// On Linux ru_maxrss is the peak resident size of the process in KiB. It does not fall when memory
// is freed, so a difference shows only growth beyond the highest peak so far.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(WorkspaceReading, AHugeFileCostsBoundedMemory) {
  WorkspaceTree t;
  const fs::path p = t.root() / "huge.txt";
  {
    std::ofstream out(p, std::ios::binary);
    const std::string block = [] {
      std::string b;
      while (b.size() < (1u << 20)) b += "une ligne de texte ordinaire, rien de plus\n";
      // Cuts the block to exactly 1 MiB. The text is plain ASCII, so no character is split, and
      // the newline put at the end keeps lines from running on into the next block.
      b.resize(1u << 20);
      b.back() = '\n';
      return b;
    }();
    for (int i = 0; i < 256; ++i) out << block;
  }
  ASSERT_EQ(fs::file_size(p), 256u << 20);
  // Taken after the file is written, so the block and the stream buffer are already part of the
  // baseline.
  const long before = max_rss_kib();
  auto r = read_workspace_file(t.ws(), "huge.txt");
  const long growth = max_rss_kib() - before;
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->text.size(), kReadTextLimit);
  // Holding the 256 MiB file in memory would pass this 6 MiB bound many times over. The margin
  // leaves room for the read buffers and the returned text.
  EXPECT_LT(growth, 6 * 1024) << "peak memory grew by " << growth << " KiB";
}

}  // namespace
}  // namespace mvd::workspace
