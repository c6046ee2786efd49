/*
 * Supplies the string and path-list helpers used to work out which files a request names, which
 * were read and which remain to be changed. The character walkers decode through next_scalar,
 * which moves forward on malformed bytes too, so their loops end on any input. The filters built
 * on `kept` preserve order and duplicates; some compare entries byte for byte, others apply
 * path_matches_any, and swapping one kind for the other changes which files are reported. No state
 * is shared between calls, but strings_containing returns references into its argument.
 */
#include "agent/tools/request_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <numeric>

#include "agent/changes/read_proof.hpp"
#include "agent/tools/intent_matchers.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

bool is_unicode_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_unicode_numeric(char32_t c) {
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Precondition: `at` is below text.size(), because the first byte is read without a test.
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const unsigned char first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) {
    ++at;
    return first;
  }
  // ICU works on signed 32-bit offsets, so positions and the text size have to fit in that range.
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  // A negative value marks an ill-formed sequence. U8_NEXT may have moved `i` over several bytes
  // by then, so `i` is dropped and `at` advances by one: a text ending in the cut sequence E2 82
  // gives U+FFFD twice.
  if (c < 0) {
    at += 1;
    return 0xFFFD;
  }
  at = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

std::string slash_normalized(std::string_view text) {
  std::string out(text);
  // Replacing single bytes is enough, since in UTF-8 the byte 0x5C occurs only as a backslash.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string folder_name_token(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Decoding moves a copy, so `at` stays in front of the character that ends the run: "src-2/a"
    // gives "src-2", and "/a" gives an empty string.
    std::size_t next = at;
    const char32_t c = next_scalar(text, next);
    if (c != '-' && c != '_' && !is_unicode_alphanumeric(c)) break;
    at = next;
  }
  return std::string(text.substr(0, at));
}

std::string alphanumeric_chars(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // Copies the source bytes of the character, so nothing is re-encoded: "a-é 1" gives "aé1".
    // Malformed bytes decode to U+FFFD, which is not alphanumeric, and drop out.
    if (is_unicode_alphanumeric(next_scalar(text, at))) out.append(text.substr(start, at - start));
  }
  return out;
}

std::vector<std::string> split_at_sentence_marks(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '.' || c == '!' || c == '?') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Runs for every input, so the result has at least one piece: "a.b!" gives "a", "b" and "", and
  // an empty text gives one empty piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::vector<std::string> file_placeholders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back("__mvd_file_" + std::to_string(i) + "__");
  return out;
}

// Replacing names in this order handles "src/a.cpp" before the "a.cpp" it contains. Returning
// indices leaves the list unmoved, so each path keeps the number of its placeholder.
std::vector<std::size_t> longest_path_order(const std::vector<std::string>& paths) {
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return paths[a].size() > paths[b].size(); });
  return order;
}

