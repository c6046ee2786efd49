/*
 * Turns the edits of one proposal into a candidate held in memory, and stops at the first edit
 * that cannot be carried out. One run object handles the edits in order and carries the admission
 * state from edit to edit; each edit is admitted, its file is resolved or read, its new text is
 * built, and hashes and a line diff are taken from the result. A modify goes through fragment
 * matching, which yields byte spans of the original text, and then through splicing, which needs
 * those spans sorted and disjoint. Merging with earlier edits runs the whole process a second time
 * over the combined arguments. The lower half holds the text helpers that matching and diffing
 * rest on, and the conversion of a candidate into file changes.
 */
#include "agent/changes/patch_candidate.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "agent/changes/patch_arguments.hpp"
#include "app/refusal_codes.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/content_hash.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_reading.hpp"

namespace mvd {
namespace {

constexpr std::string_view kInvalidFormat = "INVALID_EDIT_FORMAT";
constexpr std::string_view kNotFound = "EDIT_NOT_FOUND";
constexpr std::string_view kAmbiguous = "EDIT_AMBIGUOUS";
constexpr std::string_view kOverlap = "EDIT_OVERLAP";
constexpr std::string_view kUnsupportedEncoding = "UNSUPPORTED_ENCODING";
constexpr std::string_view kAlreadyExists = "FILE_ALREADY_EXISTS";

// Also the fallback text of edit_error_message, so a code without a branch there reads as a format
// error unless its caller passes a message of its own.
constexpr std::string_view kReplacementsMessage =
    "modify requires replacements with a non-empty old_text and a new_text. content is not accepted as a full-file "
    "replacement. Nothing was written.";
constexpr std::string_view kContentRefusalMessage =
    "modify does not accept content. Send replacements: "
    "[{\"old_text\":\"exact fragment\",\"new_text\":\"replacement\"}]. Nothing was written.";
constexpr std::string_view kEmptyOldTextMessage = "old_text must not be empty. Nothing was written.";
constexpr std::string_view kSizeMessage = "This file exceeds the edit size limit. Nothing was written.";
constexpr std::string_view kExistsMessage =
    "create cannot overwrite an existing file. Call read_file on this path, then propose modify with exact "
    "old_text/new_text replacements. Preserve unrelated text. Nothing was written.";

// For refusals whose text the code alone does not settle. `replacement` is the zero-based index of
// the entry at fault, or nullopt when the edit as a whole is refused.
std::string edit_error(std::string_view code, std::string_view path, std::optional<std::size_t> replacement,
                       std::string_view message) {
  return patch_edit_error_json(code, path, replacement, message);
}

std::string match_error(std::string_view code, std::string_view path, std::size_t replacement) {
  return patch_edit_error_json(code, path, replacement, edit_error_message(code));
}

// Both views point into the strings of the edit's JSON value, which has to outlive the matching
// and the splicing.
struct Replacement {
  std::string_view old_text;
  std::string_view new_text;
};

// A half-open byte range [start, end) of the original text. `index` leads back to the replacement,
// since sorting the spans loses the order in which they were sent.
struct Span {
  std::size_t start;
  std::size_t end;
  std::size_t index;
};

// The spans of every replacement in `text`: exact first, and when some
// fragment is not found as it stands, all of them again with line endings
// folded; then no two may overlap.
Result<std::vector<Span>> match_replacements(std::string_view text, const std::vector<Replacement>& reps,
                                             std::string_view path) {
  std::vector<Span> spans;
  spans.reserve(reps.size());
  // The exact pass stops at the first fragment that is missing, which leaves fewer spans than
  // replacements and so triggers the folded pass. An ambiguous exact fragment is refused at once,
  // without trying the folded form.
  for (std::size_t i = 0; i < reps.size(); ++i) {
    const std::string_view old_text = reps[i].old_text;
    const auto first = next_fragment_match(text, old_text, 0);
    if (!first) break;
    // The second search starts one byte after the first hit, not after its end, so overlapping
    // occurrences count too: "aa" in "aaa" is found at 0 and at 1 and is ambiguous.
    if (next_fragment_match(text, old_text, *first + 1)) return Error(match_error(kAmbiguous, path, i));
    spans.push_back({*first, *first + old_text.size(), i});
  }
  // The spans found so far are dropped and every fragment is matched again under one rule. Folding
  // can make a fragment ambiguous that was unique before: "a\nb" then matches both an "a\nb" and
  // an "a\r\nb" in the text.
  if (spans.size() < reps.size()) {
    spans.clear();
    const TextUnits units = text_units(text);
    for (std::size_t i = 0; i < reps.size(); ++i) {
      const std::string fragment = text_units(reps[i].old_text).folded;
      const auto first = next_fragment_match(units.folded, fragment, 0);
      if (!first) return Error(match_error(kNotFound, path, i));
      // Units are whole characters, so a match can only begin on the start
      // of one: searching from the next byte is searching from the next unit.
      if (next_fragment_match(units.folded, fragment, *first + 1)) return Error(match_error(kAmbiguous, path, i));
      // Folded positions have to go back to byte offsets before they can cut the original. For the
      // text "a\r\nb" and the fragment "a\nb" the match is 0 to 3 in folded characters and 0 to 4
      // in bytes, so the carriage return is replaced along with the rest.
      spans.push_back({units.byte_offset(*first), units.byte_offset(*first + fragment.size()), i});
    }
  }
  // The sort serves both the overlap check below and apply_spans, which walks the text once from
  // front to back.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // With the spans sorted by start, comparing neighbours is enough to find an overlap. Spans that
  // only touch, such as [0,3) and [3,5), are accepted. The error names the span that starts later
  // in the file, which need not be the one sent later.
  for (std::size_t k = 1; k < spans.size(); ++k)
    if (spans[k].start < spans[k - 1].end) return Error(match_error(kOverlap, path, spans[k].index));
  return spans;
}

// Needs spans that are sorted, disjoint and inside `text`; otherwise `s.start - at` would wrap
// around. Each new_text goes in byte for byte, with its line endings as sent.
std::string apply_spans(std::string_view text, const std::vector<Span>& spans, const std::vector<Replacement>& reps) {
  std::size_t size = text.size();
  // The exact final length, so the output is allocated once: 10 bytes with a 4-byte span replaced
  // by 6 bytes gives 12.
  for (const Span& s : spans) size = size - (s.end - s.start) + reps[s.index].new_text.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const Span& s : spans) {
    out.append(text.substr(at, s.start - at));
    out.append(reps[s.index].new_text);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// Clamps at the largest 32-bit value instead of wrapping to a small count.
std::uint32_t saturating_count(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A line of the full difference, naming its text where it stands: only the
// lines kept near a change are ever copied.
enum class LineKind : std::uint8_t { Context, Removed, Added };
struct DiffLineView {
  LineKind kind;
  std::string_view text;
};

// The full difference of two line lists: longest common subsequence while
// the table stays small, else line by line in place.
std::vector<DiffLineView> full_difference(const std::vector<std::string_view>& before,
                                          const std::vector<std::string_view>& after) {
  // The returned views point into the texts behind `before` and `after`, so those must outlive the
  // result.
  const std::size_t n = before.size();
  const std::size_t m = after.size();
  std::vector<DiffLineView> out;
  out.reserve(n + m);
  // Dividing instead of multiplying keeps the test free of overflow. 200 by 200 lines still gets
  // the table (200 <= 40000 / 200), 201 by 200 does not. An empty side also skips it, and the
  // loops at the end then emit the other side whole.
  if (n != 0 && m != 0 && n <= kMaxLcsCells / m) {
    // Lines compared by a hash first: a cell costs one integer test.
    std::vector<std::size_t> hb(n), ha(m);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) hb[i] = hash(before[i]);
    for (std::size_t j = 0; j < m; ++j) ha[j] = hash(after[j]);
    // The texts are compared as well once the hashes agree, so a hash collision cannot pass two
    // different lines off as equal.
    const auto equal = [&](std::size_t i, std::size_t j) { return hb[i] == ha[j] && before[i] == after[j]; };
    // table[i * m + j]: the longest common subsequence of before[i..] and
    // after[j..]; zero past either end, which the table does not hold.
    std::vector<std::uint32_t> table(n * m);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t {
      return i < n && j < m ? table[i * m + j] : 0;
    };
    // Each cell depends on the cells below, to the right and diagonally below right, so rows are
    // filled from the last up and columns from right to left.
    for (std::size_t i = n; i-- > 0;) {
      std::uint32_t* row = table.data() + i * m;
      std::uint32_t right = 0;
      // The last row has no row below it to read. Its value is 1 from the rightmost matching line
      // leftwards, and 0 to the right of that.
      if (i + 1 == n) {
        for (std::size_t j = m; j-- > 0;) {
          if (equal(i, j)) right = 1;
          row[j] = right;
        }
        continue;
      }
      const std::uint32_t* below = row + m;
      // Holds below[j + 1], the diagonal neighbour of the current cell; it is 0 in the last
      // column, where that neighbour lies past the table. `right` plays the same part for row[j +
      // 1].
      std::uint32_t diagonal = 0;
      for (std::size_t j = m; j-- > 0;) {
        const std::uint32_t down = below[j];
        std::uint32_t v = std::max(down, right);
        if (equal(i, j)) v = diagonal + 1;
        row[j] = v;
        right = v;
        diagonal = down;
      }
    }
    std::size_t i = 0, j = 0;
    // Walks from the start of both lists towards the longer remaining subsequence. A tie goes to
    // the removal, so a replaced line shows its old text first: [a, b] against [a, c] gives
    // context a, removed b, added c.
    while (i < n && j < m) {
      if (equal(i, j)) {
        out.push_back({LineKind::Context, before[i]});
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        out.push_back({LineKind::Removed, before[i++]});
      } else {
        out.push_back({LineKind::Added, after[j++]});
      }
    }
    // The walk ends when one side is used up, so at most one of these two loops has lines left to
    // emit.
    for (; i < n; ++i) out.push_back({LineKind::Removed, before[i]});
    for (; j < m; ++j) out.push_back({LineKind::Added, after[j]});
    return out;
  }
  // Line k is compared with line k only, without realigning. An insertion at the top therefore
  // shifts everything after it: [a, b] against [x, a, b] counts three additions and two deletions.
  const std::size_t common = std::min(n, m);
  for (std::size_t k = 0; k < common; ++k) {
    if (before[k] == after[k]) {
      out.push_back({LineKind::Context, before[k]});
    } else {
      out.push_back({LineKind::Removed, before[k]});
      out.push_back({LineKind::Added, after[k]});
    }
  }
  for (std::size_t k = common; k < n; ++k) out.push_back({LineKind::Removed, before[k]});
  for (std::size_t k = common; k < m; ++k) out.push_back({LineKind::Added, after[k]});
  return out;
}

}  // namespace

// Works on views into both arguments and copies only the kept lines into the result, which
// therefore does not depend on the arguments afterwards.
LineDiff line_diff(std::string_view before, std::string_view after) {
  const std::vector<DiffLineView> full = full_difference(split_diff_lines(before), split_diff_lines(after));
  LineDiff d;
  std::size_t additions = 0, deletions = 0;
  std::vector<bool> keep(full.size(), false);
  for (std::size_t k = 0; k < full.size(); ++k) {
    if (full[k].kind == LineKind::Context) continue;
    (full[k].kind == LineKind::Added ? additions : deletions) += 1;
    // Marks the change and two entries on either side; `hi` is exclusive. A change at index 5 of
    // 20 marks 3 to 7. Nearby changes mark the same flags again, so shared context is kept once.
    const std::size_t lo = k >= 2 ? k - 2 : 0;
    const std::size_t hi = std::min(full.size(), k + 3);
    for (std::size_t x = lo; x < hi; ++x) keep[x] = true;
  }
  // Counted over the full difference.
  d.additions = saturating_count(additions);
  d.deletions = saturating_count(deletions);
  const std::vector<DiffLineView> kept = keep_marked_lines(full, keep);
  d.lines.reserve(kept.size());
  for (const DiffLineView& l : kept) {
    d.lines.push_back({l.kind == LineKind::Context ? "context" : l.kind == LineKind::Added ? "added" : "removed",
                       std::string(l.text)});
  }
  return d;
}

std::string diff_text(std::string_view path, const std::vector<ReviewLine>& lines) {
  std::string out = "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  const bool changed = std::any_of(lines.begin(), lines.end(), [](const ReviewLine& l) { return l.kind != "context"; });
  if (!changed) {
    out += "no textual change\n";
    return out;
  }
  // Only this text is cut, and without a marker; the caller's `lines` stay complete. Gaps between
  // kept groups are not marked either, as no hunk headers are written.
  const std::size_t shown = std::min(lines.size(), kMaxDiffTextLines);
  for (std::size_t k = 0; k < shown; ++k) {
    const ReviewLine& l = lines[k];
    out += l.kind == "added" ? '+' : l.kind == "removed" ? '-' : ' ';
    out += l.text;
    out += '\n';
  }
  return out;
}

namespace {

// A null result from the lookup becomes empty text, so callers need no check of their own.
std::string string_member(const json::Value& edit, std::string_view key) {
  const std::string* s = edit.get_string(key);
  return s == nullptr ? std::string() : *s;
}

// The steps of one edit, with the call's root and admission.
class EditRun {
 public:
  // A workspace that cannot be resolved is not reported here: root_ stays empty, file_key falls
  // back to the lexical path, and the workspace calls made for each edit are left to report the
  // problem.
  EditRun(std::string_view workspace, PatchCandidate& candidate) : workspace_(workspace), candidate_(candidate) {
    Result<std::filesystem::path> root = require_workspace_dir(workspace);
    if (root) root_ = std::move(root).value();
  }

