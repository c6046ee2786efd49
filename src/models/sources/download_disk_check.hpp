// mvd_models_sources (src/models/sources/): the download state and its disk
// check, with the model source commands. Calls mvd_app, mvd_ipc,
// mvd_models_storage, records and mvd_platform; nothing below the runtime
// host links it.
//
// Whether a download fits on its volume: the bytes it still needs plus a
// margin of 64 MiB, so that a finished model never leaves the disk full.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvd::models {

inline constexpr std::uint64_t kDownloadDiskMargin = 64ull * 1024 * 1024;
// The code of a download stopped for room on its disk: short before it
// starts, or full while it writes or installs.
inline constexpr std::string_view kDiskShortCode = "hf.disk";
// The code of a step that failed with the system's `error`: a full disk
// is coded as one whatever the step, any other cause as `key`.
inline std::string disk_or_step_code(std::string_view key, int error) {
  return std::string(error == ENOSPC || error == EDQUOT ? kDiskShortCode : key);
}

struct DiskSpaceFinding {
  bool is_error = false;  // else a warning: the download may go on
  std::string text;
  friend bool operator==(const DiskSpaceFinding&, const DiskSpaceFinding&) = default;
};

// Nothing when not asked or nothing is required; with a known free space,
// the hf.disk error below required + margin (saturating); with an unknown
// one, the hf.disk_unknown warning.
std::optional<DiskSpaceFinding> check_download_disk_space(bool known, std::uint64_t free, bool asked,
                                                          std::uint64_t required);

}  // namespace mvd::models
