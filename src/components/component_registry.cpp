/*
 * Finds, reads, replaces and searches the JSON list of installed components. Loading and saving
 * both send the path through one resolver, which tests it against the allowed root first as text
 * and then with links resolved; only after that is the file touched. The machine-local functions
 * sit on top: they work out the folder and file afresh on each call and turn a RegistryError into
 * message text. Since no list is held between calls, changing one entry means loading the list,
 * editing it and saving all of it.
 */
#include "components/component_registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/data_dir_layout.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

using K = RegistryError::Kind;

// Together with err this keeps the rule that exactly one of value and error is set, so a caller
// that finds no value may dereference error without testing it.
template <class T>
RegistryResult<T> ok(T v) {
  return {std::move(v), std::nullopt};
}
// T appears in no parameter, so each call has to name it, as in err<std::string>(...).
template <class T>
RegistryResult<T> err(K kind, std::string text = {}) {
  return {std::nullopt, RegistryError{kind, std::move(text)}};
}

constexpr std::string_view kind_name(K k) {
  switch (k) {
    case K::AllowedRootRequired: return "AllowedRootRequired";
    case K::AllowedRootNotAbsolute: return "AllowedRootNotAbsolute";
    case K::RegistryPathRequired: return "RegistryPathRequired";
    case K::RegistryPathNotAbsolute: return "RegistryPathNotAbsolute";
    case K::OutsideAllowedRoot: return "OutsideAllowedRoot";
    case K::ParentEscape: return "ParentEscape";
    case K::ParentMissing: return "ParentMissing";
    case K::InvalidStore: return "InvalidStore";
    case K::WriteFailed: return "WriteFailed";
    case K::ReadFailed: return "ReadFailed";
  }
  return "";
}

// Sets error only on failure. realpath needs the whole path to exist, which is why a registry file
// not yet written is resolved through its parent instead.
std::optional<std::string> real_path(const std::string& path, int& error) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) {
    error = errno;
    return std::nullopt;
  }
  return std::string(buffer);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/b" gives "/" and a text without a slash gives an empty string, which
// callers treat as having no parent.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string RegistryError::display() const {
  std::string out(kind_name(kind));
  // Text held by an error of another kind is not shown; such an error prints as its bare name.
  if (kind == K::InvalidStore || kind == K::WriteFailed || kind == K::ReadFailed) {
    out += '(';
    json::append_escaped(out, text);
    out += ')';
  }
  return out;
}

bool is_absolute_path(std::string_view text) { return !text.empty() && text.front() == '/'; }

// Works on the text alone and never asks the file system, so the path need not exist. The role
// only selects which error reports an empty or relative text.
RegistryResult<std::string> normalize_absolute_path(std::string_view text, PathRole role) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return err<std::string>(role == PathRole::Root ? K::AllowedRootRequired : K::RegistryPathRequired);
  if (!is_absolute_path(t))
    return err<std::string>(role == PathRole::Root ? K::AllowedRootNotAbsolute : K::RegistryPathNotAbsolute);
  // Stack of the segments kept so far. "/a/./b//../c" pushes a and b, drops b at "..", then pushes
  // c, giving "/a/c".
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  // A trailing slash leaves start equal to the size; substr is still valid there and yields an
  // empty segment, which is dropped.
  while (start <= t.size()) {
    const std::size_t slash = t.find('/', start);
    const std::string_view seg = t.substr(start, slash == std::string_view::npos ? t.npos : slash - start);
    if (seg == "..") {
      if (kept.empty()) return err<std::string>(K::ParentEscape);
      kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto seg : kept) (out += '/') += seg;
  // Nothing is kept for "/" or "/a/..", and both come out as "/".
  return ok(out.empty() ? std::string("/") : out);
}

std::string path_comparison_key(std::string_view text) { return std::string(trim_unicode_space(text)); }

// Compares text only, so both paths must already be normalised: a ".." left in either would not be
// seen.
bool is_strictly_inside(std::string_view path, std::string_view root) {
  std::string root_key = path_comparison_key(root);
  while (!root_key.empty() && root_key.back() == '/') root_key.pop_back();
  // A root of "/" is emptied by the stripping above, so nothing counts as inside it.
  if (root_key.empty()) return false;
  const std::string key = path_comparison_key(path);
  // The slash test stops a mere shared prefix: with root "/a", "/a/b" passes but "/abc" does not.
  // The size test refuses the root itself and "/a/", which names nothing below it.
  return key.size() > root_key.size() + 1 && key.compare(0, root_key.size(), root_key) == 0 &&
         key[root_key.size()] == '/';
}