  // Appends to the candidate only after the edit has fully succeeded, and to both lists together,
  // so entry i of file_states and entry i of files belong to the same edit.
  Result<void> run(const json::Value& edit) {
    const std::string op = canonical_patch_operation(string_member(edit, "operation"));
    const std::string path(trim_unicode_space(string_member(edit, "path")));
    // Comes before the edit's file is read, so a conflict or an exhausted size budget is what gets
    // reported, even if the edit would also fail for another reason.
    if (auto refused = admission_.admit_edit(file_key(path), op, patch_edit_size(edit))) return Error(*refused);
    CandidateFile file;
    CandidateFileState state;
    file.operation = op;
    file.rationale = std::string(trim_unicode_space(string_member(edit, "rationale")));
    if (op == "create") {
      TRY(create(edit, path, file, state));
    } else if (op == "modify") {
      TRY(modify(edit, path, file, state));
    } else if (op == "delete") {
      TRY(remove(path, file, state));
    } else {
      // Whatever is not one of the three operations above is handled as a rename or move, so run
      // relies on admit_patch_arguments having looked at the arguments first.
      TRY(relocate(edit, path, file, state));
    }
    // Must stand after the operation, which sets relative_path, and before `file` is moved away.
    // file_changes_from_candidate later finds the after hash through this path.
    state.path = file.relative_path;
    candidate_.file_states.push_back(std::move(state));
    candidate_.files.push_back(std::move(file));
    return {};
  }

