/*
 * Turns a base URL, a model name and an optional API key into one checked endpoint, or a single
 * refusal text. Trimming and slash removal come first, so the check, the key search and the stored
 * value see the same text.
 */
#include "runtime/openai_endpoint.hpp"

#include "app/data_dir.hpp"
#include "net/url.hpp"

namespace mvd {

bool validate_runtime_base_url(std::string_view text) {
  if (text.empty()) return false;
  auto url = net::parse_url(text);
  if (!url.ok()) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (url->host_kind == net::HostKind::None || url->host_kind == net::HostKind::Empty) return false;
  return !url->has_credentials();
}

Result<OpenAiEndpoint> openai_compatible_chat_endpoint(std::string_view base_url, std::string_view model,
                                                       const std::optional<platform::SecretText>& api_key) {
  std::string_view base = trim_white_space(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!validate_runtime_base_url(base)) return fail("runtime endpoint rejected");
  OpenAiEndpoint endpoint;
  if (api_key) {
    std::string_view key = trim_white_space(api_key->view());
    // A blank key counts as none. Searching for an empty text also succeeds at position 0, so
    // without this test a blank key would refuse every URL.
    if (!key.empty()) {
      if (base.find(key) != std::string_view::npos) return fail("runtime endpoint rejected");
      endpoint.api_key = platform::SecretText(key);
    }
  }
  endpoint.base_url = std::string(base);
  endpoint.model = std::string(model);
  return endpoint;
}

}  // namespace mvd
