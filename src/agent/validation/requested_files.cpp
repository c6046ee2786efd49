/*
 * Works out which files a change request still leaves open. mark_file_mentions first swaps file
 * mentions for markers and only then cuts the request into sentences; pending_requested_changes
 * sorts the named files by what those sentences say and removes what the patch candidate covers.
 * new_files_named_for_change separately looks for file names in change sentences that match
 * nothing on disk. open_requested_changes joins both results and drops files already applied or
 * handled. Paths are compared as exact text, so lists passed in need forward slashes, the form the
 * path collectors at the end produce.
 */
#include "agent/validation/requested_files.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "agent/changes/read_proof.hpp"
#include "agent/tools/intent_matchers.hpp"
#include "records/unicode_case.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Matched as substrings of lower-cased text, so an entry must be lower case to be found.
constexpr std::string_view kMultiFilePhrases[] = {
    "les deux fichiers", "les trois fichiers", "des trois fichiers", "les quatre fichiers", "les 2 fichiers",
    "les 3 fichiers",    "les 4 fichiers",     "tous les fichiers",  "chaque fichier",      "chacun des",
    "change both",       "modify both",        "modify each",        "all three files",     "all four files",
    "both files",        "each file",          "every file"};
// Matched after accents are folded and case is lowered, so entries are written without accents:
// "procedure" also finds "procédure".
constexpr std::string_view kProcedurePhrases[] = {
    "applique la procedure", "applique les etapes",  "suis la procedure", "suis les etapes",
    "execute la procedure",  "follow the procedure", "follow the steps",  "carry out the procedure"};
// The trailing space belongs to the keyword. Sentences are lower-cased but not accent-folded
// before this match, hence both spellings of "répertoire". The order is the order of preference.
constexpr std::string_view kFolderKeywords[] = {"dossier ", "folder ", "répertoire ", "repertoire "};
constexpr std::string_view kSourceExtensions[] = {"js", "ts", "py", "rs", "md", "css", "mjs", "txt", "html", "json"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <class List>
bool contains_any(std::string_view text, const List& phrases) {
  return std::any_of(std::begin(phrases), std::end(phrases), [&](std::string_view p) { return contains(text, p); });
}

bool in_list(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would be found at the same position forever, so the loop would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  // The output is built apart from the input, so inserted text is not searched again.
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

bool is_name_char(char32_t c) {
  return is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
}

// The scalar that ends just before byte `end`, or none at the start.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t end) {
  if (end == 0) return std::nullopt;
  // Steps back over continuation bytes to the lead byte, so that next_scalar decodes a whole
  // character. For "é" with end = 2, start moves from 1 to 0.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  return next_scalar(text, at);
}

// True when the text after byte `at` ends a name: nothing, a character
// that is no name character, or a dot followed by either of those.
bool name_ends_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  std::size_t next = at;
  char32_t c = next_scalar(text, next);
  // A single dot may be the end of a sentence, so the character after it decides. After "main.py",
  // the rest ". Then" ends the name, but ".bak" does not, because "b" is a name character.
  if (c == '.') {
    if (next >= text.size()) return true;
    c = next_scalar(text, next);
  }
  return !is_name_char(c);
}

void replace_bare_name(std::string& text, std::string_view name, std::string_view marker) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(name); hit != std::string::npos; hit = text.find(name, hit + 1)) {
    // The search advances one byte at a time so that a rejected hit cannot hide an overlapping
    // one; hits that start inside text already replaced are skipped here.
    if (hit < at) continue;
    const auto before = scalar_before(text, hit);
    // A name character in front means the hit is the tail of something longer, such as "app.js" in
    // "myapp.js" or in "other/app.js".
    if (before && is_name_char(*before)) continue;
    if (!name_ends_at(text, hit + name.size())) continue;
    out.append(text, at, hit - at);
    out.append(marker);
    at = hit + name.size();
  }
  out.append(text, at);
  text = std::move(out);
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_change_sentence(std::string_view s) { return asks_to_modify(s) && !says_not_to_modify(s); }

