#include "app/json_store.hpp"
#include "app/json_store_lock.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "ipc/command_call.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Held for the whole of every load and save; atomic writes take the write
// lock inside it, never the other way round.
std::mutex g_store_lock;

// What is at `path`, read through no link; the file, still open, when it
// read as UTF-8 and parsed.
struct Look {
  StateFileCondition condition = StateFileCondition::Missing;
  std::optional<platform::ReadFile> file;
  std::string cause;  // the system's text of a file that could not be read
};

Look look_at(const fs::path& path, store_detail::TextParser parse) {
  Look look;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return look;
    look.condition = StateFileCondition::Unreadable;
    look.cause = std::generic_category().message(errno);
    return look;
  }
  if (S_ISLNK(st.st_mode)) look.condition = StateFileCondition::Link;
  else if (S_ISDIR(st.st_mode)) look.condition = StateFileCondition::Folder;
  else if (!S_ISREG(st.st_mode)) look.condition = StateFileCondition::Other;
  if (look.condition != StateFileCondition::Missing) return look;
  auto file = platform::read_regular_file_no_link(path);
  if (!file) {
    look.condition = StateFileCondition::Unreadable;
    look.cause = file.message();
    return look;
  }
  if (!platform::is_valid_utf8(file->bytes) || !parse(file->bytes)) {
    look.condition = StateFileCondition::Damaged;
    return look;
  }
  look.condition = StateFileCondition::Good;
  look.file = std::move(file).value();
  return look;
}

bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "est endommagé", "est un lien, que Mirvalde ne suit pas", ...
std::string state_words(StateFileCondition c) {
  switch (c) {
    case StateFileCondition::Damaged: return i18n_translate("store.state.damaged");
    case StateFileCondition::Unreadable: return i18n_translate("store.state.unreadable");
    case StateFileCondition::Folder: return i18n_translate("store.state.folder");
    case StateFileCondition::Link: return i18n_translate("store.state.link");
    case StateFileCondition::Other: return i18n_translate("store.state.other");
    default: return i18n_translate("store.state.missing");
  }
}

std::string_view file_words(const StateFileKind& kind) { return kind.file.empty() ? "Ce fichier" : kind.file; }

// What a place that holds no readable file of ours holds, in the words the
// texts of save_failure take as the cause.
std::string cause_at(const Look& look) {
  switch (look.condition) {
    case StateFileCondition::Folder: return std::generic_category().message(EISDIR);
    case StateFileCondition::Link: return std::string(kLinkAtFilePlace);
    default: return look.cause.empty() ? std::string("not a regular file") : look.cause;
  }
}

// A place that holds something other than a file (a folder, a link, a
// device): never written over, and the write refused naming it.
std::optional<Error> refusal_at(const fs::path& place, const StateFileKind& kind) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  Look look;
  look.condition = S_ISLNK(st.st_mode)   ? StateFileCondition::Link
                   : S_ISDIR(st.st_mode) ? StateFileCondition::Folder
                                         : StateFileCondition::Other;
  return save_failure(Error(cause_at(look)), kind, place);
}

// A file that is there and does not read (damaged, or not ours to read):
// kept aside at the next save. Anything else there is never touched.
bool set_aside_at_save(StateFileCondition c) {
  return c == StateFileCondition::Damaged || c == StateFileCondition::Unreadable;
}

// The newest good backup of `path`, with its number.
std::optional<std::pair<unsigned, Look>> newest_good_backup(const fs::path& path, store_detail::TextParser parse) {
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) {
    Look look = look_at(json_backup_path(path, n), parse);
    if (look.condition == StateFileCondition::Good) return std::pair{n, std::move(look)};
  }
  return std::nullopt;
}

// The store file's trouble and the backup taken in its place.
std::string older_generation_text(const fs::path& path, const Look& look, const fs::path& backup,
                                  const StateFileKind& kind) {
  std::string text = i18n_translate("store.older_generation", {{"kind", file_words(kind)},
                                                               {"state", state_words(look.condition)},
                                                               {"path", path.string()},
                                                               {"backup", backup.string()}});
  if (set_aside_at_save(look.condition)) text += " " + i18n_translate("store.older_generation.set_aside_next");
  else if (look.condition != StateFileCondition::Missing) text += " " + i18n_translate("store.older_generation.blocked");
  return with_technical_details(std::move(text), look.cause);
}

