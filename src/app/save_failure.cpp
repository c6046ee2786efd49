#include "app/save_failure.hpp"

#include <cerrno>
#include <system_error>

#include "app/message_catalog.hpp"

namespace mvd {

bool is_disk_full_text(std::string_view text) {
  for (int code : {ENOSPC, EDQUOT}) {
    const std::string system = std::generic_category().message(code);
    if (text.find(system) != std::string_view::npos) return true;
  }
  return false;
}

std::string save_failure_text(const Error& cause, std::string_view kind, std::string otherwise) {
  if (!is_disk_full_text(cause.message)) return otherwise;
  return i18n_translate("store.disk_full", {{"kind", kind}});
}

Error damaged_store_error(std::string_view kind, const std::filesystem::path& path) {
  return Error(i18n_translate("store.damaged", {{"kind", kind}, {"path", path.string()}}));
}

}  // namespace mvd
