/*
 * Keeps probe results in a JSON file and decides when a stored result still counts as proof. An
 * entry is found by runtime, endpoint and model id, and counts only if its probe version and
 * subject fingerprint equal the ones worked out at the moment of the lookup. A changed model file
 * or executable therefore voids a proof without anything being deleted. Recording merges a passing
 * failure with the earlier proof, then reloads, updates and rewrites the file under one lock;
 * lookups take no lock.
 */
#include "models/capability/capability_cache.hpp"

#include <sys/stat.h>

#include <mutex>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_resolution.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

// One record at a time reads, changes and rewrites the file.
std::mutex& record_mutex() {
  // Not recursive: code that holds it must not record again. Lookups don't take it, so recording
  // can call them while holding it.
  static std::mutex m;
  return m;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Other runtimes name models the way their servers do: slashes either way
// and ASCII case do not matter. Local model ids are file paths, and Linux
// paths are compared as they are.
bool same_model_id(std::string_view runtime_id, std::string_view a, std::string_view b) {
  if (runtime_id == kLocalRuntimeId) return a == b;
  // "Org/Model" and "org\model" become equal: this unifies the slashes, the comparison below
  // ignores case.
  const auto folded = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c == '/') c = '\\';
    return out;
  };
  return platform::ascii_iequal(folded(a), folded(b));
}

// The valid entry's index for the key, with the subject fingerprint now.
std::optional<std::size_t> valid_index(const CapabilityCache& cache, std::string_view runtime_id,
                                       std::string_view endpoint, std::string_view model_id,
                                       const std::string& subject) {
  for (std::size_t i = 0; i < cache.entries.size(); ++i) {
    const auto& e = cache.entries[i];
    // An entry from another probe version or an older model file is passed over here but stays in
    // the file until its key is recorded again.
    if (e.probe_version == kCapabilityProbeVersion && e.subject_fingerprint == subject &&
        capability_entry_matches(e, runtime_id, endpoint, model_id))
      return i;
  }
  return std::nullopt;
}

// The subject fingerprint when a proof can hold for it at all.
std::optional<std::string> provable_subject(std::string_view runtime_id, std::string_view model_id) {
  // Without an executable to stamp, a local result has nothing to be tied to. For other runtimes
  // the stamp is their id and this test doesn't apply.
  if (runtime_id == kLocalRuntimeId && !capability_runtime_stamp(runtime_id).starts_with("file:")) return std::nullopt;
  std::string subject = capability_subject_fingerprint(runtime_id, model_id);
  // Only the runtime half is tested. "model=nofile" is accepted, as a model id on another runtime
  // usually names no file here.
  if (subject.find("runtime=nofile") != std::string::npos || subject.find("runtime=undetermined") != std::string::npos)
    return std::nullopt;
  return subject;
}

bool transient(std::string_view reason) {
  // Reasons that say the model gave no usable answer this time, not that it lacks an ability.
  return reason == "CHAT_UNAVAILABLE" || reason == "EMPTY_MODEL_RESPONSE" || reason == "MODEL_REQUEST_TIMEOUT";
}

}  // namespace

CapabilityOutcome CapabilityCacheEntry::outcome() const {
  // Filled by position. The flags are all bool, so a swapped pair would compile and give wrong
  // verdicts; keep the order of CapabilityOutcome.
  return {reason, chat, tools, forced_tool_choice, tool_continuation, multi_tool_flow, usable_as_front,
          usable_as_coding_agent, vision};
}

std::optional<fs::path> model_capability_cache_path() { return override_path(env::model_capability_cache); }

CapabilityCache load_capability_cache(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto file = platform::read_regular_file_no_link(*path);
  if (!file.ok()) return {};
  auto cache = codec::from_text<CapabilityCache>(file->bytes);
  return cache.ok() ? std::move(cache.value()) : CapabilityCache{};
}

std::optional<std::string> capability_cache_notice() {
  const auto path = model_capability_cache_path();
  return path ? state_file_notice<CapabilityCache>(*path, kCapabilityCacheKind) : std::nullopt;
}

std::string capability_endpoint_fingerprint(std::string_view runtime_id, std::string_view base_url) {
  // White space goes first, as it would hide the slashes behind it: " x/v1// " gives "x/v1".
  if (runtime_id == kOpenAiRuntimeId) return std::string(without_trailing_slashes(trim_white_space(base_url)));
  if (runtime_id == kLocalRuntimeId || runtime_id == kOllamaRuntimeId) return std::string(runtime_id);
  return {};
}

std::string capability_file_stamp(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a linked model is stamped with its target's size and time. A folder
  // gives "nofile".
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "nofile";
  // Times before the epoch count as 0. 1000 bytes changed at second 50 give "file:1000:50"; a
  // rewrite of equal size within the same second gives the same stamp.
  const long long seconds = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return "file:" + std::to_string(static_cast<unsigned long long>(st.st_size)) + ":" + std::to_string(seconds);
}

std::string capability_runtime_stamp(std::string_view runtime_id) {
  if (runtime_id != kLocalRuntimeId) return std::string(runtime_id);
  const auto executable = resolve_runtime_executable();
  if (!executable) return "undetermined";
  const std::string stamp = capability_file_stamp(*executable);
  // Turned into the one word that both the lookup and the recording refuse, since neither accepts
  // a local stamp without "file:".
  if (stamp == "nofile") return "undetermined";
  // The path is part of the stamp, so another executable of equal size and time still voids the
  // proof.
  return stamp + ":" + executable->string();
}

