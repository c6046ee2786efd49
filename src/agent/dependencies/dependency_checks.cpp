/*
 * Decides by plain text and manifest inspection whether a dependency call is acceptable, answering
 * with the first code that applies. Since the first match wins, the order of the tests fixes which
 * code the caller sees. Names and versions pass through small ASCII-only scanners that split on
 * dots and refuse empty parts. Declared packages are looked up by JSON parsing for npm and by a
 * line scan for cargo, which tracks the current table and is not a full TOML parser.
 */
#include "agent/dependencies/dependency_checks.hpp"

#include <algorithm>
#include <system_error>

#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd {
namespace {

namespace code = dependency_code;
namespace fs = std::filesystem;

constexpr std::string_view kAllowedArgumentKeys[] = {"name", "ecosystem", "operation", "version_policy"};
// The public git host whose "github:" shorthand the name rule refuses.
constexpr std::string_view kGitHost = "github.com";
// Characters a shell or a package manager would read as more than a name.
constexpr std::string_view kCommandCharacters = "!\"$&'()*;<=>?[]\\`{}|";
// Counted in bytes and applied to both ecosystems.
constexpr std::size_t kMaxNameBytes = 214;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text is refused, which is how "1..3" fails as a version.
bool is_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Dots may stand only singly and inside the segment, so "." and ".." cannot pass as names.
bool is_valid_npm_segment(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || contains(s, "..")) return false;
  for (char c : s)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// A pre-release: dot-separated, non-empty identifiers of letters, digits
// and "-" (so npm never reads the version as a git, URL or path spec).
bool is_valid_prerelease(std::string_view s) {
  // "rc.1" gives "rc" and "1". For "rc." the second round starts at the end of the text, finds an
  // empty identifier and fails; empty input fails the same way.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(s.find('.', start), s.size());
    if (end == start) return false;
    for (char c : s.substr(start, end - start))
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') return false;
    if (end == s.size()) return true;
    start = end + 1;
  }
}

bool is_dependency_table(std::string_view header) {
  auto plain = [](std::string_view h) { return h == "dependencies" || h == "dev-dependencies"; };
  if (plain(header)) return true;
  if (header.starts_with("target.")) {
    // The last dot is used because the target part may itself contain dots. The dot of "target."
    // is at index 6, so "target.dependencies" is refused for want of a target, while
    // "target.x.dependencies" has its last dot at 8 and passes.
    const std::size_t dot = header.rfind('.');
    return dot != std::string_view::npos && dot > 6 && plain(header.substr(dot + 1));
  }
  return false;
}

bool npm_manifest_declares(std::string_view text, std::string_view name) {
  // A manifest that does not parse declares nothing.
  auto document = json::parse(text);
  if (!document) return false;
  for (std::string_view section : {"/dependencies", "/devDependencies"}) {
    const json::Value* deps = json::pointer(*document, section);
    if (deps && deps->is_object() && deps->as_object().contains(name)) return true;
  }
  return false;
}

}  // namespace

// Walks the text line by line; `dependencies` remembers whether the latest header opened a table
// whose keys are crate names.
bool cargo_manifest_declares(std::string_view manifest, std::string_view name, CrateNameMatch match) {
  const bool fold = match == CrateNameMatch::AsRustCode;
  auto same = [&](std::string_view key) {
    return fold ? rust_crate_identifier(key) == rust_crate_identifier(name) : key == name;
  };
  bool dependencies = false;
  std::size_t start = 0;
  while (start <= manifest.size()) {
    const std::size_t end = std::min(manifest.find('\n', start), manifest.size());
    std::string_view line = trim_unicode_space(manifest.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("[")) {
      // Both "[x]" and "[[x]]" headers are read, and text after the closing bracket, such as a
      // comment, is dropped.
      std::string_view header = line.substr(line.starts_with("[[") ? 2 : 1);
      header = trim_unicode_space(header.substr(0, header.find(']')));
      const std::string table = fold ? platform::ascii_lower(header) : std::string(header);
      dependencies = is_dependency_table(table);
      // [dependencies.serde] names the crate in its header. `dependencies` stays false for it, so
      // its own keys, such as "version", are not taken for crates.
      if (!dependencies) {
        for (std::string_view prefix : {"dependencies.", "dev-dependencies."})
          if (table.starts_with(prefix) && same(std::string_view(table).substr(prefix.size()))) return true;
      }
    } else if (dependencies && !line.empty() && line.front() != '#') {
      // Cutting at the first "=" or "." reads both `serde = "1"` and `serde.workspace = true` as
      // "serde".
      std::string_view key = trim_unicode_space(line.substr(0, line.find_first_of("=.")));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
        key = key.substr(1, key.size() - 2);
      if (!key.empty() && same(key)) return true;
    }
    if (end == manifest.size()) break;
  }
  return false;
}

