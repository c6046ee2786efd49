#include "models/storage/storage_commands.hpp"

#include <stop_token>

#include "app/data_dir_layout.hpp"
#include "ipc/command_call.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/part_removal.hpp"
#include "models/storage/storage_apply.hpp"
#include "models/storage/storage_relocation.hpp"
#include "models/storage/storage_status.hpp"
#include "models/storage/store_audit.hpp"
#include "models/storage/store_deletion.hpp"
#include "models/storage/store_listing.hpp"

namespace mvd::models {

std::vector<std::vector<std::string>> handle_storage_migration_paths() { return storage_migration_paths(); }

void bind_storage_commands(ipc::CommandRegistry& r, RunTime& run_time) {
  using ipc::arg;
  r.bind("storage_status", [] { return storage_status(); });
  r.bind(
      "storage_prepare", [](std::string category, std::string path) { return storage_prepare(category, path); },
      arg<std::string>("category"), arg<std::string>("path"));
  // The guards run in order with the other sync commands; the move itself on
  // a thread of its own, so that the status and cancel commands answer
  // while it runs.
  r.bind_sync_deferred<Result<StorageStatus>>(
      "storage_apply",
      [&run_time](ipc::Reply<Result<StorageStatus>> reply, std::string category, std::string path,
                  std::string mode) {
        auto begun = storage_apply_begin(category, path, mode);
        if (auto* answer = std::get_if<Result<StorageStatus>>(&begun)) {
          reply(std::move(*answer));
          return;
        }
        auto move = std::make_shared<StorageMove>(std::move(std::get<StorageMove>(begun)));
        const bool started =
            run_time.spawn_thread("mvd-storage-mv", [reply, move, answer = ipc::current_answer()](std::stop_token stop) {
              // What the move has to tell goes with its answer.
              std::optional<ipc::AnswerNoticeScope> notices;
              if (answer) notices.emplace(*answer);
              // A shutting-down program stops the move between two chunks.
              std::stop_callback on_stop(stop, [] { migration_cancel_flag().store(true); });
              reply(move->run());
            });
        if (!started) {
          move->abandon();
          reply(Result<StorageStatus>(fail(std::string(kApplyFailed))));
        }
      },
      arg<std::string>("category"), arg<std::string>("path"), arg<std::string>("mode"));
  r.bind("storage_migration_status", [] { return storage_migration_status(); });
  r.bind("storage_migration_cancel", [] { return storage_migration_cancel(); });
  r.bind(
      "storage_remove_part", [](std::string path, bool confirm) { return storage_remove_part(path, confirm); },
      arg<std::string>("path"), arg<bool>("confirm"));
  r.bind(
      "storage_relocate_model",
      [](std::string source, bool confirm) { return storage_relocate_model(source, confirm); },
      arg<std::string>("source"), arg<bool>("confirm"));
  r.bind(
      "storage_open_location",
      [](std::string path, std::optional<bool> create) { return storage_open_location(path, create); },
      arg<std::string>("path"), arg<std::optional<bool>>("create"));
  r.bind_blocking("storage_model_audit", run_time, [] { return audit_model_store(); });
  r.bind("storage_migration_paths", [] { return handle_storage_migration_paths(); });
}

void bind_model_store_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("model_store_list", [] { return model_store_list_answer(); });
  r.bind("model_store_import", [](std::string path) { return model_store_import(path); }, arg<std::string>("path"));
  r.bind(
      "model_store_delete",
      [](std::string id, std::optional<std::string> path) { return model_store_delete(id, path); },
      arg<std::string>("id"), arg<std::optional<std::string>>("path"));
}

}  // namespace mvd::models
