#include "records/unicode_case.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace mvd {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread: ucasemap objects are not shared across threads.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}

// The two-byte UTF-8 form (0xC3 xx) of each folded letter, and its ASCII letter.
char folded_c3(unsigned char second) {
  switch (second) {
    case 0xA0: case 0xA2: case 0xA4: return 'a';  // à â ä
    case 0xA7: return 'c';                        // ç
    case 0xA8: case 0xA9: case 0xAA: case 0xAB: return 'e';  // è é ê ë
    case 0xAE: case 0xAF: return 'i';             // î ï
    case 0xB4: case 0xB6: return 'o';             // ô ö
    case 0xB9: case 0xBB: case 0xBC: return 'u';  // ù û ü
    default: return 0;
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  UCaseMap* map = root_case_map();
  std::string out(text.size() + text.size() / 2 + 8, '\0');
  if (map != nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        continue;
      }
      if (U_SUCCESS(status)) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
      break;
    }
  }
  // ICU could not be used: ASCII letters at least.
  out.assign(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string fold_french_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC3 && i + 1 < text.size()) {
      if (char ascii = folded_c3(static_cast<unsigned char>(text[i + 1]))) {
        out.push_back(ascii);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace mvd
