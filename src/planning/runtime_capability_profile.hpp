// What the program can control for each kind of runtime: the managed local
// adapter, an Ollama server it does not manage, or an outside provider.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "records/codec/codec.hpp"

namespace mvd::planning {

enum class FeatureSupport { known, unsupported, unknown };

}  // namespace mvd::planning

template <>
struct mvd::codec::EnumNames<mvd::planning::FeatureSupport> {
  static constexpr std::array<std::string_view, 3> names = {"known", "unsupported", "unknown"};
};

namespace mvd::planning {

struct RuntimeCapabilityProfile {
  std::string runtime_id;
  std::string runtime_version;
  FeatureSupport gpu_select = FeatureSupport::unsupported;
  FeatureSupport multi_gpu = FeatureSupport::unsupported;
  FeatureSupport manual_split = FeatureSupport::unsupported;
  FeatureSupport cpu_weights = FeatureSupport::unsupported;
  FeatureSupport kv_cache = FeatureSupport::unsupported;
  FeatureSupport experts = FeatureSupport::unsupported;
  FeatureSupport observable = FeatureSupport::unsupported;
  bool restart_required = false;
  std::string scope;
  std::string source;
  bool local_controls = false;
  friend bool operator==(const RuntimeCapabilityProfile&, const RuntimeCapabilityProfile&) = default;
  static constexpr auto json_fields() {
    using P = RuntimeCapabilityProfile;
    return codec::record<P>(
        "RuntimeCapabilityProfile", codec::field("runtime_id", &P::runtime_id),
        codec::field("runtime_version", &P::runtime_version), codec::field("gpu_select", &P::gpu_select),
        codec::field("multi_gpu", &P::multi_gpu), codec::field("manual_split", &P::manual_split),
        codec::field("cpu_weights", &P::cpu_weights), codec::field("kv_cache", &P::kv_cache),
        codec::field("experts", &P::experts), codec::field("observable", &P::observable),
        codec::field("restart_required", &P::restart_required), codec::field("scope", &P::scope),
        codec::field("source", &P::source), codec::field("local_controls", &P::local_controls));
  }
};

// The table by exact runtime id; the version is trimmed.
RuntimeCapabilityProfile runtime_capability_profile(std::string_view runtime_id, std::string_view version);
// The profile as its JSON object, keys in declared order.
std::string write_runtime_capability_profile(const RuntimeCapabilityProfile& profile);

}  // namespace mvd::planning
