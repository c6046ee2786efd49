/*
 * Turns a request path into the unpacked bytes of an embedded file. serve_request_path cleans and
 * decodes the path, forms up to four candidates, and for each builds a key with asset_key and asks
 * AssetProvider::get, which finds the entry by binary search and unpacks it. The provider holds
 * only a pointer to the table, so the table must outlive it and stay sorted by key.
 */
#include "config/asset_provider.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/ascii_text.hpp"
#include "platform/process_output.hpp"

namespace mvd::config {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const AssetEntry* AssetProvider::find(std::string_view key) const {
  const auto entries = table_->entries;
  // Binary search relies on the table's byte-wise order; an unsorted table would make present keys
  // look absent. lower_bound gives the first key not below the wanted one, hence the equality test
  // after it. An entry without stored bytes counts as absent.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key || it->stored == nullptr) return nullptr;
  return &*it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_unpack({entry->stored, entry->stored_size});
}

std::vector<std::string_view> AssetProvider::script_hashes(std::string_view page_key) const {
  // The views point into the table's texts, so they stay valid only as long as the table does.
  std::vector<std::string_view> out(table_->global_script_hashes.begin(), table_->global_script_hashes.end());
  for (const auto& page : table_->page_script_hashes)
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::optional<std::string> brotli_unpack(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // Only a starting size, as the unpacked text is usually longer.
  out.reserve(stored.size());
  const uint8_t* next_in = stored.data();
  size_t avail_in = stored.size();
  // Read through a fixed window; the buffer grows as the output comes.
  uint8_t window[4096];
  BrotliDecoderResult result;
  do {
    uint8_t* next_out = window;
    size_t avail_out = sizeof window;
    // The decoder advances next_in and avail_in itself, while the output window is offered afresh
    // each round. A file of 10000 bytes comes out as 4096, 4096 and 1808.
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window), sizeof window - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // All input was given at the start, so a decoder still asking for more means a truncated stream,
  // which fails here like a damaged one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it is. After a
    // failed escape only the "%" is copied and reading goes on with the next character: "%%41"
    // gives "%A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Decoded only once all bytes are gathered, because one character may span several escapes, as
  // in "%C3%A9".
  return platform::decode_utf8_lossy(bytes);
}

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    // Empty parts are skipped, which collapses separators: "a//b\c" gives "/a/b/c". A ".." is kept
    // as an ordinary part, since keys are only compared with the table.
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

std::optional<ServedAsset> serve_request_path(const AssetProvider& assets, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/docs/" becomes "docs" and tries "/docs", "/docs.html", "/docs/index.html" and "/index.html"
  // in turn. The last lets an unknown path still get the start page; fallback tells the caller
  // which one answered.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (int i = 0; i < 4; ++i) {
    std::string key = asset_key(candidates[i]);
    std::optional<std::string> bytes = assets.get(key);
    if (!bytes) continue;
    ServedAsset served;
    served.html = ends_with(candidates[i], ".html");
    served.mime_type = mime_type_of(key);
    served.key = std::move(key);
    served.bytes = std::move(*bytes);
    served.fallback = i;
    return served;
  }
  return std::nullopt;
}

std::string_view mime_type_of(std::string_view key) {
  struct Type {
    std::string_view extension, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},       {".gif", "image/gif"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  const std::string lower = platform::ascii_lower(key);
  // Each extension includes its dot, so ".mjs" is not taken for ".js" and the order of the list
  // does not matter.
  for (const auto& t : kTypes)
    if (ends_with(lower, t.extension)) return t.mime;
  return "application/octet-stream";
}

}  // namespace mvd::config
