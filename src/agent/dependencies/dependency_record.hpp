// The record of one dependency change carried out after the user's approval:
// which package of which ecosystem was added to or removed from which
// workspace, which manifest and lock file the package manager owns there,
// what the run did to `node_modules`, and when. Each request id keeps one
// journal file in the task-history folder, written whole through the atomic
// writer, so a later load sees the old record or the new one, never a torn
// file. Loading goes to the disk every time and gives nothing for a missing,
// unreadable or malformed journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct DependencyEffectRecord {
  std::uint32_t schema_version = 1;
  std::string task_id;
  std::string request_id;
  std::string workspace;
  std::string ecosystem;
  std::string operation;
  std::string package;
  std::string version;
  std::string registry;
  std::string manifest;
  std::string lockfile;
  bool node_modules_existed = false;
  bool node_modules_created = false;
  bool cargo_cache_touched = false;
  std::uint64_t started_at = 0;
  std::uint64_t completed_at = 0;
  std::string status;
  std::string scripts;
  bool referenced = false;
  std::string usage_status;

  friend bool operator==(const DependencyEffectRecord&, const DependencyEffectRecord&) = default;

  static constexpr auto json_fields() {
    using R = DependencyEffectRecord;
    return codec::record<R>(
        "DependencyEffectRecord", codec::field("schema_version", &R::schema_version),
        codec::field("task_id", &R::task_id), codec::field("request_id", &R::request_id),
        codec::field("workspace", &R::workspace), codec::field("ecosystem", &R::ecosystem),
        codec::field("operation", &R::operation), codec::field("package", &R::package),
        codec::field("version", &R::version), codec::field("registry", &R::registry),
        codec::field("manifest", &R::manifest), codec::field("lockfile", &R::lockfile),
        codec::field("node_modules_existed", &R::node_modules_existed),
        codec::field("node_modules_created", &R::node_modules_created),
        codec::field("cargo_cache_touched", &R::cargo_cache_touched), codec::field("started_at", &R::started_at),
        codec::field("completed_at", &R::completed_at), codec::field("status", &R::status),
        codec::field("scripts", &R::scripts), codec::defaulted("referenced", &R::referenced),
        codec::defaulted("usage_status", &R::usage_status));
  }

  // The journal of the request id, read anew; nothing when there is no
  // usable record.
  static std::optional<DependencyEffectRecord> load(std::string_view request_id);
};

inline constexpr std::string_view kDependencyStatusInstalled = "INSTALLED";
inline constexpr std::string_view kDependencyStatusRemoved = "REMOVED";

// The strict reader: an object or an array of 18 to 20 values, nothing but
// white space after it (a byte-order mark is refused too).
Result<DependencyEffectRecord> read_dependency_effect_record(std::string_view text);

// The journal file form (two-space indent, no final newline) and the compact
// form (one line, no blanks between tokens).
std::string dependency_record_journal_text(const DependencyEffectRecord& record);
std::string dependency_record_compact_text(const DependencyEffectRecord& record);

// Writes the record as its request's journal in the task-history folder,
// made with its parents first. Fails with the system's text, or
// "task-history folder unavailable" when the folder cannot be resolved.
Result<void> write_dependency_journal(const DependencyEffectRecord& record);

}  // namespace mvd
