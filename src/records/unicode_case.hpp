// Case and accent preparation of texts that are compared as substrings:
// full Unicode lower case (ICU, root locale, so no language-specific rule
// applies) and the folding of the French accented lower-case letters.
#pragma once

#include <string>
#include <string_view>

namespace mvd {

// Full lower case of UTF-8 text ("ẞ" becomes "ß", "İ" becomes "i̇"). Bytes
// that do not form valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// à â ä → a, ç → c, è é ê ë → e, î ï → i, ô ö → o, ù û ü → u. Only these
// lower-case letters change: fold before lower-casing and "É" stays accented.
std::string fold_french_accents(std::string_view text);

}  // namespace mvd
