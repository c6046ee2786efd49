/*
 * Applies the retained changes of a change set as one unit: checks, then a journal, then writes,
 * then a read-back, with a roll back when a write or the read-back fails. apply_change_set_writes
 * turns each change into a PlannedWrite, whose prior bytes, hashes and temp names serve the
 * writes, the journal and the roll back alike. Its WrittenApply goes to finish_applied_set, which
 * grades the files, keeps prior data, saves the history and removes the journal last. The journal
 * therefore stands from before the first write until that end, or until a complete roll back.
 */
#include "agent/changes/change_apply.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <set>
#include <system_error>

#include "agent/changes/apply_journal.hpp"
#include "agent/changes/apply_prior.hpp"
#include "agent/changes/change_review.hpp"
#include "agent/changes/standard_guardrail.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "components/basic_guardrail.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/content_hash.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_reading.hpp"
#include "workspace/files/workspace_writes.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

// The process id separates processes and the counter separates calls, so plans alive at the same
// time get different tokens: process 812 yields 812-0, then 812-1.
std::string next_token() {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool rename_like(std::string_view op) { return op == "rename" || op == "move"; }

// Resolves one change against the present state of the workspace. A create leaves `prior` empty
// and the other operations fill it, so later code reads an empty `prior` as "the target did not
// exist". `new_text` only views the content of `f`, which must outlive the plan.
Result<PlannedWrite> plan_one(const TaskFileChange& f, std::string_view wtext, const workspace::WorkspaceDir& dir) {
  PlannedWrite w;
  w.operation = f.operation;
  w.relative_path = f.relative_path;
  const std::string& op = f.operation;
  // Shared by modify, delete and rename. A change that carries no before hash fails like a
  // mismatch, so these operations cannot run without one.
  auto read_checked = [&]() -> Result<void> {
    workspace::WorkspaceText read = TRY(workspace::read_workspace_text(wtext, f.relative_path));
    if (!f.before_hash || f.before_hash->value != content_hash(read.bytes)) return Error("before hash does not match", std::string(refusal::kBeforeChanged));
    w.target = std::move(read.relative);
    w.prior = std::move(read.bytes);
    std::optional<workspace::EntryInfo> entry = TRY(dir.entry(w.target));
    // The entry is looked up after the read, so it may be gone by then; 0644 takes the place of
    // its mode in that case.
    w.mode = entry ? entry->mode : 0644;
    // A rename keeps its bytes, so the prior hash is also what the destination must hold. Modify
    // replaces this value below, and the later check of a delete does not look at it.
    w.after_hash = content_hash(*w.prior);
    return {};
  };
  if (op == "create") {
    w.target = TRY(workspace::resolve_new_workspace_path(wtext, f.relative_path));
    if (TRY(dir.entry(w.target))) return Error("path already exists", std::string(refusal::kTargetExists));
    w.new_text = f.proposed_content;
    w.after_hash = content_hash(w.new_text);
  } else if (op == "modify") {
    TRY(read_checked());
    w.new_text = f.proposed_content;
    w.after_hash = content_hash(w.new_text);
  } else if (op == "delete") {
    TRY(read_checked());
  } else if (rename_like(op)) {
    // Checked before the file is read, so a destination made only of Unicode spaces is reported as
    // missing rather than as a path error.
    if (trim_unicode_space(f.destination).empty()) return Error("destination is required");
    TRY(read_checked());
    std::string d = TRY(workspace::resolve_new_workspace_path(wtext, f.destination));
    if (TRY(dir.entry(d))) return Error(std::string(workspace::kDestinationExists), std::string(refusal::kTargetExists));
    w.destination = std::move(d);
  } else {
    return Error("unsupported operation; use modify or create");
  }
  const std::string token = next_token();
  w.temp = workspace::write_temp_name(w.target, token);
  // The added "r" keeps the roll back's temp file apart from the forward write's, although both
  // come from one token.
  w.rollback_temp = workspace::write_temp_name(w.target, token + "r");
  return w;
}

// The folders a write will make above `relative`: those missing now,
// outermost first.
std::vector<std::string> missing_folders(const workspace::WorkspaceDir& dir, std::string_view relative) {
  std::vector<std::string> out;
  // Each slash ends one folder prefix, so the file name itself is never taken: `a/b/c/x.txt` tries
  // `a`, `a/b` and `a/b/c`. If only `a` exists, the result is `a/b`, `a/b/c`. The journal asks
  // this for every write before any runs, so two creates in one new folder both list it.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', slash + 1)) {
    std::string folder(relative.substr(0, slash));
    // Below a missing folder nothing can exist, so the lookups stop at the first one missing. A
    // lookup that fails counts as present, which keeps a folder of unknown state off the list of
    // those to remove.
    if (out.empty()) {
      Result<std::optional<workspace::EntryInfo>> there = dir.entry(folder);
      if (!there || there->has_value()) continue;
    }
    out.push_back(std::move(folder));
  }
  return out;
}

