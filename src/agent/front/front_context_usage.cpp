/*
 * Splits the tokens of one front model turn over seven named parts. It first estimates each part
 * from its text, then scales the estimates to the prompt total, reported or estimated, and moves
 * the rounding difference into the conversation. Completion tokens join the conversation only
 * after that, so they don't distort the scaling. Helpers that saturate keep huge counts from
 * wrapping round.
 */
#include "agent/front/front_context_usage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "records/json/pointer.hpp"
#include "records/json/writer.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMax = std::numeric_limits<u64>::max();

// Rounds up: 0 characters give 0 tokens, 1 to 4 give 1, and 5 give 2.
u64 estimate(std::string_view text) { return (static_cast<u64>(count_chars(text)) + 3) / 4; }

u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
u64 sat_add(u64 a, u64 b) { return a > kMax - b ? kMax : a + b; }
u64 clamp(u128 v) { return v > kMax ? kMax : static_cast<u64>(v); }

// The count at `key`, else at the pointer, when it is an unsigned integer.
std::optional<u64> reported(const json::Value& response, std::string_view key, std::string_view pointer) {
  // A value at the key that is not an unsigned integer doesn't end the search; the pointer is
  // still tried. A reported 0 counts as reported.
  for (const json::Value* v : {response.is_object() ? response.get(key) : nullptr, json::pointer(response, pointer)})
    if (v && v->is_number() && v->as_number().is_u64()) return v->as_number().u64();
  return std::nullopt;
}

struct PartName {
  const char* key;
  const char* label;
};
constexpr std::array<PartName, 7> kParts{{{"system", "System prompt"},
                                          {"app", "App state & rules"},
                                          {"workspace", "Workspace context"},
                                          {"pinned", "Pinned context"},
                                          {"memory", "Compacted memory"},
                                          {"conversation", "Conversation"},
                                          {"images", "Images & dynamic context"}}};
// These values index both the parts array and kParts, so the order here must match the rows above.
enum Part { System, App, Workspace, Pinned, Memory, Conversation, Images };

}  // namespace

FrontContextUsage front_context_usage(const json::Value& response, std::uint32_t context_limit,
                                      std::string_view system_prompt, const json::Value& app_state,
                                      const std::vector<FrontConversationMessage>& messages, std::size_t image_count,
                                      std::string_view compacted_memory, std::string_view pinned_context) {
  const std::optional<u64> prompt = reported(response, "prompt_eval_count", "/usage/prompt_tokens");
  const u64 completion = reported(response, "eval_count", "/usage/completion_tokens").value_or(0);

  std::array<u64, 7> parts{};
  const u64 app = estimate(json::to_compact(app_state));
  u64 overview = 0;
  if (app_state.is_object())
    if (const json::Value* w = app_state.get("workspace_overview")) overview = estimate(json::to_compact(*w));
  // The overview is a member of the app state and already counted in it, so it is split off rather
  // than added. The minimum keeps the next subtraction from going below zero.
  parts[Workspace] = std::min(app, overview);
  parts[App] = app - parts[Workspace];
  parts[Pinned] = estimate(pinned_context);
  parts[Memory] = estimate(compacted_memory);
  // The system prompt's estimate is taken to include the app state, memory and pinned context, so
  // they come off here to avoid counting them twice. If they exceed it, the part is 0.
  parts[System] = sat_sub(sat_sub(sat_sub(estimate(system_prompt), app), parts[Memory]), parts[Pinned]);
  // Each message costs 4 tokens on top of its content, so an empty one still counts.
  for (const auto& m : messages) parts[Conversation] = sat_add(parts[Conversation], sat_add(estimate(m.content), 4));
  // A flat 256 tokens per image, for at most four images: 1024 at most.
  parts[Images] = static_cast<u64>(std::min<std::size_t>(image_count, 4)) * 256;

  u64 estimated = 0;
  for (u64 p : parts) estimated = sat_add(estimated, p);
  // Guards the division below. With all parts 0 and a reported prompt of 50, each part scales to 0
  // and the conversation receives all 50.
  if (estimated == 0) estimated = 1;
  const u64 total = prompt.value_or(estimated);

  // round(part / E × T), halves away from zero, in exact integers.
  u128 scaled_sum = 0;
  for (u64& p : parts) {
    // Adding half the divisor before dividing rounds to nearest: part 1 of 4 with a total of 10 is
    // 2.5, computed as (20 + 4) / 8 = 3. Three parts of 1 with a total of 10 become 3 each, sum 9,
    // and the missing 1 goes to the conversation below.
    p = clamp((static_cast<u128>(p) * total * 2 + estimated) / (static_cast<u128>(estimated) * 2));
    scaled_sum += p;
  }
  // What rounding lost or added goes to the conversation.
  if (scaled_sum < total) parts[Conversation] = sat_add(parts[Conversation], clamp(total - scaled_sum));
  else if (scaled_sum > total) parts[Conversation] = clamp(parts[Conversation] > scaled_sum - total
                                                                 ? parts[Conversation] - (scaled_sum - total)
                                                                 : 0);
  parts[Conversation] = sat_add(parts[Conversation], completion);

  FrontContextUsage usage;
  usage.prompt_tokens = total;
  usage.completion_tokens = completion;
  usage.used_tokens = sat_add(total, completion);
  usage.context_limit = context_limit;
  usage.percent = context_usage_percent(usage.used_tokens, context_limit);
  // Depends on the prompt count alone: a response that reports only completion tokens is still
  // unmeasured.
  usage.measured = prompt.has_value();
  usage.breakdown_estimated = true;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i] != 0) usage.parts.push_back({kParts[i].key, kParts[i].label, parts[i]});
  return usage;
}

}  // namespace mvd
