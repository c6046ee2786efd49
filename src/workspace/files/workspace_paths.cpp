/*
 * Turns folder and file names received as text into paths and descriptors that lie inside a
 * workspace root. Roots are made canonical first, because the containment test compares plain
 * text. For existing files and folders the order is open, ask the kernel for the descriptor's
 * path, then test that path, so a name changed later does not alter what was tested. Names of
 * things not yet made have no descriptor and are placed through their nearest existing ancestor.
 */
#include "workspace/files/workspace_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "app/refusal_codes.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEscapes = "path escapes the workspace";
constexpr std::string_view kAbsent = "file is absent";

// realpath(3), or the errno it failed with.
std::optional<fs::path> real_path(const fs::path& p, int& err) {
  // realpath allocates its result with malloc, hence the release through free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) {
    // errno is saved at once, since a later library call could overwrite it.
    err = errno;
    return std::nullopt;
  }
  return fs::path(r.get());
}

constexpr std::string_view kInaccessible = "Workspace inaccessible: ";

// Callers choose the messages and whether to trim. Empty text has no check of its own here:
// realpath fails on it and the system's message follows the prefix.
Result<fs::path> canonical_root(std::string_view text, std::string_view not_a_folder,
                                std::string_view inaccessible = kInaccessible) {
  const std::string prefix(inaccessible);
  // A NUL would cut the string short and name another folder.
  if (text.find('\0') != std::string_view::npos) return Error(prefix + system_text(EINVAL));
  int err = 0;
  auto root = real_path(fs::path(std::string(text)), err);
  if (!root) return Error(prefix + system_text(err));
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return Error(prefix + system_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error(std::string(not_a_folder));
  return *root;
}

// Steps shared by both resolutions: trimmed, "\" as "/", no absolute path
// and no ".." component. The normalised text.
Result<std::string> normalise_relative(std::string_view relative) {
  // Trimming comes before the tests on the first character, so " /etc" is refused like "/etc".
  std::string norm(trim_unicode_space(relative));
  if (norm.empty()) return Error("path is required");
  // Must precede the component scan: only then is "src\..\x" seen as "src/../x" and refused.
  std::replace(norm.begin(), norm.end(), '\\', '/');
  if (norm.front() == '/') return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  std::size_t start = 0;
  // Compares whole components, so "a..b" passes, while "src/../x" is refused even though it would
  // stay inside. The bound includes the end of the text, so that an empty last component, as in
  // "a/", is visited and ends the loop.
  while (start <= norm.size()) {
    const std::size_t end = std::min(norm.find('/', start), norm.size());
    if (std::string_view(norm).substr(start, end - start) == "..") return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
    start = end + 1;
  }
  return norm;
}

}  // namespace

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Meant for display: bytes that are not valid UTF-8 are replaced, so the text may no longer open
// the same path.
std::string path_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

// Both paths must be canonical, as links and ".." are not resolved here. The root itself counts as
// inside.
bool path_within_root(const fs::path& root, const fs::path& canonical) {
  const std::string& r = root.native();
  const std::string& p = canonical.native();
  if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
  // The character after the prefix must be a separator: with root "/w/app", "/w/app/x" is inside
  // and "/w/app2" is not. A root ending in "/", such as "/" itself, already supplies that
  // separator.
  return p.size() == r.size() || (!r.empty() && r.back() == '/') || p[r.size()] == '/';
}

// Gives empty text for the root itself, and the whole path when it lies outside the root.
std::string workspace_relative_display(const fs::path& root, const fs::path& canonical) {
  std::string_view p = canonical.native();
  if (path_within_root(root, canonical)) {
    p.remove_prefix(root.native().size());
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  }
  std::string text = platform::decode_utf8_lossy(p);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::optional<std::string> link_text(int folder, const std::string& name) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long target without an error and adds no NUL. A completely filled buffer
    // may therefore hold a cut text, and the read is repeated with twice the room.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> descriptor_path(int fd) {
  std::optional<std::string> text = link_text(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
  // Only a path the kernel can name from the root is one we can test.
  if (!text || text->empty() || text->front() != '/') return std::nullopt;
  return fs::path(std::move(*text));
}

// Needs an existing target: an absent path, a dangling link and a path outside all give none.
std::optional<fs::path> canonical_within_root(const fs::path& root, const fs::path& path) {
  int err = 0;
  auto canonical = real_path(path, err);
  if (!canonical || !path_within_root(root, *canonical)) return std::nullopt;
  return canonical;
}

}  // namespace mvd::workspace

