// How full a model's context window is and what fills it: the front turn's
// reply carries a FrontContextUsage (`context_usage`), a task evaluation an
// AgentContextUsage (`agent_context`). Front parts with no tokens are left
// out by whoever fills the record; the writers write what they are given,
// keys in the order below. percent is used / limit × 100, 0 for a limit of
// 0, written as a float (0.0, never null for finite values).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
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
  // Where the window comes from: "announced" by the model's server,
  // "configured" by the user, "chosen" by the program (Ollama); written
  // only when known.
  std::string window_source;

  friend bool operator==(const FrontContextUsage&, const FrontContextUsage&) = default;
  static constexpr auto json_fields() {
    using U = FrontContextUsage;
    return codec::record<U>("FrontContextUsage", codec::field("used_tokens", &U::used_tokens),
                            codec::field("prompt_tokens", &U::prompt_tokens),
                            codec::field("completion_tokens", &U::completion_tokens),
                            codec::field("context_limit", &U::context_limit), codec::field("percent", &U::percent),
                            codec::field("measured", &U::measured),
                            codec::field("breakdown_estimated", &U::breakdown_estimated),
                            codec::field("parts", &U::parts),
                            codec::defaulted("window_source", &U::window_source).omit_if_empty());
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

// One part of the agent's breakdown; counts are 32-bit here.
struct AgentContextUsagePart {
  std::string key;
  std::string label;
  std::uint32_t tokens = 0;

  friend bool operator==(const AgentContextUsagePart&, const AgentContextUsagePart&) = default;
  static constexpr auto json_fields() {
    using P = AgentContextUsagePart;
    return codec::record<P>("ContextUsagePart", codec::field("key", &P::key), codec::field("label", &P::label),
                            codec::field("tokens", &P::tokens));
  }
};

// The agent's parts, in breakdown order. pinned, memory and conversation are
// present only when they hold something; tool_results from the start (at 0,
// raised as results arrive); reserve only with a window of 512 or more.
enum class AgentContextPart { system, tools, pinned, memory, conversation, tool_results, reserve };

inline AgentContextUsagePart agent_context_part(AgentContextPart part, std::uint32_t tokens) {
  switch (part) {
    case AgentContextPart::system: return {"system", "Instructions système", tokens};
    case AgentContextPart::tools: return {"tools", "Définitions d'outils (estimation)", tokens};
    case AgentContextPart::pinned: return {"pinned", "Contexte épinglé", tokens};
    case AgentContextPart::memory: return {"memory", "Mémoire compactée", tokens};
    case AgentContextPart::conversation: return {"conversation", "Conversation", tokens};
    case AgentContextPart::tool_results: return {"tool_results", "Résultats d'outils", tokens};
    case AgentContextPart::reserve: break;
  }
  return {"reserve", "Réserve de réponse (estimation)", tokens};
}

// The tokens kept for the agent's reply.
inline constexpr std::uint32_t kAgentReplyReserveTokens = 1024;

// Where the agent's window size comes from: a running server's size from the
// role context table (or one the caller marks as measured); the planned
// single local instance or saved multi-GPU placement; a launch size matching
// neither; nothing known (window 0).
inline constexpr std::string_view kWindowSourceMeasured = "measured";
inline constexpr std::string_view kWindowSourceContract = "contract";
inline constexpr std::string_view kWindowSourceConfigured = "configured";
inline constexpr std::string_view kWindowSourceUnmeasured = "unmeasured";

struct AgentContextUsage {
  std::string scope = "agent";
  std::uint32_t used_tokens = 0;        // prompt + reply reserve
  std::uint32_t prompt_tokens = 0;      // messages and tool definitions, estimated
  std::uint32_t completion_tokens = 0;  // 0 while the prompt is built
  std::uint32_t context_limit = 0;      // the window; 0 when unknown
  double percent = 0.0;
  bool measured = false;
  bool breakdown_estimated = true;
  std::string window_source{kWindowSourceUnmeasured};
  std::vector<AgentContextUsagePart> parts;
  std::string note;  // French, for the user; may be empty

  friend bool operator==(const AgentContextUsage&, const AgentContextUsage&) = default;
  static constexpr auto json_fields() {
    using U = AgentContextUsage;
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

// The stand-in when no agent prompt was built: nothing counted, no window.
inline AgentContextUsage unmeasured_agent_context_usage() { return AgentContextUsage{}; }

// The usage of a built agent prompt: `parts` in breakdown order without the
// reserve, which is added (and counted in used_tokens) only for a window of
// 512 or more. Counts saturate at the 32-bit maximum.
inline AgentContextUsage agent_prompt_context_usage(std::uint32_t prompt_tokens, std::uint32_t window, bool measured,
                                                    std::string_view window_source,
                                                    std::vector<AgentContextUsagePart> parts, std::string note = {}) {
  AgentContextUsage u;
  u.prompt_tokens = prompt_tokens;
  u.context_limit = window;
  u.measured = measured;
  u.window_source = std::string(window_source);
  u.parts = std::move(parts);
  u.note = std::move(note);
  std::uint64_t used = prompt_tokens;
  if (window >= 512) {
    u.parts.push_back(agent_context_part(AgentContextPart::reserve, kAgentReplyReserveTokens));
    used += kAgentReplyReserveTokens;
  }
  u.used_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(used, std::numeric_limits<std::uint32_t>::max()));
  u.percent = context_usage_percent(u.used_tokens, window);
  return u;
}

// The record as one JSON value (the task evaluation writes it as its
// `agent_context` field).
inline void write_agent_context_usage(json::Writer& w, const AgentContextUsage& usage) { codec::write(w, usage); }

inline void write_agent_context_usage_part(json::Writer& w, const AgentContextUsagePart& part) {
  codec::write(w, part);
}

}  // namespace mvd
