/*
 * Keeps one JSON file per request and hands back what one application saved for one file. The save
 * holds a single process-wide mutex across its read, merge and replace, and the lookup takes the
 * same mutex for its read, so two saves in this process cannot lose each other's entries. An
 * absent file counts as an empty record; a file that cannot be read fails the save but only leaves
 * the lookup empty.
 */
#include "agent/changes/apply_prior.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "agent/changes/apply_journal.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

std::mutex& prior_lock() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> prior_file(std::string_view request_id) {
  auto folder = app_data_path("apply-prior");
  if (!folder) return std::nullopt;
  return *folder / (task_history_file_stem(request_id) + ".json");
}

Result<AppliedPriorFile> load(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to the
  // read instead of passing for an empty record.
  if (!fs::exists(fs::symlink_status(file, ec))) return AppliedPriorFile{};
  auto read = platform::read_regular_file(file);
  if (!read) return Error(read.message());
  return codec::from_text<AppliedPriorFile>(read->bytes);
}

}  // namespace

Result<void> save_applied_priors(std::string_view request_id, std::vector<AppliedPrior> entries,
                                 std::vector<AppliedFolders> folders) {
  // Nothing to keep succeeds even without a data folder, and creates no file.
  if (entries.empty() && folders.empty()) return {};
  auto file = prior_file(request_id);
  if (!file) return Error("no data folder");
  std::lock_guard<std::mutex> hold(prior_lock());
  // A file that no longer reads is never replaced: its bytes may be the only copy.
  AppliedPriorFile stored = TRY(load(*file));
  stored.request_id = std::string(request_id);
  for (AppliedPrior& e : entries) {
    // Because the erase runs for each new entry, a repeat of the same cycle and path within one
    // call also ends with the last one given.
    std::erase_if(stored.entries, [&](const AppliedPrior& o) { return o.cycle == e.cycle && o.path == e.path; });
    stored.entries.push_back(std::move(e));
  }
  for (AppliedFolders& f : folders) {
    std::erase_if(stored.made_folders, [&](const AppliedFolders& o) { return o.cycle == f.cycle && o.path == f.path; });
    stored.made_folders.push_back(std::move(f));
  }
  return json_write_atomic(*file, codec::to_compact(stored));
}

AppliedKept find_applied(std::string_view request_id, std::uint32_t cycle, std::string_view path) {
  AppliedKept out;
  auto file = prior_file(request_id);
  if (!file) return out;
  std::lock_guard<std::mutex> hold(prior_lock());
  Result<AppliedPriorFile> stored = load(*file);
  if (!stored) return out;
  for (const AppliedPrior& e : stored->entries) {
    if (e.cycle != cycle || e.path != path) continue;
    // Text that does not decode leaves `prior` empty, yet the folders are still looked up below.
    if (auto bytes = bytes_from_base64(e.bytes_base64))
      out.prior = PriorBytes{std::move(*bytes), static_cast<mode_t>(e.mode)};
    break;
  }
  for (AppliedFolders& f : stored->made_folders)
    if (f.cycle == cycle && f.path == path) {
      out.made_folders = std::move(f.folders);
      break;
    }
  return out;
}

}  // namespace mvd