// "<backup> (endommagée)", … for each backup that is there.
std::vector<std::string> backups_there(const fs::path& path) {
  std::vector<std::string> out;
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) {
    const fs::path backup = json_backup_path(path, n);
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) continue;
    std::string_view key = "store.backup_state.other";
    if (S_ISLNK(st.st_mode)) key = "store.backup_state.link";
    else if (S_ISDIR(st.st_mode)) key = "store.backup_state.folder";
    else if (S_ISREG(st.st_mode))
      key = platform::read_regular_file_no_link(backup) ? "store.backup_state.damaged" : "store.backup_state.unreadable";
    out.push_back(i18n_translate(key, {{"path", backup.string()}}));
  }
  return out;
}

// Why nothing of a store reads, in French.
std::string nothing_reads_words(const fs::path& path, const Look& look, const StateFileKind& kind) {
  const std::vector<std::string> backups = backups_there(path);
  switch (look.condition) {
    case StateFileCondition::Missing:
      // Only the copies are there: their damage alone is said.
      return i18n_translate(backups.size() == 1 ? "store.only_backup_damaged" : "store.only_backups_damaged",
                            {{"kind", file_words(kind)}, {"path", path.string()}, {"backups", notice_list(backups)}});
    case StateFileCondition::Damaged:
    case StateFileCondition::Good:
      if (!backups.empty()) return i18n_translate("store.damaged_with_backups", {{"path", path.string()}});
      return damaged_store_error(file_words(kind), path).message;
    default:
      return unreadable_store_text(file_words(kind), path, cause_at(look));
  }
}

// The load's failure: the quoted "No valid saved state: <path>", then why.
std::string nothing_reads_text(const fs::path& path, const Look& look, const StateFileKind& kind) {
  bool anything = anything_at(path);
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) anything = anything || anything_at(json_backup_path(path, n));
  std::string text = "No valid saved state: " + path.string();
  if (!anything) return text;
  return text + ". " + nothing_reads_words(path, look, kind);
}

// A save refused before anything is written: something that is not a file
// at the place of the store or of one of its backups.
std::optional<Error> blocked_place(const fs::path& path, const StateFileKind& kind) {
  for (unsigned n = 0; n <= kJsonBackupGenerations; ++n)
    if (auto refused = refusal_at(n == 0 ? path : json_backup_path(path, n), kind)) return refused;
  return std::nullopt;
}

// Gives `target` the exact bytes of `source`. The files of a store are only
// ever replaced, never changed in place, so a second name of the same file is
// as good as a copy and costs no data write; a file system without hard
// links gets a real copy.
Result<void> copy_generation(const platform::ReadFile& source, const fs::path& target) {
  if (platform::atomic_link_replace(source.handle, target)) return {};
  return json_write_atomic(target, source.bytes);
}

}  // namespace

std::mutex& json_store_lock() { return g_store_lock; }

Result<void> json_write_atomic(const fs::path& target, std::string_view bytes) {
  // A link at the file's place would be replaced by a plain file: the
  // user's link is kept and the write refused.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error(std::string(kLinkAtFilePlace));
  return platform::atomic_replace_private(target, bytes);
}

Result<fs::path> keep_file_aside(const fs::path& file) {
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  for (int n = 1; n < 10000; ++n) {
    const fs::path aside = file.parent_path() / (stem + "-" + std::to_string(n) + ext);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      (void)platform::flush_folder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
      return aside;
    }
    if (errno != EEXIST) return Error(std::generic_category().message(errno));
  }
  return Error(std::generic_category().message(EEXIST));
}

Result<fs::path> keep_state_file_aside(const fs::path& file, const StateFileKind& kind, std::string_view state) {
  if (auto refused = refusal_at(file, kind)) return std::move(*refused);
  auto aside = keep_file_aside(file);
  if (!aside) return save_failure(aside.error(), kind, file);
  tell_in_answer(i18n_translate("store.kept_aside", {{"kind", file_words(kind)}, {"state", state}, {"aside", aside->string()}}),
                 file.string());
  return aside;
}

