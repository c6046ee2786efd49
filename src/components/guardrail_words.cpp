#include "components/guardrail_words.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"

namespace mvd::components {
namespace {

using std::string_view;
constexpr auto npos = string_view::npos;

bool one_of(string_view word, std::initializer_list<string_view> words) {
  for (string_view w : words)
    if (word == w) return true;
  return false;
}

// The non-empty pieces of a text cut at any of `separators`.
std::vector<string_view> pieces(string_view text, string_view separators) {
  std::vector<string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t cut = text.find_first_of(separators, start);
    const std::size_t end = cut == npos ? text.size() : cut;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (cut == npos) break;
    start = cut + 1;
  }
  return out;
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool beyond_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

string_view trim_blanks(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

re2::StringPiece piece_of(string_view text) { return {text.data(), text.size()}; }
bool partial_match(string_view text, const RE2& re) { return RE2::PartialMatch(piece_of(text), re); }

// --- kinds of files ----------------------------------------------------------

// The file's own name, lower-cased, and what follows its last dot.
struct FileName {
  std::string name;
  std::string ext;
};

FileName file_name(string_view relative_path) {
  const std::size_t slash = relative_path.find_last_of("/\\");
  FileName f{platform::ascii_lower(slash == npos ? relative_path : relative_path.substr(slash + 1)), ""};
  if (const std::size_t dot = f.name.rfind('.'); dot != npos && dot != 0) f.ext = f.name.substr(dot + 1);
  return f;
}

// A file of a programming language: there a bare value is an expression
// (a variable, a type), and only a quoted one is a literal.
bool programming_file(const FileName& f) {
  return one_of(f.ext, {"js",  "mjs", "cjs", "jsx", "ts",    "mts",   "cts",    "tsx",   "py",   "pyi",  "rb",
                        "go",  "rs",  "java", "kt", "kts",   "scala", "groovy", "c",     "h",    "cc",   "cpp",
                        "cxx", "hpp", "hh",  "hxx", "cs",    "fs",    "php",    "swift", "m",    "mm",   "lua",
                        "dart", "vue", "svelte", "ex", "exs", "erl",  "hs",     "ml",    "clj",  "jl",   "r",
                        "pl",  "pm",  "zig", "nim"});
}

bool documentation_file(const FileName& f) {
  return one_of(f.ext, {"md", "markdown", "mdx", "rst", "adoc", "asciidoc", "org", "textile"});
}

bool dockerfile(const FileName& f) {
  return f.name == "dockerfile" || f.name.starts_with("dockerfile.") || f.ext == "dockerfile" ||
         f.name == "containerfile" || f.name.starts_with("containerfile.");
}

// A build or project file: named by what it builds (CMakeLists.txt,
// Makefile, Dockerfile, package.json…), never a secret's store.
bool build_file(const FileName& f) {
  if (dockerfile(f)) return true;
  if (one_of(f.name, {"cmakelists.txt", "makefile", "gnumakefile", "meson.build", "meson_options.txt",
                      "meson.options", "build", "build.bazel", "workspace", "workspace.bazel", "module.bazel",
                      "package.json", "cargo.toml", "pyproject.toml", "setup.cfg", "go.mod", "pom.xml", "justfile",
                      "rakefile", "gemfile", "sconstruct", "sconscript", "configure.ac", "makefile.am",
                      "makefile.in", "build.xml", "composer.json", "deno.json", "tsconfig.json"}))
    return true;
  return one_of(f.ext, {"cmake", "mk", "mak", "bazel", "bzl", "gradle", "ninja", "csproj", "vcxproj", "sln"});
}

// --- secret files ------------------------------------------------------------

// "secret", "credential" and "password" with their plural; "token" alone
// ("tokens" names design tokens and lexers' output).
bool secret_name_part(string_view part) {
  for (string_view w : {"secret", "credential", "password"})
    if (part == w || (part.size() == w.size() + 1 && part.starts_with(w) && part.back() == 's')) return true;
  return part == "token";
}

// `named_by_subject`: the path names a source, documentation or build file,
// whose names say what it is about (src/lexer/token.rs, auth/password.ts,
// docs/token/intro.md, tests/credentials/CMakeLists.txt), not what it
// holds; only a file named as a secret's own store ("secrets.*",
// "credentials.*") counts then. `file`:
// `name` is the file's own name, not a folder's.
bool secret_component(string_view name, bool named_by_subject, bool file) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  if (one_of(name, {".git-credentials", ".netrc", "_netrc", ".pgpass"})) return true;
  if (const std::size_t dot = name.rfind('.'); dot != npos && one_of(name.substr(dot + 1), {"env", "pem", "key"}))
    return true;
  const std::vector<string_view> parts = pieces(name, ".");
  if (!parts.empty() && name.front() != '.' && one_of(parts.front(), {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"}))
    return true;
  if (file && !parts.empty() && one_of(parts.front(), {"secrets", "credentials"})) return true;
  if (named_by_subject) return false;
  for (string_view part : parts)
    if (secret_name_part(part)) return true;
  return false;
}

// --- secret values -----------------------------------------------------------

const RE2& private_key_block() {
  static const RE2 re(R"((?i)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)");
  return re;
}

// The known forms of keys and tokens, each at the start of a word and as
// long as a real one, so that "task-1", "mask-image" or "ghp_x" are words.
const RE2& key_forms() {
  static const RE2 re(
      R"((?:^|[^A-Za-z0-9_-])(?:)"
      R"((?i:sk)-[A-Za-z0-9_-]{20,})"
      R"(|gh[pousr]_[A-Za-z0-9]{36,})"
      R"(|github_pat_[A-Za-z0-9_]{22,})"
      R"(|glpat-[A-Za-z0-9_-]{20,})"
      R"(|xox[abpr]-[A-Za-z0-9-]{10,})"
      R"(|(?:AKIA|ASIA)[A-Z0-9]{16}(?:[^A-Za-z0-9]|$))"
      R"(|AIza[A-Za-z0-9_-]{35}))");
  return re;
}

// Three base64url parts, the first two JSON objects: what a bearer token
// looks like.
const RE2& jwt_form() {
  static const RE2 re(R"((?:^|[^A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})");
  return re;
}

// scheme://user:password@host
const RE2& url_credentials() {
  static const RE2 re(R"([A-Za-z][A-Za-z0-9+.-]*://([^\s/?#@:'"`<>]*):([^\s/?#@'"`<>]+)@[A-Za-z0-9\[])");
  return re;
}

// The words of a name: DB_PASSWORD, db-password, db.password, dbPassword
// and DBPassword all give "db", "password".
std::vector<std::string> name_words(string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto push = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      push();
      continue;
    }
    if (upper_letter(c) && i > 0) {
      const char before = name[i - 1];
      const bool next_lower = i + 1 < name.size() && lower_letter(name[i + 1]);
      if (lower_letter(before) || digit(before) || (upper_letter(before) && next_lower)) push();
    }
    word += upper_letter(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  push();
  return words;
}

// A name that holds a key or a password: it ends with one of the words
// (DB_PASSWORD, ACCESS_TOKEN, client_secret) or with "key" after "api" or
// "secret" (OPENAI_API_KEY, apiKey, SECRET_KEY). PASSWORD_MIN_LENGTH or
// token_type name something else.
bool secret_holder(string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (one_of(last, {"password", "secret", "token", "credential", "credentials", "apikey"})) return true;
  if (last != "key") return false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "api" || words[i] == "secret") return true;
  return false;
}

bool key_character(char c) { return lower_letter(c) || upper_letter(c) || digit(c) || c == '-' || c == '_'; }
bool name_character(char c) { return key_character(c) || c == '.'; }

// A word as a form's label shows it ("Passwort", "Contraseña", "Jeton"): a
// capital, then small letters only.
bool label_word(string_view value) {
  if (value.empty() || !(upper_letter(value.front()) || beyond_ascii(value.front()))) return false;
  for (char c : value.substr(1))
    if (!lower_letter(c) && !beyond_ascii(c)) return false;
  return true;
}

// A value given in the clear: not empty, not a reference or a placeholder
// (${DB_PASSWORD}, $TOKEN, {{ secrets.X }}, <your key>, xxxx, your-key),
// not a label or a sentence, not a word that stands for the value
// ("password", "write"), not a repeat of its name ("password": "Password",
// postgres:postgres), and long enough to be a key or a password.
bool clear_value(string_view value, string_view name) {
  constexpr std::size_t kShortest = 4;
  if (value.size() < kShortest) return false;
  if (value.find_first_of(" \t") != npos) return false;
  if (one_of(value.substr(0, 1), {"$", "%", "<", "{", "[", "(", "&", "*", "!", "|", ">", "@"})) return false;
  if (value.find('{') != npos && value.find('}') != npos) return false;
  if (value.find_first_not_of(value.front()) == npos) return false;
  if (label_word(value)) return false;
  const std::string lower = platform::ascii_lower(value);
  if (lower.starts_with("your")) return false;
  // Also a CI file's permissions: "id-token: write".
  if (one_of(lower, {"null", "none", "nil", "undefined", "true", "false", "read", "write", "password", "passwd", "pass",
                     "secret"}))
    return false;
  const std::vector<std::string> words = name_words(name);
  std::string joined;
  for (const std::string& w : words) joined += w;
  return lower != joined && (words.empty() || lower != words.back());
}

// NAME = "literal", NAME: 'literal', "NAME": "literal", NAME => 'literal',
// NAME := `literal`, and outside programming files NAME=literal.
bool literal_secret_assignment(string_view text, bool bare_values_count) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!name_character(text[i]) || (i > 0 && name_character(text[i - 1]))) continue;
    std::size_t k = i;
    while (k < text.size() && name_character(text[k])) ++k;
    const string_view name = text.substr(i, k - i);
    const std::size_t next = k;
    if (!secret_holder(name)) {
      i = next - 1;
      continue;
    }
    if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') && k < text.size() && text[k] == text[i - 1]) ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size()) break;
    const char op = text[k];
    const char after = k + 1 < text.size() ? text[k + 1] : '\0';
    if (op == '=' && after == '=') continue;
    if (op == ':' && after == ':') continue;
    if (op != '=' && op != ':') continue;
    k += (after == '>' && op == '=') || (after == '=' && op == ':') ? 2 : 1;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size()) break;
    const char quote = text[k];
    string_view value;
    if (quote == '"' || quote == '\'' || quote == '`') {
      std::size_t end = k + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size() || text[end] != quote) continue;
      value = text.substr(k + 1, end - k - 1);
    } else {
      if (!bare_values_count) continue;
      std::size_t end = k;
      while (end < text.size() && !one_of(text.substr(end, 1), {" ", "\t", "\r", "\n", ",", ";"})) ++end;
      value = text.substr(k, end - k);
      if (value.find('(') != npos) continue;
      // The whole rest of its line, as in .env and YAML files ("token: used
      // to sign in" is a sentence), unless it is a command's option.
      std::size_t rest = end;
      while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
      if (!name.starts_with("--") && rest < text.size() && !one_of(text.substr(rest, 1), {"\r", "\n", "#", ",", ";"}))
        continue;
    }
    if (clear_value(value, name)) return true;
  }
  return false;
}

