#include "models/calibration/calibration_state.hpp"

#include <mutex>
#include <utility>

#include "hardware/placement_store.hpp"

namespace mvd {
namespace {

// One lock per value; none is ever held while another is taken.
template <class T>
class Guarded {
 public:
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

Guarded<std::string>& phase() {
  static Guarded<std::string> v;
  return v;
}
Guarded<std::string>& notice() {
  static Guarded<std::string> v;
  return v;
}
Guarded<std::vector<TierSummary>>& tiers() {
  static Guarded<std::vector<TierSummary>> v;
  return v;
}
Guarded<LiveGeneration>& generation() {
  static Guarded<LiveGeneration> v;
  return v;
}

std::atomic<bool>& guard_held() {
  static std::atomic<bool> held{false};
  return held;
}

}  // namespace

std::optional<CalibrationGuard> CalibrationGuard::try_take() {
  bool expected = false;
  if (!guard_held().compare_exchange_strong(expected, true)) return std::nullopt;
  // An old request is forgotten here, once: one sent from now on, during
  // the probe or the preparation before the run, is obeyed.
  calibration_cancel_requested().store(false);
  calibration_finish_stage_requested().store(false);
  return CalibrationGuard();
}

namespace {
bool stage_phase(std::string_view p) {
  return p.starts_with("tier") || p == "prep" || p == "capabilities" || p == "stop_requested";
}
}  // namespace

// A holder that ends without naming how (a refusal or a stop during the
// preparation) leaves no stage behind: nothing runs any more.
CalibrationGuard::~CalibrationGuard() {
  if (!held_) return;
  if (stage_phase(calibration_phase()))
    set_calibration_phase(calibration_cancel_requested().load() ? "cancelled" : "failed");
  guard_held().store(false);
}

bool calibration_guard_held() { return guard_held().load(); }

void set_calibration_phase(std::string text) { phase().replace(std::move(text)); }
std::string calibration_phase() { return phase().copy(); }
void set_calibration_notice(std::string text) { notice().replace(std::move(text)); }
std::string calibration_notice() { return notice().copy(); }

void clear_live_tiers() { tiers().replace({}); }
void append_live_tier(TierSummary tier) {
  tiers().update([&](std::vector<TierSummary>& list) { list.push_back(std::move(tier)); });
}
std::vector<TierSummary> live_tiers() { return tiers().copy(); }

std::optional<LiveGeneration> live_generation() {
  auto g = generation().copy();
  if (!g.active) return std::nullopt;
  return g;
}
void set_live_generation(LiveGeneration g) { generation().replace(g); }
void clear_live_generation() { generation().replace({}); }

std::atomic<bool>& calibration_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& calibration_finish_stage_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool calibration_stage_active() { return calibration_guard_held() && stage_phase(calibration_phase()); }

bool same_model_path(std::string_view a, std::string_view b) { return model_paths_equal(a, b); }

}  // namespace mvd