namespace mvd {
// The root check of every workspace and task command.
Result<std::filesystem::path> require_workspace_dir(std::string_view workspace) {
  // Trimmed first, so text made only of white space gets the "required" message and not a system
  // error.
  const std::string_view trimmed = trim_unicode_space(workspace);
  if (trimmed.empty()) return Error("workspace is required");
  return workspace::canonical_root(trimmed, "workspace is not a directory");
}

// Differs from require_workspace_dir in its message prefix and in having no separate answer for
// empty text, which fails in realpath instead.
Result<std::filesystem::path> canonical_workspace_dir(std::string_view workspace) {
  return workspace::canonical_root(trim_unicode_space(workspace), "workspace is not a directory",
                                   "workspace is inaccessible: ");
}
}  // namespace mvd

namespace mvd::workspace {

// The text is not trimmed, so a folder name that begins or ends with a space can be selected.
Result<fs::path> check_listing_root(std::string_view workspace) {
  return canonical_root(workspace, "Le workspace sélectionné n'est pas un dossier.");
}

Result<WorkspaceFile> open_file_within_root(const fs::path& root, const fs::path& path) {
  // O_PATH follows links like any open, reads nothing and never blocks on a
  // pipe or a device.
  platform::FileHandle fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    // A failed open is sorted by stat: when that fails too, the answer is absence, otherwise the
    // escape refusal.
    if (::stat(path.c_str(), &st) != 0) return Error(std::string(kAbsent));
    return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  }
  const std::optional<fs::path> full = descriptor_path(fd.get());
  // Tested before the file type, so a folder outside the root is answered as an escape and not as
  // an absent file.
  if (!full || !path_within_root(root, *full)) return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(std::string(kAbsent));
  WorkspaceFile out;
  // Both paths come from the descriptor and not from the request, so a file asked for through a
  // link is reported under its real location.
  out.file.full = *full;
  out.file.relative = workspace_relative_display(root, *full);
  out.handle = std::move(fd);
  return out;
}

std::optional<std::string> read_text_within_root(const fs::path& root, const fs::path& path) {
  auto opened = open_file_within_root(root, path);
  if (!opened) return std::nullopt;
  // Reads through the open descriptor's /proc entry, which stays valid only while `opened` is
  // alive.
  auto read = platform::read_regular_file("/proc/self/fd/" + std::to_string(opened->handle.get()));
  if (!read || !platform::is_valid_utf8(read->bytes)) return std::nullopt;
  return std::move(read->bytes);
}

Result<WorkspaceFile> open_workspace_file(const fs::path& root, std::string_view relative) {
  const std::string norm = TRY(normalise_relative(relative));
  // Opening uses a C string, which would end at the NUL and name a different file.
  if (norm.find('\0') != std::string::npos) return Error(std::string(kAbsent));
  return open_file_within_root(root, root / norm);
}

// The descriptor closes on return, so the result is a path that was inside the root at that
// moment; work that must stay on the same file needs open_workspace_file.
Result<ResolvedFile> resolve_workspace_path(const fs::path& root, std::string_view relative) {
  WorkspaceFile opened = TRY(open_workspace_file(root, relative));
  return std::move(opened.file);
}

Result<platform::FileHandle> open_for_reading(const WorkspaceFile& file) {
  // Through the descriptor's /proc entry: the same file, whatever its path
  // names by now.
  const std::string link = "/proc/self/fd/" + std::to_string(file.handle.get());
  // A descriptor opened with O_PATH cannot be read, hence this second open. O_NONBLOCK keeps it
  // from waiting.
  platform::FileHandle fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error(system_text(errno));
  return fd;
}

