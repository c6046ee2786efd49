// One verified step of bringing former data into a prepared installation
// folder: a planned file is copied (or written with its paths rewritten)
// into the layout, checked by SHA-256, and never touches its source, which
// is opened read-only and without following links. A destination is only
// ever absent or complete: it appears by the rename of a verified
// temporary copy ("<destination>.mvd-transfert") or by an atomic write.
// Destinations stay inside the installation folder and are never reached
// through a symbolic link.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

// A former location brought into the layout, file or folder.
struct TransferRoot {
  std::filesystem::path source;
  std::filesystem::path destination;
};

// One file to bring in. With `rewrite`, a source that reads as JSON is
// written with its paths carried over to the roots' destinations instead
// of being copied byte for byte.
struct TransferItem {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool rewrite = false;
};

// Brings one item in. A destination that already holds the expected
// content is verified and left alone; one with other content is moved into
// "Configurations et sauvegardes/Sauvegardes de transfert" when `resumed`,
// else refused. A source whose size or modification time moved during the
// step fails it.
Result<void> transfer_item(const std::filesystem::path& installation, const TransferItem& item,
                           const std::vector<TransferRoot>& roots, bool resumed);

// Refuses a destination outside the installation folder, one with a "." or
// ".." component, and one reached through or being a symbolic link; makes
// the destination's missing parent folders.
Result<void> check_transfer_destination(const std::filesystem::path& installation,
                                        const std::filesystem::path& destination);

// The path text carried over to the destination of the longest root whose
// source it lies in (whole components, case kept); the text unchanged when
// none matches.
std::string map_transferred_path(std::string_view text, const std::vector<TransferRoot>& roots);

// Maps every object key, and the string values of the path keys (in arrays
// too, at any depth); with `path_key` a string value itself is mapped.
void rewrite_json_paths(json::Value& value, const std::vector<TransferRoot>& roots, bool path_key);

// True when `path` equals `base` or begins with all its components.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& base);
// Both paths name the same place, component by component.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// The path as text, invalid UTF-8 replaced.
std::string path_display_text(const std::filesystem::path& path);

// Test seam: called once per copied item with its source and its temporary
// copy, after the copy is flushed and before it is verified. An empty
// function removes it.
using TransferCopyHook = std::function<void(const TransferItem& item, const std::filesystem::path& temporary)>;
void set_transfer_copy_hook(TransferCopyHook hook);

}  // namespace mvd
