/*
 * Measures one context size on a running server: it fills the context with text, has the model
 * generate, and reports counts, speed and a failure text. run_context_fill first bisects the
 * number of filler lines through the server's template and tokenizer, then starts the generation
 * on its own thread while watch_generation polls the slots, publishes live progress and enforces
 * the time limits. The figures are then read out of the answer text, and the failure is chosen
 * from the answer, the server's log, its registration and the watch. recommended_tier works
 * separately, on the finished tier summaries.
 */
#include "models/calibration/context_fill.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <atomic>
#include <limits>

#include "models/calibration/calibration_state.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"

namespace mvd {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kTokenizerTimeoutS = 30;
constexpr std::uint32_t kGenerationTimeoutS = 180;
constexpr std::uint32_t kSlotsTimeoutS = 2;
constexpr auto kWatchInterval = 250ms;
// The watch compares truncated whole seconds with `>`, so each limit is one less than its message
// says: 14.9 s counts as 14 and passes, 15.0 s counts as 15 and fails. The same holds for 179 and
// 180, and for 119 and 120.
constexpr std::int64_t kNoAnswerLimitS = 14;
constexpr std::int64_t kWholeTierLimitS = 179;
constexpr std::int64_t kNoProgressLimitS = 119;
// Atomic because a test may change it while a watch, which reads it on each pass, runs on another
// thread.
std::atomic<std::int64_t> whole_tier_limit_s{kWholeTierLimitS};
// Below this many generated tokens no speed is reported at all.
constexpr std::uint64_t kPrimarySpeedTokens = 64;

constexpr std::string_view kTooSmall = "contexte trop petit pour la marge de génération";
constexpr std::string_view kNoTokenizer = "tokenizer indisponible";
constexpr std::string_view kCrash = "crash";
constexpr std::string_view kNoAnswer = "moteur sans réponse pendant 15 secondes";
constexpr std::string_view kWholeTier = "délai maximal du palier dépassé (180 secondes)";
constexpr std::string_view kNoProgress = "aucune progression observable pendant 120 secondes";
constexpr std::string_view kTooLong = "requête trop longue";
constexpr std::string_view kOutOfMemory = "manque de mémoire";
constexpr std::string_view kEmptyAnswer = "échec sans réponse";
constexpr std::string_view kTimedOut = "délai dépassé";

// Changes only A to Z, so the bytes of accented UTF-8 text stay intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::int64_t whole_seconds(steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Where the value of the first `"key":` begins, white space skipped.
std::optional<std::size_t> value_after_key(std::string_view text, std::string_view key) {
  // A plain text search at any nesting depth. The opening quote keeps a longer key that ends the
  // same way from matching; the colon must follow the closing quote directly, while white space
  // after the colon is allowed.
  std::string pattern;
  pattern.reserve(key.size() + 3);
  pattern += '"';
  pattern += key;
  pattern += "\":";
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + pattern.size();
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without `generation` the body only serves to get the templated prompt. With it, ignore_eos keeps
// the model generating toward max_tokens instead of ending early, which gives the speed enough
// tokens to be measured on, and temperature 0 keeps random sampling out of the measurement.
std::string message_body(std::string_view content, bool generation) {
  return one_message_chat_body(content, [generation](json::Writer& w) {
    if (!generation) return;
    w.key("max_tokens");
    w.u64(kGenerationMargin);
    w.key("ignore_eos");
    w.boolean(true);
    w.key("chat_template_kwargs");
    w.begin_object();
    w.key("enable_thinking");
    w.boolean(false);
    w.end_object();
    w.key("temperature");
    w.u64(0);
  });
}

std::string tokenize_body(std::string_view prompt) {
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  w.key("content");
  w.string(prompt);
  // The tokenizer is asked not to add special tokens of its own, so the count is that of the
  // prompt as passed.
  w.key("add_special");
  w.boolean(false);
  w.end_object();
  return out;
}

// The chat template's prompt, or the text itself when the server has none.
std::string templated_prompt(std::uint16_t port, const std::string& text) {
  const auto answer = loopback_exchange(port, "POST", "/apply-template", message_body(text, false), kTokenizerTimeoutS);
  if (!answer) return text;
  auto doc = json::parse(*answer);
  if (!doc.ok() || !doc->is_object()) return text;
  const auto* prompt = doc->get("prompt");
  if (!prompt || !prompt->is_string()) return text;
  return prompt->as_string();
}

// True when the count fills at least 90% of the context left after the generation margin, yet
// stays below the whole context. If that remainder is 1000 tokens, 900 passes and 899 does not.
// The first test also keeps the unsigned subtraction from wrapping. It is applied twice: to the
// tokenizer's count before generating, and to the server's own prompt count afterwards.
bool fill_reaches(std::uint64_t count, std::uint32_t context) {
  if (context <= kGenerationMargin || count >= context) return false;
  return count * 100 >= std::uint64_t{90} * (context - kGenerationMargin);
}

// Clears the published generation on every way out of the watch.
struct LiveGenerationGuard {
  ~LiveGenerationGuard() { clear_live_generation(); }
};

// The two maxima only grow, so a poll that shows a lower count, or none, neither erases progress
// nor counts as new progress.
struct Watch {
  std::string failure;
  bool out_of_time = false;  // the failure is one of the watch's time limits
  std::uint64_t highest_decoded = 0;
  std::uint64_t highest_processed = 0;
  std::optional<steady_clock::time_point> first_token_at;
};

Watch watch_generation(std::uint16_t port, std::uint32_t context_tokens, std::string_view model_file,
                       const ContextFillNeighbours& nb, const ChatCompletionThread& generation,
                       steady_clock::time_point started) {
  Watch w;
  LiveGenerationGuard guard;
  // Both clocks start with the generation, so a server that never answers or never progresses
  // still runs into its limit.
  auto last_valid_slots = started;
  auto last_progress = started;
  // A cancel ends the loop with `failure` empty and `out_of_time` false; run_context_fill then
  // sees an unfinished generation.
  while (!generation.wait_for(0ms) && !calibration_cancel_requested().load()) {
    const auto now = nb.now();
    // Checked before the time limits, so that a server that has gone is reported as a crash and
    // not as one that fails to answer.
    if (!nb.server_registered(model_file)) {
      w.failure = kCrash;
      break;
    }
    if (whole_seconds(now - last_valid_slots) > kNoAnswerLimitS) {
      w.failure = kNoAnswer;
      w.out_of_time = true;
      break;
    }
    const std::int64_t tier_limit = whole_tier_limit_s.load();
    if (whole_seconds(now - started) > tier_limit) {
      w.failure = kWholeTier;
      w.out_of_time = true;
      break;
    }
    if (whole_seconds(now - last_progress) > kNoProgressLimitS) {
      w.failure = kNoProgress;
      w.out_of_time = true;
      break;
    }
    if (const auto body = loopback_exchange(port, "GET", "/slots", std::nullopt, kSlotsTimeoutS)) {
      auto doc = json::parse(*body);
      // Any JSON array proves that the server answers, even if nothing moved. That resets only the
      // no-answer clock; the no-progress clock needs a count above its previous maximum.
      if (doc.ok() && doc->is_array()) {
        const auto answered = nb.now();
        last_valid_slots = answered;
        const std::uint64_t decoded = parse_slots_busy(*body).token_count.value_or(0);
        const std::uint64_t processed = slots_snapshot_of_body(*body).processed;
        if (decoded > w.highest_decoded || processed > w.highest_processed) last_progress = answered;
        if (decoded > 0 && !w.first_token_at) w.first_token_at = answered;
        w.highest_decoded = std::max(w.highest_decoded, decoded);
        w.highest_processed = std::max(w.highest_processed, processed);
      }
    }
    const auto at = nb.now();
    LiveGeneration live;
    live.active = true;
    // The clock comes from the caller, so a negative difference is possible; cast to unsigned it
    // would become a huge number of seconds.
    live.elapsed_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole_seconds(at - started)));
    live.inactive_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole_seconds(at - last_progress)));
    live.generated_tokens = w.highest_decoded;
    live.context_tokens = context_tokens;
    live.generation_target = kGenerationMargin;
    set_live_generation(live);
    // Ends at once when the answer comes in.
    (void)generation.wait_for(kWatchInterval);
  }
  return w;
}

