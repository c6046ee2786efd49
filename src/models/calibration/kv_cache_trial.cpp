/*
 * Relaunches the model with a q8_0 KV cache and words the outcome as one French sentence.
 * kv_cache_trial picks a reference tier and a context from the calibrated tiers, launches the
 * server, asks it a short sum, fills the context, reads the VRAM, then stops the server and
 * compares. The steps depend on that order: the exchange, the fill and the VRAM reading need the
 * running server. Each return after the launch attempt is preceded by a stop, and a new early
 * return must do the same.
 */
#include "models/calibration/kv_cache_trial.hpp"

#include <cmath>
#include <limits>

#include "models/calibration/calibration_run.hpp"
#include "models/calibration/context_options.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "models/calibration/vram_measurement.hpp"
#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/residency.hpp"
#include "runtime/server_args.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {
namespace {

constexpr std::uint32_t kAnswerTimeoutS = 120;
// Searched for anywhere in the answer to 17 + 4, so "21." or "= 21" also passes.
constexpr std::string_view kExpectedMark = "21";
constexpr std::string_view kAcceptedMark = "cache-type-k";
// Memory failures are recognised by this word in a tier's failure text, so rewording those texts
// without it would stop the trial from aiming at the failed context.
constexpr std::string_view kMemoryMark = "mémoire";
// The gain must be strictly exceeded: a 40 tok/s reference needs more than 42.
constexpr double kSpeedGain = 1.05;

// Temperature 0 keeps sampling from varying the answer, and turning thinking off, where the chat
// template supports it, leaves the 16 tokens for the number itself.
std::string check_request_body() {
  return one_message_chat_body(kKvCheckQuestion, [](json::Writer& w) {
    w.key("max_tokens");
    w.u64(16);
    w.key("temperature");
    w.u64(0);
    w.key("chat_template_kwargs");
    w.begin_object();
    w.key("enable_thinking");
    w.boolean(false);
    w.end_object();
  });
}

// Rounds to the nearest whole: 8000 of 8192 is 97.66, written "98". A zero context gives "0"
// instead of a division by zero.
std::string whole_percent(std::uint64_t part, std::uint32_t whole) {
  if (whole == 0) return "0";
  const double pct = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  return std::to_string(static_cast<long long>(std::llround(pct)));
}

}  // namespace

std::vector<std::string> kv_trial_launch_args() { return {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}; }

// A missing body, invalid JSON or non-text content all become an empty string, which cannot
// contain the expected mark.
std::string chat_answer_content(const std::optional<std::string>& body) {
  if (!body) return {};
  auto doc = json::parse(*body);
  if (!doc.ok()) return {};
  const json::Value* content = json::pointer(*doc, "/choices/0/message/content");
  if (!content || !content->is_string()) return {};
  return std::string(trim_white_space(content->as_string()));
}

std::string kv_gpu_rows(const std::vector<GpuMemory>& gpus) {
  std::string out;
  for (const auto& g : gpus) {
    if (!out.empty()) out += ", ";
    out += g.name + " " + one_decimal(static_cast<double>(g.bytes) / static_cast<double>(std::uint64_t{1} << 30)) +
           " Go (" + g.source + ")";
  }
  return out;
}

std::string kv_cache_trial(const std::vector<TierSummary>& tiers, const std::string& model_path,
                           const KvTrialSeams& seams) {
  // The loop does not stop at the first match, so the last one stays: the largest, with tiers
  // sorted by tokens. Requiring tok_s here is what allows the dereference below.
  const TierSummary* reference = nullptr;
  for (const auto& t : tiers)
    if (t.tested && t.tier_class == "recommended" && t.tok_s) reference = &t;
  if (!reference) return std::string(kKvNoCertifiedTier);
  const std::uint32_t r = reference->tokens;
  const double b = *reference->tok_s;

  // Without a memory failure the trial reuses the reference context. With 32768 recommended and
  // 65536 failed for memory, c becomes 65536; the last such tier wins.
  std::uint32_t c = r;
  bool from_memory_failure = false;
  for (const auto& t : tiers)
    if (t.tier_class == "failed" && t.failure.find(kMemoryMark) != std::string::npos) {
      c = t.tokens;
      from_memory_failure = true;
    }

  // The quantised cache goes to this launch only: a model started by anyone
  // else meanwhile keeps the user's settings.
  auto port = launch_instance_for_calibration(model_path, c, kv_trial_launch_args());
  if (!port.ok()) {
    stop_local_runtime_quiet(model_path);
    return "Cache KV q8_0 non lancé (" + port.message() + "). Réglage utilisateur inchangé.";
  }
  // The trial's own server, not whichever one runs first.
  const std::string tuning = instance_tuning_args(model_path);
  // If the server's arguments lack the cache option, the figures would describe an unquantised
  // cache, so the trial ends before measuring.
  if (tuning.find(kAcceptedMark) == std::string::npos) {
    stop_local_runtime_quiet(model_path);
    return std::string(kKvFlagRefused);
  }

  const auto exchange = seams.exchange ? seams.exchange
                                       : [](std::uint16_t p, std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body, std::uint32_t timeout_s) {
                                           return loopback_exchange(p, method, path, body, timeout_s);
                                         };
  const std::string answer =
      chat_answer_content(exchange(*port, "POST", "/v1/chat/completions", check_request_body(), kAnswerTimeoutS));
  const bool answer_holds = answer.find(kExpectedMark) != std::string::npos;

  const ContextFillResult fill = seams.fill ? seams.fill(*port, c, model_path) : run_context_fill(*port, c, model_path);
  const double s = fill.tok_s.value_or(0.0);
  const std::uint64_t p = fill.prompt_tokens;

  // Must come before the stop, while the model's instance is still running.
  const VramReading vram = measure_server_vram(instance_for_model(model_path), 0, {}, {});
  stop_local_runtime_quiet(model_path);

  // At the context that ran out of memory, success means a sufficient fill without failure; at the
  // reference context it means speed. Both need the right short answer. A fill without a speed
  // counts as 0 and cannot beat a positive reference.
  const bool larger = from_memory_failure && fill_counts(c, p) && fill.failure.empty() && answer_holds;
  const bool faster = c == r && s > b * kSpeedGain && answer_holds;
  if (larger || faster)
    return "Essai non appliqué. Cache KV q8_0 à " + std::to_string(c) + " : " + one_decimal(s) +
           " tok/s, remplissage " + whole_percent(p, c) + " %, réponse courte conservée. VRAM " +
           kv_gpu_rows(vram.gpus) + ". Lancement : " + tuning + ". Source VRAM : " + vram.source + ".";
  if (answer_holds)
    return "Cache KV q8_0 sans gain utile (" + one_decimal(s) + " tok/s contre " + one_decimal(b) + ", cause " +
           (fill.failure.empty() ? std::string("débit") : fill.failure) + "). Piste arrêtée. Réglage utilisateur inchangé.";
  return "Cache KV q8_0 écarté : la réponse courte a changé (« " + answer +
         " »). Piste arrêtée. Réglage utilisateur inchangé.";
}

}  // namespace mvd
