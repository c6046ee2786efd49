/*
 * Opens a workspace file through its resolved handle and reads it in one forward pass, in one of
 * three ways. The decoding pass tests, hashes and counts the whole file while it keeps a prefix,
 * and the file tool shows that prefix. The raw read collects all bytes up to a limit without a
 * UTF-8 test. The range read walks the lines from the start of the file, since line positions are
 * not known in advance, and stops at a scan budget. No state outlives a call.
 */
#include "workspace/files/workspace_reading.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process_output.hpp"
#include "platform/utf8.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRangeBuffer = 8 * 1024;

Error unreadable(int err) { return Error("file is unreadable: " + system_text(err)); }

// Reads at most `want` bytes; the count, 0 at the end, or the errno.
ssize_t read_some(int fd, char* out, std::size_t want) {
  // A signal can interrupt a read before any byte arrives; that is retried, so callers treat a
  // negative count as a real failure and take errno at once.
  for (;;) {
    const ssize_t n = ::read(fd, out, want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF),
// fed in pieces that may cut a character anywhere.
class Utf8Validator {
 public:
  // The state survives between calls: when a chunk ends in C3, need_ stays 1 and the A9 that opens
  // the next chunk completes the character. After false the state means nothing, so feeding must
  // stop.
  bool feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
      if (need_ == 0) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          // The mask tests the top bit of all eight bytes at once, whatever the byte order. A
          // block with a non-ASCII byte goes through the byte path below.
          if (w & 0x8080808080808080ull) break;
          p += 8;
        }
        // The fast loop may stop exactly at the end, where there is no byte left to read.
        if (p == end) break;
        const unsigned char b = *p++;
        if (b < 0x80) continue;
        // The lead byte fixes how many bytes follow and narrows the first of them. E0 needs A0 or
        // more, which rules out overlong forms; ED stops at 9F, so ED A0 80 (U+D800) fails; F4
        // stops at 8F, the end at U+10FFFF. C0, C1 and F5 upwards start nothing.
        if (b >= 0xc2 && b <= 0xdf) start(1, 0x80, 0xbf);
        else if (b == 0xe0) start(2, 0xa0, 0xbf);
        else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) start(2, 0x80, 0xbf);
        else if (b == 0xed) start(2, 0x80, 0x9f);
        else if (b == 0xf0) start(3, 0x90, 0xbf);
        else if (b >= 0xf1 && b <= 0xf3) start(3, 0x80, 0xbf);
        else if (b == 0xf4) start(3, 0x80, 0x8f);
        else return false;
      } else {
        const unsigned char b = *p++;
        if (b < lo_ || b > hi_) return false;
        --need_;
        // Only the first continuation byte has a narrowed range; later ones take the full 80 to
        // BF.
        lo_ = 0x80;
        hi_ = 0xbf;
      }
    }
    return true;
  }
  // Must be asked after the last piece, because feed accepts text that breaks off inside a
  // character.
  bool complete() const { return need_ == 0; }

 private:
  void start(int need, unsigned char lo, unsigned char hi) {
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xbf;
};

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// A zero byte outranks bad UTF-8: after an invalid chunk the loop reads on, so a file with both
// faults is reported as not text. Hash, kept text and line count stop at that chunk, which is
// harmless because no result is returned then.
Result<DecodedText> decode_descriptor(int fd, const DecodeOptions& options) {
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  Utf8Validator utf8;
  bool valid = true;
  bool line_open = false;
  DecodedText out;
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = read_some(fd, buf.data(), buf.size());
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    out.size += chunk.size();
    // A binary file is known at its first zero byte; nothing after it can
    // change the answer.
    if (std::memchr(chunk.data(), 0, chunk.size()) != nullptr) return Error("file is not text");
    if (!valid) continue;  // still looking for a zero byte
    if (!utf8.feed(chunk)) {
      valid = false;
      continue;
    }
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    // The cut counts bytes, so the kept text may end inside a character.
    if (out.text.size() < options.keep)
      out.text.append(chunk.substr(0, std::min(chunk.size(), options.keep - out.text.size())));
    // Without a callback the feeds are counted in bulk. Both ways agree: "a\nb" has one feed and
    // an open line, so 2 lines; "a\n" has 1; an empty file has 0.
    if (!options.on_line) {
      out.lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      line_open = chunk.back() != '\n';
      continue;
    }
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const bool ends = lf != std::string_view::npos;
      const std::string_view piece = rest.substr(0, ends ? lf + 1 : rest.size());
      // out.lines counts finished lines, so one more is the current line's number, and a line
      // spread over several chunks keeps it. A last line without a feed never gets a piece with
      // ends set.
      options.on_line(out.lines + 1, piece, ends);
      if (ends) ++out.lines;
      line_open = !ends;
      rest.remove_prefix(piece.size());
    }
  }
  // The second test catches a file whose last character is cut short, which no call of feed can
  // report.
  if (!valid || !utf8.complete()) return Error("unsupported encoding");
  if (line_open) ++out.lines;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&sha, digest.data());
  out.sha256 = hex_of(digest.data(), digest.size());
  return out;
}