std::optional<double> decode_speed(const ContextFillResult& r, std::string_view answer, const Watch& w,
                                   steady_clock::time_point now) {
  // 128 tokens in 4000 ms give 32 tokens per second. The fallbacks below serve only an answer with
  // enough tokens but no usable decode_ms. A generation left unfinished gets no speed, because its
  // empty answer yields 0 tokens.
  if (r.generated_tokens >= kPrimarySpeedTokens && r.decode_ms > 0)
    return static_cast<double>(r.generated_tokens) / (static_cast<double>(r.decode_ms) / 1000.0);
  if (r.generated_tokens < kPrimarySpeedTokens) return std::nullopt;
  if (const auto pps = json_f64_after_key(answer, "predicted_per_second"); pps && std::isfinite(*pps) && *pps > 0)
    return *pps;
  const auto n = json_u64_after_key(answer, "predicted_n");
  const auto ms = json_f64_after_key(answer, "predicted_ms");
  if (n && *n > 0 && ms && *ms >= 50) return static_cast<double>(*n) / (*ms / 1000.0);
  if (w.first_token_at && w.highest_decoded > 0) {
    const double secs = std::chrono::duration<double>(now - *w.first_token_at).count();
    // The watch's estimate runs from the first poll that saw a decoded token, so it is coarse;
    // spans under 0.05 s or from 600 s up are dropped.
    if (secs < 600 && secs >= 0.05) return static_cast<double>(w.highest_decoded) / secs;
  }
  return std::nullopt;
}

}  // namespace