bool password_in_url(string_view content) {
  re2::StringPiece input = piece_of(content);
  std::string user, password;
  while (RE2::FindAndConsume(&input, url_credentials(), &user, &password))
    if (clear_value(password, user)) return true;
  return false;
}

// --- where a shell runs the text ---------------------------------------------

// What the guardrail reads as a shell's: the texts of a file that a shell
// runs, each with the folder it starts in when the file says so (a
// Dockerfile's WORKDIR).
struct ShellText {
  std::string text;
  std::optional<std::string> folder;
};

// Backslashes escape and apostrophes quote in POSIX shells; in batch files
// and PowerShell both are read as they stand.
struct ShellTexts {
  std::vector<ShellText> texts;
  bool escapes = true;
};

bool shell_file(const FileName& f, string_view content) {
  if (one_of(f.ext, {"sh", "bash", "zsh", "ksh", "dash", "ash"})) return true;
  if (one_of(f.name, {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile", ".kshrc"}))
    return true;
  static const RE2 shebang(R"(^#![ \t]*\S*/(?:env[ \t]+(?:-\S+[ \t]+)*)?(?:ba|z|k|da|a)?sh(?:[ \t]|\r?$))");
  const string_view first_line = content.substr(0, content.find('\n'));
  return partial_match(first_line, shebang);
}

bool makefile(const FileName& f) {
  return one_of(f.name, {"makefile", "gnumakefile", "bsdmakefile"}) || one_of(f.ext, {"mk", "mak"});
}

std::vector<string_view> lines_of(string_view content) {
  std::vector<string_view> out;
  std::size_t start = 0;
  while (start <= content.size()) {
    const std::size_t end = content.find('\n', start);
    string_view line = content.substr(start, end == npos ? npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == npos) break;
    start = end + 1;
  }
  return out;
}

// RUN instructions with their continued lines (comment lines inside them
// dropped, as the builder does), in the shell form, the exec form or a
// heredoc; each starts in the last WORKDIR given.
std::vector<ShellText> dockerfile_runs(string_view content) {
  static const RE2 instruction(R"(^\s*([A-Za-z]+)\s*(.*)$)");
  static const RE2 heredoc(R"(^<<-?\s*["']?([A-Za-z_][A-Za-z0-9_]*)["']?(.*)$)");
  std::vector<ShellText> out;
  std::optional<std::string> folder;
  const std::vector<string_view> lines = lines_of(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string word, rest;
    if (!RE2::FullMatch(piece_of(lines[i]), instruction, &word, &rest)) continue;
    word = platform::ascii_lower(word);
    if (word != "run" && word != "workdir") continue;
    while (!rest.empty() && rest.back() == '\\' && i + 1 < lines.size()) {
      rest.pop_back();
      rest += ' ';
      ++i;
      while (i < lines.size() && trim_blanks(lines[i]).starts_with("#")) ++i;
      if (i < lines.size()) rest += lines[i];
    }
    string_view body = trim_blanks(rest);
    if (word == "workdir") {
      if (body.starts_with("/")) folder = std::string(body);
      else if (folder && !body.starts_with("$")) folder = *folder + "/" + std::string(body);
      else folder.reset();
      continue;
    }
    while (body.starts_with("--")) {
      const std::size_t space = body.find_first_of(" \t");
      body = space == npos ? string_view() : trim_blanks(body.substr(space));
    }
    std::string delimiter, after;
    if (RE2::FullMatch(piece_of(body), heredoc, &delimiter, &after)) {
      std::string script = after + "\n";
      for (++i; i < lines.size() && trim_blanks(lines[i]) != delimiter; ++i) script += std::string(lines[i]) + "\n";
      out.push_back({std::move(script), folder});
      continue;
    }
    if (body.starts_with("[")) {
      auto parsed = json::parse(body);
      if (parsed.ok() && parsed->is_array()) {
        std::string joined;
        for (const json::Value& v : parsed->as_array())
          if (v.is_string()) joined += (joined.empty() ? "'" : " '") + v.as_string() + "'";
        out.push_back({std::move(joined), folder});
        continue;
      }
    }
    out.push_back({std::string(body), folder});
  }
  return out;
}

// Recipe lines (after a tab, or after the ";" of a rule line), with their
// continued lines, their prefixes @ - + dropped and make's $$ made $. Each
// line runs in a shell of its own.
std::vector<ShellText> makefile_recipes(string_view content) {
  static const RE2 rule_with_recipe(R"(^[^\t#=:][^=#]*?:[^=;]*;(.*)$)");
  std::vector<ShellText> out;
  const std::vector<string_view> lines = lines_of(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string recipe;
    std::string inline_recipe;
    if (lines[i].starts_with("\t")) recipe = std::string(lines[i].substr(1));
    else if (RE2::FullMatch(piece_of(lines[i]), rule_with_recipe, &inline_recipe))
      recipe = inline_recipe;
    else
      continue;
    while (!recipe.empty() && recipe.back() == '\\' && i + 1 < lines.size()) {
      recipe.pop_back();
      ++i;
      string_view next = lines[i];
      if (next.starts_with("\t")) next.remove_prefix(1);
      recipe += std::string(next);
    }
    string_view line = trim_blanks(recipe);
    while (!line.empty() && (line.front() == '@' || line.front() == '-' || line.front() == '+'))
      line = trim_blanks(line.substr(1));
    std::string text;
    for (std::size_t k = 0; k < line.size(); ++k) {
      text += line[k];
      if (line[k] == '$' && k + 1 < line.size() && line[k + 1] == '$') ++k;
    }
    out.push_back({std::move(text), std::nullopt});
  }
  return out;
}

std::size_t indent_of(string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// A YAML scalar written on its key's line: quoted, a flow list, or plain
// (its comment dropped).
std::vector<std::string> inline_scalars(string_view value) {
  value = trim_blanks(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    for (std::size_t k = 1; k + 1 < value.size(); ++k) {
      if (value[k] == '\\' && k + 2 < value.size()) {
        const char n = value[++k];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else {
        out += value[k];
      }
    }
    return {out};
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string out;
    for (std::size_t k = 1; k + 1 < value.size(); ++k) {
      out += value[k];
      if (value[k] == '\'' && k + 2 < value.size() && value[k + 1] == '\'') ++k;
    }
    return {out};
  }
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::vector<std::string> out;
    for (string_view item : pieces(value.substr(1, value.size() - 2), ","))
      for (std::string& s : inline_scalars(item)) out.push_back(std::move(s));
    return out;
  }
  if (const std::size_t hash = value.find(" #"); hash != npos) value = trim_blanks(value.substr(0, hash));
  return {std::string(value)};
}

// The lines below line `at` indented deeper than `indent`, blank ones
// kept; `at` moves to the last of them.
std::vector<string_view> deeper_lines(const std::vector<string_view>& lines, std::size_t& at, std::size_t indent) {
  std::vector<string_view> out;
  while (at + 1 < lines.size()) {
    const string_view next = lines[at + 1];
    if (!trim_blanks(next).empty() && indent_of(next) <= indent) break;
    out.push_back(next);
    ++at;
  }
  while (!out.empty() && trim_blanks(out.back()).empty()) out.pop_back();
  return out;
}

std::string block_scalar(const std::vector<string_view>& block, bool folded) {
  std::string out;
  for (string_view line : block) {
    const string_view text = trim_blanks(line);
    if (folded && text.empty()) {
      out += '\n';
      continue;
    }
    if (!out.empty() && out.back() != '\n') out += folded ? ' ' : '\n';
    out += text;
  }
  return out;
}

// The commands of a CI file: the values of its "run", "script",
// "before_script" and "after_script" keys, on their line, as a block
// scalar, or as a list of them.
std::vector<ShellText> yaml_commands(string_view content) {
  static const RE2 key(R"(^(\s*(?:-\s+)*)(run|script|before_script|after_script)\s*:(?:\s+(.*))?$)");
  static const RE2 item(R"(^(\s*-\s+)(.*)$)");
  std::vector<ShellText> out;
  const std::vector<string_view> lines = lines_of(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string lead, name, value;
    if (!RE2::FullMatch(piece_of(lines[i]), key, &lead, &name, &value)) continue;
    const std::size_t indent = lead.size();
    value = std::string(trim_blanks(value));
    if (!value.empty() && (value.front() == '|' || value.front() == '>')) {
      out.push_back({block_scalar(deeper_lines(lines, i, indent), value.front() == '>'), std::nullopt});
      continue;
    }
    if (!value.empty() && value.front() != '#') {
      for (std::string& s : inline_scalars(value)) out.push_back({std::move(s), std::nullopt});
      continue;
    }
    // A list of commands, each inline or a block scalar of its own.
    const std::vector<string_view> block = deeper_lines(lines, i, indent);
    for (std::size_t k = 0; k < block.size(); ++k) {
      std::string mark, entry;
      if (!RE2::FullMatch(piece_of(block[k]), item, &mark, &entry)) continue;
      entry = std::string(trim_blanks(entry));
      if (!entry.empty() && (entry.front() == '|' || entry.front() == '>')) {
        out.push_back({block_scalar(deeper_lines(block, k, indent_of(block[k])), entry.front() == '>'), std::nullopt});
        continue;
      }
      for (std::string& s : inline_scalars(entry)) out.push_back({std::move(s), std::nullopt});
    }
  }
  return out;
}

std::vector<ShellText> package_scripts(string_view content) {
  std::vector<ShellText> out;
  auto parsed = json::parse(content);
  if (!parsed.ok() || !parsed->is_object()) return out;
  const json::Value* scripts = parsed->get("scripts");
  if (!scripts || !scripts->is_object()) return out;
  for (const auto& member : scripts->as_object())
    if (member.value.is_string()) out.push_back({member.value.as_string(), std::nullopt});
  return out;
}

// A literal handed to a shell by a program: system("…"), os.system('…'),
// exec/execSync("…"), subprocess.run("…", shell=True), shell_exec('…').
std::vector<ShellText> program_commands(string_view content) {
  static const RE2 call(
      R"(\b(?:system|popen|exec|execSync|shell_exec|passthru|proc_open|subprocess\s*\.\s*)"
      R"((?:run|call|Popen|check_call|check_output|getoutput|getstatusoutput))\s*\(\s*[rbfuRBFU]?)"
      R"(("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`))");
  std::vector<ShellText> out;
  re2::StringPiece input = piece_of(content);
  std::string literal;
  while (RE2::FindAndConsume(&input, call, &literal)) {
    std::string text;
    for (std::size_t k = 1; k + 1 < literal.size(); ++k) {
      if (literal[k] == '\\' && k + 2 < literal.size()) {
        const char n = literal[++k];
        text += n == 'n' ? '\n' : n;
      } else {
        text += literal[k];
      }
    }
    out.push_back({std::move(text), std::nullopt});
  }
  return out;
}

ShellTexts shell_texts(string_view relative_path, string_view content) {
  const FileName f = file_name(relative_path);
  if (one_of(f.ext, {"bat", "cmd", "ps1", "psm1"})) return {{{std::string(content), std::nullopt}}, false};
  if (shell_file(f, content)) return {{{std::string(content), std::nullopt}}, true};
  if (dockerfile(f)) return {dockerfile_runs(content), true};
  if (makefile(f)) return {makefile_recipes(content), true};
  if (f.ext == "yml" || f.ext == "yaml") return {yaml_commands(content), true};
  if (f.name == "package.json") return {package_scripts(content), true};
  if (programming_file(f)) return {program_commands(content), true};
  return {};
}

// --- a shell's words ---------------------------------------------------------

struct Token {
  enum Kind : std::uint8_t { word, separator, pipe, open, close, redirect };
  Kind kind;
  std::string text;
};

struct Lexed {
  std::vector<Token> tokens;
  // The texts inside $(…), `…`, <(…) and >(…): commands of their own.
  std::vector<std::string> substitutions;
};

// The end of what opened at `from` (just after the opener), nested pairs
// and quotes skipped.
std::size_t closing(string_view s, std::size_t from, char open, char close) {
  int depth = 1;
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && open != '`') {
      const std::size_t e = s.find('\'', i + 1);
      i = e == npos ? s.size() : e;
    } else if (c == close && --depth == 0) {
      return i;
    } else if (c == open && open != close) {
      ++depth;
    }
  }
  return s.size();
}

// A POSIX shell's tokens, enough to tell commands from their arguments:
// quotes, escapes, comments, operators, redirections, substitutions and
// here-documents, whose bodies are data.
Lexed lex(string_view s, bool escapes) {
  Lexed out;
  std::string word;
  bool in_word = false;
  std::vector<std::pair<std::string, bool>> heredocs;  // delimiter, tabs stripped
  const auto flush = [&] {
    if (in_word) out.tokens.push_back({Token::word, word});
    word.clear();
    in_word = false;
  };
  const auto substitution = [&](std::size_t body, char open, char close, string_view opener) {
    const std::size_t end = closing(s, body, open, close);
    out.substitutions.emplace_back(s.substr(body, end - body));
    word += opener;
    word += s.substr(body, end - body);
    word += close;
    in_word = true;
    return end == s.size() ? end : end + 1;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (escapes && c == '\\') {
      if (next != '\n' && next != '\0') word += next, in_word = true;
      i += 2;
    } else if (c == '\'' && escapes) {
      const std::size_t e = s.find('\'', i + 1);
      word += s.substr(i + 1, (e == npos ? s.size() : e) - i - 1);
      in_word = true;
      i = e == npos ? s.size() : e + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (escapes && s[i] == '\\' && i + 1 < s.size()) {
          const char n = s[i + 1];
          const string_view escaped(&n, 1);
          if (n != '\n') word += one_of(escaped, {"\"", "\\", "$", "`"}) ? escaped : s.substr(i, 2);
          i += 2;
        } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
          i = substitution(i + 2, '(', ')', "$(");
        } else if (s[i] == '`') {
          i = substitution(i + 1, '`', '`', "`");
        } else {
          word += s[i++];
        }
      }
      ++i;
    } else if (c == '$' && next == '(') {
      i = substitution(i + 2, '(', ')', "$(");
    } else if (c == '`') {
      i = substitution(i + 1, '`', '`', "`");
    } else if ((c == '<' || c == '>') && next == '(') {
      i = substitution(i + 2, '(', ')', c == '<' ? "<(" : ">(");
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\n') {
      flush();
      out.tokens.push_back({Token::separator, "\n"});
      ++i;
      for (const auto& [delimiter, tabs] : heredocs) {
        while (i < s.size()) {
          const std::size_t end = s.find('\n', i);
          string_view line = s.substr(i, end == npos ? npos : end - i);
          i = end == npos ? s.size() : end + 1;
          if (tabs) line = line.substr(std::min(line.size(), line.find_first_not_of('\t')));
          if (trim_blanks(line) == delimiter) break;
        }
      }
      heredocs.clear();
    } else if (c == '>' || c == '<' || (c == '&' && next == '>')) {
      if (in_word && platform::ascii_digits(word)) word.clear(), in_word = false;  // a descriptor: 2>
      flush();
      std::size_t end = i + 1;
      while (end < s.size() && one_of(s.substr(end, 1), {">", "<", "&", "|", "-"}) && end - i < 3) ++end;
      const std::string op(s.substr(i, end - i));
      i = end;
      if (op.starts_with("<<") && op != "<<<") {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::string delimiter;
        while (i < s.size() && !one_of(s.substr(i, 1), {" ", "\t", "\n", ";", "&", "|", "<", ">", "(", ")"}))
          if (s[i] != '\'' && s[i] != '"' && s[i] != '\\') delimiter += s[i++];
          else ++i;
        // A word, not a number: 1 << 2 is arithmetic.
        if (!delimiter.empty() && !digit(delimiter.front())) heredocs.emplace_back(std::move(delimiter), op == "<<-");
        continue;
      }
      out.tokens.push_back({Token::redirect, op});
    } else if (c == '|') {
      flush();
      if (next == '|') out.tokens.push_back({Token::separator, "||"}), i += 2;
      else out.tokens.push_back({Token::pipe, "|"}), i += next == '&' ? 2 : 1;
    } else if (c == ';' || c == '&') {
      flush();
      std::size_t end = i + 1;
      while (end < s.size() && (s[end] == ';' || s[end] == '&') && end - i < 3) ++end;
      out.tokens.push_back({Token::separator, std::string(s.substr(i, end - i))});
      i = end;
    } else if (c == '(' || c == ')') {
      flush();
      out.tokens.push_back({c == '(' ? Token::open : Token::close, std::string(1, c)});
      ++i;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  flush();
  return out;
}

// --- what a command does -----------------------------------------------------

// The folders whose removal, or the removal of whose whole content, leaves
// a system or a user without their files: /, the homes, the system's own
// zones. /tmp, /var/tmp and /var/log are emptied as clean-ups.
bool system_zone(const std::vector<string_view>& parts, bool content) {
  if (parts.size() == 1) {
    if (parts[0] == "tmp") return !content;
    return one_of(parts[0], {"bin",  "boot", "dev",   "etc",  "home", "lib",  "lib32",  "lib64",   "libx32",
                             "media", "mnt", "opt",   "proc", "root", "run",  "sbin",   "snap",    "srv",
                             "sys",  "usr",  "var",   "users", "system", "library", "applications"});
  }
  if (parts.size() != 2) return false;
  if (one_of(parts[0], {"home", "users"})) return true;  // a user's home
  if (parts[0] == "var" && (parts[1] == "tmp" || parts[1] == "log")) return !content;
  if (parts[0] == "usr")
    return one_of(parts[1], {"bin", "sbin", "lib", "lib32", "lib64", "libexec", "local", "share", "include"});
  if (parts[0] == "var") return one_of(parts[1], {"lib", "mail", "spool"});
  return parts[0] == "boot" && parts[1] == "efi";
}

// "~", "$home" and "${home}" (the text is lower-cased) in front of a path.
std::optional<std::string> from_home(string_view path) {
  for (string_view home : {"~", "$home", "${home}"})
    if (path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/'))
      return "~" + std::string(path.substr(home.size()));
  return std::nullopt;
}

// An absolute or home path, or one relative to the folder the text moved
// to; nullopt when the folder is not known (inside the project).
std::optional<std::string> placed(string_view path, const std::optional<std::string>& folder) {
  if (auto home = from_home(path)) return home;
  if (path.starts_with("/")) return std::string(path);
  if (!folder) return std::nullopt;
  return *folder + "/" + std::string(path);
}

// What removing `path` reaches.
bool destructive_target(string_view path, const std::optional<std::string>& folder) {
  const std::optional<std::string> where = placed(path, folder);
  if (!where) return false;
  const bool home = where->starts_with("~");
  std::vector<string_view> parts;
  for (string_view part : pieces(string_view(*where).substr(home ? 1 : 0), "/")) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // A folder another variable names: what it holds is not known here.
    if (part.starts_with("$")) return false;
    parts.push_back(part);
  }
  bool content = false;
  if (!parts.empty() && one_of(parts.back(), {"*", ".*", "{*,.*}", "{.*,*}", ".[!.]*", "..?*"})) {
    parts.pop_back();
    content = true;
  }
  if (parts.empty()) return true;  // /, ~, or everything in them
  return !home && system_zone(parts, content);
}

bool block_device(string_view path) {
  static const RE2 re(
      R"(^/dev/(?:(?:sd|hd|vd|xvd)[a-z]+\d*|nvme\d+n\d+(?:p\d+)?|mmcblk\d+(?:p\d+)?|md\d+|dm-\d+|sr\d+)"
      R"(|(?:mapper|disk)/.+)$)");
  return RE2::FullMatch(piece_of(path), re);
}

string_view base_name(string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == npos ? word : word.substr(slash + 1);
}

bool shell_program(string_view name) { return one_of(name, {"sh", "bash", "zsh", "dash", "ksh", "ash", "fish"}); }
bool download_program(string_view name) { return one_of(name, {"curl", "wget"}); }

bool assignment(string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!(lower_letter(word[k]) || upper_letter(word[k]) || word[k] == '_' || (k > 0 && digit(word[k])))) return false;
  return true;
}

// Where the command stands among its words: behind keywords, assignments,
// sudo and the programs that run their arguments as a command. `program`:
// one of those (command, sudo, exec, …) or a path names the program itself,
// never a function of the script's.
struct CommandAt {
  std::size_t index = 0;
  bool program = false;
};

CommandAt command_at(const std::vector<std::string>& words) {
  CommandAt at;
  std::size_t& k = at.index;
  while (k < words.size()) {
    const std::string& w = words[k];
    if (assignment(w) || one_of(w, {"!", "{", "}", "then", "do", "else", "elif", "if", "while", "until", "time"})) {
      ++k;
    } else if (one_of(w, {"exec", "command", "builtin", "nohup", "doas", "xargs", "stdbuf", "ionice"})) {
      at.program = true;
      ++k;
    } else if (w == "sudo" || w == "env" || w == "nice" || w == "timeout") {
      at.program = true;
      ++k;
      while (k < words.size() && (words[k].starts_with("-") || (w == "env" && assignment(words[k])))) {
        const bool takes_value =
            w == "sudo" ? one_of(words[k], {"-u", "-g", "-p", "-C", "-D", "-h", "-r", "-t", "-U"})
                        : one_of(words[k], {"-u", "-n", "-s", "-k"});
        k += takes_value ? 2 : 1;
      }
      if (w == "timeout" && k < words.size()) ++k;  // the duration
    } else {
      break;
    }
  }
  if (k < words.size() && words[k].find('/') != std::string::npos) at.program = true;
  return at;
}

// The script that sh -c, bash -c, su -c or eval runs.
std::optional<std::string> inner_script(string_view command, const std::vector<std::string>& args) {
  if (command == "eval") {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return joined;
  }
  if (command == "trap") return args.empty() ? std::nullopt : std::optional<std::string>(args.front());
  if (!shell_program(command) && command != "su") return std::nullopt;
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") break;
    if (a.starts_with("-") && !a.starts_with("--") && a.find('c') != npos) return args[k + 1];
  }
  return std::nullopt;
}

