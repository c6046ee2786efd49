/*
 * Describes by a fixed table, without probing anything, what can be controlled for a runtime, and
 * writes the result as compact JSON.
 */
#include "planning/runtime_capability_profile.hpp"

#include "records/unicode_space.hpp"

namespace mvd::planning {

RuntimeCapabilityProfile runtime_capability_profile(std::string_view runtime_id, std::string_view version) {
  using F = FeatureSupport;
  RuntimeCapabilityProfile p;
  p.runtime_id = std::string(runtime_id);
  p.runtime_version = std::string(trim_unicode_space(version));
  // Each branch sets only what differs from the defaults, which are unsupported and false. An id
  // that matches neither name therefore reports no support at all.
  if (runtime_id == "ollama") {
    p.scope = "server";
    p.source = "serveur Ollama non géré";
    p.gpu_select = F::unsupported;
    p.multi_gpu = F::unknown;
    p.manual_split = F::unsupported;
    p.cpu_weights = F::unsupported;
    p.kv_cache = p.experts = p.observable = F::unknown;
  } else if (runtime_id == "mvd-local-gguf") {
    p.scope = "instance";
    p.source = "adaptateur local MVD";
    // Version " 1.2 " gives "adaptateur local MVD 1.2"; a blank one was trimmed to empty and adds
    // no trailing space.
    if (!p.runtime_version.empty()) p.source += " " + p.runtime_version;
    p.gpu_select = F::known;
    p.multi_gpu = p.manual_split = p.cpu_weights = p.kv_cache = p.experts = F::unknown;
    p.observable = F::known;
    p.restart_required = true;
    p.local_controls = true;
  } else {
    p.scope = "none";
    p.source = "fournisseur externe";
  }
  return p;
}

std::string write_runtime_capability_profile(const RuntimeCapabilityProfile& profile) {
  return codec::to_compact(profile);
}

}  // namespace mvd::planning