// Writes a create's or modify's bytes beside its target; the rename comes later.
Result<workspace::WorkspaceDir::PreparedTemp> prepare_write(const workspace::WorkspaceDir& dir, PlannedWrite& w) {
  if (auto made = dir.make_parents(w.target, &w.made_folders); !made) return Error("apply failed: " + made.message());
  // A create has no prior file to take a mode from and passes none; a modify passes the prior
  // file's mode so that the new file can keep it.
  return dir.prepare_temp(w.target, w.new_text, w.operation == "create" ? std::nullopt : std::optional(w.mode), w.temp);
}

// Carries out one planned write. Create and modify need `prepared` to hold the temp file from
// prepare_write; delete and rename never touch it. Time has passed since planning, perhaps with a
// wait for the user's confirmation, so the state seen then is not relied on alone.
Result<void> do_write(const workspace::WorkspaceDir& dir, PlannedWrite& w, std::uint64_t before,
                      std::optional<workspace::WorkspaceDir::PreparedTemp>& prepared) {
  if (w.operation == "delete") {
    // The file is hashed again right before it is removed. One that has vanished fails the same
    // way as one that has changed.
    Result<std::optional<std::string>> now = dir.read_file(w.target);
    if (!now) return Error(now.message());
    if (!*now || content_hash(**now) != before) return Error("before hash does not match", std::string(refusal::kBeforeChanged));
    return dir.remove_file(w.target);
  }
  if (rename_like(w.operation)) {
    if (auto made = dir.make_parents(*w.destination, &w.made_folders); !made)
      return Error("apply failed: " + made.message());
    // The destination was free when planned, but another program may have made it since. The
    // source is not hashed here; different bytes show up when the destination is compared with
    // `after_hash` after the writes.
    if (TRY(dir.entry(*w.destination))) return Error(std::string(workspace::kDestinationExists), std::string(refusal::kTargetExists));
    TRY(dir.rename_noreplace(w.target, *w.destination));
    dir.push_mtime(*w.destination, 2);
    return {};
  }
  if (w.operation == "create") TRY(dir.commit_create(*prepared, w.target));
  else TRY(dir.commit_replace(*prepared, std::optional<std::uint64_t>(before), w.target));
  // Emptied only after a successful commit. When a commit fails, the early return leaves the temp
  // file in place for the caller to discard.
  prepared.reset();
  dir.push_mtime(w.target, 2);
  return {};
}