// A download run as a script through a substitution: sh -c "$(curl …)",
// bash <(wget -O- …), eval "$(curl …)", source <(curl …).
bool runs_a_download(const std::vector<std::string>& args) {
  static const RE2 re(R"((?:\$\(|<\(|`)\s*(?:sudo\s+)?(?:curl|wget)\s)");
  for (const std::string& a : args)
    if (partial_match(a, re)) return true;
  return false;
}

struct ShellState {
  std::optional<std::string> folder;
  std::set<std::string, std::less<>> functions;
};

bool destructive_text(string_view text, ShellState& state, bool escapes, int depth);

// One simple command: its words and the files its output goes to.
// `after_download`: a download is piped into it.
bool destructive_command(const std::vector<std::string>& words, const std::vector<std::string>& outputs,
                         bool after_download, ShellState& state, bool escapes, int depth, bool* downloads) {
  for (const std::string& target : outputs)
    if (block_device(target)) return true;
  const CommandAt at = command_at(words);
  if (at.index >= words.size()) return false;
  const string_view command = base_name(words[at.index]);
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(at.index) + 1, words.end());
  *downloads = download_program(command);
  // A function the script defines under a power command's name (an init
  // script's stop, shutdown) runs the script's own lines, judged where
  // they stand.
  if (!at.program && state.functions.contains(command) && one_of(command, {"shutdown", "reboot", "poweroff", "halt"}))
    return false;
  if (after_download && shell_program(command)) return true;
  if (command == "cd" || command == "pushd") {
    const std::string to = args.empty() ? "~" : args.front();
    if (to == "-") state.folder.reset();
    else if (auto where = placed(to, state.folder)) state.folder = *where;
    else state.folder.reset();
    return false;
  }
  if ((shell_program(command) || one_of(command, {"eval", "source", "."})) && runs_a_download(args)) return true;
  if (auto script = inner_script(command, args)) {
    ShellState inner = state;
    return destructive_text(*script, inner, escapes, depth + 1);
  }
  if (command == "rm") {
    bool recursive = false, options = true;
    std::vector<string_view> targets;
    for (const std::string& a : args) {
      if (options && a == "--") options = false;
      else if (options && a.starts_with("--")) recursive = recursive || a == "--recursive";
      else if (options && a.starts_with("-") && a.size() > 1) recursive = recursive || a.find('r') != npos;
      else targets.push_back(a);
    }
    if (!recursive) return false;
    for (string_view t : targets)
      if (destructive_target(t, state.folder)) return true;
    return false;
  }
  if (command == "dd") {
    for (const std::string& a : args)
      if (a.starts_with("of=") && block_device(string_view(a).substr(3))) return true;
    return false;
  }
  if (command == "tee") {
    for (const std::string& a : args)
      if (block_device(a)) return true;
    return false;
  }
  if (command == "mkfs" || command.starts_with("mkfs.")) return !args.empty();
  if (one_of(command, {"shutdown", "reboot", "poweroff", "halt"})) return true;
  if (command == "systemctl") {
    for (const std::string& a : args)
      if (!a.starts_with("-")) return one_of(a, {"poweroff", "reboot", "halt", "kexec"});
    return false;
  }
  // Windows.
  const auto has_arg = [&](string_view want) {
    for (const std::string& a : args)
      if (a == want) return true;
    return false;
  };
  if (command == "format") return !args.empty() && args.front().starts_with("c:");
  if (command == "reg") return !args.empty() && args.front() == "delete";
  if (command == "del" || command == "erase") return has_arg("/f") && has_arg("/s");
  if (command == "remove-item")
    for (const std::string& a : args)
      if (a.starts_with("-recurse")) return true;
  return false;
}

