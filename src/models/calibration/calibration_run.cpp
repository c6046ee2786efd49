/*
 * Measures a model's server at growing context sizes and turns the readings into a stored record.
 * For each tier, run_model_calibration launches the server, reads memory and processor counters on
 * both sides of the fill, has classify_tier judge them, then stores the tier and stops the server.
 * The cancel flag is shared: CalibrationStopWatch obeys it from its own thread by ending the
 * server, while the loop rereads it between steps and leaves. classify_tier, fill_counts and
 * others_cpu_share work on their arguments alone. However the loop ends, the same closing steps
 * choose the record to return.
 */
#include "models/calibration/calibration_run.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/calibration/context_options.hpp"
#include "models/calibration/kv_cache_trial.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "models/calibration/vram_measurement.hpp"
#include "models/calibration/calibration_start.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/process_usage.hpp"
#include "platform/system_memory.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/server_args.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Bounds, both included, on a context length read from the model file; outside them the fallback
// of 8192 is used.
constexpr std::uint32_t kDeclaredFloor = 512;
constexpr std::uint32_t kDeclaredCeiling = 1'048'575;
// One more than the 128-token generation margin, so that fill_counts can subtract the margin
// without wrapping below zero.
constexpr std::uint32_t kSmallestFillableTier = 129;
constexpr std::uint32_t kPropsReadTimeoutS = 20;
constexpr std::uint32_t kPropsWriteTimeoutS = 5;
constexpr std::uint64_t kLargeModelBytes = std::uint64_t{1} << 32;

struct SwapFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};

// Free above total would wrap the unsigned subtraction, so it reads as nothing used.
SwapFigures system_swap() {
  const auto m = platform::read_system_memory();
  return {m.swap_total, m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0};
}

// Keyed by the inventory id: two cards of one model share a name, and a
// difference must pair each card with itself.
VramSnapshot vram_snapshot(const GpuInventory& inventory) {
  VramSnapshot out;
  // A card that reports no free memory is left out rather than entered as 0, which would look like
  // a real reading.
  for (const auto& g : inventory.gpus)
    if (g.vram_free_bytes) out.emplace_back(g.id, g.vram_bytes > *g.vram_free_bytes ? g.vram_bytes - *g.vram_free_bytes : 0);
  return out;
}

// Stops at the first compatible card even when its free memory is unknown; a later card's figure
// is never put in its place.
std::optional<std::uint64_t> first_compatible_free(const GpuInventory& inventory) {
  for (const auto& g : inventory.gpus)
    if (g.compatible) return g.vram_free_bytes;
  return std::nullopt;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::uint64_t elapsed_ms(Clock::time_point from) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A tier that ended before its fill. Being untested, it also ends the loop.
TierSummary failed_tier(std::uint32_t tokens, std::uint64_t startup_ms, std::string failure) {
  TierSummary t;
  t.tokens = tokens;
  t.tier_class = "failed";
  t.tested = false;
  t.startup_ms = startup_ms;
  t.failure = std::move(failure);
  return t;
}

// A larger context is tried only after a tier that gave a usable measurement. "limited",
// "very_slow" and "pagefile" are usable, so the loop goes on past them.
bool ends_the_loop(const TierSummary& t) {
  return !t.tested || t.tier_class == "failed" || t.tier_class == "interrupted" || t.tier_class == "underfilled";
}

bool cancel_requested() { return calibration_cancel_requested().load(); }

// The machine's and the server's processor ticks at one moment.
struct CpuReading {
  std::optional<platform::MachineCpuTicks> machine;
  std::optional<std::uint64_t> server;
};

CpuReading read_cpu(std::optional<std::uint32_t> pid) {
  return {platform::machine_cpu_ticks(), pid ? platform::process_cpu_ticks(*pid) : std::nullopt};
}

// None when a reading is missing or a counter went backwards, as it can when the server process is
// replaced; the unsigned differences would otherwise come out huge.
std::optional<double> others_share_between(const CpuReading& before, const CpuReading& after) {
  if (!before.machine || !after.machine || !before.server || !after.server) return std::nullopt;
  if (after.machine->busy < before.machine->busy || after.machine->total < before.machine->total ||
      *after.server < *before.server)
    return std::nullopt;
  return others_cpu_share(after.machine->busy - before.machine->busy, after.machine->total - before.machine->total,
                          *after.server - *before.server);
}

}  // namespace

