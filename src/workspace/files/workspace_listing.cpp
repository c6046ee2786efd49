/*
 * Walks a workspace folder depth first and turns the result into an overview, a plain file list or
 * a text made of manifest excerpts. The three public builders share one walk: it fills a
 * WorkspaceOverview passed by reference through the recursion, so the file and manifest limits
 * count for the whole tree and not per folder. Each folder is opened, checked against the root and
 * listed through that same descriptor, and each entry is resolved again before it is used.
 */
#include "workspace/files/workspace_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/ascii_text.hpp"
#include "platform/process_output.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

// Compared with lowered entry names, so an addition must be in lower case; "Build" is then skipped
// as well as "build".
constexpr std::array<std::string_view, 8> kSkippedFolders = {".git",   "dist",  "build",    ".next",
                                                             "target", ".cache", "coverage", "node_modules"};
constexpr std::array<std::string_view, 9> kManifests = {
    "readme.md",        "cargo.toml",       "compose.yml",        "package.json",       "compose.yaml",
    "pyproject.toml",   "requirements.txt", "docker-compose.yml", "docker-compose.yaml"};

using platform::ascii_lower;

bool among(std::string_view name, const auto& set) { return std::find(set.begin(), set.end(), name) != set.end(); }

struct Entry {
  std::string name;  // as the folder holds it
  std::string key;   // lossy text, ASCII letters lowered
};

// The folder's entries; empty when it cannot be listed.
std::vector<Entry> list_entries(int folder_fd) {
  std::vector<Entry> entries;
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's handle stays open.
  const int fd = ::dup(folder_fd);
  if (fd < 0) return entries;
  DIR* dir = ::fdopendir(fd);
  // The stream takes over the descriptor only on success; on failure it still has to be closed
  // here.
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), ascii_lower(platform::decode_utf8_lossy(name))});
  }
  ::closedir(dir);
  // Sorting before the walk applies its limits keeps the cut from following the order in which the
  // file system returns names. Names with equal keys, such as "README.md" and "readme.md", stay in
  // the order read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return entries;
}

// The excerpt of a manifest, read through a descriptor checked inside the
// root; none when it cannot be read.
std::optional<ManifestExcerpt> read_excerpt(const fs::path& root, const fs::path& canonical) {
  Result<WorkspaceFile> file = open_file_within_root(root, canonical);
  if (!file) return std::nullopt;
  Result<platform::FileHandle> fd = open_for_reading(*file);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  std::string bytes(kManifestExcerptBytes, '\0');
  std::size_t used = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends.
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  // The size from fstat tells whether text was left out: 8192 bytes fit whole, 8193 count as
  // truncated. Lossy decoding also copes with a character split at the cut.
  return ManifestExcerpt{file->file.relative, platform::decode_utf8_lossy(bytes),
                         static_cast<std::uint64_t>(st.st_size) > kManifestExcerptBytes};
}

// Moves the file list out of the overview, so a caller must not read overview.files afterwards;
// the manifests stay in place.
WorkspaceToolResult read_only(std::string tool, std::string reason, WorkspaceOverview& overview) {
  WorkspaceToolResult r;
  r.tool = std::move(tool);
  r.ok = true;
  r.reason = std::move(reason);
  r.files = std::move(overview.files);
  r.truncated = overview.truncated;
  return r;
}

}  // namespace

void walk_workspace_tree(const fs::path& root, const fs::path& folder, int depth, WorkspaceOverview& out) {
  // The root is depth 0, so files in a folder at depth 4 are still listed, while a folder at depth
  // 5 only marks the result as truncated. This bound also ends a walk through links that lead back
  // to a parent folder.
  if (depth > kWalkMaxDepth || out.files.size() >= kWalkMaxFiles) {
    out.truncated = true;
    return;
  }
  // The folder is listed through a descriptor whose own path is inside the
  // root, whatever its name points at by now.
  Result<WorkspaceFolder> opened = open_folder_within_root(root, folder);
  if (!opened) return;
  for (const Entry& entry : list_entries(opened->handle.get())) {
    // Checked again for each entry because a subfolder may have filled the list meanwhile. With
    // 300 files held, one more entry of whatever kind marks the result as truncated.
    if (out.files.size() >= kWalkMaxFiles) {
      out.truncated = true;
      return;
    }
    // Resolves links, so a link to a file inside the root is listed under its target's path, and
    // one leading outside is dropped.
    const std::optional<fs::path> canonical = canonical_within_root(root, opened->full / entry.name);
    if (!canonical) continue;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!among(ascii_lower(entry.name), kSkippedFolders)) walk_workspace_tree(root, *canonical, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      out.files.push_back(workspace_relative_display(root, *canonical));
      // Reaching eight manifests does not set truncated; later ones still appear in the file list.
      if (out.manifests.size() < kMaxManifests && among(ascii_lower(entry.name), kManifests)) {
        if (auto excerpt = read_excerpt(root, *canonical)) out.manifests.push_back(std::move(*excerpt));
      }
    }
  }
}

Result<WorkspaceOverview> build_workspace_overview(std::string_view workspace) {
  const fs::path root = TRY(check_listing_root(workspace));
  WorkspaceOverview out;
  out.root = path_text(root);
  walk_workspace_tree(root, root, 0, out);
  return out;
}

Result<WorkspaceToolResult> list_workspace_tree(std::string_view workspace) {
  WorkspaceOverview overview = TRY(build_workspace_overview(workspace));
  return read_only("list_workspace", "workspace listing is read-only", overview);
}

Result<WorkspaceToolResult> inspect_workspace_project(std::string_view workspace) {
  WorkspaceOverview overview = TRY(build_workspace_overview(workspace));
  // Sections are joined by a blank line: manifests "a" and "b" holding X and Y give "# a", X, an
  // empty line, "# b", Y.
  std::string text;
  bool excerpt_cut = false;
  for (const ManifestExcerpt& m : overview.manifests) {
    if (!text.empty()) text += "\n\n";
    text += "# " + m.path + "\n" + m.content;
    excerpt_cut = excerpt_cut || m.truncated;
  }
  WorkspaceToolResult r = read_only("inspect_project", "project inspection is read-only", overview);
  r.text = std::move(text);
  // Either cause is enough: a walk stopped by a limit or a manifest longer than its excerpt.
  r.truncated = r.truncated || excerpt_cut;
  return r;
}

}  // namespace mvd::workspace
