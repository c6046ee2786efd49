/*
 * Builds log lines, strips what should not be stored from them and appends them to three bounded
 * files. Startup details go through runtime_log_excerpt, which masks paths and then picks a few
 * telling lines; generation fields go through log_safe_value. write_line then takes the file's own
 * mutex and passes the old text plus the new line to that file's cut function. The generation cut
 * reads back the "gen=" and "outcome=" words that generation_line wrote, so the line format and
 * the cut rule have to change together.
 */
#include "runtime/runtime_logs.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/data_dir.hpp"
#include "platform/ascii_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// UTF-8 bytes after the first of a character have the form 10xxxxxx; cuts move off them so that no
// character is split.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

using platform::ascii_lower;

// A clock set before 1970 gives 0 instead of a negative count wrapping to a huge number.
std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Tail of `keep` bytes from the first line start at or after the cut.
std::string keep_tail_from_line(std::string text, std::size_t keep) {
  // Needs text.size() >= keep, or the subtraction wraps; both callers cut only above 24000 bytes
  // and keep 12000.
  std::size_t pos = text.size() - keep;
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  // The line that the cut falls into is dropped up to its line feed. Without a line feed the tail
  // starts at the first whole character.
  const auto lf = text.find('\n', pos);
  return lf == std::string::npos ? text.substr(pos) : text.substr(lf + 1);
}

