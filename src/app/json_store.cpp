#include "app/json_store.hpp"
#include "app/json_store_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/message_catalog.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace mvd {
namespace {

// Held for the whole of every load and save; atomic writes take the write
// lock inside it, never the other way round.
std::mutex g_store_lock;

constexpr std::string_view kUnreadable = "Saved data is unreadable; refusing to overwrite it with defaults.";

// A file that read as UTF-8 and parsed, still open.
std::optional<platform::ReadFile> read_parsed(const std::filesystem::path& path, store_detail::TextParser parse) {
  auto file = platform::read_regular_file(path);
  if (!file) return std::nullopt;
  if (!platform::is_valid_utf8(file->bytes) || !parse(file->bytes)) return std::nullopt;
  return std::move(file).value();
}

bool anything_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives `target` the exact bytes of `source`. The files of a store are only
// ever replaced, never changed in place, so a second name of the same file is
// as good as a copy and costs no data write; a file system without hard
// links gets a real copy.
Result<void> copy_generation(const platform::ReadFile& source, const std::filesystem::path& target) {
  if (platform::atomic_link_replace(source.handle, target)) return {};
  return json_write_atomic(target, source.bytes);
}

}  // namespace

std::mutex& json_store_lock() { return g_store_lock; }

Result<void> json_write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return platform::atomic_replace_private(target, bytes);
}

Result<platform::FolderEntry> open_state_entry(const std::filesystem::path& file) {
  const std::filesystem::path target = std::filesystem::absolute(file);
  if (auto dir = app_data_dir()) {
    const std::filesystem::path root = std::filesystem::absolute(*dir);
    auto entry = platform::open_entry_beneath(root, target);
    if (entry || entry.message() != platform::kNotBeneath) return entry;
  }
  return platform::open_entry_beneath(target.parent_path(), target);
}

std::string linked_folder_text(const std::filesystem::path& folder) {
  return i18n_translate("state.folder_linked", {{"path", folder.string()}});
}

Result<platform::OwnFolder> open_state_folder(const std::filesystem::path& folder, bool make) {
  const std::filesystem::path target = std::filesystem::absolute(folder);
  if (auto dir = app_data_dir()) {
    auto opened = platform::open_folder_under(std::filesystem::absolute(*dir), target, make);
    if (opened) return std::move(opened).value();
    if (opened.message() == platform::kLinkOnTheWay) return Error(linked_folder_text(target));
    if (opened.message() != platform::kNotBeneath) return Error(opened.message());
  }
  if (make) TRY(platform::make_private_folders(target));
  platform::FileHandle fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error(std::error_code(errno, std::system_category()).message());
  return platform::OwnFolder{target, std::move(fd)};
}

std::filesystem::path json_backup_path(const std::filesystem::path& path, unsigned generation) {
  std::string name = path.native();
  name += generation == 1 ? ".bak" : ".bak." + std::to_string(generation);
  return std::filesystem::path(std::move(name));
}

bool json_backup_exists(const std::filesystem::path& path, unsigned generation) {
  return anything_at(json_backup_path(path, generation));
}

bool json_store_exists(const std::filesystem::path& path) {
  if (anything_at(path)) return true;
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) {
    if (json_backup_exists(path, n)) return true;
  }
  return false;
}

namespace store_detail {

std::optional<std::string> read_raw(const std::filesystem::path& path, TextParser parse) {
  auto file = read_parsed(path, parse);
  if (!file) return std::nullopt;
  return std::move(file->bytes);
}

Result<void> load(const std::filesystem::path& path, TextParser parse) {
  std::lock_guard lock(g_store_lock);
  if (read_parsed(path, parse)) return {};
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) {
    if (read_parsed(json_backup_path(path, n), parse)) {
      const std::string line = "State recovered from backup: " + path.string() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      return {};
    }
  }
  // The store's own text, then in French that the files are damaged and
  // where they are kept: nothing was replaced.
  namespace fs = std::filesystem;
  std::error_code ec;
  bool present = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  for (unsigned n = 1; n <= kJsonBackupGenerations && !present; ++n)
    present = fs::symlink_status(json_backup_path(path, n), ec).type() != fs::file_type::not_found;
  std::string text = "No valid saved state: " + path.string();
  if (present) text += ". " + i18n_translate("store.damaged_with_backups", {{"path", path.string()}});
  return Error(std::move(text));
}

Result<void> save(const std::filesystem::path& path, std::string_view text, TextParser parse) {
  std::lock_guard lock(g_store_lock);

  const std::optional<platform::ReadFile> store = read_parsed(path, parse);
  const std::optional<platform::ReadFile> gen1 = read_parsed(json_backup_path(path, 1), parse);
  const std::optional<platform::ReadFile> gen2 = read_parsed(json_backup_path(path, 2), parse);

  // The previous content: the store file, else the newest good generation.
  std::optional<platform::ReadFile> gen3;
  const platform::ReadFile* previous = store ? &*store : gen1 ? &*gen1 : gen2 ? &*gen2 : nullptr;
  if (!previous && (gen3 = read_parsed(json_backup_path(path, 3), parse))) previous = &*gen3;
  if (!previous && json_store_exists(path)) return Error(std::string(kUnreadable));

  // Older generations move first, so that none is overwritten before it has
  // moved on. An unreadable generation is not copied on, and the one after
  // it keeps its content. A generation whose own name is written again next
  // is renamed rather than copied: no content is ever without a name.
  if (gen2) {
    if (gen1) TRY(platform::atomic_move(json_backup_path(path, 2), json_backup_path(path, 3)));
    else TRY(copy_generation(*gen2, json_backup_path(path, 3)));
  }
  if (gen1) TRY(platform::atomic_move(json_backup_path(path, 1), json_backup_path(path, 2)));

  // A first save puts the new text in generation 1 too, so that it matches.
  if (previous) {
    TRY(copy_generation(*previous, json_backup_path(path, 1)));
  } else {
    TRY(json_write_atomic(json_backup_path(path, 1), text));
  }
  return json_write_atomic(path, text);
}

}  // namespace store_detail
}  // namespace mvd
