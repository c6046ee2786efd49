// How full a front model's context window is and what fills it, as the front
// turn's reply carries it (`context_usage`). Parts with no tokens are left
// out by whoever fills the record; the writer writes what it is given, keys
// in the order below. percent is used / limit × 100, 0 for a limit of 0,
// written as a float (0.0, never null for finite values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct ContextUsagePart {
  std::string key;  // system, app, workspace, pinned, memory, conversation, images
  std::string label;
  std::uint64_t tokens = 0;

  friend bool operator==(const ContextUsagePart&, const ContextUsagePart&) = default;
  static constexpr auto json_fields() {
    using P = ContextUsagePart;
    return codec::record<P>("ContextUsagePart", codec::field("key", &P::key), codec::field("label", &P::label),
                            codec::field("tokens", &P::tokens));
  }
};

struct FrontContextUsage {
  std::uint64_t used_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint32_t context_limit = 0;
  double percent = 0.0;
  bool measured = false;
  bool breakdown_estimated = true;
  std::vector<ContextUsagePart> parts;

  friend bool operator==(const FrontContextUsage&, const FrontContextUsage&) = default;
  static constexpr auto json_fields() {
    using U = FrontContextUsage;
    return codec::record<U>("FrontContextUsage", codec::field("used_tokens", &U::used_tokens),
                            codec::field("prompt_tokens", &U::prompt_tokens),
                            codec::field("completion_tokens", &U::completion_tokens),
                            codec::field("context_limit", &U::context_limit), codec::field("percent", &U::percent),
                            codec::field("measured", &U::measured),
                            codec::field("breakdown_estimated", &U::breakdown_estimated),
                            codec::field("parts", &U::parts));
  }
};

// used / limit × 100 with no rounding; 0 when the limit is 0.
inline double context_usage_percent(std::uint64_t used, std::uint32_t limit) {
  return limit == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(limit) * 100.0;
}

// Inside an object being written: the key `name` and the record as its value.
inline void write_context_usage_field(json::Writer& w, std::string_view name, const FrontContextUsage& usage) {
  w.key(name);
  codec::write(w, usage);
}

// The `parts` array alone.
inline void write_context_usage_parts(json::Writer& w, const std::vector<ContextUsagePart>& parts) {
  codec::write(w, parts);
}

}  // namespace mvd