// The limit is stored as given and compared with `>`, so 2 seconds trips once 3 whole seconds have
// passed.
void set_fill_tier_limit_for_tests(std::chrono::seconds limit) { whole_tier_limit_s.store(limit.count()); }

ContextFillNeighbours default_context_fill_neighbours() {
  ContextFillNeighbours nb;
  nb.server_registered = [](std::string_view model) { return instance_for_model(model).has_value(); };
  nb.server_output = [](std::string_view model) { return instance_output_text(model); };
  nb.now = [] { return steady_clock::now(); };
  return nb;
}

// Reads only the leading digits, so `"prompt_ms":123.9` gives 123. A negative number, a quoted one
// or one too large for 64 bits gives nothing, not 0.
std::optional<std::uint64_t> json_u64_after_key(std::string_view text, std::string_view key) {
  const auto from = value_after_key(text, key);
  if (!from) return std::nullopt;
  std::size_t end = *from;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == *from) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + *from, text.data() + end, value);
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  return value;
}

std::optional<double> json_f64_after_key(std::string_view text, std::string_view key) {
  const auto from = value_after_key(text, key);
  if (!from) return std::nullopt;
  std::size_t end = *from;
  while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
  if (end == *from) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + *from, text.data() + end, value, std::chars_format::fixed);
  // Rejects a run of digits and dots that is not one number, such as 1.2.3.
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  return value;
}

std::string context_filler_text(std::uint32_t lines) {
  std::string text;
  // Only a size estimate to save reallocations; longer lines still fit.
  text.reserve(std::size_t{lines} * 24);
  // The text for n lines is the beginning of the text for n + 1, so the token count can be
  // expected to grow with n, which the bisection relies on.
  for (std::uint32_t i = 0; i < lines; ++i) {
    text += kFillerLinePrefix;
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

// Counts without parsing the numbers: in `"tokens":[5,6,7]` the two commas between the brackets
// give 3. An empty list is a valid 0, while a missing key or opening bracket gives nothing, which
// the caller treats as a failed tokenizer.
std::optional<std::uint64_t> count_tokenize_answer(std::string_view answer) {
  constexpr std::string_view kKey = "\"tokens\"";
  const auto at = answer.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + kKey.size());
  if (const auto again = rest.find(kKey); again != std::string_view::npos) rest = rest.substr(0, again);
  if (const auto close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(0, close);
  const auto open = rest.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  rest = rest.substr(open + 1);
  if (const auto second = rest.find('['); second != std::string_view::npos) rest = rest.substr(0, second);
  rest = trim(rest);
  if (rest.empty()) return 0;
  return static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), ',')) + 1;
}

