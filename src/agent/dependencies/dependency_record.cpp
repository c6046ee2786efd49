/*
 * Converts the effect record to and from JSON and keeps it on disk as a journal. Reading and
 * writing share the field table in the record type, and both derive the file's path from the
 * task-history folder and the request id.
 */
#include "agent/dependencies/dependency_record.hpp"

#include "agent/tasks/task_history.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"

namespace mvd {

Result<DependencyEffectRecord> read_dependency_effect_record(std::string_view text) {
  // The text reader already refuses trailing characters other than white
  // space, duplicates, nulls for texts and fractions for integers.
  return codec::from_text<DependencyEffectRecord>(text);
}

std::string dependency_record_journal_text(const DependencyEffectRecord& record) {
  return codec::to_pretty(record);
}

std::string dependency_record_compact_text(const DependencyEffectRecord& record) {
  return codec::to_compact(record);
}

std::optional<DependencyEffectRecord> DependencyEffectRecord::load(std::string_view request_id) {
  auto folder = task_history_dir();
  if (!folder) return std::nullopt;
  auto read = platform::read_regular_file(dependency_journal_path(*folder, request_id));
  if (!read) return std::nullopt;
  // A folder, file or parse failure ends alike in nothing, so callers cannot tell a missing
  // journal from a damaged one.
  auto record = read_dependency_effect_record(read->bytes);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<void> write_dependency_journal(const DependencyEffectRecord& record) {
  auto folder = task_history_dir();
  if (!folder) return Error("task-history folder unavailable");
  // The folder has to exist before the replacement can put a file in it.
  TRY(platform::make_private_folders(*folder));
  return platform::atomic_replace_private(dependency_journal_path(*folder, record.request_id),
                                  dependency_record_journal_text(record));
}

}  // namespace mvd
