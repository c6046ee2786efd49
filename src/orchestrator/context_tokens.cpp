/*
 * Counts tokens by asking the local model server over HTTP, and falls back to a character estimate
 * for a batch that cannot be measured. A chat prompt takes two requests: the server renders the
 * template, then the rendered text is counted like any other. Both paths look up the server's root
 * URL and share one POST helper. A series of requests is given a single deadline, not a time-out
 * apiece, and a failed step travels up as an empty optional without its reason.
 */
#include "orchestrator/context_tokens.hpp"

#include <algorithm>

#include "ipc/command_registry.hpp"
#include "net/http.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/instance_registry.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

// One JSON POST to root + path, bounded by the request time-out and by
// what is left of the deadline; none when the deadline has passed (nothing
// is sent then), on any failure, a status outside 2xx or a body that is not
// JSON.
std::optional<json::Value> post_json(net::HttpClient& client, std::string_view root, std::string_view path,
                                     const json::Value& body, std::optional<TokenDeadline> deadline) {
  // With 5 s left the limit stays at 2 s; with 700 ms left it drops to 700 ms. The cast truncates,
  // so less than one millisecond left counts as passed.
  auto limit = kTokenRequestTimeout;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    limit = std::min(limit, left);
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(root) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::to_compact(body);
  request.total_timeout = limit;
  auto answer = client.request(request);
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto parsed = json::parse(answer->body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

std::optional<std::string> local_server_root_url(std::string_view model) {
  auto base = local_instance_base_url(model);
  if (!base) return std::nullopt;
  // The endpoints used here hang off the root, not off "/v1". The loop repeats because cutting one
  // part can expose another: "host/v1//v1" becomes "host/v1/", then "host/v1", then "host".
  std::string root = std::move(*base);
  // The base URL comes without trailing slashes; "/v1/" loses both parts.
  for (;;) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!root.ends_with("/v1")) break;
    root.resize(root.size() - 3);
  }
  return root;
}

std::optional<std::uint64_t> count_text_tokens(net::HttpClient& client, std::string_view root, std::string_view text,
                                               std::optional<TokenDeadline> deadline) {
  // Special tokens such as a start marker are left out, so the count is that of the text alone.
  const json::Value body(json::Object{{"content", json::Value(text)}, {"add_special", json::Value(false)}});
  const auto answer = post_json(client, root, "/tokenize", body, deadline);
  if (!answer) return std::nullopt;
  const json::Value* tokens = answer->get("tokens");
  if (!tokens || !tokens->is_array()) return std::nullopt;
  // An empty array is a valid count of zero, distinct from having no count.
  return tokens->as_array().size();
}

std::optional<std::vector<std::uint64_t>> count_tokens_of_texts(std::string_view model,
                                                                const std::vector<std::string>& texts,
                                                                std::optional<TokenDeadline> deadline) {
  const auto root = local_server_root_url(model);
  if (!root) return std::nullopt;
  net::HttpClient client;
  if (!client.ok()) return std::nullopt;
  std::vector<std::uint64_t> counts;
  // Each count stands at the index of its text, which is why a failed text ends the batch instead
  // of being skipped.
  counts.reserve(texts.size());
  for (const auto& text : texts) {
    const auto count = count_text_tokens(client, *root, text, deadline);
    if (!count) return std::nullopt;
    counts.push_back(*count);
  }
  return counts;
}

std::optional<std::uint64_t> measure_chat_prompt_tokens(std::string_view model, std::string_view system_text,
                                                        std::string_view user_text,
                                                        std::optional<TokenDeadline> deadline) {
  const auto root = local_server_root_url(model);
  if (!root) return std::nullopt;
  net::HttpClient client;
  if (!client.ok()) return std::nullopt;
  // Thinking is turned off in the template, so the result fits a chat sent without reasoning; a
  // template may render differently with it on.
  const json::Value body(json::Object{
      {"messages", json::Value(json::Array{
                       json::Value(json::Object{{"role", json::Value("system")}, {"content", json::Value(system_text)}}),
                       json::Value(json::Object{{"role", json::Value("user")}, {"content", json::Value(user_text)}}),
                   })},
      {"add_generation_prompt", json::Value(true)},
      {"chat_template_kwargs", json::Value(json::Object{{"enable_thinking", json::Value(false)}})},
  });
  // The template and the count draw on the same deadline, so a slow rendering shortens the time
  // left for counting.
  const auto answer = post_json(client, *root, "/apply-template", body, deadline);
  if (!answer) return std::nullopt;
  const std::string* prompt = answer->get_string("prompt");
  if (!prompt) return std::nullopt;
  return count_text_tokens(client, *root, *prompt, deadline);
}

// Rounds up: no characters give 0, one to four give 1, five give 2. An accented letter held in one
// scalar value counts once, though it takes two bytes in UTF-8.
std::uint64_t estimate_text_tokens(std::string_view text) { return (count_chars(text) + 3) / 4; }

std::vector<std::uint64_t> estimate_text_tokens(const std::vector<std::string>& texts) {
  std::vector<std::uint64_t> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(estimate_text_tokens(std::string_view(t)));
  return out;
}

std::string serialize_token_counts(const TokenCounts& counts) { return codec::to_compact(counts); }

Result<TokenCounts> context_token_counts(std::string_view model, const std::vector<std::string>& texts) {
  if (texts.size() > kTokenCountMaxTexts) return Error(std::string(kTokenBatchTooLarge));
  // The limit is on bytes, not characters, and on the whole batch; a total of exactly 2,000,000
  // still passes.
  std::uint64_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  if (bytes > kTokenCountMaxBytes) return Error(std::string(kTokenBatchTooLarge));
  // Ready before any request goes out, and returned whole if even one text has no measured count.
  auto estimates = estimate_text_tokens(texts);
  // The deadline ends the batch: a request under way is cut at it and none
  // follows.
  if (auto measured = count_tokens_of_texts(model, texts, Clock::now() + kTokenBatchTimeout))
    return TokenCounts{std::move(*measured), true};
  return TokenCounts{std::move(estimates), false};
}

}  // namespace mvd