RegistryResult<std::string> resolve_registry_path(std::string_view allowed_root, std::string_view registry_path) {
  auto root = normalize_absolute_path(allowed_root, PathRole::Root);
  if (!root) return root;
  const std::string_view trimmed = trim_unicode_space(registry_path);
  if (trimmed.empty()) return err<std::string>(K::RegistryPathRequired);
  // Must be noted before normalising, which removes the dots. It affects only the error kind: with
  // root "/r", "/r/../x" reports ParentEscape and a plain "/x" reports OutsideAllowedRoot.
  const bool dotted = trimmed.find("..") != std::string_view::npos;
  auto path = normalize_absolute_path(trimmed, PathRole::RegistryPath);
  if (!path) return path;
  const K outside = dotted ? K::ParentEscape : K::OutsideAllowedRoot;
  if (!is_strictly_inside(*path.value, *root.value)) return err<std::string>(outside);

  int error = 0;
  // With no root on disk there are no links to resolve, so the textual check above decides.
  if (!exists(*root.value)) return path;
  const auto canonical_root = real_path(*root.value, error);
  if (!canonical_root) return path;

  std::string canonical;
  if (exists(*path.value)) {
    auto resolved = real_path(*path.value, error);
    if (!resolved) return err<std::string>(K::ReadFailed, std::strerror(error));
    canonical = std::move(*resolved);
  } else {
    const std::string parent = parent_of(*path.value);
    // A missing parent is not an error here; saving reports it as ParentMissing.
    if (parent.empty() || !exists(parent)) return path;
    auto resolved_parent = real_path(parent, error);
    if (!resolved_parent) return err<std::string>(K::ReadFailed, std::strerror(error));
    const std::string last = path.value->substr(path.value->rfind('/') + 1);
    if (last.empty()) return err<std::string>(K::OutsideAllowedRoot);
    // Avoids a double slash when the parent is "/".
    canonical = (*resolved_parent == "/" ? "" : *resolved_parent) + "/" + last;
  }
  // Repeats the check on real locations. If "/r/sub" links to "/etc", "/r/sub/registry.json"
  // passes as text but resolves to "/etc/registry.json" and is refused here.
  if (!is_strictly_inside(canonical, *canonical_root)) return err<std::string>(outside);
  // Callers get the normalised path, not the one with links resolved.
  return path;
}

RegistryResult<MachineLocalComponentStore> load_registry_store(std::string_view allowed_root,
                                                               std::string_view registry_path) {
  auto path = resolve_registry_path(allowed_root, registry_path);
  if (!path) return {std::nullopt, path.error};
  auto file = platform::read_regular_file(*path.value);
  if (!file) return err<MachineLocalComponentStore>(K::ReadFailed, file.message());
  // Tested before parsing, so bad encoding is reported as ReadFailed and InvalidStore is left for
  // text that does not decode into a store.
  if (!platform::is_valid_utf8(file->bytes))
    return err<MachineLocalComponentStore>(K::ReadFailed, "stream did not contain valid UTF-8");
  auto store = codec::from_text<MachineLocalComponentStore>(file->bytes);
  if (!store) return err<MachineLocalComponentStore>(K::InvalidStore, store.message());
  return ok(std::move(store).value());
}

// Returns the error, so an empty result means success. The parent must already be a directory, as
// this function creates none.
std::optional<RegistryError> save_registry_store(const std::vector<InstalledComponent>& installations,
                                                 std::string_view allowed_root, std::string_view registry_path) {
  auto path = resolve_registry_path(allowed_root, registry_path);
  if (!path) return path.error;
  const std::string parent = parent_of(*path.value);
  struct stat st {};
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return RegistryError{K::ParentMissing, {}};
  const std::string text = codec::to_pretty(MachineLocalComponentStore{installations});
  // Through a temporary file, so an interrupted save never leaves half a registry.
  if (auto written = json_write_atomic(*path.value, text); !written)
    return RegistryError{K::WriteFailed, written.message()};
  return std::nullopt;
}

Result<RegistryLocation> component_registry_location() {
  std::filesystem::path folder;
  // Needed even when the installation's data folder is chosen below, so its absence fails both
  // routes.
  const auto home = platform::local_app_data_dir();
  if (!home) return fail("LOCALAPPDATA is unavailable");
  if (const auto dir = app_data_dir(); dir && is_installation_data_dir(*dir)) {
    const auto item = app_data_path("components");
    if (!item) return fail("Dossier des composants indisponible.");
    folder = *item;
  } else {
    folder = *home / "Mirvalde" / "components";
  }
  std::error_code ec;
  // Loading comes through here too, so the folder is created even by a call that only reads.
  platform::make_private_folders(folder, ec);
  if (ec) return fail("Cannot create machine-local component directory: " + ec.message());
  return RegistryLocation{folder.string(), (folder / "registry.json").string()};
}

Result<std::vector<InstalledComponent>> load_machine_local_registry() {
  const auto location = TRY(component_registry_location());
  struct stat st {};
  // Tested first because load_registry_store would report an absent file as ReadFailed, while a
  // machine with nothing installed yet is a normal case.
  if (::stat(location.registry_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::vector<InstalledComponent>{};
  auto store = load_registry_store(location.folder, location.registry_path);
  if (!store) return fail("Machine-local component registry is invalid: " + store.error->display());
  return std::move(store.value->installations);
}

Result<void> save_machine_local_registry(const std::vector<InstalledComponent>& installations) {
  const auto location = TRY(component_registry_location());
  if (auto error = save_registry_store(installations, location.folder, location.registry_path))
    return fail("Cannot save machine-local component registry: " + error->display());
  return {};
}

// The version is not compared, and the first match wins if an entry is repeated. The pointer leads
// into the caller's vector, so it lasts only until that vector is changed or destroyed; null means
// no match.
const InstalledComponent* find_installed_component(const std::vector<InstalledComponent>& installations,
                                                   ComponentType type, std::string_view id) {
  for (const auto& c : installations)
    if (c.component_type == type && c.component_id == id) return &c;
  return nullptr;
}

}  // namespace mvd::components