// Bytes of the white-space character at i (Unicode White_Space), 0 when
// the character there is no white space.
std::size_t space_len_at(std::string_view t, std::size_t i) {
  // i must be inside t. A sequence cut short by the end of the text counts as no white space.
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  if (c == 0xC2 && i + 1 < t.size()) {
    const auto d = static_cast<unsigned char>(t[i + 1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  // The remaining white-space characters take three bytes with one of these lead bytes. E2 80 83,
  // for example, gives 0x2000 | 0 | 3 = U+2003, and the length is 3.
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < t.size()) {
    const auto d = static_cast<unsigned char>(t[i + 1]), e = static_cast<unsigned char>(t[i + 2]);
    if ((d & 0xC0) != 0x80 || (e & 0xC0) != 0x80) return 0;
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(d & 0x3F) << 6) | char32_t(e & 0x3F);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// A path runs to white space or a quote.
bool ends_path(std::string_view t, std::size_t i) { return t[i] == '"' || t[i] == '\'' || space_len_at(t, i) != 0; }

// ends_at is asked only after a prefix of n bytes matched, so rest[n] exists unless rest ends
// there. It keeps whole names apart: "/root" and "/root:"-free forms such as "/root/x" match,
// "/rootfs" does not.
bool home_path_at(std::string_view rest, std::string_view home) {
  const auto ends_at = [&](std::size_t n) { return rest.size() == n || rest[n] == '/' || ends_path(rest, n); };
  if (rest.starts_with("/home/") || rest.starts_with("/root/") || rest.starts_with("/Users/") ||
      rest.starts_with("~/"))
    return true;
  if (rest.starts_with("/root") && ends_at(5)) return true;
  // The size test matters when HOME is unset: an empty home would match at every slash.
  return home.size() > 1 && rest.starts_with(home) && ends_at(home.size());
}

// Whether the character before i allows a home path to start at i: none,
// white space, a quote, "=" or "(".
bool home_boundary_before(std::string_view t, std::size_t i) {
  if (i == 0) return true;
  const char p = t[i - 1];
  if (p == '"' || p == '\'' || p == '=' || p == '(') return true;
  if (static_cast<unsigned char>(p) < 0x80) return space_len_at(t, i - 1) != 0;
  // A byte above 0x7F before i may end a white-space character of two or three bytes, so the test
  // steps back to where that character would begin and wants its length to reach exactly to i.
  return (i >= 2 && space_len_at(t, i - 2) == 2) || (i >= 3 && space_len_at(t, i - 3) == 3);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Drive and network paths wherever they start; on Linux also home-folder
// paths (after white space, a quote, "=" or "("), since every Linux path is
// "/"-only and a user's model paths would otherwise reach messages and logs.
// Only the bytes that can take part in a path start are looked at closely.
std::string mask_paths(std::string_view text) {
  // Table built at compile time; a byte outside it costs one lookup and cannot begin a match.
  static constexpr auto kCandidate = [] {
    std::array<bool, 256> t{};
    t['\\'] = t['/'] = t['~'] = t[':'] = true;
    return t;
  }();
  const char* home_env = std::getenv("HOME");
  // Trailing slashes are dropped so that "/srv/ann/" also matches the bare "/srv/ann".
  std::string home = home_env ? home_env : "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[copied, i) still to copy
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (!kCandidate[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    std::size_t start = std::string_view::npos;
    if (c == '\\') {
      if (i + 1 < n && text[i + 1] == '\\') start = i;
    } else if (c == ':') {
      // A drive path is noticed at its colon, one byte after its start. The letter must not have
      // been copied already, or start - copied below would wrap.
      if (i >= 1 && i - 1 >= copied && ascii_letter(text[i - 1]) && i + 1 < n &&
          (text[i + 1] == '/' || text[i + 1] == '\\'))
        start = i - 1;
    } else if (home_boundary_before(text, i) && home_path_at(text.substr(i), home)) {
      start = i;
    }
    if (start == std::string_view::npos) {
      ++i;
      continue;
    }
    // Copies the text before the path, skips to the path's end and writes one ellipsis: "open
    // C:\m\a.gguf failed" becomes "open … failed". The byte at start never ends a path, so every
    // match moves i forward.
    out.append(text, copied, start - copied);
    i = start;
    while (i < n && !ends_path(text, i)) ++i;
    out += kEllipsis;
    copied = i;
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

// One mutex for each log, so a write to one file does not wait for another.
std::mutex startup_mutex, generation_mutex, slow_mutex;

// The mutex has to be the one belonging to the file: the append works on the whole text, and two
// writers at once could lose a line. Without a data folder the line is dropped silently.
void write_line(std::mutex& mutex, std::string_view file, const std::string& line, std::string (*cut)(std::string)) {
  std::lock_guard lock(mutex);
  const auto path = app_data_path(file);
  if (!path) return;
  // A log that is no longer text starts again. Only the next write reads
  // these logs back, so a write on the request path is not flushed to disk.
  (void)platform::append_bounded_log(
      *path, line,
      [cut](std::string text, std::string_view added) {
        if (!platform::is_valid_utf8(text)) text.clear();
        text += added;
        return cut(std::move(text));
      },
      platform::LogFlush::unflushed);
}

// Gives lines such as "1000 gen=7 done outcome=complete". The event is written as given; only
// field values are filtered.
std::string generation_line(std::uint64_t generation, std::string_view event, const std::vector<LogField>& fields) {
  std::string line = std::to_string(now_ms()) + " gen=" + std::to_string(generation) + " " + std::string(event) + " ";
  const auto parts = format_log_fields(fields);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) line += ' ';
    line += parts[i];
  }
  line += '\n';
  return line;
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
      ++i;
    std::size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\f' || line[j] == '\v'))
      ++j;
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

// Unfit values are replaced whole rather than trimmed: "a b" gives "redacted". The tests see the
// full value before the length limit, so a telling word past the 48th character still counts.
// Otherwise other characters are just left out: "abc#1" gives "abc1" and "###" gives "none".
std::string log_safe_value(std::string_view value) {
  if (value.find_first_of("\n\r \"'/\\") != std::string_view::npos) return "redacted";
  const std::string lower = ascii_lower(value);
  if (lower.find("secret") != std::string::npos || lower.find("password") != std::string::npos ||
      lower.find("bearer") != std::string::npos)
    return "redacted";
  std::string out;
  for (char c : value) {
    if (out.size() == 48) break;
    // isalnum depends on the locale, so the second test holds the output to ASCII.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    else if (c == '-' || c == '.' || c == ':' || c == '_') out.push_back(c);
  }
  return out.empty() ? "none" : out;
}

std::vector<std::string> format_log_fields(const std::vector<LogField>& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) out.push_back(k + "=" + log_safe_value(v));
  return out;
}

std::string runtime_log_excerpt(std::string_view text) {
  // Masking comes before the keyword search, so "cuda" inside a masked path does not pick its
  // line. The views below point into masked, which must stay unchanged until out is built.
  const std::string masked = mask_paths(text);
  const std::string_view all = masked;
  // The last four keyword lines and the last four lines, as views.
  std::string_view picked[4], last[4];
  std::size_t picked_n = 0, last_n = 0;
  static constexpr std::string_view kWords[] = {"error", "cuda", "vulkan", "ggml", "failed", "fatal", "rocm"};
  std::string lower;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto lf = all.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf;
    const std::string_view line = trim_unicode_space(all.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Both arrays are rings: the counters keep rising and the slot is the count modulo 4, so a
    // fifth line overwrites the first.
    last[last_n++ % 4] = line;
    lower.assign(line);
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    for (std::string_view w : kWords)
      if (lower.find(w) != std::string::npos) {
        picked[picked_n++ % 4] = line;
        // A line with several keywords is taken once.
        break;
      }
  }
  const bool any = picked_n != 0;
  const std::string_view* ring = any ? picked : last;
  const std::size_t n = any ? picked_n : last_n;
  std::string out;
  // Starts at the oldest line still held. With n = 6, k runs from 2 to 5 and reads slots 2, 3, 0,
  // 1, which is the order of the log.
  for (std::size_t k = n > 4 ? n - 4 : 0; k < n; ++k) {
    if (!out.empty()) out += ' ';
    out += ring[k % 4];
  }
  if (out.size() > 420) {
    // out[cut] is the first byte to go. If a three-byte ellipsis starts at 419, bytes 420 and 419
    // are examined and the cut lands at 419, before the whole character.
    std::size_t cut = 420;
    while (cut > 0 && is_continuation(out[cut])) --cut;
    out.resize(cut);
  }
  return out;
}

std::string cut_startup_log(std::string text) {
  // Cutting to half the limit leaves room for many more lines before the next cut; exactly 24000
  // bytes are left alone.
  if (text.size() <= 24000) return text;
  return keep_tail_from_line(std::move(text), 12000);
}

std::string cut_generation_slow_log(std::string text) {
  // Drops whole lines from the front, oldest first: 8100 bytes with a first line of 150 shrink to
  // 7950. A single line without a line feed stays, whatever its length.
  while (text.size() > 8000) {
    const auto lf = text.find('\n');
    if (lf == std::string::npos) break;
    text.erase(0, lf + 1);
  }
  return text;
}

// Groups neighbouring lines of one generation into blocks and removes whole blocks, so a request's
// record is not torn apart while other blocks can go. Plainly completed blocks go before those
// that were blocked, failed or cancelled.
std::string cut_generation_log(std::string text) {
  if (text.size() <= 24000) return text;
  struct Block {
    std::vector<std::string> lines;
    // Words of the block's first line only; later lines join by finding their key among them.
    std::vector<std::string> head_words;
    bool complete = false;
    bool troubled = false;
  };
  std::vector<Block> blocks;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // A line without a "gen=" word takes this key and joins only a block whose first line carries
    // that very word.
    std::string key = "gen=0";
    const auto words = words_of(line);
    for (const auto& w : words)
      if (w.size() >= 4 && w.starts_with("gen=")) {
        key = w;
        break;
      }
    bool joins = false;
    if (!blocks.empty())
      for (const auto& w : blocks.back().head_words) joins = joins || w == key;
    if (!joins) blocks.push_back(Block{{}, words, false, false});
    Block& b = blocks.back();
    // The flags add up over the block's lines, so one that had trouble and later completed still
    // counts as troubled.
    b.complete = b.complete || line.find("outcome=complete") != std::string::npos;
    b.troubled = b.troubled || line.find("outcome=blocked") != std::string::npos ||
                 line.find("outcome=error") != std::string::npos || line.find("outcome=cancel") != std::string::npos;
    b.lines.push_back(std::move(line));
  }
  const auto size_of = [&] {
    std::size_t n = 0;
    for (const auto& b : blocks)
      for (const auto& l : b.lines) n += l.size() + 1;
    return n;
  };
  while (size_of() > 24000 && blocks.size() >= 2) {
    // The oldest complete, untroubled block goes first; when there is none, index 0 removes the
    // oldest of all. Each pass removes one block and the last one remains, so the loop ends.
    std::size_t victim = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i].complete && !blocks[i].troubled) {
        victim = i;
        break;
      }
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  std::string out;
  for (const auto& b : blocks)
    for (const auto& l : b.lines) out += l + "\n";
  // A single remaining block can still be over the limit; it is then cut by lines like the startup
  // log.
  if (out.size() > 24000) out = keep_tail_from_line(std::move(out), 12000);
  return out;
}

void log_runtime_startup(std::string_view event, std::uint32_t pid, std::uint16_t port, u128 elapsed_ms,
                         std::string_view detail) {
  // The excerpt joins its lines with blanks, so server output of many lines adds no line feeds of
  // its own. The elapsed time needs u128_decimal because std::to_string takes no 128-bit integer.
  const std::string line = std::to_string(now_ms()) + " " + std::string(event) + " pid=" + std::to_string(pid) +
                           " port=" + std::to_string(port) + " elapsed_ms=" + u128_decimal(elapsed_ms) + " " +
                           runtime_log_excerpt(detail) + "\n";
  write_line(startup_mutex, "runtime-startup.log", line, &cut_startup_log);
}

void log_generation(std::uint64_t generation, std::string_view event, const std::vector<LogField>& fields) {
  write_line(generation_mutex, "runtime-generation.log", generation_line(generation, event, fields),
             &cut_generation_log);
}

void log_generation_slow(std::uint64_t generation, std::string_view event, const std::vector<LogField>& fields) {
  write_line(slow_mutex, "runtime-generation-slow.log", generation_line(generation, event, fields),
             &cut_generation_slow_log);
}

}  // namespace mvd