std::string rust_crate_identifier(std::string_view name) {
  std::string out = platform::ascii_lower(name);
  // Different spellings collapse into one: "Foo-Bar" and "foo_bar" both give "foo_bar".
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string_view dependency_manifest_name(std::string_view ecosystem) {
  if (ecosystem == "npm") return "package.json";
  if (ecosystem == "cargo") return "Cargo.toml";
  return {};
}

DependencyCheck check_dependency_arguments(const json::Value& arguments) {
  if (!arguments.is_object()) return code::kNoArbitraryCommand;
  // Only the keys are judged here; the values are not looked at, and an empty object is accepted.
  for (const json::Member& m : arguments.as_object()) {
    bool allowed = false;
    for (std::string_view key : kAllowedArgumentKeys) allowed = allowed || m.key == key;
    if (!allowed) return code::kNoArbitraryFlags;
  }
  return std::nullopt;
}

DependencyCheck dependency_source_rejection(std::string_view text) {
  const std::string s = platform::ascii_lower(trim_unicode_space(text));
  if (s.starts_with("git+") || contains(s, kGitHost) || s.starts_with("git:") || contains(s, "git@"))
    return code::kGitSourceRejected;
  if (contains(s, "://") || s.starts_with("file:") || s.ends_with(".tgz")) return code::kUrlSourceRejected;
  if (s.starts_with("./") || s.starts_with("../") || s.starts_with("/") || contains(s, ":\\"))
    return code::kPathSourceRejected;
  return std::nullopt;
}

DependencyCheck validate_dependency_name(std::string_view ecosystem, std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return code::kNameValidation;
  // Tested before spaces, so "a; b" is reported as a command and not as a malformed name. The name
  // is not trimmed: " react" fails the space test.
  if (name.find_first_of(kCommandCharacters) != std::string_view::npos) return code::kNoArbitraryCommand;
  if (contains_space_or_control(name)) return code::kNameValidation;
  const std::string lowered = platform::ascii_lower(name);
  if (contains(lowered, "://") || lowered.starts_with("git+") || lowered.starts_with("file:") ||
      lowered.starts_with("github:") || contains(lowered, "git@"))
    return code::kUrlSourceRejected;
  bool valid = false;
  // The ecosystem is looked at last, so a bad name in an unknown ecosystem may be reported for its
  // name.
  if (ecosystem == "cargo") valid = is_valid_crate_name(name);
  else if (ecosystem == "npm") valid = is_valid_npm_package_name(name);
  else return code::kUnsupportedEcosystem;
  if (!valid) return code::kNameValidation;
  return std::nullopt;
}

bool is_valid_npm_package_name(std::string_view name) {
  if (!name.starts_with('@')) return is_valid_npm_segment(name);
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  // "@scope/pkg" has its slash at 6 and gives "scope" and "pkg". A second slash fails because a
  // segment does not allow that character.
  return is_valid_npm_segment(name.substr(1, slash - 1)) && is_valid_npm_segment(name.substr(slash + 1));
}

bool is_valid_crate_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  for (char c : name.substr(1))
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '-') return false;
  return true;
}

DependencyCheck validate_dependency_version(std::string_view version) {
  if (version == "latest") return std::nullopt;
  // For "1.2.3-rc.1" the dash is at 5, the core is "1.2.3" and the pre-release "rc.1". Without a
  // dash the core is the whole text.
  const std::size_t dash = version.find('-');
  const std::string_view core = version.substr(0, dash);
  std::size_t parts = 0, start = 0;
  for (;;) {
    const std::size_t end = std::min(core.find('.', start), core.size());
    // Ranges such as "^1.2.0" and build suffixes such as "1.2.3+b" stop here, because each part
    // must be digits alone.
    if (!is_all_digits(core.substr(start, end - start))) return code::kNameValidation;
    ++parts;
    if (end == core.size()) break;
    start = end + 1;
  }
  if (parts != 3) return code::kNameValidation;
  // "1.2.3-" is refused: a dash must be followed by an identifier.
  if (dash != std::string_view::npos && !is_valid_prerelease(version.substr(dash + 1))) return code::kNameValidation;
  return std::nullopt;
}

DependencyCheck check_dependency_ecosystem(const fs::path& workspace, std::string_view ecosystem) {
  const std::string_view manifest = dependency_manifest_name(ecosystem);
  if (manifest.empty()) return code::kUnsupportedEcosystem;
  std::error_code ec;
  // With the error code argument a file system error yields false instead of an exception.
  if (!fs::is_regular_file(workspace / manifest, ec)) return code::kUnsupportedEcosystem;
  return std::nullopt;
}

bool manifest_declares_dependency(const fs::path& workspace, std::string_view ecosystem, std::string_view name) {
  const std::string_view manifest = dependency_manifest_name(ecosystem);
  if (manifest.empty()) return false;
  // A failed read becomes empty text, in which both lookups find nothing.
  const std::string text = workspace::read_text_within_root(workspace, workspace / manifest).value_or("");
  return ecosystem == "cargo" ? cargo_manifest_declares(text, name, CrateNameMatch::Exact)
                              : npm_manifest_declares(text, name);
}

}  // namespace mvd
