// The runtime selection: which runtime and model serve the roles front,
// agent, vision and fast (`runtime-selection.json`). Every caller loads it
// afresh; nothing is cached. Loading repairs two things in the file (a key
// left in it moves to the Secret Service, the fast role gets its default)
// and never rewrites a file it cannot read. The API key lives only in the
// Secret Service and in memory; a save that would put its bytes on disk is
// refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "hardware/role_instances.hpp"
#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::string_view kLocalRuntimeId = "mvd-local-gguf";
inline constexpr std::string_view kOllamaRuntimeId = "ollama";
inline constexpr std::string_view kOpenAiRuntimeId = "openai-compatible";
// The Secret Service entry of the API key.
inline constexpr std::string_view kApiKeyService = "mirvalde";
inline constexpr std::string_view kApiKeyAccount = "qlljyu-psrcijefhy-shn-hvj";
inline constexpr std::string_view kKeyNotStored = "Clé API non enregistrée.";
inline constexpr std::string_view kKeyOnDisk = "La clé API ne doit pas être écrite sur le disque.";

struct RoleBinding {
  std::string runtime_id;
  std::string model_id;

  static constexpr auto json_fields() {
    return codec::record<RoleBinding>("RoleBinding", codec::defaulted("runtime_id", &RoleBinding::runtime_id),
                                      codec::defaulted("model_id", &RoleBinding::model_id));
  }
  friend bool operator==(const RoleBinding&, const RoleBinding&) = default;
};

std::string default_runtime_id();

struct RuntimeStore {
  std::string runtime_id = std::string(kLocalRuntimeId);
  std::string front_model;
  std::string coding_model;
  std::string base_url;
  bool api_key_configured = false;
  RoleBinding front_role;
  RoleBinding agent_role;
  RoleBinding vision_role;
  RoleBinding fast_role;
  bool fast_configured = false;
  // A key older files kept in the clear; read, moved out at load, never written.
  std::optional<std::string> legacy_api_key;
  // The key, from the Secret Service; never part of the file.
  std::optional<platform::SecretText> api_key;

  static std::string default_id() { return std::string(kLocalRuntimeId); }
  static constexpr auto json_fields() {
    return codec::record<RuntimeStore>(
        "RuntimeStore", codec::defaulted("runtime_id", &RuntimeStore::runtime_id, &RuntimeStore::default_id),
        codec::defaulted("front_model", &RuntimeStore::front_model),
        codec::defaulted("coding_model", &RuntimeStore::coding_model),
        codec::defaulted("base_url", &RuntimeStore::base_url),
        codec::defaulted("api_key_configured", &RuntimeStore::api_key_configured),
        codec::defaulted("front_role", &RuntimeStore::front_role),
        codec::defaulted("agent_role", &RuntimeStore::agent_role),
        codec::defaulted("vision_role", &RuntimeStore::vision_role),
        codec::defaulted("fast_role", &RuntimeStore::fast_role),
        codec::defaulted("fast_configured", &RuntimeStore::fast_configured),
        codec::defaulted("api_key", &RuntimeStore::legacy_api_key).omit_if_empty());
  }

  // {runtime_id, front_model, coding_model, base_url, key}: front and agent
  // bound to the runtime, vision and fast empty.
  static RuntimeStore make(std::string runtime_id, std::string front_model, std::string coding_model,
                           std::string base_url, std::optional<platform::SecretText> api_key);
  static RuntimeStore defaults();
  static RuntimeStore normalize(RuntimeStore store);
  static Result<RuntimeStore> load(const std::optional<std::filesystem::path>& path);
  static Result<void> save(const std::filesystem::path& path, const RuntimeStore& store);
  // The bytes a save writes, or the refusal of bytes that hold the key.
  static Result<std::string> serialize(const RuntimeStore& store);
  // The store with the role's runtime and model in the top-level fields.
  static RuntimeStore binding_for_role(const RuntimeStore& store, std::string_view role);
};

// The selection file's path (MVD_RUNTIME_SELECTION_FILE, else the data
// folder's item); none when neither is there.
std::optional<std::filesystem::path> runtime_selection_path();

// How the user's texts name runtime-selection.json.
inline constexpr StateFileKind kRuntimeSelectionKind{"le choix des modèles et des services",
                                                    "Le choix des modèles et des services"};

// A copy of the text when it is one of the three runtime ids, else
// "Runtime indisponible".
Result<std::string> check_runtime_id(std::string_view text);
bool is_runtime_id(std::string_view text);

// Puts the key into the Secret Service; "Clé API non enregistrée." when that fails.
Result<void> store_api_key(const platform::SecretText& key);
// Removes the key from the Secret Service, whatever happens.
void delete_api_key();

// The text with every occurrence of the store's key replaced by "[redacted]".
std::string redact_api_key(const RuntimeStore& store, std::string_view text);

// Refuses a new local server's endpoint that the selection's base URL
// already names.
Result<void> check_selected_runtime_endpoint(std::string_view endpoint);

// The preset switch: the agent role takes this model (and the runtime, when
// it is one). An unreadable selection fails and is left as it is.
Result<void> select_local_runtime_models(std::string_view model, std::string_view runtime_id);

// The roles the selection binds, as the instances must follow them: front,
// agent and vision with their runtime and model, in that order (the fast
// role takes no part). Empty, with `unreadable` set, when the selection
// cannot be read.
struct RoleAssignments {
  std::vector<RoleAssignment> list;
  bool unreadable = false;
};
RoleAssignments role_assignments();

// The model to use for a turn, or "Mode Rapide indisponible — …" when the
// fast mode is asked of the front role without a complete fast binding.
Result<std::string> fast_unavailable_message(bool fast_requested, std::string_view role, std::string_view model,
                                             const RoleBinding& fast);

}  // namespace mvd