std::optional<double> others_cpu_share(std::uint64_t machine_busy_ticks, std::uint64_t machine_total_ticks,
                                       std::uint64_t server_ticks) {
  if (machine_total_ticks == 0) return std::nullopt;
  // The server's ticks can exceed the busy ticks when the two counters are read at slightly
  // different moments; that counts as no other load. Example: 900 busy of 1000 total with 500 for
  // the server leaves 400, a share of 0.4, which just reaches kBusyMachineShare.
  const std::uint64_t others = machine_busy_ticks > server_ticks ? machine_busy_ticks - server_ticks : 0;
  return std::min(1.0, static_cast<double>(others) / static_cast<double>(machine_total_ticks));
}

bool fill_counts(std::uint32_t tokens, std::uint64_t prompt_tokens) {
  if (tokens < kSmallestFillableTier || prompt_tokens >= tokens) return false;
  // Both sides are scaled by 100 to stay in integers. For 4096 tokens the floor is 3968 * 90 =
  // 357120, so a prompt of 3572 tokens counts (357200) and one of 3571 does not (357100).
  const std::uint64_t floor = static_cast<std::uint64_t>(tokens - kGenerationMargin) * 90;
  if (prompt_tokens > UINT64_MAX / 100) return true;
  return prompt_tokens * 100 >= floor;
}

// Works in passes whose order matters: memory and speed give a provisional class, then a cancel or
// a failure may override it, and a short fill overrides what is left.
TierVerdict classify_tier(const TierMeasurements& m, const std::vector<TierSummary>& earlier) {
  TierVerdict v;
  const auto& s = m.fill.tok_s;
  const std::string& f = m.fill.failure;
  // Needs both process readings; with either missing, the tier cannot be classed as pagefile. The
  // threshold is one byte over 256 MiB, so growth of exactly 256 MiB passes.
  if (m.process_swap_before && m.process_swap_after && *m.process_swap_after >= *m.process_swap_before &&
      *m.process_swap_after - *m.process_swap_before >= kPagefileGrowthBytes) {
    v.tier_class = "pagefile";
    v.note = std::string(kProcessPagefileNote);
    v.pagefile = true;
  } else {
    // Growth of the system's swap alone only leaves a note, since other programs can cause it; the
    // class still comes from the speed.
    if (m.swap_total_before != 0 && m.swap_total_after != 0 && m.swap_used_after >= m.swap_used_before &&
        m.swap_used_after - m.swap_used_before >= kPagefileGrowthBytes)
      v.note = std::string(kSystemPagefileNote);
    v.tier_class = s && *s < kVerySlowTokS ? "very_slow" : "recommended";
  }
  // The reference is the fastest earlier "recommended" tier, not the previous one, so a slow slide
  // over several tiers is still caught.
  if (v.tier_class == "recommended" && s) {
    std::optional<double> best;
    for (const auto& t : earlier)
      if (t.tier_class == "recommended" && t.tok_s && (!best || *t.tok_s > *best)) best = t.tok_s;
    // With a best of 20 tok/s the limit is 17: 16.9 becomes "limited" (16.95 is below 17), while
    // 16.96 stays "recommended" thanks to the 0.05 of slack.
    if (best && *s + 0.05 < *best * 0.85) {
      v.tier_class = "limited";
      v.note = "Débit " + one_decimal(*s) + " tok/s, en baisse de plus de 15 % par rapport à " + one_decimal(*best) +
               " tok/s.";
    }
  }
  v.fill_counts = fill_counts(m.tokens, m.fill.prompt_tokens);
  bool ended = false;
  // Tested before the failure branch, because a stop ends the server and makes the fill fail: that
  // must not be held against the model. A fill that already had its speed keeps its class, unless
  // its failure text contains "délai"; that wording is therefore part of the rule.
  if (m.cancel_requested) {
    if (f.find("délai") != std::string::npos || !s) {
      v.tier_class = "interrupted";
      ended = true;
    }
  } else if (!f.empty() && !s) {
    // Cut by a time limit while other programs kept the machine busy: the
    // model is not at fault, and the tier is measured again later.
    if (m.fill.out_of_time && m.others_cpu_share && *m.others_cpu_share >= kBusyMachineShare) {
      v.tier_class = "interrupted";
      v.note = std::string(kBusyMachineNote);
    } else {
      v.tier_class = "failed";
    }
    ended = true;
  }
  // Replaces even "pagefile" or "very_slow", since a speed taken on a part-filled context says
  // nothing about the full one. The failure text serves as the note only when no earlier step left
  // one.
  if (!ended && !v.fill_counts) {
    v.tier_class = "underfilled";
    if (v.note.empty()) v.note = f;
  }
  v.tested = v.fill_counts && v.tier_class != "failed" && v.tier_class != "interrupted" &&
             v.tier_class != "underfilled";
  return v;
}

