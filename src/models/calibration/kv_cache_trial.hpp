// After a calibration's tiers, one more launch of the model with its KV
// cache quantised to q8_0: would it fit the context that failed for lack of
// memory, or run the largest certified context faster, without changing a
// short answer? The only output is a French sentence for the record; the
// user's settings are never touched, and the quantised arguments go to the
// trial's own launch alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/calibration/calibration_records.hpp"
#include "models/calibration/context_fill.hpp"

namespace mvd {

inline constexpr std::string_view kKvCheckQuestion = "Combien font 17 + 4 ? Reponds uniquement par le nombre.";
inline constexpr std::string_view kKvNoCertifiedTier = "Aucun palier certifié : essai de cache KV non lancé.";
inline constexpr std::string_view kKvFlagRefused =
    "Le runtime n’accepte pas --cache-type-k. Essai non réalisé. Réglage utilisateur inchangé.";
// Room the calibration budget must still have for the trial to run.
inline constexpr std::uint32_t kKvTrialReserveS = 180;

std::vector<std::string> kv_trial_launch_args();

// Where the trial reaches its server, for tests; the defaults are the
// loopback exchange and the real fill.
struct KvTrialSeams {
  std::function<std::optional<std::string>(std::uint16_t port, std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body, std::uint32_t read_timeout_s)>
      exchange;
  std::function<ContextFillResult(std::uint16_t port, std::uint32_t tokens, std::string_view model)> fill;
};

// Blocking; starts and stops the model's server. Never fails: every outcome
// is its sentence.
std::string kv_cache_trial(const std::vector<TierSummary>& tiers, const std::string& model_path,
                           const KvTrialSeams& seams = {});

// The trimmed text at /choices/0/message/content of a chat answer; empty
// when there is none.
std::string chat_answer_content(const std::optional<std::string>& body);

// "name 1.5 Go (source)" per GPU, joined by ", ".
std::string kv_gpu_rows(const std::vector<GpuMemory>& gpus);

}  // namespace mvd