// Undoes the done writes, newest first, with the same writes; the paths
// that do not hold their prior state afterwards.
std::vector<std::string> roll_back(const workspace::WorkspaceDir& dir, std::span<const PlannedWrite> done,
                                   std::span<const PlannedWrite> all) {
  // The results of these inverse writes are dropped, because the loop that fills `left` reads the
  // disk and alone decides what counts as restored.
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const PlannedWrite& w = *it;
    if (rename_like(w.operation)) {
      (void)dir.rename_noreplace(*w.destination, w.target);
    } else if (w.operation == "delete") {
      (void)dir.create_file(w.target, w.prior.value_or(""), w.mode, w.rollback_temp);
    } else if (!w.prior) {
      (void)dir.remove_file(w.target);
    } else {
      (void)dir.replace_file(w.target, *w.prior, w.mode, w.rollback_temp, std::optional<std::uint64_t>(w.after_hash));
    }
  }
  // Folders the writes made go too once empty, those of failed writes included.
  for (auto it = all.rbegin(); it != all.rend(); ++it) dir.remove_folders_if_empty(it->made_folders);
  std::vector<std::string> left;
  for (const PlannedWrite& w : done) {
    Result<std::optional<std::string>> now = dir.read_file(w.target);
    // With prior bytes the target must hold exactly those; without them, after a create, it must
    // be absent. A failed read counts as not restored, so doubt leads to recovery rather than to a
    // false success.
    bool restored = now && (w.prior ? (now->has_value() && **now == *w.prior) : !now->has_value());
    // A rename touches two paths: the source may hold its bytes again while something still sits
    // at the destination.
    if (restored && w.destination) {
      Result<std::optional<workspace::EntryInfo>> moved = dir.entry(*w.destination);
      restored = moved && !moved->has_value();
    }
    if (!restored) left.push_back(w.target);
  }
  return left;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out.append(i ? std::string(sep) : "").append(items[i]);
  return out;
}

// The test seams, by step: 0 once written, 1 once the history is saved.
std::mutex& step_hook_lock() {
  static std::mutex m;
  return m;
}
// `step` must be 0 or 1. The slot is returned by reference, so callers hold step_hook_lock while
// they read or replace it.
std::function<void(const fs::path&)>& step_hook_slot(int step) {
  static std::function<void(const fs::path&)> hooks[2];
  return hooks[step];
}
void call_step_hook(int step, const fs::path& workspace) {
  // The hook is copied under the lock and called after its release. Called under it, a hook that
  // sets a hook would block on a mutex its own thread holds.
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard hold(step_hook_lock());
    hook = step_hook_slot(step);
  }
  if (hook) hook(workspace);
}
void set_step_hook(int step, std::function<void(const fs::path&)> hook) {
  std::lock_guard hold(step_hook_lock());
  step_hook_slot(step) = std::move(hook);
}

}  // namespace

void set_apply_written_hook(std::function<void(const std::filesystem::path&)> hook) {
  set_step_hook(0, std::move(hook));
}
void set_apply_history_saved_hook(std::function<void(const std::filesystem::path&)> hook) {
  set_step_hook(1, std::move(hook));
}

Result<void> check_holds_applied_result(std::string_view workspace, std::string_view operation,
                                        std::string_view relative_path, std::string_view destination,
                                        std::optional<std::uint64_t> after_hash) {
  auto changed = [](std::string_view path) { return Error(std::string(kChangedSinceAgentEdit) + std::string(path)); };
  // An unreadable file or a missing `after_hash` both give false, so without a hash only a delete
  // can pass.
  auto holds = [&](std::string_view path) {
    Result<workspace::WorkspaceText> read = workspace::read_workspace_text(workspace, path);
    return read && after_hash && content_hash(read->bytes) == *after_hash;
  };
  if (operation == "delete") {
    if (workspace::read_workspace_text(workspace, relative_path)) return changed(relative_path);
    return {};
  }
  if (rename_like(operation)) {
    // The destination is tested first, so when both paths are wrong the error names the
    // destination.
    if (!holds(destination)) return changed(destination);
    if (workspace::read_workspace_text(workspace, relative_path)) return changed(relative_path);
    return {};
  }
  if (!holds(relative_path)) return changed(relative_path);
  return {};
}

