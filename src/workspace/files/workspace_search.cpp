/*
 * Matches a trimmed, lower-cased query against the listed paths, or against the text of the listed
 * files. The text search opens the files in turn, reads each within a byte budget shared by the
 * whole search, skips binary content, repairs invalid UTF-8 and hands the text to match_lines,
 * which appends snippets to the one result. Limits met and failed reads set a single partial flag,
 * which decides both the reason text and the truncated mark.
 */
#include "workspace/files/workspace_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ascii_text.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_case.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_listing.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so the top two bits tell them from bytes that
// start a character: in "é" (c3 a9) only a9 passes.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Characters (UTF-8 sequence starts) in valid text.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The byte offset of character `chars` in `text`, or its size.
std::size_t char_offset(std::string_view text, std::size_t chars) {
  // Stops only at sequence starts, so a cut here does not split a character: in "aéb" character 2
  // is at byte 3, as "é" takes two bytes.
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == 0) return i;
    --chars;
  }
  return text.size();
}

// Reads at most `limit` bytes; false (errno set) when a read failed.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
  out.resize(limit);
  std::size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(fd, out.data() + used, limit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

// The first hit of `needle` (already lowered) on each line of `text`, in
// order, until `matches` holds the most it may; false when it got there.
bool match_lines(const std::string& relative, std::string_view text, std::string_view needle,
                 std::vector<TextMatch>& matches) {
  // The offsets below rely on ASCII lower-casing keeping the length: a hit in the lowered copy is
  // the same place in `text`, from which the snippets are cut with their letter case kept.
  const std::string lowered = platform::ascii_lower(text);
  const char* base = lowered.data();
  const std::size_t size = lowered.size();
  std::size_t from = 0;
  std::uint64_t line_no = 1;
  std::size_t line_start = 0;
  while (from < size) {
    const void* hit = ::memmem(base + from, size - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // Move the line count up to the hit's line.
    for (const char* p = base + line_start; ; ) {
      const void* lf = std::memchr(p, '\n', at - static_cast<std::size_t>(p - base));
      if (lf == nullptr) break;
      ++line_no;
      p = static_cast<const char*>(lf) + 1;
      line_start = static_cast<std::size_t>(p - base);
    }
    const void* lf = std::memchr(base + at, '\n', size - at);
    const std::size_t line_end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    // The line as split: without the carriage return before its line feed.
    const std::size_t content_end = lf && line_end > line_start && base[line_end - 1] == '\r' ? line_end - 1 : line_end;
    // A hit that runs past the end of its line, as for a query with a line feed inside, is no
    // match; the search goes on from the next line.
    if (at + needle.size() <= content_end) {
      const std::string_view line = text.substr(line_start, content_end - line_start);
      // Lead and length are counted in characters, not bytes. With 200 characters before the hit,
      // the snippet runs from character 120 to 359 at most; with 30 before it, it begins at the
      // start of the line.
      const std::size_t before = count_chars(line.substr(0, at - line_start));
      const std::size_t first = before > kSnippetLead ? before - kSnippetLead : 0;
      const std::string_view tail = line.substr(char_offset(line, first));
      matches.push_back(TextMatch{relative, line_no, std::string(tail.substr(0, char_offset(tail, kSnippetChars)))});
      // Checked after the push, so the last permitted match is kept. Reaching the limit counts as
      // incomplete even when nothing more would have matched.
      if (matches.size() >= kTextMatches) return false;
    }
    // One match per line: go on after this line.
    if (lf == nullptr) break;
    from = line_end + 1;
  }
  return true;
}

WorkspaceToolResult search_result(std::string tool) {
  WorkspaceToolResult r;
  r.tool = std::move(tool);
  r.ok = true;
  return r;
}

}  // namespace

Result<WorkspaceToolResult> search_workspace_file_names(std::string_view workspace, std::string_view query) {
  const std::string_view trimmed = trim_unicode_space(query);
  if (trimmed.empty()) return Error("query is required");
  WorkspaceToolResult listing = TRY(list_workspace_tree(workspace));
  const std::string needle = unicode_lower(trimmed);
  WorkspaceToolResult r = search_result("search_files");
  r.reason = "filename search is read-only";
  for (std::string& path : listing.files) {
    if (r.files.size() >= kFileNameHits) break;
    // The whole path is tested, not just the last name, so a folder's name finds the files below
    // it.
    if (unicode_lower(path).find(needle) != std::string::npos) r.files.push_back(std::move(path));
  }
  r.truncated = listing.truncated;
  return r;
}

Result<WorkspaceToolResult> find_workspace_text(std::string_view workspace, std::string_view query,
                                                ReadOpener open) {
  const std::string_view trimmed = trim_unicode_space(query);
  if (trimmed.empty()) return Error("query is required");
  const fs::path root = TRY(require_workspace_dir(workspace));
  const WorkspaceToolResult listing = TRY(list_workspace_tree(workspace));
  const std::string needle = platform::ascii_lower(trimmed);

  WorkspaceToolResult r = search_result("find_text");
  bool partial = listing.truncated;
  std::uint64_t budget = kSearchTotalBytes;
  std::string bytes;
  for (const std::string& path : listing.files) {
    if (budget == 0 || r.matches.size() >= kTextMatches) {
      partial = true;
      break;
    }
    Result<WorkspaceFile> file = open_workspace_file(root, path);
    if (!file) continue;  // gone since the listing
    Result<platform::FileHandle> fd = open(*file);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0) {
      partial = true;
      continue;
    }
    // A 5 MiB file is read to 4 MiB, or to 1 MiB when that is all the budget left.
    const std::uint64_t want = std::min({kSearchFileBytes, budget, static_cast<std::uint64_t>(st.st_size)});
    if (!read_up_to(fd->get(), bytes, static_cast<std::size_t>(want))) {
      partial = true;
      continue;
    }
    const bool cut = bytes.size() < static_cast<std::uint64_t>(st.st_size);
    if (cut) partial = true;
    budget -= std::min<std::uint64_t>(budget, bytes.size());
    // A NUL byte marks the content as binary. Skipping it does not by itself make the answer
    // partial, though its bytes have been charged to the budget.
    if (bytes.find('\0') != std::string::npos) continue;
    std::string_view searched = bytes;
    if (cut) {
      // The read may have stopped mid-line or inside a UTF-8 sequence, so only whole lines are
      // searched: "ab\ncd" becomes "ab\n". Without a line feed there is no whole line to search.
      const std::size_t last_lf = searched.rfind('\n');
      if (last_lf == std::string_view::npos) continue;
      searched = searched.substr(0, last_lf + 1);
    }
    // Holds the repaired text while `searched` points into it, so it must live until match_lines
    // has returned.
    std::string decoded;
    if (!platform::is_valid_utf8(searched)) {
      decoded = platform::decode_utf8_lossy(searched);
      searched = decoded;
    }
    if (!match_lines(file->file.relative, searched, needle, r.matches)) partial = true;
  }
  r.reason = partial ? std::string(kPartialSearchNotice) : "text search is read-only";
  r.truncated = partial;
  return r;
}

}  // namespace mvd::workspace