struct Relations {
  // Held by reference, so the MarkedRequest must outlive this object.
  const MarkedRequest& marked;
  bool mentions(const std::string& s, std::size_t i) const { return contains(s, marked.markers[i]); }
  // Decides whether a sentence asks to change file i. A marker for which modify_verb_before holds
  // binds directly. Otherwise the file is bound only if that test fails for every marker in the
  // sentence; once one file passes it, the others beside it count as mere mentions.
  bool binds(const std::string& s, std::size_t i) const {
    if (!mentions(s, i) || !is_change_sentence(s)) return false;
    if (modify_verb_before(s, marked.markers[i])) return true;
    return std::none_of(marked.markers.begin(), marked.markers.end(),
                        [&](const std::string& m) { return contains(s, m) && modify_verb_before(s, m); });
  }
  template <class Pred>
  bool any_sentence(Pred pred) const {
    return std::any_of(marked.sentences.begin(), marked.sentences.end(), pred);
  }
};

// Unlike is_name_char this leaves out the backslash, so "lib\a.js" gives the two tokens "lib" and
// "a.js".
bool is_token_char(char32_t c) { return is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

std::vector<std::string> path_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // next_scalar moves `at` past the character, which is why the loop header has no step and why
    // start is saved first.
    if (is_token_char(next_scalar(text, at))) {
      current.append(text.substr(start, at - start));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  // Text that ends inside a token has no separator to flush it.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string folder_of_sentence(std::string_view sentence) {
  const std::string lower = unicode_lower(sentence);
  for (std::string_view keyword : kFolderKeywords) {
    const std::size_t hit = lower.find(keyword);
    if (hit == std::string::npos) continue;
    std::string_view rest = std::string_view(lower).substr(hit + keyword.size());
    // Skips quotes, spaces and other marks between the keyword and the folder name, as in: folder
    // "lib".
    while (!rest.empty()) {
      std::size_t at = 0;
      if (is_unicode_alphanumeric(next_scalar(rest, at))) break;
      rest.remove_prefix(at);
    }
    std::string run = folder_name_token(rest);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < run.size(); ++chars) next_scalar(run, at);
    // The length is counted in characters, not bytes. A shorter run is passed over and the next
    // keyword tried; only the first place of each keyword is looked at.
    if (chars >= 2) return run;
  }
  return {};
}

bool names_source_file(std::string_view t) {
  // The shortest name accepted has five bytes, such as "ab.js". The extension test below is
  // case-sensitive.
  if (t.size() < 5) return false;
  const std::size_t dot = t.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = t.substr(dot + 1);
  return std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), ext) != std::end(kSourceExtensions);
}