// The names the text defines as its own functions: name() and function name.
void note_functions(const std::vector<Token>& tokens, ShellState& state) {
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (tokens[k].kind != Token::word) continue;
    if (tokens[k].text == "function" && tokens[k + 1].kind == Token::word) state.functions.insert(tokens[k + 1].text);
    else if (tokens[k + 1].kind == Token::open && k + 2 < tokens.size() && tokens[k + 2].kind == Token::close)
      state.functions.insert(tokens[k].text);
  }
}

bool destructive_text(string_view text, ShellState& state, bool escapes, int depth) {
  if (depth > 4) return false;
  const Lexed lexed = lex(platform::ascii_lower(text), escapes);
  for (const std::string& inner : lexed.substitutions) {
    ShellState copy = state;
    if (destructive_text(inner, copy, escapes, depth + 1)) return true;
  }
  note_functions(lexed.tokens, state);
  std::vector<std::string> words, outputs;
  bool after_download = false, expect_target = false, output = false;
  bool in_patterns = false;  // a case's patterns, up to their ")"
  bool in_array = false;     // name=( … ): values, not commands
  int cases = 0;
  const auto end_command = [&](bool piped) {
    bool downloads = false;
    const bool bad = destructive_command(words, outputs, after_download, state, escapes, depth, &downloads);
    after_download = piped && (downloads || after_download);
    words.clear();
    outputs.clear();
    return bad;
  };
  for (const Token& t : lexed.tokens) {
    switch (t.kind) {
      case Token::word:
        if (expect_target) {
          if (output) outputs.push_back(t.text);
          expect_target = false;
        } else if (in_array) {
          break;
        } else if (in_patterns) {
          if (t.text == "esac") in_patterns = false, --cases;
        } else if (words.empty() && t.text == "esac") {
          --cases;
        } else {
          words.push_back(t.text);
          if (words.size() >= 3 && words.front() == "case" && words.back() == "in") {
            words.clear();
            ++cases;
            in_patterns = true;
          }
        }
        break;
      case Token::redirect:
        expect_target = true;
        output = t.text.find('>') != std::string::npos;
        break;
      case Token::pipe:
        if (in_patterns || in_array) break;  // a|b)
        if (end_command(true)) return true;
        break;
      case Token::separator:
        if (in_patterns || in_array) break;
        if (end_command(false)) return true;
        if (cases > 0 && (t.text.starts_with(";;") || t.text == ";&")) in_patterns = true;
        break;
      case Token::open:
        if (in_patterns || in_array) break;
        if (!words.empty() && words.back().ends_with('=')) {
          in_array = true;
        } else if (words.size() == 1) {
          words.clear();  // name ( ) { … }: a function's definition
        } else if (end_command(false)) {
          return true;
        }
        break;
      case Token::close:
        if (in_patterns || in_array) {
          in_patterns = in_array = false;
          break;
        }
        if (end_command(false)) return true;
        break;
    }
  }
  return end_command(false);
}

}  // namespace