 private:
  // The file an edit resolves to, so that two spellings of one file are one
  // entry; the lexical form when it does not resolve (the edit then fails
  // on its own).
  std::string file_key(std::string_view path) const {
    if (root_) {
      if (auto identity = workspace::workspace_path_identity(*root_, path)) return std::move(*identity);
    }
    return lexical_patch_path(path);
  }

  // before_hash stays unset because there is no earlier content. A missing content member gives an
  // empty file.
  Result<void> create(const json::Value& edit, const std::string& path, CandidateFile& file,
                      CandidateFileState& state) {
    Result<std::string> target = workspace::resolve_new_workspace_path(workspace_, path);
    if (!target) return Error(map_create_path_error(target.error(), path));
    file.relative_path = std::move(target).value();
    file.proposed_content = string_member(edit, "content");
    state.after_hash = ContentHash{content_hash(file.proposed_content)};
    state.kind = CandidateFileState::kCreated;
    finish_diff(file, "", file.proposed_content);
    return {};
  }

  // The shape of every replacement is checked before the file is read, so a malformed edit is
  // refused even when its path is bad as well.
  Result<void> modify(const json::Value& edit, const std::string& path, CandidateFile& file,
                      CandidateFileState& state) {
    if (edit.get("content") != nullptr)
      return Error(edit_error(kInvalidFormat, path, std::nullopt, kContentRefusalMessage));
    const json::Value* list = edit.get("replacements");
    if (list == nullptr || !list->is_array() || list->as_array().empty() ||
        list->as_array().size() > kMaxReplacements)
      return Error(edit_error(kInvalidFormat, path, std::nullopt, kReplacementsMessage));
    std::vector<Replacement> reps;
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      const json::Value& entry = list->as_array()[i];
      const std::string* old_text = entry.get_string("old_text");
      const std::string* new_text = entry.get_string("new_text");
      if (old_text == nullptr || new_text == nullptr)
        return Error(edit_error(kInvalidFormat, path, i, kReplacementsMessage));
      // An empty fragment would match a non-empty text at 0 and again at 1 and so be reported as
      // ambiguous; the separate message names the real cause.
      if (old_text->empty()) return Error(edit_error(kInvalidFormat, path, i, kEmptyOldTextMessage));
      reps.push_back({*old_text, *new_text});
    }
    Result<workspace::WorkspaceText> read = workspace::read_workspace_text(workspace_, path, kMaxModifiedFileBytes);
    // The size refusal is recognised by its text, so the read and too_large_read_text must be
    // given the same limit. With no read result there is no relative path, and the error names
    // file_key(path) instead. Other failures keep the service's own error.
    if (!read) {
      // Refused by its size before anything was read.
      if (read.message() == workspace::too_large_read_text(kMaxModifiedFileBytes))
        return Error(edit_error(kInvalidFormat, file_key(path), std::nullopt, kSizeMessage));
      return std::move(read).error();
    }
    // Refers into `read`; the spans are offsets into these bytes. Moving `read->relative` out next
    // leaves them in place.
    const std::string& bytes = read->bytes;
    file.relative_path = std::move(read->relative);
    if (!platform::is_valid_utf8(bytes))
      return Error(edit_error(kUnsupportedEncoding, file.relative_path, std::nullopt,
                              edit_error_message(kUnsupportedEncoding)));
    // All fragments are matched against the original text, so text brought in by one replacement
    // is not searched for another.
    const std::vector<Span> spans = TRY(match_replacements(bytes, reps, file.relative_path));
    file.proposed_content = apply_spans(bytes, spans, reps);
    file.before_hash = ContentHash{content_hash(bytes)};
    state.before_hash = file.before_hash;
    state.after_hash = ContentHash{content_hash(file.proposed_content)};
    state.kind = CandidateFileState::kChanged;
    finish_diff(file, bytes, file.proposed_content);
    return {};
  }

