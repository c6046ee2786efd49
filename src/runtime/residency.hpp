// Model residency: how many local models may stay loaded at once
// (`model-residency.json`: auto, one, keep or manual, the roles to keep and
// whether to load them again at start), the role of the latest role chat,
// the last swap the launcher made, and the quiet stop of a local server.
// A policy that cannot be read is the default policy; reading never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

struct ResidencyPolicy {
  std::string mode = "auto";
  bool keep_front = false;
  bool keep_agent = false;
  bool keep_vision = false;
  bool preload = false;

  static std::string default_mode() { return "auto"; }
  static constexpr auto json_fields() {
    using P = ResidencyPolicy;
    return codec::record<P>("ResidencyPolicy", codec::defaulted("mode", &P::mode, &P::default_mode),
                            codec::defaulted("keep_front", &P::keep_front),
                            codec::defaulted("keep_agent", &P::keep_agent),
                            codec::defaulted("keep_vision", &P::keep_vision),
                            codec::defaulted("preload", &P::preload));
  }
  friend bool operator==(const ResidencyPolicy&, const ResidencyPolicy&) = default;
};

struct ResidencyView {
  std::string mode;
  bool keep_front = false;
  bool keep_agent = false;
  bool keep_vision = false;
  bool preload = false;
  std::string label;
  std::string warning;
  bool try_anyway = false;
  bool blocked = false;

  static constexpr auto json_fields() {
    using V = ResidencyView;
    return codec::record<V>("ResidencyView", codec::field("mode", &V::mode), codec::field("keep_front", &V::keep_front),
                            codec::field("keep_agent", &V::keep_agent), codec::field("keep_vision", &V::keep_vision),
                            codec::field("preload", &V::preload), codec::field("label", &V::label),
                            codec::field("warning", &V::warning), codec::field("try_anyway", &V::try_anyway),
                            codec::field("blocked", &V::blocked));
  }
};

// MVD_MODEL_RESIDENCY_FILE, else the data folder's item; none when neither.
std::optional<std::filesystem::path> residency_policy_path();

// How the user's texts name the residency policy file.
extern const StateFileKind kResidencyKind;
// "manual", "keep" and "one" (trimmed, exact case) stay; anything else is "auto".
std::string residency_normalize_mode(std::string_view mode);
// auto 0, one 1, keep 2, manual 3.
std::uint8_t residency_mode_kind(const ResidencyPolicy& policy);

// The stored policy, mode as stored; the defaults when it cannot be read.
ResidencyPolicy residency_get();
ResidencyView residency_policy_describe(const ResidencyPolicy& policy);
ResidencyView residency_policy_view();
// Saves the normalized policy (preload kept when not given).
Result<ResidencyView> residency_save(std::string_view mode, bool keep_front, bool keep_agent, bool keep_vision,
                                     std::optional<bool> preload);

// With preload: the names trimmed, blanks and repeats dropped, in order.
std::vector<std::string> residency_preload_models(bool preload, const std::vector<std::string>& names);
// The manual-mode refusal for a role: "Le modèle … doit être chargé."
std::string residency_manual_role_message(std::string_view role);

void set_current_resident_role(std::string_view role);
// The role of the latest role chat; "front" before any.
std::string current_resident_role();
// Notes that the launcher stopped one model to start another.
void residency_note_swap(std::string_view from_model, std::string_view to_model);
// The latest swap note ("swap <from> -> <to>"), empty before any.
std::string residency_last_swap_note();

// The front runtime of the selection; "mvd-local-gguf" when it does not load.
std::string selected_runtime_id();
// Stops the local server of a model, ignoring any failure.
void stop_local_runtime_quiet(std::string_view model_file);

// The models loaded in memory, for the selected runtime: Ollama's /api/ps
// answer unchanged, {"models": []} for every other runtime (nothing asked).
Result<json::Value> resource_running_models();
// Ollama unloads the model; every other runtime does nothing.
Result<void> resource_unload_model(std::string_view model);

void bind_residency_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
