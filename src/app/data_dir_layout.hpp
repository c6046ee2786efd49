// The prepared installation folder: how it is recognised by its two marker
// files, and where each data item lives in its French-named layout.
#pragma once

#include <filesystem>
#include <string_view>

namespace mvd {

// True when `dir` holds "stockage.mvd.json" and "stockage.mvd.ready.json" and
// both are JSON objects whose "schema" is the integer 1. Reads both files on
// every call; any problem gives false.
bool is_installation_data_dir(const std::filesystem::path& dir);

// The path of data item `item` inside installation folder `dir`; touches no
// file.
std::filesystem::path installation_data_path(const std::filesystem::path& dir, std::string_view item);

}  // namespace mvd
