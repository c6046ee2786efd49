/*
 * Reads, repairs and writes the JSON record that binds a runtime and a model to each role, and
 * keeps the API key apart from it. Loading is the centre: it parses, normalizes, and writes back
 * only when a legacy key was moved or the fast role was filled in. Saving goes through serialize,
 * so a store whose bytes hold the key is refused before the file is touched. The role helpers
 * further down work on a store they are given or load one for the call, and hold no state between
 * calls.
 */
#include "runtime/runtime_selection.hpp"

#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;


std::string unavailable() { return i18n_translate("runtime.unavailable"); }

// Accepts both separators, so "models/a.gguf" and "models\a.gguf" both give "a.gguf". A path
// without a separator is returned whole. The result is a view into the argument and must not
// outlive it.
std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The legacy key as a secret; the plain copy read from the file is wiped.
platform::SecretText take_legacy_key(RuntimeStore& store) {
  // The caller must have checked that the legacy key is set. The order matters: copy first, then
  // overwrite the plain bytes, then reset, because reset alone frees the memory without clearing
  // it.
  platform::SecretText key(*store.legacy_api_key);
  platform::secure_wipe(store.legacy_api_key->data(), store.legacy_api_key->size());
  store.legacy_api_key.reset();
  return key;
}

}  // namespace

std::string default_runtime_id() { return std::string(kLocalRuntimeId); }

// The match is exact, case and blanks included, so callers holding user input trim it first.
bool is_runtime_id(std::string_view text) {
  return text == kLocalRuntimeId || text == kOllamaRuntimeId || text == kOpenAiRuntimeId;
}

Result<std::string> check_runtime_id(std::string_view text) {
  if (!is_runtime_id(text)) return fail(unavailable());
  return std::string(text);
}

std::optional<fs::path> runtime_selection_path() { return override_path(env::runtime_selection_file); }

RuntimeStore RuntimeStore::make(std::string runtime_id, std::string front_model, std::string coding_model,
                                std::string base_url, std::optional<platform::SecretText> api_key) {
  RuntimeStore s;
  // The roles take copies of the strings before the moves below empty the parameters.
  s.front_role = {runtime_id, front_model};
  s.agent_role = {runtime_id, coding_model};
  s.runtime_id = std::move(runtime_id);
  s.front_model = std::move(front_model);
  s.coding_model = std::move(coding_model);
  s.base_url = std::move(base_url);
  // Worked out before the key is moved away on the next line. A blank key counts as not
  // configured.
  s.api_key_configured = api_key && !is_blank(api_key->view());
  s.api_key = std::move(api_key);
  return s;
}

RuntimeStore RuntimeStore::defaults() { return make(default_runtime_id(), "", "", "", std::nullopt); }

// Brings older records, which have only the top-level fields, and newer ones to one form. With
// runtime_id "ollama", front_model "m" and no roles, the front role becomes {"ollama", "m"}; from
// then on the roles are the authority and the top-level fields mirror them.
RuntimeStore RuntimeStore::normalize(RuntimeStore s) {
  if (is_blank(s.front_role.runtime_id)) s.front_role = {s.runtime_id, s.front_model};
  // Must run before runtime_id is overwritten below: an agent role without a runtime inherits the
  // stored top-level runtime, not the front role's.
  if (is_blank(s.agent_role.runtime_id)) s.agent_role = {s.runtime_id, s.coding_model};
  s.front_model = s.front_role.model_id;
  s.coding_model = s.agent_role.model_id;
  s.runtime_id = s.front_role.runtime_id;
  // The default fast role applies only while the user has never set one (fast_configured) and both
  // its fields are blank. Only the file name counts, so the model may lie in any folder.
  if (!s.fast_configured && is_blank(s.fast_role.runtime_id) && is_blank(s.fast_role.model_id) &&
      last_path_component(s.front_role.model_id) == "Qwen3-4B-Q4_K_M.gguf")
    s.fast_role = s.front_role;
  return s;
}

Result<RuntimeStore> RuntimeStore::load(const std::optional<fs::path>& path) {
  if (!path) return defaults();
  std::error_code ec;
  // Only a path where nothing exists gives defaults. symlink_status looks at the entry itself, so
  // a dangling link is not taken for a missing file and goes on to the read below.
  if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return defaults();
  // A link in the file's place is not followed.
  auto file = platform::read_regular_file_no_link(*path);
  if (!file.ok()) return fail(unavailable() + ". " + unreadable_store_text(kRuntimeSelectionKind.file, *path, file.message()));
  auto parsed = codec::from_text<RuntimeStore>(file->bytes);
  // Wiped before the parse result is checked, so that the error return for a damaged file does not
  // leave the bytes in memory either.
  platform::secure_wipe(file->bytes.data(), file->bytes.size());  // it may hold a legacy key
  // Damaged, and named: kept where it is, never replaced.
  if (!parsed.ok()) return fail(unavailable() + ". " + damaged_store_error(kRuntimeSelectionKind.file, *path).message);
  RuntimeStore store = std::move(parsed).value();
  // Remembered before normalize runs; comparing afterwards shows whether the fast role was filled
  // in and has to be written back.
  const bool fast_blank_as_read = is_blank(store.fast_role.model_id);
  store = normalize(std::move(store));

  if (store.legacy_api_key && !is_blank(*store.legacy_api_key)) {
    // The key reaches the Secret Service before the file is rewritten without it. If storing
    // fails, the file still holds the key; if the save fails, the load fails too and the next one
    // repeats the move.
    platform::SecretText key = take_legacy_key(store);
    if (!store_api_key(key).ok()) return fail(std::string(kKeyNotStored));
    store.api_key_configured = true;
    store.api_key = std::move(key);
    TRY(save(*path, store));
    return store;
  }
  // A legacy key that is present but blank is dropped from memory without a save.
  if (store.legacy_api_key) take_legacy_key(store);
  if (store.api_key_configured) {
    // A failed or empty read is not an error: the store loads without a key while
    // api_key_configured stays true.
    auto read = platform::credential_read(kApiKeyService, kApiKeyAccount);
    if (read.ok() && *read && !(*read)->empty()) store.api_key = std::move(**read);
  }
  if (fast_blank_as_read && !is_blank(store.fast_role.model_id)) TRY(save(*path, store));
  return store;
}

