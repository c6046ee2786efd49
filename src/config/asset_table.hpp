// The page's files as the build embeds them: each key (the file's path under
// the page root, with a leading "/") maps to its Brotli-compressed bytes.
// Beside them, the page's script hashes for its security policy: one global
// list (the bundle's scripts) and one list per HTML page (its inline
// scripts). The build generates embedded_assets() from the built page.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace mvd::config {

struct AssetEntry {
  std::string_view key;
  const unsigned char* stored;  // Brotli bytes
  std::size_t stored_size;
  std::size_t unpacked_size;
};

struct PageScriptHashes {
  std::string_view page;  // a key of the table
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key, byte-wise
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table built into this executable.
const AssetTable& embedded_assets();

}  // namespace mvd::config
