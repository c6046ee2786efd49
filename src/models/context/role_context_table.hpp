// mvd_models_context (src/models/context/): the configured and active context
// size of each model and its commands. Calls mvd_hardware, mvd_ipc, records
// and mvd_platform; below the runtime host.
//
// The configured and active context size of every model, for as long as the
// process runs (never written to a file). `configured` is what the user chose
// in the settings, `active` what the model's local server was launched with
// or reports serving. Names match trimmed and with A-Z folded (other bytes,
// accented letters included, must be identical); sizes below 512 are ignored
// by the writers and read as absent. One lock guards the table, held only for
// one lookup or update.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

inline constexpr std::uint32_t kMinContextTokens = 512;

struct RoleContextEntry {
  std::string model;  // trimmed, as first recorded
  std::uint32_t configured = 0;
  std::uint32_t active = 0;

  friend bool operator==(const RoleContextEntry&, const RoleContextEntry&) = default;
};

// What the page shows for a model.
struct RoleContextView {
  std::uint32_t configured = 0;
  std::uint32_t active = 0;
  bool restart_required = false;
  bool shared = false;

  friend bool operator==(const RoleContextView&, const RoleContextView&) = default;
  static constexpr auto json_fields() {
    using V = RoleContextView;
    return codec::record<V>("RoleContextView", codec::field("configured", &V::configured),
                            codec::field("active", &V::active),
                            codec::field("restart_required", &V::restart_required),
                            codec::field("shared", &V::shared));
  }
};

// The user's choice; a blank name or a size below 512 changes nothing.
void role_context_save(std::string_view model, std::uint32_t configured);
// The size a local server runs with; same rules as the save.
void record_active_context(std::string_view model, std::uint32_t context_tokens);
// The first matching entry whose active size is 512 or more.
std::optional<std::uint32_t> active_context_for_model(std::string_view model);
// The size the user configured for the model, when one is.
std::optional<std::uint32_t> configured_context_for_model(std::string_view model);
// Empties the table, as in a fresh process (tests sharing one process).
void clear_role_contexts_for_tests();

// The view of a model. The table lock is released before
// saved_multi_gpu_context (the context of the model's saved manual multi-GPU
// placement, if any) is asked, which happens only when no active size of 512
// or more is known.
using SavedContextRead = std::function<std::optional<std::uint32_t>(std::string_view model)>;
RoleContextView view_role_context(std::string_view model, const SavedContextRead& saved_multi_gpu_context);

std::string serialize_role_context_view(const RoleContextView& view);

// A copy of the table, in order.
std::vector<RoleContextEntry> role_context_entries();

}  // namespace mvd
