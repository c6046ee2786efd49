#include "updater/update_bookkeeping.hpp"

#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/file_text.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "updater/update_version.hpp"

namespace mvd::updater {
namespace {

namespace fs = std::filesystem;

// The state files are a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kRecordReadLimit = 64 * 1024;

Result<void> write_record(const fs::path& path, json::Object fields) {
  return json_write_atomic(path, json::to_compact(json::Value(std::move(fields))));
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The restore version when the attempt record says the install went from an
// older version to `version`; empty otherwise.
std::string rollback_restore_for(std::string_view version) {
  const auto path = app_data_path(kAttemptFile);
  if (!path) return {};
  const auto text = platform::read_file_text(*path, kRecordReadLimit);
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value.ok() || !value->is_object()) return {};
  const json::Value* from = value->as_object().find("from");
  const json::Value* to = value->as_object().find("to");
  if (!from || !to || !from->is_string() || !to->is_string()) return {};
  const std::string_view f = trim_unicode_space(from->as_string());
  if (trim_unicode_space(to->as_string()) != version || !version_older(f, version)) return {};
  return std::string(f);
}

}  // namespace

bool boot_mark_started(std::string_view version) {
  const auto path = app_data_path(kBootMarkFile);
  if (!path) return false;
  const auto text = platform::read_file_text(*path, kRecordReadLimit);
  if (!text) return false;
  const auto mark = codec::from_text<BootMark>(*text);
  return mark.ok() && mark->version == version && mark->phase == "started";
}

Result<void> write_boot_mark(std::string_view version, std::string_view phase) {
  const auto path = app_data_path(kBootMarkFile);
  if (!path) return {};
  return write_record(*path, json::Object{{"phase", json::Value(std::string(phase))},
                                          {"version", json::Value(std::string(version))}});
}

Result<void> updater_boot_started(std::string_view version) {
  const std::string_view v = trim_unicode_space(version);
  if (boot_mark_started(v)) {
    if (const std::string restore = rollback_restore_for(v); !restore.empty()) {
      if (const auto path = app_data_path(kRollbackFile)) {
        TRY(write_record(*path, json::Object{{"failed", json::Value(std::string(v))},
                                             {"reason", json::Value("boot-not-ready")},
                                             {"restore", json::Value(restore)}}));
      }
    }
  }
  return write_boot_mark(v, "started");
}

Result<void> updater_boot_ready(std::string_view version) {
  if (const auto path = app_data_path(kRollbackFile)) {
    // Whatever stands at the record's place goes; what cannot be removed
    // (a folder with something in it) is an error that keeps the mark.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*path, ec))) {
      fs::remove(*path, ec);
      if (ec) return Error(os_error_text(ec));
    }
  }
  return write_boot_mark(trim_unicode_space(version), "ready");
}

Result<std::string> settle_partial_download(const fs::path& folder, std::string_view version, bool complete,
                                            bool accepted) {
  // The version names a file: only a real version may, so that no text can
  // reach another file ("../x", "a/b").
  if (!parse_version(version) || version.find('/') != std::string_view::npos ||
      version.find("..") != std::string_view::npos)
    return Error("Version de mise à jour invalide.");
  const fs::path partial = folder / ("update-" + std::string(version) + ".partial");
  const fs::path state = folder / kPartialStateFile;
  if (!accepted || complete) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    fs::remove(state, ignored);
    return std::string(accepted ? "install" : "rejected");
  }
  TRY(write_record(state, json::Object{{"status", json::Value("interrupted")},
                                       {"version", json::Value(std::string(version))}}));
  return std::string("interrupted");
}

}  // namespace mvd::updater