struct OpenedForRead {
  WorkspaceFile file;
  platform::FileHandle fd;
  std::uint64_t size = 0;
};

Result<OpenedForRead> open_tool_file(std::string_view workspace, std::string_view relative) {
  const fs::path root = TRY(require_workspace_dir(workspace));
  OpenedForRead o;
  o.file = TRY(open_workspace_file(root, relative));
  Result<platform::FileHandle> fd = open_for_reading(o.file);
  if (!fd) return Error("file is unreadable: " + fd.message());
  o.fd = std::move(fd).value();
  return o;
}

// executed and mutated keep their default false, which marks the call as one that changed nothing.
WorkspaceToolResult read_only_result(std::string tool, std::string reason, std::string relative) {
  WorkspaceToolResult r;
  r.tool = std::move(tool);
  r.ok = true;
  r.reason = std::move(reason);
  r.files.push_back(std::move(relative));
  return r;
}

}  // namespace

Result<DecodedText> decode_workspace_text(const WorkspaceFile& file, const DecodeOptions& options) {
  Result<platform::FileHandle> fd = open_for_reading(file);
  if (!fd) return Error("file is unreadable: " + fd.message());
  return decode_descriptor(fd->get(), options);
}

Result<DecodedText> decode_workspace_text(const fs::path& full, const DecodeOptions& options) {
  WorkspaceFile file;
  // O_PATH does not block on a pipe, so the type can be tested before the file is opened for
  // reading.
  file.handle = platform::FileHandle(::open(full.c_str(), O_PATH | O_CLOEXEC));
  if (!file.handle.valid()) return unreadable(errno);
  struct stat st {};
  if (::fstat(file.handle.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return Error("file is absent");
  file.file.full = full;
  return decode_workspace_text(file, options);
}

std::string too_large_read_text(std::uint64_t limit) {
  return "file is unreadable: file is larger than " + std::to_string(limit) + " bytes";
}

Result<WorkspaceText> read_workspace_text(std::string_view workspace, std::string_view relative,
                                          std::uint64_t limit) {
  OpenedForRead o = TRY(open_tool_file(workspace, relative));
  const Error too_large(too_large_read_text(limit));
  struct stat st {};
  if (::fstat(o.fd.get(), &st) != 0) return unreadable(errno);
  // Refuses by size before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large;
  WorkspaceText out;
  out.relative = std::move(o.file.file.relative);
  // One byte past the limit tells a file that grew since its size was read.
  out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit) + 1));
  std::size_t used = 0;
  for (;;) {
    if (used == out.bytes.size()) {
      // The buffer never exceeds limit + 1 bytes, so a full one with used above the limit proves
      // the file too large. Otherwise it grows: a file whose size was read as 0 starts with 1
      // byte, then gets 1 * 2 + 4096 = 4098.
      if (used > limit) return too_large;
      out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, used * 2 + 4096)));
    }
    const ssize_t n = read_some(o.fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_large;
  out.bytes.resize(used);
  if (out.bytes.find('\0') != std::string::npos) return Error("file is not text");
  return out;
}

std::string clip_read_text(std::string_view text) { return std::string(text.substr(0, platform::utf8_cut(text, kReadTextLimit))); }

Result<WorkspaceToolResult> read_workspace_file(std::string_view workspace, std::string_view relative) {
  const fs::path root = TRY(require_workspace_dir(workspace));
  WorkspaceFile file = TRY(open_workspace_file(root, relative));
  DecodeOptions options;
  options.keep = kReadTextLimit;
  DecodedText decoded = TRY(decode_workspace_text(file, options));
  WorkspaceToolResult r = read_only_result("read_file", "file read is read-only", std::move(file.file.relative));
  r.text = clip_read_text(decoded.text);
  // Compares the size of the whole file, not of the kept text: 262,144 bytes are complete, 262,145
  // are truncated.
  r.truncated = decoded.size > kReadTextLimit;
  return r;
}

