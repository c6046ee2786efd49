// The prepared installation folder: how it is recognised by its two marker
// files, and where each data item lives in its French-named layout.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mvd {

// True when `dir` holds "stockage.mvd.json" and "stockage.mvd.ready.json" and
// both are JSON objects whose "schema" is the integer 1. Reads both files on
// every call; any problem gives false.
bool is_installation_data_dir(const std::filesystem::path& dir);

// The path of data item `item` inside installation folder `dir`; touches no
// file.
std::filesystem::path installation_data_path(const std::filesystem::path& dir, std::string_view item);

// The top-level folder of a category ("models", "vision", "runtime",
// "cache", "conversations", "logs"); "Configurations et sauvegardes" for
// any other text. Exact, case-sensitive comparison.
std::string_view installation_category_folder(std::string_view category);

// The [former path, new path] pairs of "storage-migration-paths.json" in
// file order, for a data folder that is a prepared installation folder;
// empty otherwise, and for a missing or malformed file.
std::vector<std::vector<std::string>> storage_migration_paths();

}  // namespace mvd
