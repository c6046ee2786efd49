// The download commands: one Hugging Face download in the whole process,
// started, followed, cancelled, and the bytes an interrupted one left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "models/sources/download_state.hpp"
#include "models/storage/store_index.hpp"
#include "platform/result.hpp"

namespace mvd::models {

// The `file` of every listed entry, in list order.
std::vector<std::string> stored_model_files(const std::vector<StoredModelView>& list);

// Checks the request and starts run_hf_download on a thread of its own;
// the running download's status, unchanged, while one runs. Never waits.
Result<DownloadStatus> model_download_start(RunTime& run_time, std::string_view repository, std::string_view file);
DownloadStatus model_download_status();
DownloadStatus model_download_cancel();
// Bytes of the file's .part on disk; 0 for every failure.
std::uint64_t model_download_partial(std::string_view repository, std::string_view file);
// Deletes what a stopped download of the file left (its .part and the
// records beside it) through storage_remove_part, whose guards and answers
// it keeps: refused while a download or a storage move runs, and for a
// partial that lies in no storage root or behind a link.
Result<void> model_download_remove_partial(std::string_view repository, std::string_view file);

void bind_download_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::models
