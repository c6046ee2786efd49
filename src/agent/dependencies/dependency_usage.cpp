/*
 * Judges whether an installed package is really used, by text search over a bounded sample of the
 * workspace. inspect_dependency_usage collects the sources once, then sends a crate to
 * inspect_crate_usage and judges an npm package itself, where a copy loaded from a CDN outweighs a
 * correct local import. installed_dependency_effect applies that verdict to the request's record
 * at the end of a task and asks for one repair before it reports the code.
 * dependency_repair_prompt words that repair so that following it produces the very forms the
 * searches look for.
 */
#include "agent/dependencies/dependency_usage.hpp"

#include <algorithm>
#include <system_error>

#include "agent/dependencies/dependency_checks.hpp"
#include "agent/dependencies/dependency_codes.hpp"
#include "agent/dependencies/dependency_record.hpp"
#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
namespace code = dependency_code;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_skipped_name(std::string_view name) {
  return std::find(std::begin(kUsageSkippedNames), std::end(kUsageSkippedNames), name) != std::end(kUsageSkippedNames);
}

// "App.JS" counts as "js". The empty case must return first, because substr(1) on an empty text
// throws.
bool has_source_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext = platform::ascii_lower(std::string_view(ext).substr(1));
  return std::find(std::begin(kUsageSourceExtensions), std::end(kUsageSourceExtensions), ext) !=
         std::end(kUsageSourceExtensions);
}

// The root itself, canonical; the walk compares every resolved entry with it.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

