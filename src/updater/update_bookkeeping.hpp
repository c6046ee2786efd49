// The updater's records in the data folder, which let a launch notice that
// the version installed last started but never brought its page up:
//   boot-mark.json        the last version that started, and whether its page
//                         reported ready;
//   update-attempt.json   the versions of the last install (written by it);
//   update-rollback.json  written at a start when the version just installed
//                         did not come up on its previous launch;
//   update-partial.json   an interrupted download (beside the partial file
//                         "update-<version>.partial", at the folder's root).
// Each is a compact JSON object with its keys in alphabetical order, replaced
// whole by the atomic writer. Reads never fail a command; without a data
// folder nothing is read or written and the commands succeed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd::updater {

inline constexpr std::string_view kBootMarkFile = "boot-mark.json";
inline constexpr std::string_view kAttemptFile = "update-attempt.json";
inline constexpr std::string_view kRollbackFile = "update-rollback.json";
inline constexpr std::string_view kPartialStateFile = "update-partial.json";

// The reader of boot-mark.json (also its two-element array form).
struct BootMark {
  std::string version;
  std::string phase;  // "started" or "ready"
  static constexpr auto json_fields() {
    return codec::record<BootMark>("BootMark", codec::field("version", &BootMark::version),
                                   codec::field("phase", &BootMark::phase));
  }
};

// The mark says this exact version (compared byte for byte) started and has
// not reported ready. Any read failure is false.
bool boot_mark_started(std::string_view version);
Result<void> write_boot_mark(std::string_view version, std::string_view phase);

// The two commands the page sends at every load, in this order.
Result<void> updater_boot_started(std::string_view version);
Result<void> updater_boot_ready(std::string_view version);

// Settles the download of `version` in `folder`: not accepted or complete
// removes the partial file and the state file ("rejected", "install");
// accepted but incomplete records it as interrupted ("interrupted"). Only a
// version that parse_version accepts names a file; any other removes and
// writes nothing.
Result<std::string> settle_partial_download(const std::filesystem::path& folder, std::string_view version,
                                            bool complete, bool accepted);

}  // namespace mvd::updater