Result<WorkspaceToolResult> read_workspace_range(std::string_view workspace, std::string_view relative,
                                                 std::uint64_t first, std::uint64_t last) {
  if (first == 0 || first > last) return Error("line range is invalid");
  // Both ends are included, so 1 to 400 (difference 399) passes and 1 to 401 is refused. The test
  // above keeps the subtraction from wrapping.
  if (last - first >= kRangeMaxLines) return Error("line range is too large");
  OpenedForRead o = TRY(open_tool_file(workspace, relative));
  struct stat st {};
  if (::fstat(o.fd.get(), &st) != 0) return Error(system_text(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  // A line held for output needs no more than this: one byte more can no
  // longer fit under the output limit, whatever its decoding.
  constexpr std::size_t kHeldLine = kReadTextLimit + 2;
  std::vector<char> buf(kRangeBuffer);
  std::size_t pos = 0, len = 0;
  // fetched counts bytes read from the descriptor, consumed those of lines already walked; they
  // differ by what still waits in buf.
  std::uint64_t fetched = 0, consumed = 0;
  std::string out, held;
  bool partial = false;
  for (std::uint64_t line_no = 1;; ++line_no) {
    const bool is_last = line_no >= last;
    const bool wanted = line_no >= first;
    held.clear();
    std::uint64_t line_len = 0;
    bool has_lf = false, has_zero = false, overflow = false;
    while (!has_lf) {
      if (pos == len) {
        // With the budget spent the line is left without its feed, and scan_spent below decides
        // what that means.
        if (fetched == kRangeScanLimit) break;
        const ssize_t n =
            read_some(o.fd.get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kRangeScanLimit - fetched)));
        if (n < 0) return unreadable(errno);
        if (n == 0) break;
        pos = 0;
        len = static_cast<std::size_t>(n);
        fetched += len;
      }
      const char* start = buf.data() + pos;
      const void* lf = std::memchr(start, '\n', len - pos);
      const std::size_t seg = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : len - pos;
      has_lf = lf != nullptr;
      // Skipped lines are tested too, so a zero byte before the range refuses the read; bytes
      // after the last requested line are not looked at.
      if (std::memchr(start, 0, seg) != nullptr) has_zero = true;
      if (wanted && !overflow) {
        if (held.size() + seg <= kHeldLine) held.append(start, seg);
        else overflow = true;
      }
      line_len += seg;
      pos += seg;
    }
    // A range that starts past the end therefore gives empty text and is not partial.
    if (line_len == 0) break;  // the end of the file
    if (has_zero) return Error("file is not text");
    consumed += line_len;
    // A file of exactly kRangeScanLimit bytes has been read whole, so spending the budget cuts
    // nothing off; only a larger file makes the result partial.
    const bool scan_spent = consumed == kRangeScanLimit && size > kRangeScanLimit;
    if (scan_spent && !has_lf) {
      partial = true;
      break;
    }
    if (wanted) {
      if (overflow) {
        partial = true;
        break;
      }
      // held contains the whole line here, so decoding never sees a character cut by a buffer
      // edge. Invalid bytes are replaced, not refused as in the full read.
      std::string text = platform::decode_utf8_lossy(held);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty() && text.back() == '\r') text.pop_back();
      std::string piece = std::to_string(line_no) + ":" + text;
      // Equality is refused too, which leaves room for the joining line feed. A line that does not
      // fit is dropped whole.
      if (out.size() + piece.size() >= kReadTextLimit) {
        partial = true;
        break;
      }
      if (!out.empty()) out += '\n';
      out += piece;
    }
    // Tested before the budget, so a range whose last line ends exactly there counts as complete.
    if (is_last) break;
    if (scan_spent) {
      partial = true;
      break;
    }
  }
  WorkspaceToolResult r = read_only_result("read_range", partial ? std::string(kPartialRangeNotice) : "line range is read-only",
                                           std::move(o.file.file.relative));
  r.text = std::move(out);
  r.truncated = partial;
  return r;
}

}  // namespace mvd::workspace