std::string capability_subject_fingerprint(std::string_view runtime_id, std::string_view model_id) {
  // The same text is built when recording and when looking up. Changing its layout makes every
  // stored proof miss, and `provable_subject` searches for its "runtime=" part.
  return "model=" + capability_file_stamp(fs::path(std::string(model_id))) +
         ";runtime=" + capability_runtime_stamp(runtime_id) + ";protocol=" + std::string(kCapabilityProtocol);
}

bool is_local_endpoint(std::string_view endpoint_fingerprint) {
  const std::string_view e = without_trailing_slashes(trim_white_space(endpoint_fingerprint));
  if (e.empty()) return false;
  return e == kLocalRuntimeId || e.starts_with("http://127.0.0.1:");
}

bool capability_entry_matches(const CapabilityCacheEntry& entry, std::string_view runtime_id,
                              std::string_view endpoint_fingerprint, std::string_view model_id) {
  if (entry.runtime_id != runtime_id) return false;
  if (!same_model_id(runtime_id, entry.model_id, model_id)) return false;
  // All local spellings are one endpoint: an entry stored with a loopback URL on one port matches
  // the bare runtime id or another port.
  if (runtime_id == kLocalRuntimeId && is_local_endpoint(entry.endpoint_fingerprint) &&
      is_local_endpoint(endpoint_fingerprint))
    return true;
  return entry.endpoint_fingerprint == endpoint_fingerprint;
}

std::optional<CapabilityOutcome> find_cached_capability(const std::optional<fs::path>& path,
                                                        std::string_view runtime_id,
                                                        std::string_view endpoint_fingerprint,
                                                        std::string_view model_id) {
  // Worked out before the file is read, so a subject that cannot be proven costs no load.
  const auto subject = provable_subject(runtime_id, model_id);
  if (!subject) return std::nullopt;
  const CapabilityCache cache = load_capability_cache(path);
  const auto i = valid_index(cache, runtime_id, endpoint_fingerprint, model_id, *subject);
  if (!i) return std::nullopt;
  return cache.entries[*i].outcome();
}

bool capability_needs_probe(const std::optional<fs::path>& path, std::string_view runtime_id,
                            std::string_view endpoint_fingerprint, std::string_view model_id) {
  // No entry, an outdated entry and a subject that cannot be proven all answer true.
  return !find_cached_capability(path, runtime_id, endpoint_fingerprint, model_id);
}

Result<CapabilityOutcome> record_capability_outcome(const std::optional<fs::path>& path, const RuntimeStore& view,
                                                    std::string_view model_id, const CapabilityOutcome& outcome) {
  // Succeeds without recording anything, so success alone doesn't mean that a later lookup will
  // find the proof.
  if (!path) return outcome;
  const std::string& runtime_id = view.runtime_id;
  const std::string endpoint = capability_endpoint_fingerprint(runtime_id, view.base_url);
  // Held from the first lookup to the write. Otherwise two recordings could load the same list,
  // and the second write would drop the first one's entry.
  std::lock_guard lock(record_mutex());

  CapabilityOutcome kept = outcome;
  // A proven coding agent isn't lost to a passing failure. `previous` exists only while the model
  // file and runtime are unchanged, so an old proof isn't carried over to a new file.
  if (auto previous = find_cached_capability(path, runtime_id, endpoint, model_id);
      previous && previous->usable_as_coding_agent && !outcome.usable_as_coding_agent && transient(outcome.reason)) {
    // The tool results are carried over together with the agent verdict they belong to; chat and
    // front stay as just measured unless the probe timed out.
    kept.tools = previous->tools;
    kept.forced_tool_choice = previous->forced_tool_choice;
    kept.tool_continuation = previous->tool_continuation;
    kept.multi_tool_flow = previous->multi_tool_flow;
    kept.usable_as_coding_agent = true;
    kept.vision = outcome.vision || previous->vision;
    // After a timeout the earlier reason stays too. If chat wasn't reached either, chat and front
    // come from the earlier proof: front true before and a timeout with chat false still gives
    // front true. After EMPTY_MODEL_RESPONSE the new front value stands.
    if (outcome.reason == "MODEL_REQUEST_TIMEOUT") {
      kept.reason = previous->reason;
      if (!outcome.chat) {
        kept.chat = previous->chat;
        kept.usable_as_front = previous->usable_as_front;
      }
    }
  }
  if (runtime_id == kLocalRuntimeId && !capability_runtime_stamp(runtime_id).starts_with("file:")) return kept;

  CapabilityCache cache = load_capability_cache(path);
  // Also filled by position, in the order of the struct's members. The fingerprint is taken now,
  // at recording time.
  CapabilityCacheEntry entry{runtime_id,
                             endpoint,
                             std::string(model_id),
                             kept.chat,
                             kept.tools,
                             kept.forced_tool_choice,
                             kept.tool_continuation,
                             kept.multi_tool_flow,
                             kept.usable_as_front,
                             kept.usable_as_coding_agent,
                             kept.vision,
                             kept.reason,
                             kCapabilityProbeVersion,
                             capability_subject_fingerprint(runtime_id, model_id)};
  bool replaced = false;
  // Matches on the key alone, without version or fingerprint, so an outdated entry is overwritten
  // in place instead of gaining a second one beside it.
  for (auto& e : cache.entries)
    if (capability_entry_matches(e, runtime_id, endpoint, model_id)) {
      e = std::move(entry);
      replaced = true;
      break;
    }
  // `entry` has been moved from when a match was found, which is why the flag guards this second
  // use.
  if (!replaced) cache.entries.push_back(std::move(entry));
  // A file there that did not read (and so gave no entries) is kept aside
  // first, and said.
  TRY(write_state_file<CapabilityCache>(*path, codec::to_pretty(cache), kCapabilityCacheKind));
  return kept;
}

}  // namespace mvd
