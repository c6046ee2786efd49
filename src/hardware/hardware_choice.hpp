// How the page changes one local model instance: which GPU, the processor
// memory policy, the context size, an offload profile and a role action.
// Read as an object (unknown keys ignored, a key twice or a wrong type
// refused) or as an array of up to eight values in declared order, the
// first three required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/codec/codec.hpp"

namespace mvd {

struct HardwareChoice {
  std::string instance_id;
  std::string role;
  std::string model_file;
  // None keeps the instance's GPU choice; empty text is automatic placement.
  std::optional<std::string> gpu_id;
  std::string cpu_weights;  // empty: unchanged
  std::uint32_t context_tokens = 0;
  std::string action;
  std::string offload_profile;
  friend bool operator==(const HardwareChoice&, const HardwareChoice&) = default;
  static constexpr auto json_fields() {
    using C = HardwareChoice;
    return codec::record<C>("HardwareChoice", codec::defaulted("instance_id", &C::instance_id),
                            codec::field("role", &C::role), codec::field("model_file", &C::model_file),
                            codec::defaulted("gpu_id", &C::gpu_id), codec::defaulted("cpu_weights", &C::cpu_weights),
                            codec::defaulted("context_tokens", &C::context_tokens),
                            codec::defaulted("action", &C::action),
                            codec::defaulted("offload_profile", &C::offload_profile));
  }
};

}  // namespace mvd
