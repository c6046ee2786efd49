/*
 * Sorts a volume's free bytes into nothing, a warning or an error, checking first whether there is
 * anything to ask.
 */
#include "models/sources/download_disk_check.hpp"

#include "app/message_catalog.hpp"
#include "platform/saturating.hpp"

namespace mvd::models {

std::optional<DiskSpaceFinding> check_download_disk_space(bool known, std::uint64_t free, bool asked,
                                                          std::uint64_t required) {
  if (!asked || required == 0) return std::nullopt;
  if (!known) return DiskSpaceFinding{false, i18n_translate("hf.disk_unknown")};
  // With 1024 MiB required, 1088 MiB free passes; one byte less is refused.
  if (free < platform::add_saturating(required, kDownloadDiskMargin))
    return DiskSpaceFinding{true, i18n_translate("hf.disk")};
  return std::nullopt;
}

}  // namespace mvd::models