std::vector<std::string> applied_files_from_text(std::string_view text) {
  static constexpr std::string_view kAccented = "Fichiers déjà appliqués :";
  static constexpr std::string_view kPlain = "Fichiers deja appliques :";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    std::string_view rest;
    bool listed = false;
    // The heading has to open the trimmed line and match byte for byte, including the space before
    // the colon; a mention further along a line is ignored.
    if (line.starts_with(kAccented)) {
      rest = line.substr(kAccented.size());
      listed = true;
    } else if (line.starts_with(kPlain)) {
      rest = line.substr(kPlain.size());
      listed = true;
    }
    if (listed) {
      std::size_t from = 0;
      // After the last item `from` is rest.size() + 1, which ends the loop. " a.cpp, ,b.cpp"
      // yields "a.cpp" and "b.cpp"; an empty rest makes one round and adds nothing.
      while (from <= rest.size()) {
        std::size_t comma = rest.find(',', from);
        if (comma == std::string_view::npos) comma = rest.size();
        const std::string_view item = trim_unicode_space(rest.substr(from, comma - from));
        if (!item.empty() && item != "aucun") out.emplace_back(item);
        from = comma + 1;
      }
    }
    // Stops after the last line; without this, `start` would pass the end only through the loop
    // test.
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

namespace {

// Expects "/" separators only. A path ending in "/" has an empty last component.
std::string_view last_component(std::string_view normalized) {
  const std::size_t slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class Keep>
std::vector<std::string> kept(const std::vector<std::string>& a, Keep keep) {
  std::vector<std::string> out;
  for (const std::string& entry : a)
    if (keep(entry)) out.push_back(entry);
  return out;
}

}  // namespace

// A bare "a.cpp" matches "src\a.cpp" in any folder, while "src/a.cpp" does not match
// "lib/src/a.cpp". Case counts, and "." or ".." parts are not resolved.
bool path_matches_any(std::string_view path, const std::vector<std::string>& candidates) {
  if (candidates.empty()) return false;
  const std::string normalized = slash_normalized(path);
  // A view into `normalized`, which therefore has to stay alive and unchanged through the loop.
  const std::string_view name = last_component(normalized);
  for (const std::string& candidate : candidates) {
    const std::string c = slash_normalized(candidate);
    if (c.find('/') != std::string::npos ? c == normalized : c == name) return true;
  }
  return false;
}

std::vector<std::string> strings_not_in(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return kept(a, [&](const std::string& x) { return !contains(b, x); });
}

std::vector<std::string> unread_named_paths(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                            const std::vector<std::string>& c, std::string_view request,
                                            const std::vector<std::string>& read_outputs, bool follows_procedure) {
  return kept(a, [&](const std::string& x) {
    // The list lookups come first, so the waiver test, which goes through the request and the read
    // outputs, runs only for entries still open.
    return !contains(b, x) && !contains(c, x) && !read_waived_for_file(request, x, read_outputs, follows_procedure);
  });
}

std::vector<std::string> paths_still_to_change(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               const std::vector<std::string>& c, const std::vector<std::string>& d,
                                               const std::vector<std::string>& e, std::string_view text) {
  return kept(a, [&](const std::string& x) {
    return !contains(b, x) && !contains(c, x) && !contains(d, x) && !contains(e, x) && !says_no_change_needed(x, text);
  });
}

std::vector<std::string> paths_not_named_in(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Here the entries of `a` are the paths and those of `b` the candidates: "a.cpp" in `a` is kept
  // when `b` holds only "src/a.cpp".
  return kept(a, [&](const std::string& x) { return !path_matches_any(x, b); });
}

std::vector<std::string> names_not_matching_paths(const std::vector<std::string>& a,
                                                  const std::vector<std::string>& b) {
  return kept(a, [&](const std::string& x) {
    const std::vector<std::string> one{x};
    // The roles are reversed from paths_not_named_in: the entry is the candidate, so "a.cpp" is
    // dropped when `b` holds "src/a.cpp".
    return std::none_of(b.begin(), b.end(), [&](const std::string& path) { return path_matches_any(path, one); });
  });
}

std::vector<std::string> matching_paths_not_in(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               const std::vector<std::string>& c) {
  return kept(a, [&](const std::string& x) {
    if (!path_matches_any(x, b)) return false;
    const std::vector<std::string> one{x};
    // The entry turns from path into candidate for this second test. "src/a.cpp" is dropped when
    // `c` holds "src/a.cpp", but not when `c` holds a bare "a.cpp".
    return std::none_of(c.begin(), c.end(), [&](const std::string& entry) { return path_matches_any(entry, one); });
  });
}

// The references stay valid only while `a` lives and is not modified. An empty needle selects
// every entry.
std::vector<std::reference_wrapper<const std::string>> strings_containing(const std::vector<std::string>& a,
                                                                          std::string_view needle) {
  std::vector<std::reference_wrapper<const std::string>> out;
  for (const std::string& entry : a)
    if (entry.find(needle) != std::string::npos) out.emplace_back(entry);
  return out;
}

std::vector<std::string> first_distinct_paths(const json::Value& paths) {
  std::vector<std::string> out;
  if (!paths.is_array()) return out;
  for (const json::Value& v : paths.as_array()) {
    // The cap counts kept entries, not array positions: ["a", "", 3, "a", "b"] gives "a" and "b".
    if (out.size() == 4) break;
    // The type test has to stay first, as as_string is meant for string values only.
    if (!v.is_string() || v.as_string().empty() || contains(out, v.as_string())) continue;
    out.push_back(v.as_string());
  }
  return out;
}

}  // namespace mvd
