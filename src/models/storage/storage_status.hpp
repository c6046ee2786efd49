// Where each storage category lives and what it holds, for the settings'
// storage page, and the preparation of a folder the user picked for one:
// the managed folder worked out, made, proved writable and described.
//
// Nothing here follows a link while it counts bytes, and nothing is cached:
// every call walks the trees and reads the configuration again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/storage/migration_state.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::models {

struct StorageCategoryStatus {
  bool exists = false;
  std::string category;
  std::string path;
  bool follows_models = false;
  std::optional<std::uint64_t> free_bytes;
  std::uint64_t used_bytes = 0;
  std::string warning;
  std::string canonical;
  std::vector<std::string> roots;
  friend bool operator==(const StorageCategoryStatus&, const StorageCategoryStatus&) = default;
  static constexpr auto json_fields() {
    using S = StorageCategoryStatus;
    return codec::record<S>("StorageCategoryStatus", codec::field("exists", &S::exists),
                            codec::field("category", &S::category), codec::field("path", &S::path),
                            codec::field("follows_models", &S::follows_models),
                            codec::nullable("free_bytes", &S::free_bytes), codec::field("used_bytes", &S::used_bytes),
                            codec::field("warning", &S::warning), codec::field("canonical", &S::canonical),
                            codec::field("roots", &S::roots));
  }
};

struct StorageStatus {
  std::vector<StorageCategoryStatus> categories;
  MigrationStatus migration;
  // Empty, or the text that the storage settings file is damaged and where
  // it is kept: the categories then show the defaults.
  std::string notice;
  friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
  static constexpr auto json_fields() {
    using S = StorageStatus;
    return codec::record<S>("StorageStatus", codec::field("categories", &S::categories),
                            codec::field("migration", &S::migration), codec::field("notice", &S::notice));
  }
};

struct StoragePreparation {
  std::string managed_path;
  std::string canonical;
  std::string warning;
  std::optional<std::uint64_t> free_bytes;
  bool needs_choice = false;
  std::uint64_t required_bytes = 0;
  friend bool operator==(const StoragePreparation&, const StoragePreparation&) = default;
  static constexpr auto json_fields() {
    using S = StoragePreparation;
    return codec::record<S>("StoragePreparation", codec::field("managed_path", &S::managed_path),
                            codec::field("canonical", &S::canonical), codec::field("warning", &S::warning),
                            codec::nullable("free_bytes", &S::free_bytes),
                            codec::field("needs_choice", &S::needs_choice),
                            codec::field("required_bytes", &S::required_bytes));
  }
};

// The single refusal text of a preparation.
inline constexpr std::string_view kStorageInvalid = "invalid";

// The folder that holds `category` inside a chosen location, in the
// installation layout or outside it.
std::string_view category_folder_name(std::string_view category, bool installation_layout);

// Bytes under `path` read without following links: a link counts 0, a file
// its size, a folder the sum of its entries; nothing deeper than 32 levels
// below the start; the sum saturates.
std::uint64_t path_size_bytes(const std::filesystem::path& path);
// The six store files of `folder` and their three backup generations.
std::uint64_t configuration_files_bytes(const std::filesystem::path& folder);
// Free bytes of the location's volume (its parent's when it cannot be read).
std::optional<std::uint64_t> category_free_bytes(const std::filesystem::path& location);

// "removable" (a network file system, a removable or USB block device),
// "unusable" (an optical disc) or "" for the mount that holds the location's
// nearest existing ancestor.
std::string drive_warning(const std::filesystem::path& location);
// Where drive_warning reads the mount table (<proc>/self/mountinfo) and the
// block devices (<sys>/class/block); empty paths put "/proc" and "/sys" back.
void set_storage_system_roots(std::filesystem::path proc_root, std::filesystem::path sys_root);

// True when the path must not hold storage: not absolute, a ".." component,
// fewer than two components, or a system folder (judged on the text and on
// its nearest existing ancestor resolved).
bool is_forbidden_storage_path(const std::filesystem::path& path);

struct PreparedFolder {
  std::filesystem::path managed;
  std::string canonical;
  std::string warning;
  std::optional<std::uint64_t> free_bytes;
};
// The managed folder of `category` in the chosen folder, by its text, made
// of nothing; none when it is refused.
std::optional<std::filesystem::path> managed_folder_path(const std::filesystem::path& chosen,
                                                         std::string_view category);
// The managed folder of `category` in the chosen folder, made (0700) and
// proved writable; nothing when it is refused or cannot be made or written.
std::optional<PreparedFolder> prepare_managed_folder(const std::filesystem::path& chosen, std::string_view category);

// The six categories in their fixed order.
std::vector<StorageCategoryStatus> build_category_statuses();
StorageStatus storage_status();
Result<StoragePreparation> storage_prepare(std::string_view category, std::string_view path);

}  // namespace mvd::models