// Until the journal is written, errors return directly, since no file write has begun. After that,
// a problem is kept in `failure` and goes through roll_back, which settles whether the caller sees
// a clean roll back or a need for recovery.
Result<WrittenApply> apply_change_set_writes(const TaskChangeSet& set, std::span<const std::string> roots,
                                             const ApplyGuardrail& guardrail) {
  // One ssh root refuses the whole application, even if another root names the workspace. Trimming
  // first keeps leading space from hiding the prefix.
  for (const std::string& root : roots)
    if (trim_unicode_space(root).starts_with("ssh:")) return Error(i18n_translate("ssh.shell_unavailable"));
  if (set.closed || set.applied) return Error("proposal is not eligible to apply", std::string(refusal::kNotEligible));
  const fs::path w = TRY(canonical_workspace_dir(set.workspace));
  const std::string wtext = workspace::path_text(w);
  bool inside = false;
  for (const std::string& root : roots) {
    // Only equality of the canonical paths counts: the root `/srv/p` does not admit the workspace
    // `/srv/p/sub`. A root that cannot be resolved is passed over, so it does not spoil a later
    // match.
    Result<fs::path> r = canonical_workspace_dir(root);
    if (r && *r == w) {
      inside = true;
      break;
    }
  }
  if (!inside) return Error("APPLY_REJECTED workspace is outside the sandbox policy", std::string(refusal::kOutsideSandbox));
  WrittenApply out;
  // All further work is done on this copy. The caller's set stays as it was, and the `new_text`
  // views point in here.
  out.updated = set;
  for (std::size_t i = 0; i < out.updated.files.size(); ++i)
    if (out.updated.files[i].disposition == "retained") out.selected.push_back(i);
  if (out.selected.empty()) return Error("proposal has no files to apply", std::string(refusal::kNoFiles));
  record_task_activity(set.request_id, set.task_id, "apply.preparing", "");

  workspace::WorkspaceDir dir = TRY(workspace::WorkspaceDir::open(w));
  std::vector<PlannedWrite>& planned = out.planned;
  std::set<std::string> targets;
  // One plan is added per selected index, in the same order, so `planned[i]` belongs to
  // `files[selected[i]]`. The write loop relies on this to find the before hash.
  for (std::size_t index : out.selected) {
    PlannedWrite p = TRY(plan_one(out.updated.files[index], wtext, dir));
    // Sources and destinations share one set, so a rename of `a` to `b` conflicts with a create of
    // `b` as well as with another change to `a`. Normalised paths are compared, so two spellings
    // that resolve to one target conflict too.
    for (const std::string* t : {&p.target, p.destination ? &*p.destination : nullptr}) {
      if (t && !targets.insert(*t).second) return Error("CONFLICT duplicate target " + *t, std::string(refusal::kDuplicateTarget));
    }
    planned.push_back(std::move(p));
  }

  const std::string& mode = guardrail.mode;
  // Any other mode asks nothing here, and the outcome later reports it as "off".
  if (mode == "standard" || mode == "basic") {
    for (std::size_t index : out.selected) {
      const TaskFileChange& f = out.updated.files[index];
      using Kind = components::BasicCheckOutcome::Kind;
      const components::BasicCheckOutcome check =
          mode == "standard"
              ? standard_check_change(wtext, guardrail.objective, f.operation, f.relative_path, f.proposed_content)
              : components::mvd_basic_check_change(wtext, guardrail.objective, f.operation, f.relative_path,
                                                   f.proposed_content);
      if (check.kind == Kind::Allowed) {
        record_task_activity(set.request_id, set.task_id, "basic.allowed", f.relative_path);
      } else if (check.kind == Kind::ConfirmationRequired) {
        // Asked once for each change that needs it, so one application may call this several
        // times. An empty function or a refusal ends the whole application, changes already
        // allowed included.
        if (guardrail.take_confirmation && guardrail.take_confirmation()) {
          const std::string line = "confirmé " + f.relative_path;
          components::mvd_basic_log_line(line);
          record_task_activity(set.request_id, set.task_id, "basic.allowed", line);
        } else {
          components::mvd_basic_log_line("confirmation demandée " + f.relative_path);
          record_task_activity(set.request_id, set.task_id, "basic.blocked", check.message);
          return Error("BASIC_CONFIRM " + check.message);
        }
      } else {
        // The BASIC_ prefixes and the basic log serve standard mode as well, so callers cannot
        // tell the mode from the error text.
        components::mvd_basic_log_line(check.message);
        record_task_activity(set.request_id, set.task_id, "basic.blocked", check.message);
        return Error("BASIC_BLOCKED " + check.message, check.reason_code);
      }
    }
  }

  // The journal first: from here on a crash can always be undone.
  const std::optional<fs::path> journal_dir = apply_journal_dir();
  if (!journal_dir) return Error("apply failed: no data folder for the apply journal");
  const fs::path journal_file = apply_journal_path(*journal_dir, set.request_id);
  {
    // Overwriting a leftover journal would lose the prior bytes it holds. The journal also stays
    // until finish_applied_set ends, so a second application of the same request is refused while
    // the first is still being graded.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(journal_file, ec)))
      return Error("RECOVERY_REQUIRED: an earlier application of this request was not finished (" +
                       journal_file.string() + ")",
                   std::string(refusal::kUnfinishedApply));
  }
  // Numbered before the writes, so that the journal names the cycle the
  // history will hold: the next start tells a saved apply from a cut one.
  TaskChangeSet::assign_cycle(out.updated);
  ApplyJournal journal{1, set.request_id, set.task_id, wtext, {}};
  if (out.updated.cycle != 0) journal.cycle = out.updated.cycle;
  // Each entry names the folders its write is about to make, so that the
  // next start removes those and no folder that was there before.
  for (const PlannedWrite& p : planned)
    journal.entries.push_back(ApplyJournalEntry{p.operation, p.target, p.destination.value_or(""),
                                                p.prior ? std::optional(bytes_to_base64(*p.prior)) : std::nullopt,
                                                static_cast<std::uint32_t>(p.mode), p.after_hash, p.temp,
                                                p.rollback_temp,
                                                missing_folders(dir, p.destination.value_or(p.target))});
  // The roots allowed this folder now; the seal lets the next start roll
  // the writes back even when no sandbox root names it then. Without it a
  // cut apply would be kept rather than undone, so nothing is written.
  if (auto sealed = seal_apply_journal(journal); !sealed)
    return Error("APPLY_UNSEALED apply journal not sealed: " + sealed.message(), std::string(refusal::kUnsealed));
  if (auto written = write_apply_journal(journal_file, journal); !written)
    return Error("apply failed: " + written.message());

  const std::string files = "files=" + std::to_string(planned.size());
  record_task_activity(set.request_id, set.task_id, "apply.started", files);
  // Counts the finished writes, which always form the front of `planned`. If the second of three
  // fails, this is 1 and only the first is undone.
  std::size_t done = 0;
  std::optional<std::string> failure;
  // Every new content is written beside its target first, so that their
  // flushes overlap; then the writes happen in order. Each changed folder
  // is flushed once, after the last write.
  std::vector<std::optional<workspace::WorkspaceDir::PreparedTemp>> prepared(planned.size());
  for (std::size_t i = 0; i < planned.size() && !failure; ++i) {
    // Deletes and renames bring no new content; their slots stay empty so that `prepared` keeps
    // the indices of `planned`.
    if (planned[i].operation != "create" && planned[i].operation != "modify") continue;
    Result<workspace::WorkspaceDir::PreparedTemp> p = prepare_write(dir, planned[i]);
    if (p) prepared[i] = std::move(p).value();
    else failure = p.message();
  }
  dir.defer_folder_flush(true);
  for (std::size_t i = 0; i < planned.size() && !failure; ++i) {
    const OptionalHash& before = out.updated.files[out.selected[i]].before_hash;
    // plan_one lets only a create through without a before hash, and do_write does not read
    // `before` for a create, so the 0 is never compared with a file.
    Result<void> r = do_write(dir, planned[i], before ? before->value : 0, prepared[i]);
    if (!r) {
      failure = r.message();
      break;
    }
    ++done;
  }
  // do_write has emptied the slots it committed, so what remains belongs to writes that failed or
  // were never reached.
  for (auto& p : prepared)
    if (p) dir.discard(*p);
  // A failed flush fails the application even when every write succeeded, but an earlier message
  // is kept because it names the first cause.
  if (auto flushed = dir.flush_folders(); !flushed && !failure) failure = flushed.message();
  // Switched off before roll_back can run, so the restoring writes are not deferred.
  dir.defer_folder_flush(false);
  if (!failure) call_step_hook(0, w);
  if (!failure) {
    // The undo test is reused here, so an application counts as done only if undo would accept its
    // files at this moment.
    for (const PlannedWrite& p : planned) {
      Result<void> holds = check_holds_applied_result(wtext, p.operation, p.target, p.destination.value_or(""),
                                                      p.after_hash);
      if (!holds) {
        // Cuts the fixed prefix and keeps the path: "FILE_CHANGED_SINCE_AGENT_EDIT src/a.c" leaves
        // "src/a.c".
        failure = "write not confirmed on disk: " + holds.message().substr(kChangedSinceAgentEdit.size());
        break;
      }
    }
  }
  if (failure) {
    // Only the finished writes are undone, but all plans are passed too, because prepare_write may
    // have made folders for writes that never ran.
    const std::vector<std::string> left = roll_back(dir, std::span<const PlannedWrite>(planned.data(), done), planned);
    if (left.empty()) {
      remove_apply_journal(journal_file);
      record_task_activity(set.request_id, set.task_id, "apply.failed", "rolled back");
      return Error("APPLY_ROLLED_BACK " + *failure, std::string(refusal::kRolledBack));
    }
    // The journal is left in place here: it still holds the prior bytes, and it blocks a new
    // application of this request.
    record_task_activity(set.request_id, set.task_id, "apply.failed", "RECOVERY_REQUIRED");
    return Error("RECOVERY_REQUIRED: " + join(left, ", "), std::string(refusal::kRecoveryRequired));
  }

  out.updated.applied = true;
  out.updated.application_eligible = false;
  out.updated.workspace = wtext;
  for (TaskFileChange& f : out.updated.files) {
    if (f.disposition != "retained") continue;
    const PlannedWrite* p = nullptr;
    // Matched by path, not by index, because `files` also holds changes that were not retained.
    // The duplicate check has made the match unique.
    for (const PlannedWrite& c : planned)
      if (c.relative_path == f.relative_path) {
        p = &c;
        break;
      }
    if (!p) continue;
    // Meant as text, so invalid bytes may be altered; finish_applied_set stores the exact bytes of
    // such files separately. A create gets an empty string.
    f.previous_content = p->prior ? platform::decode_utf8_lossy(*p->prior) : std::string();
    // The planned hash of a delete is that of the removed bytes, which no longer describes
    // anything on disk.
    if (p->operation == "delete") f.after_hash.reset();
    else f.after_hash = ContentHash{p->after_hash};
  }
  record_task_activity(set.request_id, set.task_id, "apply.completed", files);
  out.workspace = w;
  out.mode = mode;
  out.note_preface = guardrail.note_preface;
  out.journal = journal_file;
  return std::move(out);  // moved, never copied: the planned writes view its files
}

