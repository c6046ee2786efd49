/*
 * Lower-cases through ICU's UTF-16 string; the root locale keeps language rules out, so "I" gives
 * "i" even on a Turkish system.
 */
#include "records/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace mvd {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace mvd