Result<platform::FolderEntry> open_state_entry(const fs::path& file) {
  const fs::path target = fs::absolute(file);
  if (auto dir = app_data_dir()) {
    const fs::path root = fs::absolute(*dir);
    auto entry = platform::open_entry_beneath(root, target);
    if (entry || entry.message() != platform::kNotBeneath) return entry;
  }
  return platform::open_entry_beneath(target.parent_path(), target);
}

std::string linked_folder_text(const fs::path& folder) {
  return i18n_translate("state.folder_linked", {{"path", folder.string()}});
}

Result<platform::OwnFolder> open_state_folder(const fs::path& folder, bool make) {
  const fs::path target = fs::absolute(folder);
  if (auto dir = app_data_dir()) {
    auto opened = platform::open_folder_under(fs::absolute(*dir), target, make);
    if (opened) return std::move(opened).value();
    if (opened.message() == platform::kLinkOnTheWay) return Error(linked_folder_text(target));
    if (opened.message() != platform::kNotBeneath) return Error(opened.message());
  }
  if (make) TRY(platform::make_private_folders(target));
  platform::FileHandle fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error(std::error_code(errno, std::system_category()).message());
  return platform::OwnFolder{target, std::move(fd)};
}

fs::path json_backup_path(const fs::path& path, unsigned generation) {
  std::string name = path.native();
  name += generation == 1 ? ".bak" : ".bak." + std::to_string(generation);
  return fs::path(std::move(name));
}

bool json_backup_exists(const fs::path& path, unsigned generation) {
  return anything_at(json_backup_path(path, generation));
}

bool json_store_exists(const fs::path& path) {
  if (anything_at(path)) return true;
  for (unsigned n = 1; n <= kJsonBackupGenerations; ++n) {
    if (json_backup_exists(path, n)) return true;
  }
  return false;
}