  // The lossy decoding serves the stored text and the diff only. The hash is taken from the raw
  // bytes, so for a file that is not valid UTF-8 it is not the hash of proposed_content.
  // after_hash stays unset, as nothing is left at the path.
  Result<void> remove(const std::string& path, CandidateFile& file, CandidateFileState& state) {
    workspace::WorkspaceText read = TRY(workspace::read_workspace_text(workspace_, path));
    file.relative_path = std::move(read.relative);
    file.proposed_content = platform::decode_utf8_lossy(read.bytes);
    file.before_hash = ContentHash{content_hash(read.bytes)};
    state.before_hash = file.before_hash;
    state.kind = CandidateFileState::kDeleted;
    finish_diff(file, file.proposed_content, "");
    return {};
  }

  // The source is read first, so a source that cannot be read is reported ahead of a bad
  // destination.
  Result<void> relocate(const json::Value& edit, const std::string& path, CandidateFile& file,
                        CandidateFileState& state) {
    workspace::WorkspaceText read = TRY(workspace::read_workspace_text(workspace_, path));
    file.relative_path = std::move(read.relative);
    std::string destination(trim_unicode_space(string_member(edit, "destination")));
    std::replace(destination.begin(), destination.end(), '\\', '/');
    file.destination = TRY(workspace::resolve_new_workspace_path(workspace_, destination));
    // Checked after resolving, so that different spellings of one destination are compared in the
    // same form.
    if (auto refused = admission_.admit_destination(file.destination, file.operation)) return Error(*refused);
    file.proposed_content = platform::decode_utf8_lossy(read.bytes);
    file.before_hash = ContentHash{content_hash(read.bytes)};
    state.before_hash = file.before_hash;
    // The bytes only change place, so both hashes are equal.
    state.after_hash = file.before_hash;
    state.kind = CandidateFileState::kChanged;
    // Both sides are one text: no line changes, the arrow instead of a diff.
    file.diff = file.relative_path + "\n\u2192 " + file.destination + "\n";
    return {};
  }

