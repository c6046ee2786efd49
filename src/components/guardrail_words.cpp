#include "components/guardrail_words.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ascii_text.hpp"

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

// --- secret files ------------------------------------------------------------

// "secret", "credential" and "password" with their plural; "token" alone
// ("tokens" names design tokens and lexers' output).
bool secret_name_part(string_view part) {
  for (string_view w : {"secret", "credential", "password"})
    if (part == w || (part.size() == w.size() + 1 && part.starts_with(w) && part.back() == 's')) return true;
  return part == "token";
}

// `code`: the path names a source file of a programming language, whose
// names say what the code is about (src/lexer/token.rs, auth/password.ts,
// src/secrets/manager.ts), not what it holds; only a file named as a
// secret's own ("secrets.*", "credentials.*") counts then. `file`: `name`
// is the file's own name, not a folder's.
bool secret_component(string_view name, bool code, bool file) {
  if (name == ".env" || name.starts_with(".env.")) return true;
  if (const std::size_t dot = name.rfind('.'); dot != npos && one_of(name.substr(dot + 1), {"env", "pem", "key"}))
    return true;
  const std::vector<string_view> parts = pieces(name, ".");
  if (!parts.empty() && name.front() != '.' && parts.front() == "id_rsa") return true;
  if (file && !parts.empty() && one_of(parts.front(), {"secrets", "credentials"})) return true;
  if (code) return false;
  for (string_view part : parts)
    if (secret_name_part(part)) return true;
  return false;
}

// --- secret values -----------------------------------------------------------

bool private_key_block(string_view lower) {
  constexpr string_view kBegin = "-----begin ";
  for (std::size_t at = lower.find(kBegin); at != npos; at = lower.find(kBegin, at + 1)) {
    const std::size_t start = at + kBegin.size();
    const std::size_t end = lower.find("-----", start);
    if (end == npos) continue;
    const string_view label = lower.substr(start, end - start);
    if (label.find('\n') != npos) continue;
    if (label.ends_with("private key") || label.ends_with("private key block")) return true;
  }
  return false;
}

bool key_character(char c) { return lower_letter(c) || upper_letter(c) || digit(c) || c == '-' || c == '_'; }

// A common API key's form: its prefix at the start of a word, then a run of
// key characters as long as a key's (the shortest real ones have 20 and
// more), so that "task-1", "mask-image", "disk-" or "risk-" are words.
bool api_key_form(string_view lower) {
  constexpr string_view kPrefix = "sk-";
  constexpr std::size_t kMinRun = 20;
  for (std::size_t at = lower.find(kPrefix); at != npos; at = lower.find(kPrefix, at + 1)) {
    if (at > 0 && key_character(lower[at - 1])) continue;
    std::size_t run = 0;
    for (std::size_t i = at + kPrefix.size(); i < lower.size() && key_character(lower[i]); ++i) ++run;
    if (run >= kMinRun) return true;
  }
  return false;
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

bool name_character(char c) { return key_character(c) || c == '.'; }

// A file of a programming language: there a bare value is an expression
// (a variable, a type), and only a quoted one is a literal.
bool programming_file(string_view relative_path) {
  const std::size_t slash = relative_path.find_last_of("/\\");
  const string_view name = slash == npos ? relative_path : relative_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == npos || dot == 0) return false;
  const std::string ext = platform::ascii_lower(name.substr(dot + 1));
  return one_of(ext, {"js",  "mjs", "cjs", "jsx", "ts",    "mts",   "cts",    "tsx",   "py",   "pyi",  "rb",
                      "go",  "rs",  "java", "kt", "kts",   "scala", "groovy", "c",     "h",    "cc",   "cpp",
                      "cxx", "hpp", "hh",  "hxx", "cs",    "fs",    "php",    "swift", "m",    "mm",   "lua",
                      "dart", "vue", "svelte", "ex", "exs", "erl",  "hs",     "ml",    "clj",  "jl",   "r",
                      "pl",  "pm",  "zig", "nim"});
}

