// Reading workspace text files, read-only and bounded: the text test that
// reading, saving and the agent's own read tool share
// (decode_workspace_text), the raw read of change review
// (read_workspace_text), and the two read tools (read_file, read_range).
//
// Files are read through the descriptor that resolution opened, in chunks:
// a file of any size costs a bounded amount of memory, and a pipe or a
// device is never opened for reading at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd::workspace {

inline constexpr std::size_t kReadTextLimit = 262'144;           // text a read shows in full
inline constexpr std::uint64_t kRangeScanLimit = 16'777'216;     // bytes a range read scans
inline constexpr std::uint64_t kRangeMaxLines = 400;
inline constexpr std::uint64_t kRawReadLimit = 16'777'216;       // read_workspace_text's default

inline constexpr std::string_view kPartialRangeNotice =
    "Partial range: scan or output limit reached. Request a smaller range; a scan is limited to 16 MiB.";

struct DecodeOptions {
  // How many bytes of the text to keep; the rest is only tested.
  std::size_t keep = std::numeric_limits<std::size_t>::max();
  // Called with the bytes of each line as they pass, in pieces (at most one
  // read chunk each); `ends` is true on the piece that holds the line feed.
  // The pieces of a file that later turns out not to be text have been seen
  // all the same: a caller keeps nothing of them before the result is ok.
  std::function<void(std::uint64_t line, std::string_view piece, bool ends)> on_line;
};

struct DecodedText {
  std::string text;          // the first `keep` bytes
  std::uint64_t size = 0;    // bytes in the file
  std::uint64_t lines = 0;   // line feeds, plus one for a last line without
  std::string sha256;        // of all the bytes, 64 lowercase hex digits
};

// The file as strict UTF-8 text without zero bytes: "file is unreadable: "
// and the system's text, "file is not text", "unsupported encoding". A
// byte-order mark stays in the text. The path form refuses anything but a
// regular file with "file is absent".
Result<DecodedText> decode_workspace_text(const std::filesystem::path& full, const DecodeOptions& options = {});
Result<DecodedText> decode_workspace_text(const WorkspaceFile& file, const DecodeOptions& options = {});

struct WorkspaceText {
  std::string relative;
  std::string bytes;
};

// The whole file's bytes (no UTF-8 test), refused above `limit` bytes by its
// size before anything is read: "file is unreadable: file is larger than
// {limit} bytes"; "file is not text" for a zero byte; the root and path
// texts.
Result<WorkspaceText> read_workspace_text(std::string_view workspace, std::string_view relative,
                                          std::uint64_t limit = kRawReadLimit);
// The refusal read_workspace_text gives a file above `limit` bytes.
std::string too_large_read_text(std::uint64_t limit);

// At most kReadTextLimit bytes of a UTF-8 text, cut back to a character start.
std::string clip_read_text(std::string_view text);

Result<WorkspaceToolResult> read_workspace_file(std::string_view workspace, std::string_view relative);
Result<WorkspaceToolResult> read_workspace_range(std::string_view workspace, std::string_view relative,
                                                 std::uint64_t first, std::uint64_t last);

}  // namespace mvd::workspace