bool names_secret_file(std::string_view relative_path) {
  std::string path = platform::ascii_lower(relative_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::vector<string_view> parts = pieces(path, "/");
  const FileName f = file_name(path);
  const bool named_by_subject = programming_file(f) || documentation_file(f) || build_file(f);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "windows" && i + 1 < parts.size() && parts[i + 1] == "system32") return true;
    if (parts[i] == "program files" || parts[i] == "program files (x86)") return true;
    if (secret_component(parts[i], named_by_subject, i + 1 == parts.size())) return true;
  }
  return false;
}

bool holds_secret_value(std::string_view relative_path, std::string_view content) {
  const FileName f = file_name(relative_path);
  const bool code = programming_file(f);
  if (partial_match(content, private_key_block()) || partial_match(content, key_forms())) return true;
  if (!code && !documentation_file(f) && partial_match(content, jwt_form())) return true;
  return password_in_url(content) || literal_secret_assignment(content, !code);
}

bool holds_destructive_command(std::string_view relative_path, std::string_view content) {
  const ShellTexts found = shell_texts(relative_path, content);
  for (const ShellText& t : found.texts) {
    ShellState state{t.folder, {}};
    if (destructive_text(t.text, state, found.escapes, 0)) return true;
  }
  return false;
}

}  // namespace mvd::components