  // Needs relative_path to be set already, since it goes into the diff header. `before` or `after`
  // may be a view of file.proposed_content, so this function must not change that member.
  static void finish_diff(CandidateFile& file, std::string_view before, std::string_view after) {
    LineDiff d = line_diff(before, after);
    file.lines = std::move(d.lines);
    file.additions = d.additions;
    file.deletions = d.deletions;
    file.diff = diff_text(file.relative_path, file.lines);
  }

  std::string_view workspace_;
  std::optional<std::filesystem::path> root_;
  PatchCandidate& candidate_;
  // Shared by all edits of the run, which is how conflicts and the size total reach across edits.
  // A new call needs a new EditRun.
  PatchAdmission admission_;
};

}  // namespace

// On the first refused edit the local candidate is dropped, including the files already processed.
Result<PatchCandidate> propose_patch(std::string_view workspace, std::string_view request_id,
                                     std::string_view task_id, const json::Value& arguments) {
  if (auto refused = admit_patch_arguments(arguments)) return Error(std::move(*refused));
  PatchCandidate candidate;
  candidate.request_id = std::string(request_id);
  candidate.task_id = std::string(task_id);
  candidate.workspace = std::string(workspace);
  candidate.agent = std::string(PatchCandidate::kAgent);
  candidate.note = std::string(PatchCandidate::kNote);
  EditRun run(workspace, candidate);
  // `edits` is dereferenced without a null or type check, on the strength of the admission at the
  // top.
  for (const json::Value& edit : arguments.get("edits")->as_array()) TRY(run.run(edit));
  return candidate;
}

// The first run decides whether the new edits hold on their own, and its refusal is returned
// without the prefix. Its candidate is used only when nothing is kept.
Result<PatchProposal> propose_merged_patch(std::string_view workspace, std::string_view request_id,
                                           std::string_view task_id, const json::Value* kept,
                                           const json::Value& arguments) {
  PatchCandidate alone = TRY(propose_patch(workspace, request_id, task_id, arguments));
  if (kept == nullptr) return PatchProposal{arguments, std::move(alone)};
  json::Value merged = merge_patch_edits(*kept, arguments);
  // The merged edits can fail where the new ones passed: three kept edits and two for other files
  // make five, above kMaxPatchEdits. `kept` itself is not modified, so the caller can go on with
  // it.
  Result<PatchCandidate> candidate = propose_patch(workspace, request_id, task_id, merged);
  if (!candidate) return Error(std::string(kUnmergedProposalPrefix) + candidate.message());
  return PatchProposal{std::move(merged), std::move(candidate).value()};
}

std::string edit_error_message(std::string_view code) {
  if (code == kNotFound)
    return "old_text was not found. Read the file and send the exact fragment, then call propose_patch again. "
           "Nothing was written.";
  if (code == kAmbiguous)
    return "old_text matches more than once. Send a longer exact fragment. MVD does not choose one. Nothing was "
           "written.";
  if (code == kOverlap)
    return "Replacements overlap on the original file. Adjust the fragments so they do not overlap, then call "
           "propose_patch again. Nothing was written.";
  if (code == kUnsupportedEncoding) return "The file is not UTF-8. It was not converted or written.";
  return std::string(kReplacementsMessage);
}

// Decides by the failure's code, not by its text, so the wording of the workspace error may change
// freely.
std::string map_create_path_error(const Error& failure, std::string_view path) {
  if (failure.code == refusal::kTargetExists) return edit_error(kAlreadyExists, path, std::nullopt, kExistsMessage);
  return failure.message;
}

// Each folded pair before `i` took one byte more in the text. The stored count covers the earlier
// blocks, and the masked popcount covers this block's bits below i. In "a\r\nb\r\nc" bits 1 and 3
// are set, so index 4 (the c) gives 4 + 0 + 2 = 6. A pair at i itself is not counted, so its
// offset is that of the carriage return.
std::size_t TextUnits::byte_offset(std::size_t i) const {
  const std::size_t block = i / 64;
  const std::uint64_t below = (std::uint64_t{1} << (i % 64)) - 1;
  return i + pairs_before[block] + static_cast<std::size_t>(__builtin_popcountll(pair_marks[block] & below));
}

TextUnits text_units(std::string_view text) {
  TextUnits units;
  const std::size_t n = text.size();
  // Folding can only shorten the text, so `n` is an upper bound for both arrays; they are trimmed
  // once the length is known.
  units.folded.resize(n);
  units.pair_marks.assign(n / 64 + 1, 0);
  const char* in = text.data();
  char* out = units.folded.data();
  std::size_t i = 0, j = 0;
  while (i < n) {
    // Eight bytes without a carriage return go over as they are.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      // The XOR turns each carriage return into a zero byte, and the test below is non-zero
      // exactly when the word has such a byte. A carriage return in the last byte also blocks the
      // bulk copy, so a pair split across two words is still seen whole by the code below.
      const std::uint64_t x = word ^ 0x0d0d0d0d0d0d0d0dull;
      if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
        std::memcpy(out + j, &word, 8);
        i += 8;
        j += 8;
        continue;
      }
    }
    // A carriage return without a line feed right after it stays a unit of its own: "\r\r\n"
    // becomes a lone carriage return followed by a folded pair. The bound check covers a text that
    // ends in one.
    if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n') {
      units.pair_marks[j / 64] |= std::uint64_t{1} << (j % 64);
      out[j++] = '\n';
      i += 2;
    } else {
      out[j++] = in[i++];
    }
  }
  units.folded.resize(j);
  // One block more than j / 64, so that byte_offset(folded.size()) finds an entry even when the
  // length is a multiple of 64.
  units.pair_marks.resize(j / 64 + 1);
  units.pairs_before.resize(units.pair_marks.size());
  // Running total of the pairs in the blocks before k. A text of 100 line pairs gives the counts 0
  // and 64, and byte_offset(100) is then 100 + 64 + 36 = 200.
  std::uint32_t before = 0;
  for (std::size_t k = 0; k < units.pair_marks.size(); ++k) {
    units.pairs_before[k] = before;
    before += static_cast<std::uint32_t>(__builtin_popcountll(units.pair_marks[k]));
  }
  return units;
}