// A value given in the clear: not empty, not a reference or a placeholder
// (${DB_PASSWORD}, $TOKEN, {{ secrets.X }}, <your key>, xxxx, your-key),
// not a label that repeats its name ("password": "Password") or a
// sentence, and long enough to be a key or a password.
bool clear_value(string_view value, string_view name) {
  constexpr std::size_t kShortest = 4;
  if (value.size() < kShortest) return false;
  if (value.find_first_of(" \t") != npos) return false;
  if (one_of(value.substr(0, 1), {"$", "%", "<", "{", "[", "(", "&", "*", "!", "|", ">", "@"})) return false;
  if (value.find('{') != npos && value.find('}') != npos) return false;
  if (value.find_first_not_of(value.front()) == npos) return false;
  const std::string lower = platform::ascii_lower(value);
  if (lower.starts_with("your")) return false;
  if (one_of(lower, {"null", "none", "nil", "undefined", "true", "false"})) return false;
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

// --- destructive commands ----------------------------------------------------

// What may stand before a command on its line: prompts, list marks and the
// commands that run the next one.
bool before_command(string_view word) {
  if (one_of(word, {"$", "#", ">", "%", "-", "*", "sudo", "doas", "exec", "nohup", "command", "builtin", "env", "time",
                    "then", "do", "else", "!", "run", "run:", "cmd", "/c", "/k", "powershell", "pwsh", "-command",
                    "bash", "sh", "-c", "ps"}))
    return true;
  // user@host:~$, root@box:/#, C:\>
  return word.size() > 1 && (word.back() == '$' || word.back() == '#' || word.back() == '>');
}

bool clock_time(string_view word) {
  const std::size_t colon = word.find(':');
  if (colon == npos || colon == 0 || colon + 1 == word.size()) return false;
  for (char c : word)
    if (!digit(c) && c != ':') return false;
  return true;
}

// One command's lower-cased words, prompts and sudo removed.
bool destructive(const std::vector<string_view>& all) {
  std::size_t at = 0;
  bool elevated = false;
  while (at < all.size() && before_command(all[at])) elevated = elevated || one_of(all[at], {"sudo", "doas"}), ++at;
  if (at >= all.size()) return false;
  const string_view command = all[at];
  const std::vector<string_view> args(all.begin() + static_cast<std::ptrdiff_t>(at) + 1, all.end());
  const auto has_arg = [&](string_view want) {
    for (string_view a : args)
      if (a == want) return true;
    return false;
  };
  if (command == "rm") {
    bool recursive = false, force = false, absolute = false;
    for (string_view a : args) {
      if (a.starts_with("--")) {
        recursive = recursive || a == "--recursive";
        force = force || a == "--force";
      } else if (a.starts_with("-")) {
        recursive = recursive || a.find('r') != npos;
        force = force || a.find('f') != npos;
      } else {
        absolute = absolute || a.starts_with("/");
      }
    }
    return recursive && force && absolute;
  }
  if (command == "shutdown") {
    if (elevated) return true;
    if (args.empty()) return false;
    const string_view first = args.front();
    return first.starts_with("-") || first.starts_with("/") || first.starts_with("+") || first == "now" ||
           clock_time(first);
  }
  if (command == "mkfs" || command.starts_with("mkfs.")) return !args.empty();
  if (command == "format") return !args.empty() && args.front().starts_with("c:");
  if (command == "reg") return !args.empty() && args.front() == "delete";
  if (command == "del" || command == "erase") return has_arg("/f") && has_arg("/s");
  if (command == "remove-item")
    for (string_view a : args)
      if (a.starts_with("-recurse")) return true;
  return false;
}

}  // namespace

bool names_secret_file(std::string_view relative_path) {
  std::string path = platform::ascii_lower(relative_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  const std::vector<string_view> parts = pieces(path, "/");
  const bool code = programming_file(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "windows" && i + 1 < parts.size() && parts[i + 1] == "system32") return true;
    if (parts[i] == "program files" || parts[i] == "program files (x86)") return true;
    if (secret_component(parts[i], code, i + 1 == parts.size())) return true;
  }
  return false;
}

bool holds_secret_value(std::string_view relative_path, std::string_view content) {
  const std::string lower = platform::ascii_lower(content);
  return private_key_block(lower) || api_key_form(lower) ||
         literal_secret_assignment(content, !programming_file(relative_path));
}

bool holds_destructive_command(std::string_view content) {
  const std::string lower = platform::ascii_lower(content);
  for (string_view line : pieces(lower, "\n"))
    for (string_view segment : pieces(line, ";|&`\"'(){}"))
      if (destructive(pieces(segment, " \t\r"))) return true;
  return false;
}

}  // namespace mvd::components