bool shows_memory_error(std::string_view host_text) {
  const std::string text = lower_ascii(host_text);
  for (std::string_view mark : {"out of memory", "cudamalloc", "failed to allocate", "insufficient memory"})
    if (text.find(mark) != std::string::npos) return true;
  // "oom" alone: "room", "zoom" or a model named bloom are no memory error.
  for (std::size_t at = text.find("oom"); at != std::string::npos; at = text.find("oom", at + 1)) {
    // Only letters and digits close off a match, so "oom-killer" and "oom_kill" count. The search
    // goes on after a rejected match, so "zoom: oom" is still recognised.
    const bool open_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool open_after = at + 3 >= text.size() || !is_ascii_alnum(text[at + 3]);
    if (open_before && open_after) return true;
  }
  return false;
}

ContextFillResult run_context_fill(std::uint16_t port, std::uint32_t context_tokens, std::string_view model_file) {
  return run_context_fill(port, context_tokens, model_file, default_context_fill_neighbours());
}

ContextFillResult run_context_fill(std::uint16_t port, std::uint32_t context_tokens, std::string_view model_file,
                                   const ContextFillNeighbours& nb) {
  ContextFillResult result;
  // 0 instead of a wrapped, huge value when the context does not exceed the margin.
  const std::uint32_t target = context_tokens > kGenerationMargin ? context_tokens - kGenerationMargin : 0;
  if (target < kSmallestFillTarget) {
    result.failure = kTooSmall;
    return result;
  }

  // Bisection over the number of filler lines.
  std::uint32_t lo = 1;
  std::uint32_t hi = target / 4;
  std::optional<std::string> best_text;
  std::uint64_t best_count = 0;
  // Each pass costs two requests to the server, hence the cap besides `lo < hi`. With a target of
  // 4000, hi is 1000 and the first try is 500 lines; if that is too few tokens, lo becomes 501 and
  // the next try is 750.
  for (std::uint32_t iteration = 0; iteration < kFillBisectionIterations && lo < hi; ++iteration) {
    const std::uint32_t n = lo + (hi - lo) / 2;
    std::string text = context_filler_text(n);
    const std::string prompt = templated_prompt(port, text);
    const auto answer = loopback_exchange(port, "POST", "/tokenize", tokenize_body(prompt), kTokenizerTimeoutS);
    // One failed request ends the whole fill, even if an earlier pass already found a usable text.
    if (!answer) {
      result.failure = kNoTokenizer;
      return result;
    }
    const auto count = count_tokenize_answer(*answer);
    if (!count) {
      result.failure = kNoTokenizer;
      return result;
    }
    // Keeps the largest count within the target, or the smallest above it until one within it
    // turns up. With a target of 4000, a first 4100 is kept if it is below the context, 3000
    // replaces it, 3900 replaces 3000, and 4050 changes nothing.
    if (*count > 0 && *count < context_tokens &&
        (!best_text || (*count <= target && *count > best_count) || (best_count > target && *count < best_count))) {
      best_text = std::move(text);
      best_count = *count;
    }
    if (*count < target) lo = n + 1;
    else hi = n;
  }
  if (!best_text) {
    result.failure = kNoTokenizer;
    return result;
  }
  // Stops before the long generation if the bisection ended too far from the target.
  if (!fill_reaches(best_count, context_tokens)) {
    result.failure =
        "remplissage tokenizer " + std::to_string(best_count) + " sur " + std::to_string(context_tokens);
    return result;
  }

  // Generation on its own thread, watched from here.
  auto generation = chat_completion_thread(message_body(*best_text, true), port, kGenerationTimeoutS);
  const auto started = nb.now();
  const Watch watch = watch_generation(port, context_tokens, model_file, nb, generation, started);

  // join is called only once the answer is known to be in, so this thread does not block on a
  // stuck server. Otherwise `answer` stays empty and every figure read from it is 0 or missing.
  const bool finished = generation.wait_for(0ms);
  std::string answer;
  if (finished) answer = generation.join().value_or(std::string());
  else {
    generation.leave();
    result.unfinished = true;
  }

  result.prompt_tokens = json_u64_after_key(answer, "prompt_tokens").value_or(0);
  const auto predicted = json_u64_after_key(answer, "predicted_n");
  // The server's own timing count comes first; completion_tokens serves only when predicted_n is
  // absent.
  result.generated_tokens = predicted ? *predicted : json_u64_after_key(answer, "completion_tokens").value_or(0);
  result.prompt_ms = json_u64_after_key(answer, "prompt_ms").value_or(0);
  result.decode_ms = json_u64_after_key(answer, "predicted_ms").value_or(0);
  result.tok_s = decode_speed(result, answer, watch, nb.now());

  // What the answer and this model's own server log say.
  const std::string lower_answer = lower_ascii(answer);
  const bool mentions_context = lower_answer.find("context") != std::string::npos ||
                                lower_answer.find("n_ctx") != std::string::npos ||
                                lower_answer.find("exceeds") != std::string::npos ||
                                lower_answer.find("too many") != std::string::npos;
  std::string failure;
  // A word such as "context" may also occur in ordinary generated text, so an "error" key is
  // required as well. The memory test comes before the crash tests, because a server that died for
  // lack of memory would otherwise be reported as a plain crash.
  if (mentions_context && answer.find("\"error\"") != std::string::npos) failure = kTooLong;
  else if (shows_memory_error(nb.server_output(model_file))) failure = kOutOfMemory;
  else if (finished) {
    // An answer that came in does not help if the server is no longer registered: the tier still
    // counts as crashed.
    if (!nb.server_registered(model_file)) failure = kCrash;
    else if (trim(answer).empty()) failure = kEmptyAnswer;
  } else if (nb.server_registered(model_file)) {
    // Also the outcome of a cancel while the server is still registered, since the watch names no
    // failure for it.
    failure = kTimedOut;
    result.out_of_time = true;
  } else {
    failure = kCrash;
  }
  // The watch's reason replaces the one worked out above, except for a memory shortage, which
  // tells more. out_of_time is replaced with it, so a crash seen by the watch clears the flag.
  if (!watch.failure.empty() && failure != kOutOfMemory) {
    failure = watch.failure;
    result.out_of_time = watch.out_of_time;
  }

  // The tokenizer's count was only a forecast; here the server's own count must reach the fill
  // too. An answer without prompt_tokens reads as 0 and fails.
  if (failure.empty() && !fill_reaches(result.prompt_tokens, context_tokens))
    failure = "remplissage insuffisant " + std::to_string(result.prompt_tokens) + " sur " +
              std::to_string(context_tokens);
  result.failure = std::move(failure);
  return result;
}

