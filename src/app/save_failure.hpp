// The French texts of a state file that could not be written or read: what
// could not be saved and why (a full disk, a folder or a link in the file's
// place, no permission, a read-only disk), with the system's own words after
// "Détails techniques : ". The writers' texts ("No space left on device",
// "atomic replace failed: Is a directory") name no file and say nothing to
// the user; every state file's owner words its failures here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

// How the user's texts name one state file: what it keeps, as "impossible
// d'enregistrer" takes it ("les tâches mémorisées"), and the file itself as
// the subject of a sentence ("Le fichier des tâches mémorisées"), always a
// masculine one, as the texts that follow it agree ("est endommagé", "il a
// été mis de côté").
struct StateFileKind {
  std::string_view saved;
  std::string_view file;
  // The text the program was told to give for any failed save of this file,
  // when it has one ("Impossible d’enregistrer les préréglages. …"): it then
  // comes first, before the cause.
  std::string_view failed{};
};

// Why a file operation failed, from the system's text (alone or after a
// prefix such as "atomic replace failed: ").
enum class FileFailureCause { DiskFull, Folder, Link, NoPermission, ReadOnly, NotFolder, Missing, Other };
FileFailureCause file_failure_cause(std::string_view system_text);

// The system's text (alone or after a prefix) says that the disk or the
// user's quota is full.
bool is_disk_full_text(std::string_view text);

// The text with which json_write_atomic refuses to replace a link by a file.
inline constexpr std::string_view kLinkAtFilePlace = "a link is at the file's place";

// A write of `file` that failed with `cause`: "Disque plein : impossible
// d'enregistrer <kind>. …", "Impossible d'enregistrer <kind> : un dossier
// occupe la place du fichier <file>. …" and so on, then the cause's own
// text as the technical details. A cause none of these fits gets
// `otherwise` when given, else "Impossible d'enregistrer <kind>. …", and the
// details. Without a file the texts that would name it are not used.
std::string save_failure_text(const Error& cause, std::string_view kind, std::string otherwise = {},
                              const std::filesystem::path& file = {});
// save_failure_text for one state file, or with its own failure text first
// (quoted_failure_text) when it has one.
Error save_failure(const Error& cause, const StateFileKind& kind, const std::filesystem::path& file);

// `sentence` after a text the program keeps as it was quoted to its users:
// in the place of the system's words when the quoted text ends with a
// colon (its first letter then lowered, as French writes after a colon),
// else as a sentence of its own.
std::string after_quoted(std::string_view quoted, std::string sentence);

// A text that the program keeps as it was quoted to its users ("Impossible
// d'écrire le profil: "), first, then the cause in French ("Le disque est
// plein.", "Un dossier occupe la place du fichier <file>.") when the
// system's text tells it, and that text as the technical details. A
// quoted text in English (those end with a colon) that no cause fits is
// followed by the general French sentence of `kind`. A quoted text that
// ends with ": " keeps it, the cause taking the place the system's words
// had; `reading` says whether the failure was a read or a write.
std::string quoted_failure_text(std::string_view quoted, const Error& cause, const StateFileKind& kind,
                                const std::filesystem::path& file, bool reading);

// A text the program keeps as it was quoted to its users about a file that
// does not read as its record, followed by which file: "<quoted> <kind> est
// endommagé : <path>.".
std::string damaged_file_text(std::string_view quoted, const StateFileKind& kind, const std::filesystem::path& path);

// A store that exists but does not read as its record: "<kind> est
// endommagé. Il est conservé tel quel à sa place : <path>. Rien n’y a été
// écrit.", never an empty list.
Error damaged_store_error(std::string_view kind, const std::filesystem::path& path);

// The cause alone, as a sentence ("Le disque est plein.", "Un dossier
// occupe la place du fichier <file>."; without a file, the same about "un
// des fichiers"), or empty when the system's text tells none of them.
std::string failure_cause_sentence(const Error& cause, const std::filesystem::path& file, bool reading);
// That sentence, or "Une opération sur les fichiers a échoué.", then the
// system's text as the details: for features whose own texts put their
// failure's cause after a heading of their own ("Sauvegarde impossible : ").
std::string failure_cause_text(const Error& cause, const std::filesystem::path& file, bool reading);

// A state file that is there but cannot be read, with the system's `cause`:
// no permission, a folder or a link in its place, or the general text and
// the details. `then`, when given, is said after the sentence and before
// the details.
std::string unreadable_store_text(std::string_view kind, const std::filesystem::path& path, std::string_view cause,
                                  std::string_view then = {});

}  // namespace mvd
