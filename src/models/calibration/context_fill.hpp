// One context tier's fill: a prompt grown by bisection until the server's
// own template and tokenizer put it within the generation margin of the
// context, then 128 tokens generated on it while the server is watched
// (registration, /slots answers, progress, the whole tier's time). The
// result carries the server's own counts and timings and, when something
// went wrong, one short French failure text; the tier's class is the
// caller's. Also the rule that turns classified tiers into a model's
// recommended context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/calibration/calibration_records.hpp"

namespace mvd {

inline constexpr std::uint32_t kGenerationMargin = 128;
inline constexpr std::uint32_t kSmallestFillTarget = 512;
inline constexpr std::uint32_t kFillBisectionIterations = 12;
inline constexpr std::string_view kFillerLinePrefix = "Contexte controle ";

struct ContextFillResult {
  std::optional<double> tok_s;
  std::string failure;  // empty on success
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t prompt_ms = 0;
  std::uint64_t decode_ms = 0;
  bool unfinished = false;  // the generation still ran when the watch stopped
  // One of the fill's time limits ended it (the tier's, the server's
  // silence, no progress, the generation's own): the failure says which.
  bool out_of_time = false;
};

using FillClock = std::function<std::chrono::steady_clock::time_point()>;

// What the fill reads of the runtime host, and its clock; the defaults are
// the host's registry and the steady clock.
struct ContextFillNeighbours {
  // A live server is registered for the model file.
  std::function<bool(std::string_view model_file)> server_registered;
  // The captured output of that model file's own server.
  std::function<std::string(std::string_view model_file)> server_output;
  FillClock now;
};
ContextFillNeighbours default_context_fill_neighbours();

// The whole tier's limit, 179 s, shortened by tests that need a tier to
// run out of time.
void set_fill_tier_limit_for_tests(std::chrono::seconds limit);

// Blocking; never throws: every failure is the result's text.
ContextFillResult run_context_fill(std::uint16_t port, std::uint32_t context_tokens, std::string_view model_file);
ContextFillResult run_context_fill(std::uint16_t port, std::uint32_t context_tokens, std::string_view model_file,
                                   const ContextFillNeighbours& neighbours);

// The digits after the first `"key":` (white space skipped); nothing when
// absent, without digits or beyond 64 bits.
std::optional<std::uint64_t> json_u64_after_key(std::string_view text, std::string_view key);
// The same with digits and points, read as a decimal number.
std::optional<double> json_f64_after_key(std::string_view text, std::string_view key);

// n filler lines, numbered from 0.
std::string context_filler_text(std::uint32_t lines);
// The token count of a /tokenize answer by a text scan of its "tokens"
// array; nothing when the answer holds no such array.
std::optional<std::uint64_t> count_tokenize_answer(std::string_view answer);
// The server's log shows a memory error. "oom" counts only as a word.
bool shows_memory_error(std::string_view host_text);

struct RecommendedTier {
  std::uint32_t context = 0;
  std::string tier_class;
  friend bool operator==(const RecommendedTier&, const RecommendedTier&) = default;
};
// Pure; the list in its given order (kept sorted by tokens).
RecommendedTier recommended_tier(const std::vector<TierSummary>& tiers);

}  // namespace mvd
