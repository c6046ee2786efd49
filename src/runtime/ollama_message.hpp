// OllamaMessage: one chat message as the program holds it, whatever the
// runtime. Images are base64 texts (optionally "png:"/"jpeg:" prefixed),
// tool calls are kept as the JSON the model gave, and a tool answer names
// its tool. Read from an object ("role" and "content" required, the rest
// absent or null) or from the five-element array form; written with the
// optional keys only when present.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct OllamaMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<std::string>> images;
  std::optional<json::Value> tool_calls;
  std::optional<std::string> tool_name;
  // The model's id of the call a tool message answers. Kept in memory for
  // the OpenAI-compatible route; not part of the record's JSON.
  std::optional<std::string> tool_call_id;

  static constexpr auto json_fields() {
    return codec::record<OllamaMessage>("OllamaMessage", codec::field("role", &OllamaMessage::role),
                                        codec::field("content", &OllamaMessage::content),
                                        codec::field("images", &OllamaMessage::images).omit_if_empty(),
                                        codec::field("tool_calls", &OllamaMessage::tool_calls).omit_if_empty(),
                                        codec::field("tool_name", &OllamaMessage::tool_name).omit_if_empty());
  }
};

}  // namespace mvd