// With root "/w/app", the path "/w/app/src/a.js" becomes "src/a.js". A path that does not start
// with the root's text keeps its full form.
std::string relative_text(const fs::path& root, const fs::path& path) {
  const std::string full = workspace::path_text(path);
  std::string base = workspace::path_text(root);
  std::string out = full;
  if (!base.empty() && full.size() > base.size() && full.starts_with(base)) {
    out = full.substr(base.size());
    while (!out.empty() && out.front() == '/') out.erase(out.begin());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` occurs in `text` with no identifier character right before it
// (when `left` is set) nor right after it (when `right` is set).
bool occurs_bounded(std::string_view text, std::string_view word, bool left, bool right) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left_ok = !left || at == 0 || !is_identifier_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool right_ok = !right || end >= text.size() || !is_identifier_char(text[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// The "::" form needs no right boundary, since the colons already end the identifier; its left one
// keeps "my_serde::" from counting as "serde::".
bool rust_source_references(std::string_view content, std::string_view crate) {
  const std::string ident(crate);
  return occurs_bounded(content, "use " + ident, true, true) || occurs_bounded(content, ident + "::", true, false) ||
         occurs_bounded(content, "extern crate " + ident, true, true);
}

// USED takes both a declaration in Cargo.toml and a reference in a ".rs" file. Short of that, one
// collected source of whatever kind, even a ".css", makes the answer kUnused, and PENDING_SOURCE
// is left for a project with no sources yet.
std::string inspect_crate_usage(const fs::path& workspace, std::string_view package,
                                const std::vector<DependencySource>& sources) {
  const std::string crate = rust_crate_identifier(package);
  const std::string manifest = workspace::read_text_within_root(workspace, workspace / "Cargo.toml").value_or("");
  const bool declared = cargo_manifest_declares(manifest, crate, CrateNameMatch::AsRustCode);
  bool referenced = false;
  for (const DependencySource& source : sources) {
    if (!source.relative_path.ends_with(".rs") && !platform::ascii_lower(source.relative_path).ends_with(".rs"))
      continue;
    if (rust_source_references(platform::ascii_lower(source.content), crate)) {
      referenced = true;
      break;
    }
  }
  if (declared && referenced) return std::string(kUsageUsed);
  if (!sources.empty()) return std::string(code::kUnused);
  return std::string(kUsagePendingSource);
}

// Expects content and name in the same lower case. A path through node_modules counts in every
// kind of file, while the import and require forms are tried only outside HTML. Their closing
// quote ends the name, so "from 'three/addons'" is no hit for "three" by that form.
bool references_npm_package(std::string_view content, std::string_view name, bool html) {
  if (contains(content, "node_modules/" + std::string(name))) return true;
  if (html) return false;
  const std::string n(name);
  for (const std::string& form : {"from '" + n + "'", "from \"" + n + "\"", "require('" + n + "')",
                                  "require(\"" + n + "\")", "import '" + n + "'", "import \"" + n + "\""})
    if (contains(content, form)) return true;
  return false;
}

std::string cdn_version_after(std::string_view content, std::string_view name) {
  const std::size_t at = content.find(std::string(name) + "@");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + name.size() + 1;
  std::string out;
  while (i < content.size() && ((content[i] >= '0' && content[i] <= '9') || content[i] == '.')) out += content[i++];
  return out;
}

}  // namespace

void collect_dependency_sources(const fs::path& root, const fs::path& folder, std::vector<DependencySource>& out,
                                int depth) {
  // The root has depth 0, so files in "a/b/c" are read and the folder "a/b/c/d" is not opened. The
  // limit also ends a loop of links that lead back into the workspace. `out` is shared by the
  // whole recursion, which makes the file limit one for the entire walk.
  if (depth > kUsageWalkDepth || out.size() >= kUsageWalkFiles) return;
  const fs::path canonical_root = canonical_or_same(root);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (out.size() >= kUsageWalkFiles) return;
    const fs::path path = entry.path();
    // Tested before the entry is resolved or opened, so a skipped folder costs nothing, however
    // large it is.
    if (is_skipped_name(path.filename().string())) continue;
    // A link is followed only while its target stays in the workspace.
    std::error_code target_ec;
    const fs::path target = fs::canonical(path, target_ec);
    if (target_ec || !workspace::path_within_root(canonical_root, target)) continue;
    std::error_code kind_ec;
    if (fs::is_directory(target, kind_ec)) {
      // Goes down by the path as met, not by the link's target, so that relative_text can still
      // strip the root from what is found below.
      collect_dependency_sources(root, path, out, depth + 1);
      continue;
    }
    // The entry's own name decides whether it is a source, even where its text is read from a
    // link's target.
    if (!has_source_extension(path)) continue;
    auto text = workspace::read_text_within_root(canonical_root, target);
    if (!text) continue;
    out.push_back(DependencySource{relative_text(root, path), truncate_chars(*text, kUsageFileChars)});
  }
}

std::string inspect_dependency_usage(const fs::path& workspace, std::string_view package,
                                     std::string_view expected_version, std::string_view ecosystem) {
  std::vector<DependencySource> sources;
  // Runs before the ecosystem is looked at, as both judgements need the same sources.
  collect_dependency_sources(workspace, workspace, sources, 0);
  if (ecosystem == "cargo") return inspect_crate_usage(workspace, package, sources);

  const std::string name = platform::ascii_lower(package);
  const std::string manifest = platform::ascii_lower(workspace::read_text_within_root(workspace, workspace / "package.json").value_or(""));
  const bool declared = contains(manifest, "\"" + name + "\"") || contains(manifest, name + " ");
  bool referenced = false;
  bool cdn_use = false;
  std::string cdn_version;
  for (const DependencySource& source : sources) {
    const bool html = source.relative_path.ends_with(".html") || source.relative_path.ends_with(".htm");
    const std::string content = platform::ascii_lower(source.content);
    if (references_npm_package(content, name, html)) referenced = true;
    const auto host = std::find_if(std::begin(kDependencyCdnHosts), std::end(kDependencyCdnHosts),
                                   [&](std::string_view h) { return contains(content, h); });
    // A CDN host alone proves nothing, since the page may load some other library; the package's
    // name must be in the same file.
    if (host == std::end(kDependencyCdnHosts) || !contains(content, name)) continue;
    cdn_use = true;
    std::string version = cdn_version_after(content, name);
    // A version found in a later file replaces an earlier one, while a file that names none leaves
    // it as it was.
    if (!version.empty()) cdn_version = std::move(version);
  }
  // Comes before the declared and referenced test, so a project that imports the local package and
  // also loads a CDN copy still fails. With "1.2.3" expected, a copy at "1.2.3" or without a
  // version gives kSourceMismatch, and "1.2" or "1.3.0" gives kVersionMismatch.
  if (cdn_use) {
    if (cdn_version.empty()) return std::string(code::kSourceMismatch);
    if (cdn_version.size() < expected_version.size()) return std::string(code::kVersionMismatch);
    if (cdn_version.starts_with(expected_version)) return std::string(code::kSourceMismatch);
    return std::string(code::kVersionMismatch);
  }
  if (declared && referenced) return std::string(kUsageUsed);
  if (!sources.empty()) return std::string(code::kUnused);
  return std::string(kUsagePendingSource);
}

// USED and PENDING_SOURCE are no failures, so a project without sources is not sent to repair.
// inspect_dependency_usage never returns kCdnSubstitutionRejected itself.
bool is_dependency_usage_failure(std::string_view c) {
  return c == code::kUnused || c == code::kSourceMismatch || c == code::kVersionMismatch ||
         c == code::kCdnSubstitutionRejected;
}

std::optional<std::string> installed_dependency_effect(std::string_view request_id, std::string_view task_id,
                                                       std::string_view workspace, std::string_view end_state,
                                                       bool& repair_asked) {
  if (!end_state.empty() && end_state != "completed" && end_state != "candidate") return std::nullopt;
  auto record = DependencyEffectRecord::load(request_id);
  // A record of another task, or one whose install did not finish, says nothing about this run.
  if (!record || record->task_id != task_id || record->status != kDependencyStatusInstalled) return std::nullopt;
  auto folder = require_workspace_dir(workspace);
  if (!folder) return std::nullopt;
  const std::string status = inspect_dependency_usage(*folder, record->package, record->version, record->ecosystem);
  if (!is_dependency_usage_failure(status)) return std::nullopt;
  // The flag belongs to the caller and has to last as long as the run; a fresh one on each check
  // would answer "repair" every time.
  if (!repair_asked) {
    repair_asked = true;
    return std::string(kUsageRepair);
  }
  return status;
}

DependencyRepairPrompt dependency_repair_prompt(std::string_view request_id, std::string_view user_input) {
  const auto record = DependencyEffectRecord::load(request_id);
  const std::string package = record ? record->package : std::string("package");
  const std::string version = record ? record->version : std::string();
  DependencyRepairPrompt out;
  out.user = std::string(user_input);
  // Without a record the npm wording below is used, as the ecosystem is unknown then. "use x" and
  // "x::" are forms that rust_source_references accepts.
  if (record && record->ecosystem == "cargo") {
    // The browser wording below is for npm packages; a crate is used from
    // Rust code.
    const std::string ident = rust_crate_identifier(package);
    out.system = "Call propose_patch exactly once. The crate " + package + " " + version +
                 " is declared in Cargo.toml. Use it in the requested Rust code with use " + ident + " or " + ident +
                 "::. Do not add another dependency. Do not add a failing test.";
    return out;
  }
  // The path it prescribes holds "node_modules/" and the package name, which
  // references_npm_package accepts even inside an HTML file.
  out.system =
      "Call propose_patch exactly once. If the requested page already exists, operation must be modify and "
      "replacements must contain the exact text to change. Otherwise use create with the full file in content. This "
      "page is opened directly in a browser, with no bundler. The module script must import " +
      package + " " + version + " from ./node_modules/" + package +
      "/dist/index.js. Do not use a bare specifier, unpkg, jsDelivr, or any other CDN. Do not add Vite, Webpack, "
      "Parcel, or Rollup. Do not modify index.html. Do not add a failing test script.";
  return out;
}

}  // namespace mvd
