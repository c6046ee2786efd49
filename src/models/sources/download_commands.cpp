/*
 * Starts, reports and cancels the one model download that may run at a time, and binds these
 * actions as commands. A start resolves the store root and the plan, answers at once for a file
 * already stored, then fills the shared status under the state mutex and hands a worker thread its
 * cancel control. Cancel signals through that control and marks the status itself. The
 * partial-file functions find their path through the same kind of plan as a start.
 */
#include "models/sources/download_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/message_catalog.hpp"
#include "models/sources/download_disk_check.hpp"
#include "models/sources/download_plan.hpp"
#include "models/sources/download_transfer.hpp"
#include "models/sources/hub_settings.hpp"
#include "platform/private_files.hpp"
#include "models/storage/part_removal.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_listing.hpp"
#include "platform/disk_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;
namespace {

bool idle_phase(std::string_view phase) {
  // A phase not listed here counts as busy: it holds off a new start and can be cancelled.
  return phase.empty() || phase == "failed" || phase == "available" || phase == "cancelled";
}

}  // namespace

std::vector<std::string> stored_model_files(const std::vector<StoredModelView>& list) {
  std::vector<std::string> files;
  files.reserve(list.size());
  for (const auto& entry : list) files.push_back(entry.file);
  return files;
}

std::uint64_t model_download_partial(std::string_view repository, std::string_view file) {
  auto plan = download_plan(hub_base_url(), repository, file);
  // Failures read as 0 bytes, the same as no partial file; the removal below returns plan and path
  // errors instead.
  if (!plan.ok()) return 0;
  auto paths = download_paths(*plan);
  if (!paths.ok()) return 0;
  struct stat st {};
  if (::stat(paths->part.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> model_download_remove_partial(std::string_view repository, std::string_view file) {
  auto plan = download_plan(hub_base_url(), repository, file);
  if (!plan.ok()) return std::move(plan).error();
  auto paths = download_paths(*plan);
  if (!paths.ok()) return std::move(paths).error();
  return storage_remove_part(paths->part.string(), true);
}

Result<DownloadStatus> model_download_start(RunTime& run_time, std::string_view repository, std::string_view file) {
  // Only the last path component picks the root; the general store root is the fallback when that
  // lookup gives none.
  fs::path root = store_root_for_file(fs::path(std::string(file)).filename());
  if (root.empty()) root = model_store_root();
  if (root.empty()) return keyed_failure("hf.failed");
  auto plan = download_plan(hub_base_url(), repository, file);
  if (!plan.ok()) return std::move(plan).error();

  // Stored only when both the repository and the file are the plan's: a
  // projector of the same name from another repository is another file.
  const auto stored = model_store_list();
  if (std::any_of(stored.begin(), stored.end(), [&](const StoredModelView& entry) {
        return same_repository_file(entry.repository, entry.file, plan->repository, plan->file);
      })) {
    // This answer is local: the shared status is left alone and may go on describing another
    // download.
    DownloadStatus available;
    available.phase = "available";
    available.repository = plan->repository;
    available.file = plan->file;
    return available;
  }

  TaskControlPtr control;
  {
    auto& state = download_state();
    std::lock_guard lock(state.mutex);
    // Check and status update share one lock, so a second start finds "pending" or "resuming",
    // which is not idle, and gets that status back. The running flag covers a cancelled download,
    // whose phase is already idle while its task may still be finishing.
    if (download_running().load() || (state.status && !idle_phase(state.status->phase))) return *state.status;
    const std::uint64_t partial = model_download_partial(plan->repository, plan->file);
    const platform::DiskFree free = platform::disk_free_bytes(root);
    const auto finding = check_download_disk_space(free.known, free.bytes, true, 1);
    DownloadStatus status;
    status.phase = partial > 0 ? "resuming" : "pending";
    status.completed = partial;
    if (finding && !finding->is_error) status.detail = finding->text;
    status.repository = plan->repository;
    status.file = plan->file;
    state.status = std::move(status);
    state.samples.clear();
    // A new control for each start, so cancelling an earlier download cannot stop this one. The
    // local copy lets the thread share it after the lock is released.
    state.control = std::make_shared<TaskControl>();
    control = state.control;
  }
  (void)platform::make_private_folders(root);  // the task reports its own failures
  // Set before the thread exists, so no part of the task runs ahead of it.
  download_running().store(true);
  const bool spawned =
      run_time.spawn_thread("mvd-download", [root, repository = plan->repository, file = plan->file,
                                             control](std::stop_token stop) {
        run_hf_download(root, repository, file, control, stop);
      });
  if (!spawned) write_download_final(*control, keyed_failure("hf.failed"));
  return model_download_status();
}

DownloadStatus model_download_status() { return download_status_copy(); }

DownloadStatus model_download_cancel() {
  auto& state = download_state();
  std::lock_guard lock(state.mutex);
  if (!state.status) return DownloadStatus{};
  // The phase changes at once, without waiting for the thread, and the completed byte count is
  // kept. A status that is already idle, such as "failed", is returned unchanged.
  if (!idle_phase(state.status->phase)) {
    if (state.control) state.control->cancel();
    state.status->phase = "cancelled";
    state.status->percent.reset();
  }
  return *state.status;
}

void bind_download_commands(ipc::CommandRegistry& r, RunTime& run_time) {
  using ipc::arg;
  // The handler keeps a reference to run_time, which must therefore outlive the registry's use of
  // this command.
  r.bind(
      "model_download_start",
      [&run_time](std::string repository, std::string file) {
        return model_download_start(run_time, repository, file);
      },
      arg<std::string>("repository"), arg<std::string>("file"));
  r.bind("model_download_status", [] { return model_download_status(); });
  r.bind("model_download_cancel", [] { return model_download_cancel(); });
  r.bind(
      "model_download_partial",
      [](std::string repository, std::string file) { return model_download_partial(repository, file); },
      arg<std::string>("repository"), arg<std::string>("file"));
  r.bind(
      "model_download_remove_partial",
      [](std::string repository, std::string file) { return model_download_remove_partial(repository, file); },
      arg<std::string>("repository"), arg<std::string>("file"));
}

}  // namespace mvd::models
