/*
 * Keeps one process-wide list of context sizes by model name and answers lookups on it. Both
 * writers go through store, which trims the name, refuses unusable input and updates the slot it
 * is pointed at, so a name has a single entry. Readers trim the same way and take the same mutex.
 * The view merges an entry with a fallback reader that runs outside the lock.
 */
#include "models/context/role_context_table.hpp"

#include <mutex>

#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

std::mutex table_mutex;
std::vector<RoleContextEntry>& table() {
  // Never destroyed: launcher threads may record while the process exits.
  static auto* t = new std::vector<RoleContextEntry>();
  return *t;
}

// Caller holds table_mutex.
RoleContextEntry* find_locked(std::string_view name) {
  // The result points into the vector, so it is good only while the lock is held: a later
  // push_back may move the entries.
  for (auto& e : table())
    if (platform::ascii_iequal(e.model, name)) return &e;
  return nullptr;
}

// `slot` selects the field to write, so saving one size leaves the other as it was.
void store(std::string_view model, std::uint32_t size, std::uint32_t RoleContextEntry::*slot) {
  const std::string_view name = trim_white_space(model);
  if (name.empty() || size < kMinContextTokens) return;
  std::lock_guard lock(table_mutex);
  if (auto* e = find_locked(name)) {
    e->*slot = size;
    return;
  }
  // The size not being written starts at 0, which is below 512 and so reads as not known.
  RoleContextEntry entry{std::string(name), 0, 0};
  entry.*slot = size;
  table().push_back(std::move(entry));
}

}  // namespace

void role_context_save(std::string_view model, std::uint32_t configured) {
  store(model, configured, &RoleContextEntry::configured);
}

void record_active_context(std::string_view model, std::uint32_t context_tokens) {
  store(model, context_tokens, &RoleContextEntry::active);
}

std::optional<std::uint32_t> active_context_for_model(std::string_view model) {
  const std::string_view name = trim_white_space(model);
  std::lock_guard lock(table_mutex);
  for (const auto& e : table())
    if (platform::ascii_iequal(e.model, name) && e.active >= kMinContextTokens) return e.active;
  return std::nullopt;
}

std::optional<std::uint32_t> configured_context_for_model(std::string_view model) {
  const std::string_view name = trim_white_space(model);
  std::lock_guard lock(table_mutex);
  if (const auto* e = find_locked(name); e && e->configured >= kMinContextTokens) return e->configured;
  return std::nullopt;
}

void clear_role_contexts_for_tests() {
  std::lock_guard lock(table_mutex);
  table().clear();
}

RoleContextView view_role_context(std::string_view model, const SavedContextRead& saved_multi_gpu_context) {
  const std::string_view name = trim_white_space(model);
  std::uint32_t configured = 0;
  std::uint32_t active = 0;
  {
    std::lock_guard lock(table_mutex);
    if (const auto* e = find_locked(name)) {
      configured = e->configured;
      active = e->active;
    }
  }
  // A configured size below 512 is never stored, so no reader sees one.
  RoleContextView view;
  view.configured = configured;
  if (active >= kMinContextTokens) {
    view.active = active;
  } else if (saved_multi_gpu_context) {
    const auto saved = saved_multi_gpu_context(name);
    // When the saved size is missing or too small as well, active stays 0.
    if (saved && *saved >= kMinContextTokens) view.active = *saved;
  }
  // Both sizes must be known: 8192 configured against 4096 active gives true, 8192 against 0 gives
  // false.
  view.restart_required =
      view.configured >= kMinContextTokens && view.active >= kMinContextTokens && view.configured != view.active;
  view.shared = false;
  return view;
}

std::string serialize_role_context_view(const RoleContextView& view) { return codec::to_compact(view); }

std::vector<RoleContextEntry> role_context_entries() {
  std::lock_guard lock(table_mutex);
  // The copy is complete before the guard unlocks, so callers can walk it without the mutex.
  return table();
}

}  // namespace mvd
