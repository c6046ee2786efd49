/*
 * Turns the error text of a failed read or write into a sentence for the user, with the raw cause
 * kept as technical details where it adds something. The cause is first sorted into a category by
 * searching its text for the system's own messages. The category then selects a catalog sentence,
 * which stands alone or is joined to a text the caller quotes. Categories without a fitting
 * sentence fall back to a more general one.
 */
#include "app/save_failure.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <system_error>

#include "app/message_catalog.hpp"

namespace mvd {
namespace {

// The messages are asked of the system at run time instead of being spelled out, and may stand
// anywhere in the text, for example after a path.
bool says_any(std::string_view text, std::initializer_list<int> codes) {
  for (int code : codes) {
    const std::string system = std::generic_category().message(code);
    if (text.find(system) != std::string_view::npos) return true;
  }
  return false;
}

// The cause's words as technical details: the system's; none for the
// program's own refusal of a link, which the sentence already says.
std::string_view details_of(const Error& cause) {
  // Only an exact match drops the details. A longer text that merely contains the refusal is still
  // sorted as a link but keeps its words. The view points into cause, which must outlive it.
  return cause.message == kLinkAtFilePlace ? std::string_view() : std::string_view(cause.message);
}

std::string folder_of(const std::filesystem::path& file) {
  // A bare name such as "state.json" has an empty parent path, so the current folder is shown as
  // ".".
  const std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

// A used-up disk quota counts as a full disk.
bool is_disk_full_text(std::string_view text) { return says_any(text, {ENOSPC, EDQUOT}); }

// The tests run in order and the first match wins, so a text that holds several system messages
// gets the earliest category: one naming both a full disk and a missing file is DiskFull.
FileFailureCause file_failure_cause(std::string_view text) {
  if (is_disk_full_text(text)) return FileFailureCause::DiskFull;
  if (text.find(kLinkAtFilePlace) != std::string_view::npos || says_any(text, {ELOOP}))
    return FileFailureCause::Link;
  if (says_any(text, {EISDIR})) return FileFailureCause::Folder;
  if (says_any(text, {EACCES, EPERM})) return FileFailureCause::NoPermission;
  if (says_any(text, {EROFS})) return FileFailureCause::ReadOnly;
  if (says_any(text, {ENOTDIR})) return FileFailureCause::NotFolder;
  if (says_any(text, {ENOENT})) return FileFailureCause::Missing;
  return FileFailureCause::Other;
}

std::string save_failure_text(const Error& cause, std::string_view kind, std::string otherwise,
                              const std::filesystem::path& file) {
  const std::string path = file.string();
  std::string sentence;
  switch (file_failure_cause(cause.message)) {
    case FileFailureCause::DiskFull:
      // The one sentence that names no place, so it also works when file is empty.
      sentence = i18n_translate("store.disk_full", {{"kind", kind}});
      break;
    case FileFailureCause::Folder:
      if (!file.empty()) sentence = i18n_translate("store.write_failed.folder", {{"kind", kind}, {"path", path}});
      break;
    case FileFailureCause::Link:
      if (!file.empty()) sentence = i18n_translate("store.write_failed.link", {{"kind", kind}, {"path", path}});
      break;
    case FileFailureCause::NoPermission:
      if (!file.empty())
        sentence = i18n_translate("store.write_failed.permission", {{"kind", kind}, {"folder", folder_of(file)}});
      break;
    case FileFailureCause::ReadOnly:
      if (!file.empty())
        sentence = i18n_translate("store.write_failed.read_only", {{"kind", kind}, {"folder", folder_of(file)}});
      break;
    case FileFailureCause::NotFolder:
      if (!file.empty()) sentence = i18n_translate("store.write_failed.not_folder", {{"kind", kind}, {"path", path}});
      break;
    // These leave the sentence empty on purpose, as do the cases above that need a path when none
    // was given; the fallback below then speaks.
    case FileFailureCause::Missing:
    case FileFailureCause::Other:
      break;
  }
  // The caller's own sentence comes before the general one.
  if (sentence.empty())
    sentence = otherwise.empty() ? i18n_translate("store.write_failed", {{"kind", kind}}) : std::move(otherwise);
  return with_technical_details(std::move(sentence), details_of(cause));
}

Error save_failure(const Error& cause, const StateFileKind& kind, const std::filesystem::path& file) {
  // A kind with its own failure text has that text quoted and completed with the cause; the others
  // get a full sentence built around their name.
  if (!kind.failed.empty()) return Error(quoted_failure_text(kind.failed, cause, kind, file, false));
  return Error(save_failure_text(cause, kind.saved.empty() ? std::string_view("ce fichier") : kind.saved, {}, file));
}

// Joins a quoted text and a sentence with the right punctuation. "Cannot save: " and "Le disque
// est plein." give "Cannot save: le disque est plein."; without the colon, "Cannot save" becomes
// "Cannot save. Le disque est plein."
std::string after_quoted(std::string_view quoted, std::string sentence) {
  std::string out(quoted);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  const bool colon = !out.empty() && out.back() == ':';
  // With nothing to add, a trailing colon would announce nothing, so "Cannot save:" becomes
  // "Cannot save."
  if (sentence.empty()) {
    if (colon) out.pop_back();
    if (!out.empty() && out.back() != '.') out += '.';
    return out;
  }
  // Only sentences opening with "Un" or "Le", which includes "Une" and "Les", lose their capital
  // after a colon; other openings, such as a name, keep theirs.
  if (colon && (sentence.starts_with("Un") || sentence.starts_with("Le"))) sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
  if (!colon && !out.empty() && out.back() != '.') out += '.';
  return out + " " + sentence;
}

// Gives an empty string for Other alone, which callers use to choose their fallback. The reading
// flag matters only for a missing permission: a read names the file, a write names its folder.
std::string failure_cause_sentence(const Error& cause, const std::filesystem::path& file, bool reading) {
  const std::string path = file.string();
  const bool named = !file.empty();
  const auto either = [&](std::string_view key, std::initializer_list<Placeholder> values) {
    // Without a file the ".any" variant of the same key is used, which gets no placeholders; a new
    // key passed through here needs both variants in the catalog.
    return named ? i18n_translate(key, values) : i18n_translate(std::string(key) + ".any");
  };
  switch (file_failure_cause(cause.message)) {
    case FileFailureCause::DiskFull: return i18n_translate("store.cause.disk_full");
    case FileFailureCause::Folder: return either("store.cause.folder", {{"path", path}});
    case FileFailureCause::Link: return either("store.cause.link", {{"path", path}});
    case FileFailureCause::NoPermission:
      return reading ? either("store.cause.no_read", {{"path", path}})
                     : either("store.cause.no_write", {{"folder", folder_of(file)}});
    case FileFailureCause::ReadOnly: return either("store.cause.read_only", {{"folder", folder_of(file)}});
    case FileFailureCause::NotFolder: return either("store.cause.not_folder", {{"path", path}});
    case FileFailureCause::Missing: return either("store.cause.missing", {{"path", path}});
    case FileFailureCause::Other: break;
  }
  return {};
}

std::string quoted_failure_text(std::string_view quoted, const Error& cause, const StateFileKind& kind,
                                const std::filesystem::path& file, bool reading) {
  std::string why = failure_cause_sentence(cause, file, reading);
  // The quoted texts in English all end with a colon; they get a French
  // sentence even when no cause fits.
  std::string_view trimmed = quoted;
  while (trimmed.ends_with(' ')) trimmed.remove_suffix(1);
  // English is recognised by plain ASCII and a closing colon. A quoted text with an accented
  // letter gets no fallback, and after_quoted then simply ends it with a full stop.
  if (why.empty() && trimmed.ends_with(':') &&
      std::all_of(quoted.begin(), quoted.end(), [](char c) { return (c & 0x80) == 0; }))
    why = reading ? i18n_translate("store.unreadable", {{"kind", kind.file}, {"path", file.string()}})
                  : i18n_translate("store.write_failed", {{"kind", kind.saved}});
  return with_technical_details(after_quoted(quoted, std::move(why)), details_of(cause));
}

std::string failure_cause_text(const Error& cause, const std::filesystem::path& file, bool reading) {
  std::string why = failure_cause_sentence(cause, file, reading);
  // There is no quoted text to lean on here, so an unsorted cause still needs a sentence of its
  // own.
  if (why.empty()) why = i18n_translate("store.cause.other");
  return with_technical_details(std::move(why), details_of(cause));
}

Error damaged_store_error(std::string_view kind, const std::filesystem::path& path) {
  return Error(i18n_translate("store.damaged", {{"kind", kind}, {"path", path.string()}}));
}

std::string damaged_file_text(std::string_view quoted, const StateFileKind& kind, const std::filesystem::path& path) {
  // The sentence passes through after_quoted, so its first letter follows the same colon rule as
  // the failure texts.
  return after_quoted(quoted, i18n_translate("store.damaged_where", {{"kind", kind.file}, {"path", path.string()}}));
}

// The then text is appended directly to the sentence, so it must bring its own leading space; an
// empty one adds nothing.
std::string unreadable_store_text(std::string_view kind, const std::filesystem::path& path, std::string_view cause,
                                  std::string_view then) {
  const std::string where = path.string();
  const auto said = [&](std::string_view key) {
    return i18n_translate(key, {{"kind", kind}, {"path", where}}) + std::string(then);
  };
  switch (file_failure_cause(cause)) {
    case FileFailureCause::NoPermission:
      return with_technical_details(said("store.unreadable.permission"), cause);
    case FileFailureCause::Folder:
      // For a folder or a link the sentence already tells the whole cause, so no technical details
      // follow.
      return said("store.unreadable.folder");
    case FileFailureCause::Link:
      return said("store.unreadable.link");
    // Takes in the remaining categories, a missing file and a full disk among them; the raw cause
    // is attached because the general sentence does not give it.
    default:
      return with_technical_details(said("store.unreadable"), cause);
  }
}

}  // namespace mvd