Result<std::string> RuntimeStore::serialize(const RuntimeStore& store) {
  // Works on a copy, so the caller's store keeps its key. The search afterwards catches a key that
  // came in through another field, such as one pasted into the base URL or a model name.
  RuntimeStore file = store;
  file.legacy_api_key.reset();
  file.api_key.reset();
  std::string bytes = codec::to_pretty(file);
  if (store.api_key && !store.api_key->empty() && bytes.find(store.api_key->view()) != std::string::npos)
    return fail(std::string(kKeyOnDisk));
  return bytes;
}

Result<void> RuntimeStore::save(const fs::path& path, const RuntimeStore& store) {
  const std::string bytes = TRY(serialize(store));
  auto written = json_write_atomic(path, bytes);
  // The failure text names the path and the system's error, so it is passed through redaction
  // before it can reach the user.
  if (!written.ok())
    return fail(redact_api_key(store, save_failure_text(written.error(), kRuntimeSelectionKind.saved, {}, path)));
  return {};
}

// An unknown role falls back to the front binding. "fast" puts its model into front_model, "agent"
// and "coding" into coding_model, while "vision" changes only the runtime and leaves both model
// fields as they were. The role bindings inside the copy stay untouched.
RuntimeStore RuntimeStore::binding_for_role(const RuntimeStore& store, std::string_view role) {
  RuntimeStore copy = store;
  const RoleBinding* binding = &store.front_role;
  const bool agent = role == "agent" || role == "coding";
  if (role == "fast") binding = &store.fast_role;
  else if (agent) binding = &store.agent_role;
  else if (role == "vision") binding = &store.vision_role;
  // A role without a runtime keeps the store's top-level one; its model is still copied, even when
  // empty.
  if (!binding->runtime_id.empty()) copy.runtime_id = binding->runtime_id;
  if (agent) copy.coding_model = binding->model_id;
  else if (role != "vision") copy.front_model = binding->model_id;
  return copy;
}

Result<void> store_api_key(const platform::SecretText& key) {
  if (!platform::credential_set(kApiKeyService, kApiKeyAccount, key).ok()) return fail(std::string(kKeyNotStored));
  return {};
}

void delete_api_key() { (void)platform::credential_delete(kApiKeyService, kApiKeyAccount); }

std::string redact_api_key(const RuntimeStore& store, std::string_view text) {
  if (!store.api_key) return std::string(text);
  return platform::redact_secret(text, *store.api_key);
}

Result<void> check_selected_runtime_endpoint(std::string_view endpoint) {
  const auto path = runtime_selection_path();
  if (!path) return fail(unavailable());
  const RuntimeStore store = TRY(RuntimeStore::load(path));
  std::string_view rest = trim_white_space(endpoint);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  if (store.base_url.find(rest) != std::string::npos) return fail(unavailable());
  return {};
}

Result<void> select_local_runtime_models(std::string_view model, std::string_view runtime_id) {
  const auto path = runtime_selection_path();
  if (!path) return fail(unavailable());
  // An unreadable file is the user's data: refuse rather than replace it.
  RuntimeStore store = TRY(RuntimeStore::load(path));
  const std::string_view id = trim_white_space(runtime_id);
  // A blank or unknown id leaves the agent's runtime as it is; the model below changes all the
  // same.
  if (!id.empty() && is_runtime_id(id)) store.agent_role.runtime_id = std::string(id);
  store.coding_model = std::string(model);
  // Both fields are set because save does not normalize, and at the next load the agent role
  // overrides coding_model.
  store.agent_role.model_id = std::string(model);
  return RuntimeStore::save(*path, store);
}

RoleAssignments role_assignments() {
  auto store = RuntimeStore::load(runtime_selection_path());
  // A missing file does not end here: load answers with defaults, which give three entries, front
  // and agent on the local runtime with blank models.
  if (!store) return RoleAssignments{{}, true};
  RoleAssignments out;
  for (const auto& [role, binding] : {std::pair<const char*, const RoleBinding*>{"front", &store->front_role},
                                      {"agent", &store->agent_role}, {"vision", &store->vision_role}})
    out.list.push_back(RoleAssignment{role, binding->runtime_id, binding->model_id});
  return out;
}

Result<std::string> fast_unavailable_message(bool fast_requested, std::string_view role, std::string_view model,
                                             const RoleBinding& fast) {
  // Only the model comes back; the fast runtime is the caller's to apply. For roles other than
  // front the fast request is ignored and the given model is returned.
  if (fast_requested && role == "front") {
    if (!is_blank(fast.runtime_id) && !is_blank(fast.model_id)) return fast.model_id;
    return fail(i18n_translate("fast.unavailable"));
  }
  return std::string(model);
}

}  // namespace mvd
