// The French message catalog. Native code names each user-facing message by a
// dotted key ("ssh.auth_failed") and turns it into its text here. The texts
// live in one file, messages.fr.json, which the build embeds in the program
// and also hands to the page as its dictionary, so both sides read the same
// words. The catalog is parsed once, on first use, into an immutable map that
// any thread may read without a lock.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

// The French text of key; the key itself, unchanged, when the catalog has no
// non-empty text for it. Exact, case-sensitive lookup; placeholders such as
// "{count}" are returned as they stand.
std::string i18n_translate(std::string_view key);

// Replaces each "{name}" whose name is given, left to right in one pass;
// inserted values are not scanned again and unnamed placeholders stay as
// written.
using Placeholder = std::pair<std::string_view, std::string_view>;
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values);

// i18n_translate(key) with its placeholders filled.
std::string i18n_translate(std::string_view key, std::initializer_list<Placeholder> values);

// A failure whose code is its text's key: whoever decides reads the key,
// and the text is only shown.
Error keyed_failure(std::string_view key);
Error keyed_failure(std::string_view key, std::initializer_list<Placeholder> values);

// A failure's French sentence with the words of what failed (a library's,
// a server's) as its technical details, on a line of their own: "\n" and
// the text of "net.details". The page folds that line under a closed
// "Détails techniques" block. Empty details leave the sentence alone.
std::string with_technical_details(std::string sentence, std::string_view detail);

// The parsed catalog: one object from key to text, keys sorted byte-wise.
const json::Object& message_catalog();

// The catalog's bytes as they were embedded.
std::string_view embedded_message_catalog_text();

}  // namespace mvd
