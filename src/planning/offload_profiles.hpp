// The three ways to share a model between GPU memory and system memory
// ("speed", "balanced", "context"), derived from the model's block and
// expert counts and the options its runtime binary confirms; the recorded
// measurements that match them; and the status view of each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planning/offload_measurements.hpp"
#include "records/codec/codec.hpp"
#include "runtime/help_parsers.hpp"

namespace mvd::planning {

struct OffloadProfile {
  std::string id;
  std::string title;
  std::string objective;
  std::string parameter;
  std::string unavailable_reason;
  std::uint32_t gpu_layers = 0;  // 0 leaves the instance's value alone
  std::uint32_t cpu_moe_layers = 0;
  bool available = false;
  bool cpu_moe_all = false;
  friend bool operator==(const OffloadProfile&, const OffloadProfile&) = default;
  static constexpr auto json_fields() {
    using P = OffloadProfile;
    return codec::record<P>(
        "OffloadProfile", codec::field("id", &P::id), codec::field("title", &P::title),
        codec::field("objective", &P::objective), codec::field("parameter", &P::parameter),
        codec::field("unavailable_reason", &P::unavailable_reason), codec::field("gpu_layers", &P::gpu_layers),
        codec::field("cpu_moe_layers", &P::cpu_moe_layers), codec::field("available", &P::available),
        codec::field("cpu_moe_all", &P::cpu_moe_all));
  }
};

struct OffloadOption {
  std::string id;
  std::string title;
  std::string objective;
  bool available = false;
  std::string parameter;
  std::string unavailable_reason;
  std::string status;
  std::string context_text;
  std::string speed_text;
  std::string memory_text;
  std::string tradeoff;
  bool recommended = false;
  friend bool operator==(const OffloadOption&, const OffloadOption&) = default;
  static constexpr auto json_fields() {
    using O = OffloadOption;
    return codec::record<O>(
        "OffloadOption", codec::field("id", &O::id), codec::field("title", &O::title),
        codec::field("objective", &O::objective), codec::field("available", &O::available),
        codec::field("parameter", &O::parameter), codec::field("unavailable_reason", &O::unavailable_reason),
        codec::field("status", &O::status), codec::field("context_text", &O::context_text),
        codec::field("speed_text", &O::speed_text), codec::field("memory_text", &O::memory_text),
        codec::field("tradeoff", &O::tradeoff), codec::field("recommended", &O::recommended));
  }
};

// Exactly three profiles, "speed", "balanced", "context". The block count
// counts only from 1 to 512, the expert count from 2.
std::vector<OffloadProfile> offload_profiles(bool blocks_found, std::uint32_t blocks, bool experts_found,
                                             std::uint32_t experts, bool gpu_layers_option, bool cpu_moe,
                                             bool n_cpu_moe);

// The flags of the managed runtime binary serving an instance's back end
// ("amd"/"vulkan" the amd build, "cpu" the processor build, anything else
// the nvidia build); all false when no binary or no help text is found.
RuntimeBinaryCaps runtime_capabilities_for_backend(std::string_view backend);

std::optional<OffloadMeasurement> measurement_for_profile(const std::vector<OffloadMeasurement>& measurements,
                                                          std::string_view model_file, const OffloadProfile& profile);
std::vector<std::optional<OffloadMeasurement>> match_profile_measurements(
    const std::vector<OffloadProfile>& profiles, const std::vector<OffloadMeasurement>& measurements,
    std::string_view model_file);

std::vector<OffloadOption> offload_options(const std::vector<OffloadProfile>& profiles,
                                           const std::vector<std::optional<OffloadMeasurement>>& matches,
                                           const std::optional<std::string>& recommended);

}  // namespace mvd::planning
