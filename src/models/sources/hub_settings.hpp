// The Hugging Face hub the downloads and the explorer talk to: its base
// address (MVD_HF_HUB_URL, a local stand-in in the tests) and the host
// names a download may be redirected to. No login and no token: nothing
// here is secret.
#pragma once

#include <string>
#include <string_view>

#include "app/data_dir.hpp"

namespace mvd::env {
inline constexpr BaseUrlSetting hf_hub_url{"MVD_HF_HUB_URL", "https://huggingface.co"};
}  // namespace mvd::env

namespace mvd::models {

struct HubHostRules {
  std::string_view hub_host;           // the hub itself
  std::string_view cdn_label_prefix;   // "<prefix>….<hub host>": its large-file CDN
  std::string_view second_cdn_domain;  // that domain and any sub-domain
  std::string_view bridge_host;        // the storage bridge
};

inline constexpr HubHostRules kHubHostRules{"huggingface.co", "cdn-lfs", "hf.co", "cas-bridge.xethub.hf.co"};

// The configured base address, without trailing "/".
std::string hub_base_url();

}  // namespace mvd::models
