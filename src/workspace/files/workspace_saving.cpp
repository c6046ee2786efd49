/*
 * Resolves the file once under the save lock and carries that one handle through the comparison,
 * the content tests and the permission test. The folder is then opened, and the name in it is
 * matched against the handle before the new text replaces it. Replacing is the last step, so every
 * earlier refusal leaves the disk untouched.
 */
#include "workspace/files/workspace_saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_reading.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

std::mutex workspace_save_lock;

// The mode bits come first because the access test succeeds for root even on a file without write
// bits. A failure that says nothing about permission returns false with err set, so the caller
// must check err as well.
bool read_only_file(const WorkspaceFile& file, const struct stat& st, int& err) {
  if ((st.st_mode & 0222) == 0) return true;  // no write bit at all, whoever asks
  const std::string link = "/proc/self/fd/" + std::to_string(file.handle.get());
  if (::faccessat(AT_FDCWD, link.c_str(), W_OK, AT_EACCESS) == 0) return false;
  if (errno == EACCES || errno == EROFS || errno == EPERM) return true;
  err = errno;
  return false;
}

Result<void> save_locked(std::string_view workspace, std::string_view relative, std::string_view expected,
                         std::string_view text) {
  const fs::path root = TRY(require_workspace_dir(workspace));
  WorkspaceFile file = TRY(open_workspace_file(root, relative));
  DecodeOptions options;
  // One byte past the limit is enough here, since larger files are refused by size before the
  // texts are compared.
  options.keep = kReadTextLimit + 1;
  const DecodedText current = TRY(decode_workspace_text(file, options));
  if (current.size > kReadTextLimit || expected.size() > kReadTextLimit)
    return Error("Le fichier est affiché partiellement et ne peut pas être enregistré.");
  if (expected != current.text)
    return Error(
        "Le fichier a changé sur le disque. Rouvrez-le avant d'enregistrer pour conserver ces changements.");
  if (text.size() > kSaveLargestText || text.find('\0') != std::string_view::npos)
    return Error("Le contenu n'est pas un fichier texte pris en charge.");
  struct stat st {};
  if (::fstat(file.handle.get(), &st) != 0) return Error(system_text(errno));
  int err = 0;
  if (read_only_file(file, st, err)) return Error("Le fichier est en lecture seule.");
  if (err != 0) return Error(system_text(err));

  // The file is written in the very folder that was checked inside the
  // root, under its name there; a link to it elsewhere in the workspace
  // stays a link.
  Result<WorkspaceFolder> folder = open_folder_within_root(root, file.file.full.parent_path());
  if (!folder) return Error(folder.message());
  const std::string name = file.file.full.filename().string();
  // Device and inode together identify a file. Links are not followed, so a link put under this
  // name shows its own inode and is refused.
  struct stat named {};
  if (::fstatat(folder->handle.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return Error(system_text(errno));
  // The name must still be the file that was compared.
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino)
    return Error(
        "Le fichier a changé sur le disque. Rouvrez-le avant d'enregistrer pour conserver ces changements.");
  return platform::atomic_replace_at(folder->handle, name, text);
}

}  // namespace

Result<void> save_workspace_text_file(std::string_view workspace, std::string_view relative,
                                      std::string_view expected, std::string_view text) {
  // Locking a mutex can throw, and the optional lets the try block cover just that while the lock
  // lasts until the save returns.
  std::optional<std::unique_lock<std::mutex>> lock;
  try {
    lock.emplace(workspace_save_lock);
  } catch (const std::system_error&) {
    return Error("Enregistrement indisponible");
  }
  return save_locked(workspace, relative, expected, text);
}

}  // namespace mvd::workspace