namespace store_detail {

std::optional<std::string> read_raw(const fs::path& path, TextParser parse) {
  Look look = look_at(path, parse);
  if (!look.file) return std::nullopt;
  return std::move(look.file->bytes);
}

std::optional<std::string> notice(const fs::path& path, TextParser parse, const StateFileKind& kind) {
  std::lock_guard lock(g_store_lock);
  const Look look = look_at(path, parse);
  if (look.condition == StateFileCondition::Good || !json_store_exists(path)) return std::nullopt;
  if (auto backup = newest_good_backup(path, parse))
    return older_generation_text(path, look, json_backup_path(path, backup->first), kind);
  return nothing_reads_text(path, look, kind);
}

Result<void> load(const fs::path& path, TextParser parse, const StateFileKind& kind) {
  std::lock_guard lock(g_store_lock);
  const Look look = look_at(path, parse);
  if (look.condition == StateFileCondition::Good) return {};
  if (auto backup = newest_good_backup(path, parse)) {
    const std::string line = "State recovered from backup: " + path.string() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Only a store its owner names tells the user; a side reading of the
    // same file (another record's view of it) leaves that to the owner.
    if (!kind.file.empty())
      tell_in_answer(older_generation_text(path, look, json_backup_path(path, backup->first), kind), path.string());
    return {};
  }
  return Error(nothing_reads_text(path, look, kind));
}

Result<void> save(const fs::path& path, std::string_view text, TextParser parse, const StateFileKind& kind) {
  std::lock_guard lock(g_store_lock);
  // The writers' own texts, worded for the user when the store is named.
  const auto worded = [&](Result<void> done) -> Result<void> {
    if (done || (kind.saved.empty() && kind.failed.empty())) return done;
    return save_failure(done.error(), kind, path);
  };

  if (auto blocked = blocked_place(path, kind)) return std::move(*blocked);
  Look store = look_at(path, parse);
  std::optional<platform::ReadFile> gen1 = look_at(json_backup_path(path, 1), parse).file;
  std::optional<platform::ReadFile> gen2 = look_at(json_backup_path(path, 2), parse).file;

  // The previous content: the store file, else the newest good generation.
  std::optional<platform::ReadFile> gen3;
  if (!store.file && !gen1 && !gen2) gen3 = look_at(json_backup_path(path, 3), parse).file;
  const platform::ReadFile* previous = store.file ? &*store.file : nullptr;
  unsigned previous_generation = 0;
  const std::optional<platform::ReadFile>* generations[] = {&gen1, &gen2, &gen3};
  for (unsigned n = 1; !previous && n <= kJsonBackupGenerations; ++n) {
    if (!*generations[n - 1]) continue;
    previous = &**generations[n - 1];
    previous_generation = n;
  }
  if (!previous && json_store_exists(path))
    return Error(std::string(kSavedDataUnreadable) + " " + nothing_reads_words(path, store, kind));

  // The new text is written first: a save that cannot write it (a full
  // disk) leaves every generation where it was. What follows only renames
  // and links names, which costs no room.
  auto staged = platform::StagedReplace::write(path, text);
  if (!staged) return worded(staged.error());
  std::optional<platform::StagedReplace> first_generation;
  if (!previous) {
    auto gen1_text = platform::StagedReplace::write(json_backup_path(path, 1), text);
    if (!gen1_text) return worded(gen1_text.error());
    first_generation.emplace(std::move(gen1_text).value());
  }

  // A store file that is there but does not read holds what may be the
  // newest state: it keeps it under a name of its own, and the save starts
  // from the newest good backup.
  if (set_aside_at_save(store.condition)) {
    auto aside = keep_file_aside(path);
    if (!aside) return worded(std::move(aside).error());
    // In the place of the load's word that the next save would do it.
    tell_in_answer(i18n_translate("store.set_aside", {{"kind", file_words(kind)},
                                                      {"state", state_words(store.condition)},
                                                      {"aside", aside->string()},
                                                      {"backup", json_backup_path(path, previous_generation).string()}}),
                   path.string());
  }

  // Older generations move first, so that none is overwritten before it has
  // moved on. An unreadable generation is not copied on, and the one after
  // it keeps its content. A generation whose own name is written again next
  // is renamed rather than copied: no content is ever without a name.
  if (gen2) {
    if (gen1) TRY(worded(platform::atomic_move(json_backup_path(path, 2), json_backup_path(path, 3))));
    else TRY(worded(copy_generation(*gen2, json_backup_path(path, 3))));
  }
  if (gen1) TRY(worded(platform::atomic_move(json_backup_path(path, 1), json_backup_path(path, 2))));

  // A first save puts the new text in generation 1 too, so that it matches.
  if (previous) TRY(worded(copy_generation(*previous, json_backup_path(path, 1))));
  else TRY(worded(first_generation->commit()));
  return worded(staged->commit());
}

std::optional<std::string> single_notice(const fs::path& path, TextParser parse, const StateFileKind& kind,
                                         bool set_aside_next) {
  const Look look = look_at(path, parse);
  // Said before the system's words, which stay last.
  std::string next;
  if (set_aside_next && set_aside_at_save(look.condition))
    next = " " + i18n_translate("store.older_generation.set_aside_next");
  switch (look.condition) {
    case StateFileCondition::Missing:
    case StateFileCondition::Good:
      return std::nullopt;
    case StateFileCondition::Damaged:
      return damaged_store_error(file_words(kind), path).message + next;
    default:
      return unreadable_store_text(file_words(kind), path, cause_at(look), next);
  }
}

Result<void> write_single(const fs::path& path, std::string_view bytes, TextParser parse, const StateFileKind& kind) {
  const Look look = look_at(path, parse);
  if (set_aside_at_save(look.condition)) {
    if (auto aside = keep_state_file_aside(path, kind, state_words(look.condition)); !aside) return aside.error();
  } else if (look.condition != StateFileCondition::Missing && look.condition != StateFileCondition::Good)
    return save_failure(Error(cause_at(look)), kind, path);
  if (auto written = json_write_atomic(path, bytes); !written) return save_failure(written.error(), kind, path);
  return {};
}

}  // namespace store_detail
}  // namespace mvd
