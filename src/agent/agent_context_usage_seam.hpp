// SEAM, to be removed: stands in for AgentContextUsage of
// records/context_usage.hpp until that record lands; same fields and order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

// One labelled share of the token count, held in AgentContextUsage::parts; nothing here makes the
// shares add up to used_tokens.
struct AgentContextUsagePart {
  std::string key;
  std::string label;
  std::uint32_t tokens = 0;
  friend bool operator==(const AgentContextUsagePart&, const AgentContextUsagePart&) = default;
  static constexpr auto json_fields() {
    using P = AgentContextUsagePart;
    return codec::record<P>("AgentContextUsagePart", codec::field("key", &P::key), codec::field("label", &P::label),
                            codec::field("tokens", &P::tokens));
  }
};

// A default-constructed value already describes the unmeasured state, so changing an initialiser
// also changes what unmeasured_agent_context_usage returns.
struct AgentContextUsage {
  std::string scope = "agent";
  // The counts are unsigned: subtracting a used count of 1 from a limit of 0 wraps to 4294967295
  // instead of going negative.
  std::uint32_t used_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  // Zero until filled in, so a ratio taken against it needs a check first.
  std::uint32_t context_limit = 0;
  double percent = 0.0;
  bool measured = false;
  bool breakdown_estimated = true;
  std::string window_source = "unmeasured";
  std::vector<AgentContextUsagePart> parts;
  std::string note;
  // Compares percent exactly and parts in order; a NaN percent would make a value unequal to
  // itself.
  friend bool operator==(const AgentContextUsage&, const AgentContextUsage&) = default;
  static constexpr auto json_fields() {
    using U = AgentContextUsage;
    // Keys are spelled apart from the members, so renaming a member leaves the JSON key as it was.
    // A new member must be listed here too: equality picks it up by itself, this list does not.
    return codec::record<U>("AgentContextUsage", codec::field("scope", &U::scope),
                            codec::field("used_tokens", &U::used_tokens),
                            codec::field("prompt_tokens", &U::prompt_tokens),
                            codec::field("completion_tokens", &U::completion_tokens),
                            codec::field("context_limit", &U::context_limit), codec::field("percent", &U::percent),
                            codec::field("measured", &U::measured),
                            codec::field("breakdown_estimated", &U::breakdown_estimated),
                            codec::field("window_source", &U::window_source), codec::field("parts", &U::parts),
                            codec::field("note", &U::note));
  }
};

inline AgentContextUsage unmeasured_agent_context_usage() { return {}; }

}  // namespace mvd
