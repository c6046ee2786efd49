// mvd_models_gguf (src/models/gguf/): GGUF metadata read from a model file's
// header. Calls records and mvd_platform.
//
// Integer metadata of a GGUF model file (declared context, block count,
// expert count) read from its header without loading the model. Only the
// 24-byte header and at most the first 256 key/value pairs are read; every
// declared length and count is checked against its cap and against the file
// size before anything is allocated or skipped, so a hostile or truncated
// file gives "not found", never a crash or a huge allocation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd::models {

inline constexpr std::uint64_t kGgufMaxStringBytes = 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxScannedPairs = 256;
// Elements of variable size (strings, arrays) visited by one array skip,
// nested arrays included; fixed-size elements are skipped in one step.
inline constexpr std::uint64_t kGgufMaxArrayVisits = 10000;
inline constexpr int kGgufMaxArrayDepth = 8;

// The first value whose key ends with `suffix` and whose type is u32, i32,
// u64 or i64 (a 64-bit value must be below 2^32). Any failure is nullopt.
std::optional<std::uint32_t> gguf_metadata_u32(const std::filesystem::path& path, std::string_view suffix);

// "context_length", accepted only within 512..1,048,575.
std::optional<std::uint32_t> gguf_declared_context(const std::filesystem::path& path);

// The quick digest of a model file: its size in bytes, ":", and the SHA-256
// of its first 65,536 bytes in lower-case hexadecimal. "" when the file
// cannot be opened; size 0 when its metadata cannot be read.
std::string model_file_digest(const std::filesystem::path& path);

// A model file opened read-only and read front to back through a small
// buffer; reads and skips past the end of the file fail.
class GgufInput {
 public:
  static Result<GgufInput> open(const std::filesystem::path& path);
  GgufInput(GgufInput&& other) noexcept;
  GgufInput& operator=(GgufInput&& other) noexcept;
  GgufInput(const GgufInput&) = delete;
  GgufInput& operator=(const GgufInput&) = delete;
  ~GgufInput();

  bool read(void* into, std::size_t n);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool skip(std::uint64_t n);
  std::uint64_t remaining() const { return size_ - pos_; }

 private:
  GgufInput(int fd, std::uint64_t size);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<unsigned char> buffer_;
  std::uint64_t buffer_at_ = 0;  // file offset of buffer_[0]
  std::size_t buffer_len_ = 0;
};

// The two steps of the scan: a GGUF string (u64 length, at most 1 MiB, then
// the bytes as UTF-8 with invalid sequences replaced) and the skip of one
// value by its type id.
Result<std::string> gguf_read_string(GgufInput& in);
Result<void> gguf_skip_value(GgufInput& in, std::uint32_t type_id);

}  // namespace mvd::models