// Depth first over the tree, the last folder found read next; links are
// followed only inside the root and a folder is read once. Gives up after
// kNewFileSearchEntries entries.
bool tree_has_file_ending_with(const fs::path& root, std::string_view suffix) {
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  // The root must already be canonical, since it is compared with canonical folders. This set is
  // what stops links that form a loop from being followed endlessly.
  std::set<fs::path> seen{root};
  std::size_t entries = 0;
  while (!stack.empty()) {
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // The budget covers the whole search, not one folder. Running out gives the same false as
      // finding nothing, so the caller then treats the file as new.
      if (++entries > kNewFileSearchEntries) return false;
      const auto canonical = workspace::canonical_within_root(root, it->path());
      if (!canonical) continue;
      const std::string name = workspace::path_text(it->path().filename());
      // The relative path is built from the entry's own name, not its link target, so it reads as
      // a user would see it below the root.
      const std::string child = relative.empty() ? name : relative + "/" + name;
      std::error_code type_ec;
      if (fs::is_directory(*canonical, type_ec)) {
        if (seen.insert(*canonical).second) stack.emplace_back(*canonical, child);
      } else if (fs::is_regular_file(*canonical, type_ec) && slash_normalized(child).ends_with(suffix)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

MarkedRequest mark_file_mentions(std::string_view request, const std::vector<std::string>& named) {
  MarkedRequest out;
  out.markers = file_placeholders(named);
  std::string text(request);
  // Longer paths go first; otherwise "src/a.js" would be replaced inside "lib/src/a.js" and the
  // longer path would no longer be found.
  for (std::size_t i : longest_path_order(named)) {
    replace_all(text, named[i], out.markers[i]);
    std::string backslashed = named[i];
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    replace_all(text, backslashed, out.markers[i]);
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    const std::string_view name = file_name_of(named[i]);
    // A path without a folder is its own bare name and was already replaced above.
    if (name.empty() || name.size() == named[i].size()) continue;
    // With "a/index.js" and "b/index.js" both named, a bare "index.js" could mean either, so it is
    // left unmarked.
    const bool shared = std::any_of(named.begin(), named.end(), [&](const std::string& other) {
      return &other != &named[i] && file_name_of(other) == name;
    });
    if (!shared) replace_bare_name(text, name, out.markers[i]);
  }
  // Splitting must come after marking: the dot in "app.js" would cut a sentence in two, while a
  // marker contains no sentence mark.
  out.sentences = split_at_sentence_marks(text);
  return out;
}

PendingChanges pending_requested_changes(std::string_view workspace, std::string_view request,
                                         const std::optional<PatchCandidate>& candidate, std::string_view answer) {
  const std::vector<std::string> named = files_named_in_request(workspace, request);
  const MarkedRequest marked = mark_file_mentions(request, named);
  const Relations rel{marked};

  std::vector<std::string> asked, protected_files, context;
  // With a single named file `asked` stays empty, so a file bound by a change sentence can be
  // reported only as unaccounted, not as pending.
  if (named.size() >= 2) {
    const std::vector<std::string> plain = split_sentences(request);
    // One change sentence with a phrase such as "both files" asks for every named file, even those
    // it does not mention.
    const bool multi = std::any_of(plain.begin(), plain.end(), [](const std::string& s) {
      return is_change_sentence(s) && contains_any(unicode_lower(s), kMultiFilePhrases);
    });
    for (std::size_t i = 0; i < named.size(); ++i) {
      // A sentence that mentions the file and says not to modify outweighs everything else, the
      // multi-file phrases included.
      const bool forbidden =
          rel.any_sentence([&](const std::string& s) { return rel.mentions(s, i) && says_not_to_modify(s); });
      if (!forbidden && (multi || rel.any_sentence([&](const std::string& s) { return rel.binds(s, i); })))
        asked.push_back(named[i]);
    }
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Files whose sentence tells the agent to follow a procedure are protected too: they are taken
    // as instructions to read, not as files to edit.
    if (rel.any_sentence([&](const std::string& s) {
          return rel.mentions(s, i) &&
                 (says_not_to_modify(s) || contains_any(unicode_lower(fold_french_accents(s)), kProcedurePhrases));
        }))
      protected_files.push_back(named[i]);
    // Context means mentioned somewhere but bound by no sentence. A file that got no marker at all
    // is not context and can still end up unaccounted.
    if (rel.any_sentence([&](const std::string& s) { return rel.mentions(s, i); }) &&
        !rel.any_sentence([&](const std::string& s) { return rel.binds(s, i); }))
      context.push_back(named[i]);
  }

  const std::vector<std::string> covered = candidate_state_paths(candidate);
  PendingChanges out;
  for (const std::string& a : asked)
    if (!in_list(covered, a)) out.pending.push_back(a);
  for (const std::string& n : named)
    if (!in_list(covered, n) && !in_list(asked, n) && !in_list(protected_files, n) && !in_list(context, n) &&
        !says_no_change_needed(n, answer))
      out.unaccounted.push_back(n);
  return out;
}

std::vector<std::string> new_files_named_for_change(std::string_view workspace, std::string_view request) {
  std::vector<std::string> result;
  const fs::path root{std::string(workspace)};
  std::error_code ec;
  // If the root cannot be resolved, `ec` stays set and the tree search below is skipped.
  const fs::path canonical_root = fs::canonical(root, ec);
  for (const std::string& s : split_sentences(request)) {
    if (!is_change_sentence(s)) continue;
    const std::string folder = folder_of_sentence(s);
    for (const std::string& token : path_tokens(s)) {
      // Outer dots are removed so that "utils.js." at the end of a sentence still shows its
      // extension.
      std::string_view t = token;
      while (!t.empty() && t.front() == '.') t.remove_prefix(1);
      while (!t.empty() && t.back() == '.') t.remove_suffix(1);
      if (!names_source_file(t)) continue;
      // A folder named in the sentence applies only to bare names: with folder "lib", "utils.js"
      // becomes "lib/utils.js", while "src/utils.js" stays as it is.
      std::string path = contains(t, "/") || folder.empty() ? std::string(t) : folder + "/" + std::string(t);
      // A bare name that resolves to exactly one workspace file means that existing file, not a
      // new one.
      if (!contains(path, "/") && files_named_in_request(workspace, path).size() == 1) continue;
      std::error_code file_ec;
      if (fs::is_regular_file(root / path, file_ec)) continue;
      std::string_view inner = path;
      while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
      // Covers a path given from a subfolder: "ui/app.js" is not new if "web/ui/app.js" exists.
      if (contains(inner, "/") && !ec && tree_has_file_ending_with(canonical_root, inner)) continue;
      if (!in_list(result, path)) result.push_back(std::move(path));
    }
  }
  return result;
}

std::vector<std::string> paths_not_already_applied(std::string_view request, const std::vector<std::string>& paths) {
  const std::vector<std::string> applied = already_applied_files(request);
  if (applied.empty()) return paths;
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (!path_matches_any(p, applied)) out.push_back(p);
  return out;
}

PendingChanges open_requested_changes(std::string_view workspace, std::string_view request,
                                      const std::optional<PatchCandidate>& candidate, std::string_view answer,
                                      const std::vector<std::string>& handled,
                                      FunctionRef<bool(const std::string&)> skip) {
  PendingChanges pc = pending_requested_changes(workspace, request, candidate, answer);
  // `skip` is asked only about new files not yet pending; files from the first step are not
  // submitted to it.
  for (const std::string& path : new_files_named_for_change(workspace, request))
    if (!in_list(pc.pending, path) && !skip(path)) pc.pending.push_back(path);
  auto still_open = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    // paths_not_already_applied returns a fresh list, so its strings can be moved out without
    // touching `pc`.
    for (std::string& p : paths_not_already_applied(request, paths))
      if (!in_list(handled, p)) out.push_back(std::move(p));
    return out;
  };
  return PendingChanges{still_open(pc.pending), still_open(pc.unaccounted)};
}

std::vector<std::string> reverted_or_discarded_paths(const std::vector<TaskChangeSet>& change_sets) {
  std::vector<std::string> out;
  for (const TaskChangeSet& set : change_sets) {
    if (!set.applied) continue;
    for (const TaskFileChange& f : set.files) {
      if (f.disposition != "reverted" && f.disposition != "discarded") continue;
      // Normalised before the lookup, so that "a\b.js" and "a/b.js" count as one file.
      std::string path = slash_normalized(f.relative_path);
      if (!in_list(out, path)) out.push_back(std::move(path));
    }
  }
  return out;
}

std::vector<std::string> applied_set_paths(const std::vector<TaskChangeSet>& change_sets) {
  std::vector<std::string> out;
  for (const TaskChangeSet& set : change_sets) {
    if (!set.applied) continue;
    for (const TaskFileChange& f : set.files)
      for (const std::string* p : {&f.relative_path, &f.destination}) {
        std::string path = slash_normalized(*p);
        // A change without a destination yields an empty path, which is dropped here.
        if (!path.empty() && !in_list(out, path)) out.push_back(std::move(path));
      }
  }
  return out;
}

std::vector<std::string> candidate_state_paths(const std::optional<PatchCandidate>& candidate) {
  std::vector<std::string> out;
  // Without a candidate nothing is covered, so every asked file stays pending.
  if (!candidate) return out;
  for (const CandidateFileState& state : candidate->file_states) out.push_back(slash_normalized(state.path));
  return out;
}

}  // namespace mvd
