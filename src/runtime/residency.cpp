/*
 * Keeps the policy for models in memory in a JSON file, and the latest chat role and swap note in
 * two strings under one mutex. A save normalizes the mode, fills in a missing preload from the
 * stored policy, makes the folder and then writes. Listing and unloading models look up the
 * selected runtime first and reach out only when it is Ollama. The binding function at the end
 * offers the policy, the list and the unload as commands.
 */
#include "runtime/residency.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// A lock that an abnormal end left held does not matter here: the guarded
// texts are replaced whole.
std::mutex role_mutex;
// Allocated on first use and never destroyed, so a call during program exit still finds a live
// string. Callers hold role_mutex while they use the reference; the same goes for swap_note.
std::string& resident_role() {
  static auto* role = new std::string();
  return *role;
}
std::string& swap_note() {
  static auto* note = new std::string();
  return *note;
}

}  // namespace

const StateFileKind kResidencyKind{"le réglage des modèles en mémoire", "Le réglage des modèles en mémoire"};

std::optional<fs::path> residency_policy_path() { return override_path(env::model_residency_file); }

std::string residency_normalize_mode(std::string_view mode) {
  const std::string_view m = trim_white_space(mode);
  if (m == "manual" || m == "keep" || m == "one") return std::string(m);
  return "auto";
}

// residency_get hands out the mode as stored, so it is normalized again here. A mode edited by
// hand to an unknown word counts as auto and gives 0.
std::uint8_t residency_mode_kind(const ResidencyPolicy& policy) {
  const std::string m = residency_normalize_mode(policy.mode);
  if (m == "one") return 1;
  if (m == "keep") return 2;
  if (m == "manual") return 3;
  return 0;
}

namespace {
// The stored policy; the defaults when it is missing or does not read.
ResidencyPolicy read_residency(const fs::path& path) {
  auto file = platform::read_regular_file_no_link(path);
  if (!file.ok()) return {};
  auto parsed = codec::from_text<ResidencyPolicy>(file->bytes);
  return parsed.ok() ? std::move(parsed).value() : ResidencyPolicy{};
}
}  // namespace

ResidencyPolicy residency_get() {
  const auto path = residency_policy_path();
  // Without a path there is no file to tell about, so the defaults come back with no notice.
  if (!path) return {};
  // A policy that is there and does not read gives the defaults, and says so.
  if (auto notice = state_file_notice<ResidencyPolicy>(*path, kResidencyKind)) tell_in_answer(std::move(*notice), path->string());
  return read_residency(*path);
}

ResidencyView residency_policy_describe(const ResidencyPolicy& p) {
  ResidencyView v;
  v.mode = residency_normalize_mode(p.mode);
  v.keep_front = p.keep_front;
  v.keep_agent = p.keep_agent;
  v.keep_vision = p.keep_vision;
  v.preload = p.preload;
  v.label = i18n_translate("residency.auto");
  return v;
}

ResidencyView residency_policy_view() { return residency_policy_describe(residency_get()); }

Result<ResidencyView> residency_save(std::string_view mode, bool keep_front, bool keep_agent, bool keep_vision,
                                     std::optional<bool> preload) {
  const auto path = residency_policy_path();
  // Answering success while nothing is kept would lose the user's choice.
  if (!path) return fail("Dossier de configuration indisponible.");
  // A policy that does not read is kept aside by the write, which says so.
  const ResidencyPolicy current = read_residency(*path);
  // The values are matched to the fields by position. The flags are all bool, so a changed field
  // order in ResidencyPolicy would compile and store them swapped. With preload stored as true and
  // none given, true is kept.
  ResidencyPolicy next{residency_normalize_mode(mode), keep_front, keep_agent, keep_vision,
                       preload.value_or(current.preload)};
  // A bare file name has no parent folder to make. When the folder cannot be made, the function
  // returns before the write.
  if (path->has_parent_path()) {
    std::error_code ec;
    platform::make_private_folders(path->parent_path(), ec);
    if (ec) return fail(save_failure_text(Error(ec.message()), kResidencyKind.saved, {}, path->parent_path()));
  }
  // A failed write returns its error here, so the view below is only given for a policy that was
  // written.
  TRY(write_state_file<ResidencyPolicy>(*path, codec::to_pretty(next), kResidencyKind));
  return residency_policy_describe(next);
}

std::vector<std::string> residency_preload_models(bool preload, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (!preload) return out;
  for (const auto& name : names) {
    // Trimming comes before the comparison, so names that differ only in outer spaces count as
    // repeats: " a ", "", "a", "b" gives "a", "b".
    const std::string t(trim_white_space(name));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

// "agent" and "coding" share one text. An unknown or empty role falls through to the front text.
std::string residency_manual_role_message(std::string_view role) {
  if (role == "agent" || role == "coding") return i18n_translate("residency.manual_agent");
  if (role == "vision") return i18n_translate("residency.manual_vision");
  return i18n_translate("residency.manual_front");
}

void set_current_resident_role(std::string_view role) {
  std::lock_guard lock(role_mutex);
  resident_role() = std::string(role);
}

std::string current_resident_role() {
  std::lock_guard lock(role_mutex);
  // A blank role reads as "front", whether none was set yet or blanks were set. Any other role
  // comes back as it was set, untrimmed.
  if (trim_white_space(resident_role()).empty()) return "front";
  return resident_role();
}

void residency_note_swap(std::string_view from_model, std::string_view to_model) {
  std::lock_guard lock(role_mutex);
  // Each note replaces the one before; no history is kept.
  swap_note() = "swap " + std::string(from_model) + " -> " + std::string(to_model);
}

std::string residency_last_swap_note() {
  std::lock_guard lock(role_mutex);
  return swap_note();
}

std::string selected_runtime_id() {
  // The selection is loaded on each call and not kept here, so the functions below follow a
  // changed selection at their next call.
  auto store = RuntimeStore::load(runtime_selection_path());
  return store.ok() ? store->runtime_id : default_runtime_id();
}

// The result is dropped, so a caller that must know whether the server stopped has to use
// stop_model_process itself.
void stop_local_runtime_quiet(std::string_view model_file) { (void)stop_model_process(model_file, true); }

Result<json::Value> resource_running_models() {
  if (selected_runtime_id() == kOllamaRuntimeId) return ollama_running_models();
  json::Object empty;
  empty.set("models", json::Value(json::Array{}));
  return json::Value(std::move(empty));
}

Result<void> resource_unload_model(std::string_view model) {
  if (selected_runtime_id() == kOllamaRuntimeId) return ollama_unload_model(model);
  // Success here means that nothing was asked, not that a model left memory.
  return {};
}

void bind_residency_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind("residency_get", [] { return residency_policy_view(); });
  // This command and the next may wait for Ollama's answer, so they are bound as blocking with
  // run_time; the policy commands work on a local file.
  registry.bind_blocking("resource_running_models", run_time, [] { return resource_running_models(); });
  registry.bind_blocking(
      "resource_unload_model", run_time, [](std::string model) { return resource_unload_model(model); },
      ipc::arg<std::string>("model"));
  ipc::bind_residency_save(registry, [](const std::string& mode, bool keep_front, bool keep_agent, bool keep_vision,
                                        std::optional<bool> preload) {
    return residency_save(mode, keep_front, keep_agent, keep_vision, preload);
  });
}

}  // namespace mvd
