// The check of an OpenAI-compatible endpoint configuration: base URL, model
// and API key, as every caller builds its endpoint before talking to one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"

namespace mvd {

struct OpenAiEndpoint {
  std::string base_url;  // trimmed, without trailing "/"
  std::string model;     // as given
  std::optional<platform::SecretText> api_key;  // trimmed; none when blank
};

// An http or https URL with a host and without user name or password.
bool validate_runtime_base_url(std::string_view text);

// The checked endpoint, or "runtime endpoint rejected" (also when the base
// URL holds the key).
Result<OpenAiEndpoint> openai_compatible_chat_endpoint(std::string_view base_url, std::string_view model,
                                                       const std::optional<platform::SecretText>& api_key);

}  // namespace mvd