std::uint32_t server_context_size(std::uint16_t port) {
  const auto body = loopback_exchange(port, "GET", "/props", std::nullopt, kPropsReadTimeoutS, kPropsWriteTimeoutS);
  if (!body) return 0;
  const auto n = json_u64_after_key(*body, "n_ctx");
  // A value over 32 bits counts as a failure; cut down, 4294971392 would pass for 4096.
  if (!n || *n > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(*n);
}

CalibrationStopWatch::CalibrationStopWatch(std::string model_file, std::function<bool()> asked,
                                           std::function<void()> on_stop)
    : watch_([model_file = std::move(model_file), asked = std::move(asked),
              on_stop = std::move(on_stop)](std::stop_token token) {
        // Looks every 50 ms and acts once. Storing the caller's stop in the shared flag lets the
        // run loop see it as well, so the loop does not take the ended server for a model failure.
        while (!token.stop_requested()) {
          if (asked && asked()) calibration_cancel_requested().store(true);
          if (calibration_cancel_requested().load()) {
            if (on_stop) on_stop();
            (void)stop_model_process(model_file, true);
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

// A second call finds nothing to join and does nothing. On an early exit the jthread's destructor
// makes the same request and join.
void CalibrationStopWatch::end() {
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
}

CalibrationRecord run_model_calibration(const std::string& model_path, std::uint32_t declared_context,
                                        std::chrono::seconds budget, const CalibrationRunSeams& seams) {
  std::uint32_t declared = declared_context;
  // Zero means the caller does not know the context length; any other value is used as given.
  if (declared == 0) {
    const auto from_file = models::gguf_metadata_u32(model_path, "context_length");
    declared = from_file && *from_file >= kDeclaredFloor && *from_file <= kDeclaredCeiling ? *from_file
                                                                                           : kFallbackDeclaredContext;
  }
  // The requests are the guard's to clear: a stop sent while the start
  // still probed the model must end this run too.
  clear_live_generation();
  clear_live_tiers();

  // The caller's stop (the application closing) counts as a cancel, which
  // the fill watches too.
  CalibrationStopWatch stop_watch(model_path, seams.stop_asked);

  const CalibrationFingerprint fingerprint = calibration_fingerprint(model_path);
  const auto file_path = model_calibration_file_path();
  // An unreadable file counts as no previous record. The result serves only as a fallback when
  // this run has no tested tier.
  const auto previous_record = [&](const CalibrationFingerprint& fp) -> std::optional<CalibrationRecord> {
    if (!file_path) return std::nullopt;
    auto loaded = json_load_calibration(*file_path);
    if (!loaded.ok()) return std::nullopt;
    for (const auto& r : loaded.value().records)
      if (same_model_path(r.model_path, model_path) && CalibrationFingerprint::matches(r.fingerprint, fp)) return r;
    return std::nullopt;
  };
  std::optional<CalibrationRecord> previous = previous_record(fingerprint);

  CalibrationRecord record;
  record.model_path = model_path;
  record.fingerprint = fingerprint;
  record.declared_context = declared;
  record.recommended_context = 0;
  record.recommended_class = "failed";
  if (const auto& cached = calibration_capability_hooks().cached)
    if (const auto flags = cached(model_path)) {
      record.front = flags->front;
      record.agent = flags->agent;
      record.vision = flags->vision;
    }

  set_calibration_phase("capabilities");
  // The budget runs from here, so the fingerprint and lookup above are not charged to it.
  const auto started = Clock::now();
  const auto fill = seams.fill ? seams.fill : [](std::uint16_t port, std::uint32_t n, std::string_view model) {
    return run_context_fill(port, n, model);
  };

  std::vector<TierSummary> tiers;
  std::optional<std::string> save_error;
  // Every tier, failed ones included, leaves through here. A failed save is only remembered in
  // save_error and the run goes on; the server is stopped last so that the next tier starts with a
  // new one.
  const auto keep = [&](TierSummary tier) {
    tiers.push_back(tier);
    append_live_tier(tier);
    store_tiers_so_far(file_path, record, tiers, save_error);
    if (seams.tier_stored) seams.tier_stored(tiers.back());
    (void)stop_model_process(model_path, true);
  };

  for (const auto n : calibration_context_tiers(declared)) {
    // The budget is checked only between tiers: with 180 s, a tier begun at 179 s still runs to
    // its end.
    if (cancel_requested() || Clock::now() - started > budget) break;
    if (!tiers.empty() && ends_the_loop(tiers.back())) break;
    const std::string tier_name = "tier:" + std::to_string(n);
    set_calibration_phase(tier_name + ":prepare");
    // Taken before the launch, so that the difference with the later snapshot covers what the
    // server loads.
    const VramSnapshot before = vram_snapshot(collect_gpu_inventory());

    const auto launched_at = Clock::now();
    auto port = launch_instance_for_calibration(model_path, n);
    const std::uint64_t startup_ms = elapsed_ms(launched_at);
    // Stopped while the server loaded: nothing of this tier was measured.
    if (cancel_requested()) break;
    if (!port.ok()) {
      keep(failed_tier(n, startup_ms, "chargement: " + port.message()));
      break;
    }
    set_calibration_phase(tier_name + ":runtime");
    // The first launch of a model writes its instance settings, which the
    // fingerprint holds: taken before, the record would be stale at once.
    if (tiers.empty())
      if (auto now = calibration_fingerprint(model_path); !CalibrationFingerprint::matches(now, record.fingerprint)) {
        record.fingerprint = std::move(now);
        // The first lookup used the old fingerprint, so the fallback record has to be searched
        // again under the new one.
        previous = previous_record(record.fingerprint);
      }
    const std::uint32_t k = server_context_size(*port);
    const std::string placement = instance_tuning_args(model_path);
    // A larger context than asked is accepted. A failed /props read gives 0 and so ends here too.
    if (k < n) {
      keep(failed_tier(n, startup_ms, "le runtime a alloué " + std::to_string(k) + " au lieu de " + std::to_string(n)));
      break;
    }

    set_calibration_phase(tier_name + ":context");
    TierMeasurements m;
    m.tokens = n;
    // Read after the model has loaded, so that swap growth is put down to the fill and not to the
    // loading.
    const SwapFigures swap_before = system_swap();
    m.swap_total_before = swap_before.total;
    m.swap_used_before = swap_before.used;
    if (const auto pid = instance_for_model(model_path)) m.process_swap_before = platform::process_swap_bytes(*pid);

    set_calibration_phase(tier_name + ":generate");
    const CpuReading cpu_before = read_cpu(instance_for_model(model_path));
    m.fill = fill(*port, n, model_path);
    // The process is looked up again: if the server died during the fill there is no share, and a
    // timeout then counts as "failed" rather than "interrupted".
    m.others_cpu_share = others_share_between(cpu_before, read_cpu(instance_for_model(model_path)));

    TierSummary tier;
    tier.free_ram_bytes = detect_machine_profile().available_ram_bytes;
    const auto pid = instance_for_model(model_path);
    if (pid) {
      // A resident size of 0 is treated as unread and leaves the field null.
      if (const auto ram = platform::process_resident_bytes(*pid); ram && *ram != 0) tier.ram_bytes = ram;
      m.process_swap_after = platform::process_swap_bytes(*pid);
    }
    const SwapFigures swap_after = system_swap();
    m.swap_total_after = swap_after.total;
    m.swap_used_after = swap_after.used;
    m.cancel_requested = cancel_requested();
    // The tier is not in the list yet, so it is compared with earlier ones only.
    const TierVerdict verdict = classify_tier(m, tiers);

    // The server is still up unless it ended by itself or was cancelled; keep() stops it only
    // after this reading.
    const GpuInventory inventory = collect_gpu_inventory();
    tier.free_vram_bytes = first_compatible_free(inventory);
    const VramSnapshot after = vram_snapshot(inventory);
    const std::uint64_t model_size = file_size_or_zero(model_path);
    const VramReading vram = measure_server_vram(pid, model_size, before, after);
    if (verdict.fill_counts && model_size >= kLargeModelBytes && !vram.measured)
      set_calibration_notice(std::string(kVramTelemetryNotice));

    tier.tokens = n;
    tier.prompt_tokens = m.fill.prompt_tokens;
    tier.generated_tokens = m.fill.generated_tokens;
    tier.prompt_ms = m.fill.prompt_ms;
    tier.decode_ms = m.fill.decode_ms;
    tier.tok_s = m.fill.tok_s;
    tier.tested = verdict.tested;
    tier.tier_class = verdict.tier_class;
    if (vram.measured) tier.vram_bytes = vram.total_bytes;
    tier.gpus = vram.gpus;
    tier.vram_source = vram.source;
    tier.startup_ms = startup_ms;
    tier.failure = verdict.tier_class == "failed" ? m.fill.failure : std::string();
    // Measured against the whole context, margin included, so a fill that counts can show less
    // than 0.9: 3572 of 4096 gives about 0.87.
    tier.fill_ratio = static_cast<float>(static_cast<double>(m.fill.prompt_tokens) / static_cast<double>(n));
    tier.placement = placement;
    tier.pagefile_note = verdict.note;
    tier.pagefile_estimated = verdict.pagefile;
    tier.pagefile_observed = verdict.pagefile;
    keep(tier);
    // A request to finish the stage keeps this tier and ends the loop without being a cancel, so
    // the trial below may still run.
    if (ends_the_loop(tiers.back()) || calibration_finish_stage_requested().load()) break;
  }

  // The trial needs its own few minutes; a pending cancel skips it.
  if (!cancel_requested() && Clock::now() - started + std::chrono::seconds(kKvTrialReserveS) <= budget)
    record.proposal = seams.kv_trial ? seams.kv_trial(tiers, model_path) : kv_cache_trial(tiers, model_path);

  CalibrationRecord fresh = apply_tiers_to_record(record, tiers);
  fresh.stale = false;
  const bool any_tested = std::any_of(tiers.begin(), tiers.end(), [](const TierSummary& t) { return t.tested; });
  std::optional<CalibrationRecord> result;
  // With no tested tier, a valid earlier record for the same fingerprint is returned in preference
  // to this run's failures.
  if (any_tested) result = fresh;
  else if (previous && previous->valid) result = previous;
  // A run stopped before its first tier measured nothing and stores nothing.
  const bool measured = !tiers.empty() || !cancel_requested();
  if (file_path && measured) {
    auto stored = store_calibration_record(*file_path, fresh);
    if (stored.ok()) {
      // This write carries all the tiers, so its success clears an error left by a save during the
      // loop.
      save_error.reset();
      const auto& kept = stored.value();
      if (std::any_of(kept.tiers.begin(), kept.tiers.end(), [](const TierSummary& t) { return t.tested; }))
        result = kept;
    } else {
      save_error = stored.message();
    }
  }
  if (!result) result = fresh;
  if (save_error) {
    set_calibration_notice(std::string(kRunSaveNotice));
    std::cerr << "Calibration save failed: " << *save_error << '\n' << std::flush;
  }
  // The watch is joined before the last stop, which also catches a server left running when a
  // cancel broke the loop just after its launch.
  stop_watch.end();
  (void)stop_model_process(model_path, true);
  set_calibration_phase(cancel_requested() ? "cancelled" : "done");
  return *result;
}

}  // namespace mvd