// "a" and "a\n" yield the same single line, and so does "a\r\n". An edit that changes only line
// endings or the final line feed therefore has no changed lines, although its hashes differ.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> lines = collect_line_views(text);
  if (text.back() == '\n') lines.pop_back();
  return lines;
}

std::optional<std::size_t> next_fragment_match(std::string_view text, std::string_view fragment, std::size_t from) {
  // Keeps the subtraction below from wrapping. `from` equal to the size is allowed and occurs when
  // a one-byte fragment matched the last byte.
  if (from > text.size()) return std::nullopt;
  const void* hit = ::memmem(text.data() + from, text.size() - from, fragment.data(), fragment.size());
  if (hit == nullptr) return std::nullopt;
  // The offset counts from the start of `text`, not from `from`.
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}


std::vector<std::string_view> collect_line_views(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Sized once: a large text's list is never copied while it grows.
  pieces.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  // Ends on the piece after the last line feed, which is pushed even when empty: "a\n" gives "a"
  // and "", and an empty text gives one empty piece.
  for (;;) {
    const void* lf = ::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    pieces.push_back(piece);
    if (lf == nullptr) break;
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> collect_line_texts(std::string_view text) {
  const std::vector<std::string_view> views = collect_line_views(text);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<TaskFileChange> file_changes_from_candidate(const std::vector<CandidateFile>& files,
                                                        const PatchCandidate& candidate) {
  std::vector<TaskFileChange> changes;
  changes.reserve(files.size());
  for (const CandidateFile& f : files) {
    TaskFileChange c;
    c.relative_path = f.relative_path;
    c.operation = f.operation;
    c.destination = f.destination;
    c.before_hash = f.before_hash;
    // A file without a matching state keeps an unset after_hash, just like a deleted one.
    for (const CandidateFileState& s : candidate.file_states) {
      if (s.path == f.relative_path) {
        c.after_hash = s.after_hash;
        break;
      }
    }
    c.additions = f.additions;
    c.deletions = f.deletions;
    c.diff = f.diff;
    c.lines = f.lines;
    c.disposition = "retained";
    c.proposed_content = f.proposed_content;
    changes.push_back(std::move(c));
  }
  return changes;
}

std::vector<TaskFileChange> clone_task_file_changes(const std::vector<TaskFileChange>& files) { return files; }

std::vector<std::string> json_object_keys(const json::Object& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.push_back(member.key);
  return keys;
}

std::string patch_edit_error_json(std::string_view code, std::string_view path,
                                  std::optional<std::size_t> replacement, std::string_view message) {
  json::Object out;
  out.set("code", json::Value(code));
  out.set("message", json::Value(message));
  out.set("path", json::Value(path));
  // Without an index the key is still present, with a JSON null. An error in the second
  // replacement carries 1.
  out.set("replacement", replacement ? json::Value(static_cast<unsigned long long>(*replacement)) : json::Value());
  return json::to_compact(json::Value(std::move(out)));
}

}  // namespace mvd
