// mvd_models_capability (src/models/capability/): what each model can do: the
// capability cache, the probe and the role gates. Calls mvd_agent_front,
// mvd_agent_tools, mvd_runtime, mvd_app, mvd_ipc, records and mvd_platform.
//
// The capability cache (`model-capability-cache.json`): what the capability
// probe found a model able to do on a runtime and endpoint, tied by a
// subject fingerprint to the model file, the launch executable and the
// probe protocol. Every lookup reads the file; nothing is cached in memory.
// A file that does not read is an empty cache. Records replace the entry of
// their key in place and rewrite the whole file atomically, one record at a
// time, so two probes that end together lose no entry.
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

namespace mvd {

struct RuntimeStore;

inline constexpr std::uint32_t kCapabilityProbeVersion = 4;
inline constexpr std::string_view kCapabilityProtocol = "openai-tools-v1";
inline constexpr StateFileKind kCapabilityCacheKind{"les capacités mesurées des modèles",
                                                    "Le fichier des capacités mesurées des modèles"};

struct CapabilityOutcome {
  std::string reason;
  bool chat = false;
  bool tools = false;
  bool forced_tool_choice = false;
  bool tool_continuation = false;
  bool multi_tool_flow = false;
  bool usable_as_front = false;
  bool usable_as_coding_agent = false;
  bool vision = false;
  friend bool operator==(const CapabilityOutcome&, const CapabilityOutcome&) = default;
};

struct CapabilityCacheEntry {
  std::string runtime_id;
  std::string endpoint_fingerprint;
  std::string model_id;
  bool chat = false;
  bool tools = false;
  bool forced_tool_choice = false;
  bool tool_continuation = false;
  bool multi_tool_flow = false;
  bool usable_as_front = false;
  bool usable_as_coding_agent = false;
  bool vision = false;
  std::string reason;
  std::uint32_t probe_version = 0;
  std::string subject_fingerprint;

  CapabilityOutcome outcome() const;
  friend bool operator==(const CapabilityCacheEntry&, const CapabilityCacheEntry&) = default;

  static constexpr auto json_fields() {
    using E = CapabilityCacheEntry;
    return codec::record<E>(
        "CapabilityCacheEntry", codec::field("runtime_id", &E::runtime_id),
        codec::field("endpoint_fingerprint", &E::endpoint_fingerprint), codec::field("model_id", &E::model_id),
        codec::field("chat", &E::chat), codec::field("tools", &E::tools),
        codec::field("forced_tool_choice", &E::forced_tool_choice),
        codec::defaulted("tool_continuation", &E::tool_continuation),
        codec::defaulted("multi_tool_flow", &E::multi_tool_flow), codec::field("usable_as_front", &E::usable_as_front),
        codec::field("usable_as_coding_agent", &E::usable_as_coding_agent), codec::defaulted("vision", &E::vision),
        codec::defaulted("reason", &E::reason), codec::defaulted("probe_version", &E::probe_version),
        codec::defaulted("subject_fingerprint", &E::subject_fingerprint));
  }
};

struct CapabilityCache {
  std::vector<CapabilityCacheEntry> entries;
  friend bool operator==(const CapabilityCache&, const CapabilityCache&) = default;
  static constexpr auto json_fields() {
    return codec::record<CapabilityCache>("CapabilityCache", codec::field("entries", &CapabilityCache::entries));
  }
};

// MVD_MODEL_CAPABILITY_CACHE trimmed, else the data folder's item.
std::optional<std::filesystem::path> model_capability_cache_path();
// Never fails: anything that does not read is an empty cache (a link in its
// place is not followed). Such a file is kept aside at the next record, and
// said (capability_cache_notice).
CapabilityCache load_capability_cache(const std::optional<std::filesystem::path>& path);
// What is said of a cache file that is there and does not read: damaged,
// unreadable, a folder or a link; nothing when it reads or is missing.
std::optional<std::string> capability_cache_notice();

std::string capability_endpoint_fingerprint(std::string_view runtime_id, std::string_view base_url);
// "file:<size>:<mtime seconds>", or "nofile" for anything but a readable regular file.
std::string capability_file_stamp(const std::filesystem::path& path);
// The runtime id, or for the managed runtime the stamp and path of the
// executable a launch would use ("undetermined" without one).
std::string capability_runtime_stamp(std::string_view runtime_id);
std::string capability_subject_fingerprint(std::string_view runtime_id, std::string_view model_id);
bool is_local_endpoint(std::string_view endpoint_fingerprint);
bool capability_entry_matches(const CapabilityCacheEntry& entry, std::string_view runtime_id,
                              std::string_view endpoint_fingerprint, std::string_view model_id);

std::optional<CapabilityOutcome> find_cached_capability(const std::optional<std::filesystem::path>& path,
                                                        std::string_view runtime_id,
                                                        std::string_view endpoint_fingerprint,
                                                        std::string_view model_id);
bool capability_needs_probe(const std::optional<std::filesystem::path>& path, std::string_view runtime_id,
                            std::string_view endpoint_fingerprint, std::string_view model_id);
// Records the outcome for the view's runtime id and base URL; the outcome as
// recorded (an earlier proof may carry over a transient failure), or the
// write's failure text.
Result<CapabilityOutcome> record_capability_outcome(const std::optional<std::filesystem::path>& path,
                                                    const RuntimeStore& view, std::string_view model_id,
                                                    const CapabilityOutcome& outcome);

}  // namespace mvd