// Has no error return, since the files are already in place: a poor grade only lowers the verdict,
// and prior bytes that cannot be kept are only reported on stderr. Modes other than standard and
// basic keep the initial "UNVERIFIED".
ApplyOutcome finish_applied_set(WrittenApply written) {
  TaskChangeSet& set = written.updated;
  std::string verdict = "UNVERIFIED";
  std::string note;
  const std::string& mode = written.mode;
  if (mode == "standard") {
    verdict = "STANDARD";
    for (std::size_t index : written.selected) {
      const TaskFileChange& f = set.files[index];
      StandardValidation v =
          standard_validate_written_file(written.workspace, f.operation, f.relative_path, f.proposed_content);
      record_task_activity(set.request_id, set.task_id, "standard.validation", v.report);
      // One file that falls short lowers the verdict of the whole set, and no later file raises it
      // again.
      if (v.verdict != "STANDARD") verdict = "UNVERIFIED";
      // Each file's report names that file alone: the note keeps them all,
      // so that every file written is named.
      note += note.empty() ? v.report : "\n\n" + v.report;
    }
  } else if (mode == "basic") {
    const std::string wtext = workspace::path_text(written.workspace);
    std::vector<std::string> paths;
    verdict = "BASIC";
    for (std::size_t index : written.selected) {
      const TaskFileChange& f = set.files[index];
      paths.push_back(f.relative_path);
      // After the first failure the remaining files are no longer verified, but their paths were
      // added above, so the log line and the report still name them.
      if (verdict == "BASIC" &&
          components::mvd_basic_verify_written_file(wtext, f.operation, f.relative_path, f.proposed_content) != "BASIC")
        verdict = "UNVERIFIED";
    }
    std::string joined;
    for (const std::string& p : paths) joined.append(joined.empty() ? "" : ", ").append(p);
    components::mvd_basic_log_line(verdict + " " + joined);
    note = components::mvd_basic_report_text(paths, verdict);
  }
  // The preface comes first and stands alone, without a trailing newline, when grading gave no
  // note.
  if (!written.note_preface.empty()) note = note.empty() ? written.note_preface : written.note_preface + "\n" + note;

  // Bytes the text field cannot carry exactly, and the folders made, for undo.
  std::vector<AppliedPrior> priors;
  for (const PlannedWrite& p : written.planned) {
    if (!p.prior) continue;
    // Valid UTF-8 is already held by `previous_content`. A lone byte 0xE9, `é` in Latin-1, is not
    // valid UTF-8, so that file's bytes are kept here. A delete is kept in any case, because its
    // mode is needed as well.
    if (p.operation != "delete" && platform::is_valid_utf8(*p.prior)) continue;
    priors.push_back(AppliedPrior{set.cycle, p.relative_path, bytes_to_base64(*p.prior),
                                  static_cast<std::uint32_t>(p.mode)});
  }
  std::vector<AppliedFolders> folders;
  for (const PlannedWrite& p : written.planned)
    if (!p.made_folders.empty()) folders.push_back(AppliedFolders{set.cycle, p.relative_path, p.made_folders});
  // Saved before the history, so that by the time the history names this cycle, find_applied can
  // already look it up by the same cycle and path.
  if (auto saved = save_applied_priors(set.request_id, std::move(priors), std::move(folders)); !saved)
    std::fprintf(stderr, "mirvalde: exact prior bytes of %s not kept: %s\n", set.request_id.c_str(),
                 saved.message().c_str());

  set.guardrail_verdict = verdict;
  set.guardrail_note = note;
  save_task_history_cycle(set);
  call_step_hook(1, written.workspace);
  // Must stay behind both saves: a crash before this point still leaves a journal for the next
  // start to settle.
  remove_apply_journal(written.journal);
  ApplyOutcome out;
  out.guardrail_mode = mode == "basic" || mode == "standard" ? mode : "off";
  out.guardrail_verdict = verdict;
  out.guardrail_note = note;
  out.change_set = std::move(set);
  return out;
}

// Runs both halves on the calling thread. An error in the first returns before the second, so the
// history is saved only for writes that were confirmed.
Result<ApplyOutcome> apply_change_set(const TaskChangeSet& set, std::span<const std::string> roots,
                                      const ApplyGuardrail& guardrail) {
  WrittenApply written = TRY(apply_change_set_writes(set, roots, guardrail));
  return finish_applied_set(std::move(written));
}

}  // namespace mvd
