// Which model files lie in the folders the system knows, and what it knows
// of each: the model store and vision roots, the other model roots, the
// cache and the model folders of other applications are walked, matched
// with the store's index, and every file and interrupted download is
// classified. Only reads: nothing is written, moved, hashed or opened, and
// a folder that cannot be read becomes a warning. Two files are possible
// duplicates by name and size alone.
//
// Each root is first resolved to its real place (a store named through a
// link is read there); below a root links are never followed: a link met on
// the way is a warning and nothing below it is read. Paths are compared as their texts, byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd::models {

struct StorageAuditRow {
  std::string kind;
  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::string note;
  friend bool operator==(const StorageAuditRow&, const StorageAuditRow&) = default;
  static constexpr auto json_fields() {
    using S = StorageAuditRow;
    return codec::record<S>("StorageAuditRow", codec::field("kind", &S::kind), codec::field("path", &S::path),
                            codec::field("name", &S::name), codec::field("bytes", &S::bytes),
                            codec::field("note", &S::note));
  }
};

struct StorageAudit {
  std::uint64_t valid = 0;
  std::uint64_t missing = 0;
  std::uint64_t orphans = 0;
  std::uint64_t reused = 0;
  std::uint64_t old_locations = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t parts = 0;
  std::uint64_t external = 0;
  std::uint64_t recoverable_bytes = 0;
  std::vector<std::string> warnings;
  std::vector<StorageAuditRow> rows;
  friend bool operator==(const StorageAudit&, const StorageAudit&) = default;
  static constexpr auto json_fields() {
    using S = StorageAudit;
    return codec::record<S>(
        "StorageAudit", codec::field("valid", &S::valid), codec::field("missing", &S::missing),
        codec::field("orphans", &S::orphans), codec::field("reused", &S::reused),
        codec::field("old_locations", &S::old_locations), codec::field("duplicates", &S::duplicates),
        codec::field("parts", &S::parts), codec::field("external", &S::external),
        codec::field("recoverable_bytes", &S::recoverable_bytes), codec::field("warnings", &S::warnings),
        codec::field("rows", &S::rows));
  }
};

// Folders below a scanned root read at most this deep.
inline constexpr int kAuditDepthLimit = 32;

// Appends the ".gguf" files (to `files`) and the ".part" files (to `parts`)
// under `folder`, names matched in any ASCII case, each as a row holding
// `label` in kind and no note; what cannot be read, links and folders past
// the depth limit go to `warnings`. A folder that does not exist adds
// nothing.
void scan_model_folder(const std::filesystem::path& folder, std::string_view label,
                       std::vector<StorageAuditRow>& files, std::vector<StorageAuditRow>& parts, int depth,
                       std::vector<std::string>& warnings);

// The whole audit; never fails.
StorageAudit audit_model_store();

}  // namespace mvd::models
