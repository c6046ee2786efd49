// The context sizes the composer's choice offers for a role's model on the
// runtime it is bound to (`role_context_options`), with the window the model
// runs with now and where that figure comes from:
//   - the managed runtime: the sizes of the model file (its calibration's),
//     the size its server serves;
//   - Ollama: the standard sizes up to the model's trained context, the
//     size the program sends;
//   - an endpoint that announces its window: that figure alone, fixed by
//     the server; one that says nothing: the standard sizes, the size the
//     user configured if any.
// Never fails once the selection reads: a runtime that cannot be asked
// leaves the window unknown (0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

struct RoleContextStep {
  std::uint32_t tokens = 0;
  std::string label;
  friend bool operator==(const RoleContextStep&, const RoleContextStep&) = default;
  static constexpr auto json_fields() {
    using S = RoleContextStep;
    return codec::record<S>("RoleContextStep", codec::field("tokens", &S::tokens), codec::field("label", &S::label));
  }
};

struct RoleContextOptions {
  std::string model;
  std::string runtime_id;
  std::uint32_t window = 0;   // what the model runs with now; 0 unknown
  std::string window_source;  // "announced", "configured", "chosen"; "" unknown
  bool fixed = false;         // the server sets it: nothing to choose
  std::vector<RoleContextStep> steps;
  friend bool operator==(const RoleContextOptions&, const RoleContextOptions&) = default;
  static constexpr auto json_fields() {
    using O = RoleContextOptions;
    return codec::record<O>("RoleContextOptions", codec::field("model", &O::model),
                            codec::field("runtime_id", &O::runtime_id), codec::field("window", &O::window),
                            codec::field("window_source", &O::window_source), codec::field("fixed", &O::fixed),
                            codec::field("steps", &O::steps));
  }
};

// Blocking (it may ask Ollama or the endpoint once); `role` "front" or
// "agent" (any other text is the front role).
Result<RoleContextOptions> role_context_options(std::string_view role);

void bind_role_context_options_command(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
