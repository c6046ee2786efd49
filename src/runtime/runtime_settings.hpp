// The runtime settings commands: the view of the runtime selection and the
// save of a complete update from the settings page. A save checks
// everything first (runtimes, endpoint, key, local-only mode, the bytes to
// write, the folder) and only then touches the Secret Service and the file;
// when the file write fails the former key is put back. After the save,
// local servers whose model no longer serves a role are stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

namespace ipc {
class CommandRegistry;
}

// A secret read from JSON: it leaves the plain text as soon as it is read
// and is never written back.
}  // namespace mvd
namespace mvd::codec {
template <>
struct Codec<platform::SecretText> {
  static Status read(Source& s, platform::SecretText& out) {
    std::string text;
    Status st = s.read_string(text);
    out = platform::SecretText(text);
    platform::secure_wipe(text.data(), text.capacity());
    return st;
  }
  static void write(json::Writer& w, const platform::SecretText&) { w.string("[redacted]"); }
};
}  // namespace mvd::codec
namespace mvd {

struct RuntimeSettingsUpdate {
  std::string runtime_id;
  std::string front_model;
  std::string coding_model;
  std::string base_url;
  std::optional<platform::SecretText> api_key;
  bool clear_api_key = false;
  std::string front_runtime_id;
  std::string agent_runtime_id;
  std::optional<std::string> vision_runtime_id;
  std::optional<std::string> vision_model_id;
  std::optional<std::string> fast_runtime_id;
  std::optional<std::string> fast_model_id;

  static constexpr auto json_fields() {
    using U = RuntimeSettingsUpdate;
    return codec::record<U>("RuntimeSettingsUpdate", codec::field("runtime_id", &U::runtime_id),
                            codec::field("front_model", &U::front_model),
                            codec::field("coding_model", &U::coding_model), codec::field("base_url", &U::base_url),
                            codec::defaulted("api_key", &U::api_key),
                            codec::defaulted("clear_api_key", &U::clear_api_key),
                            codec::defaulted("front_runtime_id", &U::front_runtime_id),
                            codec::defaulted("agent_runtime_id", &U::agent_runtime_id),
                            codec::defaulted("vision_runtime_id", &U::vision_runtime_id),
                            codec::defaulted("vision_model_id", &U::vision_model_id),
                            codec::defaulted("fast_runtime_id", &U::fast_runtime_id),
                            codec::defaulted("fast_model_id", &U::fast_model_id));
  }
};

struct RuntimeCapability {
  std::string id;
  bool available = false;
  static constexpr auto json_fields() {
    return codec::record<RuntimeCapability>("RuntimeCapability", codec::field("id", &RuntimeCapability::id),
                                            codec::field("available", &RuntimeCapability::available));
  }
  friend bool operator==(const RuntimeCapability&, const RuntimeCapability&) = default;
};

struct RuntimeSettingsView {
  std::string runtime_id;
  std::string front_model;
  std::string coding_model;
  std::string front_runtime_id;
  std::string agent_runtime_id;
  bool vision_configured = false;
  std::string vision_runtime_id;
  std::string vision_model_id;
  std::string fast_runtime_id;
  std::string fast_model_id;
  std::string base_url;
  bool api_key_configured = false;
  std::vector<RuntimeCapability> capabilities;

  static constexpr auto json_fields() {
    using V = RuntimeSettingsView;
    return codec::record<V>(
        "RuntimeSettingsView", codec::field("runtime_id", &V::runtime_id), codec::field("front_model", &V::front_model),
        codec::field("coding_model", &V::coding_model), codec::field("front_runtime_id", &V::front_runtime_id),
        codec::field("agent_runtime_id", &V::agent_runtime_id),
        codec::field("vision_configured", &V::vision_configured),
        codec::field("vision_runtime_id", &V::vision_runtime_id), codec::field("vision_model_id", &V::vision_model_id),
        codec::field("fast_runtime_id", &V::fast_runtime_id), codec::field("fast_model_id", &V::fast_model_id),
        codec::field("base_url", &V::base_url), codec::field("api_key_configured", &V::api_key_configured),
        codec::field("capabilities", &V::capabilities));
  }
};

struct RuntimeStore;

// Capability numbers: chat 0, tools 1, cancellation 2, model_listing 3,
// model_acquisition 4; vision is its own flag.
std::vector<RuntimeCapability> runtime_capabilities(std::initializer_list<std::uint8_t> supported, bool vision);
RuntimeSettingsView runtime_settings_view(const RuntimeStore& store);

// Nothing, or "Configuration requise" for a blank or refused base URL.
Result<void> openai_compatible_endpoint_config(std::string_view base_url,
                                               const std::optional<platform::SecretText>& api_key);


Result<RuntimeSettingsView> runtime_settings_get_body();
Result<RuntimeSettingsView> runtime_settings_save_body(const RuntimeSettingsUpdate& update);

void bind_runtime_settings_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
