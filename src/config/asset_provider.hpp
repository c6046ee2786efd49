// Serving the embedded page: key lookup, Brotli unpacking on every request
// (no cache), the mapping from a request path to a file with its fallbacks,
// and each page's script hashes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"

namespace mvd::config {

class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(&table) {}

  // Called when the application is built; the table needs nothing.
  void setup() {}

  // The unpacked bytes of the file at key; nothing when the key is absent or
  // its bytes do not unpack.
  std::optional<std::string> get(std::string_view key) const;
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return table_->entries; }

  // The global hashes followed by that page's own.
  std::vector<std::string_view> script_hashes(std::string_view page_key) const;

  const AssetTable& table() const { return *table_; }

 private:
  const AssetTable* table_;
};

// Unpacks a Brotli stream; nothing when it is damaged or truncated.
std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored);

// Percent-decodes text; "%" not followed by two hex digits stays as it is.
// Invalid UTF-8 in the result becomes U+FFFD, one per maximal invalid part.
std::string percent_decode_lossy(std::string_view text);

// The table key of a page path: "/" and its components joined with "/",
// backslashes counting as separators and repeated separators collapsed.
std::string asset_key(std::string_view path);

// What a request path is served with.
struct ServedAsset {
  std::string key;   // the file that answers
  std::string bytes;
  std::string_view mime_type;
  bool html = false;
  int fallback = 0;  // 0: the path itself; 1: +".html"; 2: +"/index.html"; 3: "index.html"
};

// Maps a request path to a file: one trailing "/" dropped, percent-decoded,
// one leading "/" dropped, empty meaning "index.html"; then the path, the
// path + ".html", the path + "/index.html", and "index.html". Nothing when
// none of them is present (or unpacks).
std::optional<ServedAsset> serve_request_path(const AssetProvider& assets, std::string_view request_path);

// The content type of a key, by its extension.
std::string_view mime_type_of(std::string_view key);

}  // namespace mvd::config
