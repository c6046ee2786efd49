// One calibration of a local model file: its managed server started once
// per context tier, smallest first, the context it took checked, filled and
// generated on, the process and system memory and the GPU memory read, and
// every tier classified. The record so far is stored after each tier; the
// final one after the loop. Runs on one blocking worker; never fails: every
// failure becomes a tier verdict, a notice or a field of the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/calibration/calibration_records.hpp"
#include "models/calibration/context_fill.hpp"

namespace mvd {

inline constexpr std::uint32_t kFallbackDeclaredContext = 8192;
inline constexpr std::uint64_t kPagefileGrowthBytes = 268'435'457;  // 256 MiB + 1
inline constexpr double kVerySlowTokS = 2.0;
inline constexpr std::string_view kProcessPagefileNote = "La mémoire du processus hors de sa mémoire vive a augmenté.";
inline constexpr std::string_view kSystemPagefileNote =
    "Le pagefile du système a augmenté pendant l’essai. Le pagefile du processus n’a pas augmenté. Ce n’est pas "
    "une pression du modèle.";
inline constexpr std::string_view kRunSaveNotice =
    "Les résultats sont affichés, mais leur sauvegarde a échoué. Ne fermez pas l’application.";
inline constexpr std::string_view kVramTelemetryNotice = "Télémétrie VRAM incomplète";
// A tier that ran out of time while other programs took at least this share
// of the machine's processor time is no verdict on the model.
inline constexpr double kBusyMachineShare = 0.4;
inline constexpr std::string_view kBusyMachineNote =
    "Mesure interrompue : la machine était occupée. Elle reprendra plus tard.";

// A model's capability verdicts as the record keeps them.
struct CapabilityFlags {
  bool front = false;
  bool agent = false;
  bool vision = false;
  friend bool operator==(const CapabilityFlags&, const CapabilityFlags&) = default;
};

// What one tier measured, as the classification reads it.
struct TierMeasurements {
  std::uint32_t tokens = 0;
  std::optional<std::uint64_t> process_swap_before;
  std::optional<std::uint64_t> process_swap_after;
  std::uint64_t swap_total_before = 0;
  std::uint64_t swap_used_before = 0;
  std::uint64_t swap_total_after = 0;
  std::uint64_t swap_used_after = 0;
  ContextFillResult fill;
  bool cancel_requested = false;
  // The share of the machine's processor time that programs other than the
  // tier's server took during the fill; none when it could not be read.
  std::optional<double> others_cpu_share;
};

struct TierVerdict {
  std::string tier_class;
  std::string note;
  bool pagefile = false;
  bool fill_counts = false;
  bool tested = false;
  friend bool operator==(const TierVerdict&, const TierVerdict&) = default;
};

// The verdict of a measured tier beside the tiers measured before it in
// this run.
TierVerdict classify_tier(const TierMeasurements& m, const std::vector<TierSummary>& earlier);
// What other programs took of the machine's processor time over an
// interval, as a share of all of it (0 to 1): the machine's busy ticks less
// the server's own, over the machine's total ticks. None when no tick passed.
std::optional<double> others_cpu_share(std::uint64_t machine_busy_ticks, std::uint64_t machine_total_ticks,
                                       std::uint64_t server_ticks);
// The prompt filled the context: at least 90 % of (n - 128), below n.
bool fill_counts(std::uint32_t tokens, std::uint64_t prompt_tokens);

// GET /props of a server on 127.0.0.1: the n_ctx it reports, 0 on any
// failure (small values are kept, so a server that took too little says so).
std::uint32_t server_context_size(std::uint16_t port);

// Where the run reaches beyond itself, for tests; the defaults are the
// real fill and nothing else.
struct CalibrationRunSeams {
  std::function<ContextFillResult(std::uint16_t port, std::uint32_t tokens, std::string_view model)> fill;
  // After each tier has been stored, before its server stops.
  std::function<void(const TierSummary&)> tier_stored;
  // True once the caller wants the run to end (the application closing);
  // read like a cancel request.
  std::function<bool()> stop_asked;
  // Replaces the KV-cache trial after the tiers.
  std::function<std::string(const std::vector<TierSummary>& tiers, const std::string& model)> kv_trial;
};

CalibrationRecord run_model_calibration(const std::string& model_path, std::uint32_t declared_context,
                                        std::chrono::seconds budget, const CalibrationRunSeams& seams = {});

// While it lives (or until end()), a calibration's stop request, and
// `asked` when given (read like one), is obeyed at once: `on_stop` runs,
// then the server of `model_file` is ended, so that a stop never waits for
// a model to load or answer.
class CalibrationStopWatch {
 public:
  explicit CalibrationStopWatch(std::string model_file, std::function<bool()> asked = {},
                                std::function<void()> on_stop = {});
  // Returns once the watch has stopped.
  void end();

 private:
  std::jthread watch_;
};

}  // namespace mvd