Result<WorkspaceFolder> open_folder_within_root(const fs::path& root, const fs::path& folder) {
  // Not O_PATH as for files, because the folder is later listed through this descriptor.
  // O_DIRECTORY makes the open fail on anything but a folder.
  platform::FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error(system_text(errno));
  const std::optional<fs::path> full = descriptor_path(fd.get());
  if (!full || !path_within_root(root, *full)) return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  return WorkspaceFolder{*full, std::move(fd)};
}

namespace {

// Where `joined` (root / a normalised relative path) would be made, when
// nothing is there: the nearest existing ancestor by its canonical display
// path, then the components below it, "." and empty ones left out.
Result<std::string> locate_new(const fs::path& root, const fs::path& joined) {
  struct stat st {};
  // With only /w/a existing under root /w, "/w/a/b/./c.txt" climbs to /w/a, and the remaining
  // "/b/./c.txt" yields "a/b/c.txt".
  for (fs::path up = joined.parent_path(); !up.empty(); up = up.parent_path()) {
    // lstat makes a dangling link count as existing; realpath then fails on it and the path is
    // refused, so the climb does not pass over the link.
    if (::lstat(up.c_str(), &st) == 0) {
      int err = 0;
      auto canonical = real_path(up, err);
      if (!canonical) return Error(std::string(kEscapes) + ": " + system_text(err), std::string(refusal::kEscapesWorkspace));
      if (!path_within_root(root, *canonical)) return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
      std::string out = workspace_relative_display(root, *canonical);
      const std::string_view rest = std::string_view(joined.native()).substr(up.native().size());
      std::size_t start = 0;
      while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view part = rest.substr(start, end - start);
        if (!part.empty() && part != ".") {
          // `out` is empty when the ancestor is the root itself, and the result must not begin
          // with "/".
          if (!out.empty()) out += '/';
          out.append(platform::decode_utf8_lossy(part));
        }
        start = end + 1;
      }
      return out;
    }
    // The parent of "/" is "/" again, so without this stop the loop would not end.
    if (up == up.parent_path()) break;
  }
  return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
}

}  // namespace

// Succeeds only when nothing has the name yet, and creates nothing. The result is display text
// relative to the root, not a full path.
Result<std::string> resolve_new_workspace_path(std::string_view workspace, std::string_view relative) {
  const fs::path root = TRY(require_workspace_dir(workspace));
  const std::string norm = TRY(normalise_relative(relative));
  if (norm.find('\0') != std::string::npos) return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  const fs::path joined = root / norm;
  // lstat: a dangling link is something, so nothing is later made through it.
  struct stat st {};
  if (::lstat(joined.c_str(), &st) == 0) {
    int err = 0;
    auto canonical = real_path(joined, err);
    if (!canonical) return Error(std::string(kEscapes) + ": " + system_text(err), std::string(refusal::kEscapesWorkspace));
    // The "already exists" answer is given only for targets inside the root; one outside gets the
    // escape refusal.
    if (path_within_root(root, *canonical)) return Error("path already exists", std::string(refusal::kTargetExists));
    return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
  }
  return locate_new(root, joined);
}

// Gives different spellings of one place the same text, whether or not something is there. If "a"
// is a link to "b" inside the root, both give "b"; for an absent file, "x/./n" and "x/n" both give
// "x/n". None means that the path was refused or could not be resolved inside the root.
std::optional<std::string> workspace_path_identity(const fs::path& root, std::string_view relative) {
  Result<std::string> norm = normalise_relative(relative);
  if (!norm || norm->find('\0') != std::string::npos) return std::nullopt;
  const fs::path joined = root / *norm;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) == 0) {
    auto canonical = canonical_within_root(root, joined);
    if (!canonical) return std::nullopt;
    return workspace_relative_display(root, *canonical);
  }
  Result<std::string> located = locate_new(root, joined);
  if (!located) return std::nullopt;
  return std::move(located).value();
}

}  // namespace mvd::workspace
