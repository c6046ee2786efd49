/*
 * Finds one integer in a GGUF header by walking its key/value pairs in file order, and digests the
 * head of a model file. GgufInput holds the descriptor, the position and a read window. The string
 * reader and the value skipper move that position, so each pair must be consumed exactly, as key,
 * type id and value, for the next key to be found. Failures travel as Result codes inside the walk
 * and become nullopt at its end. The digest opens the file itself and does not use GgufInput.
 */
#include "models/gguf/gguf_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/process_output.hpp"
#include "records/sha256.hpp"

namespace mvd::models {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// Magic 4 bytes, version 4, tensor count 8, pair count 8.
constexpr std::uint64_t kHeaderBytes = 24;
constexpr std::size_t kDigestBytes = 65536;

enum : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Bytes of a fixed-size value type, 0 for strings, arrays and unknown ids.
std::uint64_t fixed_size(std::uint32_t type_id) {
  switch (type_id) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift, as a plain byte would promote to int and p[3] << 24
  // could overflow it. The bytes 00 10 00 00 give 4096 whatever the host's byte order.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Skips one value; `visits` is the budget of variable-size array elements
// shared by a whole nest of arrays.
Result<void> skip_value(GgufInput& in, std::uint32_t type_id, int depth, std::uint64_t& visits) {
  if (const auto size = fixed_size(type_id); size != 0) {
    if (!in.skip(size)) return fail("gguf.truncated");
    return {};
  }
  if (type_id == kString) {
    std::uint64_t len = 0;
    if (!in.read_u64(len)) return fail("gguf.truncated");
    if (len > kGgufMaxStringBytes) return fail("gguf.string_too_long");
    if (!in.skip(len)) return fail("gguf.truncated");
    return {};
  }
  if (type_id != kArray) return fail("gguf.unknown_type");

  // Depth starts at 0, so eight nested levels pass and a ninth is refused, which bounds the
  // recursion.
  if (depth >= kGgufMaxArrayDepth) return fail("gguf.array_too_deep");
  std::uint32_t element_type = 0;
  std::uint64_t count = 0;
  if (!in.read_u32(element_type) || !in.read_u64(count)) return fail("gguf.truncated");
  if (const auto size = fixed_size(element_type); size != 0) {
    // Without this division the product could wrap: 2^61 elements of 8 bytes would give 0, and the
    // skip would succeed at the wrong place.
    if (count > std::numeric_limits<std::uint64_t>::max() / size) return fail("gguf.truncated");
    if (!in.skip(count * size)) return fail("gguf.truncated");
    return {};
  }
  if (element_type != kString && element_type != kArray) return fail("gguf.unknown_type");
  // Checked before subtracting, so the unsigned budget cannot wrap. An array of three arrays of
  // 4000 strings each spends 3, then 4000 twice, leaving 1997, and the third inner array is
  // refused.
  if (count > visits) return fail("gguf.array_too_long");
  visits -= count;
  for (std::uint64_t i = 0; i < count; ++i) TRY(skip_value(in, element_type, depth + 1, visits));
  return {};
}

}  // namespace

GgufInput::GgufInput(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

// The source gives up its descriptor, so only one object closes it, and its buffer length, so it
// no longer claims bytes that have moved away.
GgufInput::GgufInput(GgufInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      pos_(other.pos_),
      buffer_(std::move(other.buffer_)),
      buffer_at_(other.buffer_at_),
      buffer_len_(std::exchange(other.buffer_len_, 0)) {}

GgufInput& GgufInput::operator=(GgufInput&& other) noexcept {
  // The descriptor held so far is closed or it would leak; the self check keeps that from closing
  // the one being moved.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    pos_ = other.pos_;
    buffer_ = std::move(other.buffer_);
    buffer_at_ = other.buffer_at_;
    buffer_len_ = std::exchange(other.buffer_len_, 0);
  }
  return *this;
}

GgufInput::~GgufInput() {
  if (fd_ >= 0) ::close(fd_);
}

Result<GgufInput> GgufInput::open(const std::filesystem::path& path) {
  // Non-blocking so a FIFO in place of the model cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::string("gguf.open_failed: ") + std::strerror(errno));
  struct stat st {};
  // Opening a directory read-only succeeds too, so the type is checked, on the descriptor rather
  // than on the path, which could name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("gguf.not_a_file");
  }
  return GgufInput(fd, static_cast<std::uint64_t>(st.st_size));
}

bool GgufInput::read(void* into, std::size_t n) {
  if (n > remaining()) return false;
  auto* out = static_cast<unsigned char*>(into);
  while (n > 0) {
    // Refills when the position lies outside the window, as after a long skip. pread takes its own
    // offset, so skip only has to move pos_.
    if (pos_ < buffer_at_ || pos_ >= buffer_at_ + buffer_len_) {
      if (buffer_.empty()) buffer_.resize(kBufferBytes);
      ssize_t got;
      do {
        got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(pos_));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return false;  // shrunk under us, or an I/O error
      buffer_at_ = pos_;
      buffer_len_ = static_cast<std::size_t>(got);
    }
    const std::size_t offset = static_cast<std::size_t>(pos_ - buffer_at_);
    // A read may straddle two windows: with 3 bytes left in the window, an 8-byte number takes 3,
    // refills and goes on with the other 5.
    const std::size_t take = std::min(n, buffer_len_ - offset);
    std::memcpy(out, buffer_.data() + offset, take);
    out += take;
    pos_ += take;
    n -= take;
  }
  return true;
}

bool GgufInput::read_u32(std::uint32_t& out) {
  unsigned char b[4];
  if (!read(b, sizeof b)) return false;
  out = le32(b);
  return true;
}

bool GgufInput::read_u64(std::uint64_t& out) {
  unsigned char b[8];
  if (!read(b, sizeof b)) return false;
  out = le64(b);
  return true;
}

bool GgufInput::skip(std::uint64_t n) {
  // Compared with what is left, since pos_ + n could wrap for a huge n. This also keeps pos_ <=
  // size_, which remaining() relies on.
  if (n > remaining()) return false;
  pos_ += n;
  return true;
}

Result<std::string> gguf_read_string(GgufInput& in) {
  std::uint64_t len = 0;
  if (!in.read_u64(len)) return fail("gguf.truncated");
  if (len > kGgufMaxStringBytes) return fail("gguf.string_too_long");
  // Checked before the allocation: a truncated file costs nothing.
  if (len > in.remaining()) return fail("gguf.truncated");
  std::string raw(static_cast<std::size_t>(len), '\0');
  if (!in.read(raw.data(), raw.size())) return fail("gguf.truncated");
  return platform::decode_utf8_lossy(raw);
}

Result<void> gguf_skip_value(GgufInput& in, std::uint32_t type_id) {
  std::uint64_t visits = kGgufMaxArrayVisits;
  return skip_value(in, type_id, 0, visits);
}

std::optional<std::uint32_t> gguf_metadata_u32(const std::filesystem::path& path, std::string_view suffix) {
  auto opened = GgufInput::open(path);
  if (!opened) return std::nullopt;
  GgufInput& in = *opened;

  unsigned char header[kHeaderBytes];
  if (!in.read(header, sizeof header)) return std::nullopt;
  if (std::memcmp(header, "GGUF", 4) != 0) return std::nullopt;
  // Version (bytes 4..7) and tensor count (8..15) are not used.
  const std::uint64_t pairs = std::min(le64(header + 16), kGgufMaxScannedPairs);

  for (std::uint64_t i = 0; i < pairs; ++i) {
    auto key = gguf_read_string(in);
    if (!key) return std::nullopt;
    std::uint32_t type_id = 0;
    if (!in.read_u32(type_id)) return std::nullopt;

    // A suffix match ignores whatever prefix the key has, so "llama.context_length" answers to
    // "context_length".
    if (key->ends_with(suffix)) {
      if (type_id == kU32 || type_id == kI32) {
        std::uint32_t v = 0;
        if (!in.read_u32(v)) return std::nullopt;
        return v;
      }
      if (type_id == kU64 || type_id == kI64) {
        std::uint64_t v = 0;
        if (!in.read_u64(v)) return std::nullopt;
        // A negative i64 arrives as a huge unsigned number and ends the scan here; later keys are
        // not tried.
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
      }
      // Another type under a matching key: a later key may still match.
    }
    if (!gguf_skip_value(in, type_id)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> gguf_declared_context(const std::filesystem::path& path) {
  const auto v = gguf_metadata_u32(path, "context_length");
  // A negative i32 reads as 2^31 or more and so falls above the upper bound.
  if (!v || *v < 512 || *v > 1048575) return std::nullopt;
  return v;
}

std::string model_file_digest(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO named like a model gives no bytes instead of a hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::string head(kDigestBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cut to the bytes read, so that a short file is hashed without the zero padding.
  head.resize(got);
  return std::to_string(size) + ":" + sha256_hex(head);
}

}  // namespace mvd::models
