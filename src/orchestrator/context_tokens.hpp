// Token counts of texts as the model's own tokenizer sees them: the live
// local llama-server that serves the model is asked (/tokenize, and
// /apply-template for a whole chat prompt); without one, or when it does
// not answer in time, every count is an estimate of one token per four
// characters. A batch is all measured or all estimated, never mixed.
//
// Every request is bounded by 2 s, a whole batch by the deadline it is
// given; once the deadline has passed no further request goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}
namespace net {
class HttpClient;
}

struct TokenCounts {
  std::vector<std::uint64_t> counts;
  bool measured = false;

  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
  static constexpr auto json_fields() {
    using S = TokenCounts;
    return codec::record<S>("TokenCounts", codec::field("counts", &S::counts), codec::field("measured", &S::measured));
  }
};

inline constexpr std::size_t kTokenCountMaxTexts = 202;
inline constexpr std::uint64_t kTokenCountMaxBytes = 2'000'000;
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{2000};
inline constexpr std::chrono::milliseconds kTokenBatchTimeout{5000};
inline constexpr std::string_view kTokenBatchTooLarge = "Lot de comptage trop volumineux";

using TokenDeadline = std::chrono::steady_clock::time_point;

// The running local server's root for the model: its base URL without any
// trailing "/v1" segments; none when no running instance serves the model.
std::optional<std::string> local_server_root_url(std::string_view model);

// One /tokenize exchange; none unless a 2xx answer holds a `tokens` array.
std::optional<std::uint64_t> count_text_tokens(net::HttpClient& client, std::string_view root, std::string_view text,
                                               std::optional<TokenDeadline> deadline = std::nullopt);
// The texts one after the other on one client; none at the first text
// without a count (the rest are not sent), or when no server runs.
std::optional<std::vector<std::uint64_t>> count_tokens_of_texts(std::string_view model,
                                                                const std::vector<std::string>& texts,
                                                                std::optional<TokenDeadline> deadline = std::nullopt);
// The tokens of the prompt the model's chat template builds from one
// system and one user message, generation prompt appended.
std::optional<std::uint64_t> measure_chat_prompt_tokens(std::string_view model, std::string_view system_text,
                                                        std::string_view user_text,
                                                        std::optional<TokenDeadline> deadline = std::nullopt);

// (characters + 3) / 4, characters being Unicode scalar values.
std::uint64_t estimate_text_tokens(std::string_view text);
std::vector<std::uint64_t> estimate_text_tokens(const std::vector<std::string>& texts);

std::string serialize_token_counts(const TokenCounts& counts);

// The command's body: the batch limits first (nothing is sent when they
// refuse), then measured counts within 5 s, else the estimates.
Result<TokenCounts> context_token_counts(std::string_view model, const std::vector<std::string>& texts);

// Binds context_token_counts and context_compact.
void bind_context_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