RecommendedTier recommended_tier(const std::vector<TierSummary>& tiers) {
  // 1. The largest tested "recommended" tier (the later of equals).
  const TierSummary* best = nullptr;
  for (const auto& t : tiers)
    if (t.tested && t.tier_class == "recommended" && (!best || t.tokens >= best->tokens)) best = &t;
  if (best) return {best->tokens, "recommended"};

  // 2. The last tier accepted along the list.
  const TierSummary* accepted = nullptr;
  // Each tier is measured against the last accepted one, not the fastest, so the list order
  // matters and a gradual slowdown passes: 20, 11 and 6 tokens per second are all accepted.
  for (const auto& t : tiers) {
    if (!t.tested) continue;
    if (t.tier_class == "failed" || t.tier_class == "pagefile" || t.tier_class == "interrupted" ||
        t.tier_class == "not_recommended")
      continue;
    // At least 512 MiB of GPU memory must remain free; where that figure is unknown, the class
    // decides.
    const bool memory_ok = t.free_vram_bytes ? *t.free_vram_bytes > 536'870'911u : t.tier_class != "very_slow";
    // Refuses a drop to less than half the speed, with 0.05 of tolerance: after 20 tokens per
    // second, 9.9 is refused and 10 accepted. A speed missing on either side passes.
    const bool speed_ok =
        !(accepted && accepted->tok_s && t.tok_s && *accepted->tok_s * 0.5 > *t.tok_s + 0.05);
    if (memory_ok && speed_ok) accepted = &t;
  }
  if (accepted) return {accepted->tokens, accepted->tier_class};

  // 3. The smallest tested tier that is not a failure (the earlier of equals).
  const TierSummary* smallest = nullptr;
  // This last resort also takes "pagefile" and "interrupted" tiers, which the step above skips,
  // and keeps their class in the result.
  for (const auto& t : tiers)
    if (t.tested && t.tier_class != "failed" && t.tier_class != "not_recommended" &&
        (!smallest || t.tokens < smallest->tokens))
      smallest = &t;
  if (smallest) return {smallest->tokens, smallest->tier_class};
  // A context of 0 means that no tested tier could be used, or that the list was empty.
  return {0, "failed"};
}

}  // namespace mvd
