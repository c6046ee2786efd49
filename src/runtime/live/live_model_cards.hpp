// mvd_runtime_live (src/runtime/live/): the live view of running models: the
// live cards, their telemetry, the instance report and the role phases.
// Calls mvd_runtime and the libraries below it.
//
// The live model cards of the hardware view: one card per model that a role
// binds to the managed local runtime and per model a running server serves,
// with its state, hardware line, speed, memory, processor and GPU figures,
// what it may do (start, stop) and what stopping it interrupts. Built anew
// from one sampling pass on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"
#include "runtime/live/telemetry_sampler.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

struct LiveModelCard {
  std::string model_file;
  std::vector<std::string> roles;
  std::string state;
  std::string backend_line;
  std::optional<double> tokens_per_second;
  std::optional<std::uint64_t> ram_bytes;
  std::optional<std::uint64_t> vram_bytes;
  std::optional<float> cpu_pct;
  std::optional<float> gpu_pct;
  std::optional<std::uint32_t> pid;
  std::string instance_id;
  std::string endpoint;
  std::string stop_warning;
  bool can_start = false;
  bool can_stop = false;
  std::vector<LiveGpu> gpus;

  static constexpr auto json_fields() {
    using C = LiveModelCard;
    return codec::record<C>(
        "LiveModelCard", codec::field("model_file", &C::model_file), codec::field("roles", &C::roles),
        codec::field("state", &C::state), codec::field("backend_line", &C::backend_line),
        codec::field("tokens_per_second", &C::tokens_per_second), codec::field("ram_bytes", &C::ram_bytes),
        codec::field("vram_bytes", &C::vram_bytes), codec::field("cpu_pct", &C::cpu_pct),
        codec::field("gpu_pct", &C::gpu_pct), codec::field("pid", &C::pid),
        codec::field("instance_id", &C::instance_id), codec::field("endpoint", &C::endpoint),
        codec::field("stop_warning", &C::stop_warning), codec::field("can_start", &C::can_start),
        codec::field("can_stop", &C::can_stop), codec::field("gpus", &C::gpus));
  }
};

// A role bound to the managed runtime with a model ("front", "agent", "vision", "fast").
struct CardAssignment {
  std::string role;
  std::string model_id;  // as stored
  std::string key;       // model_path_key of model_id
};

struct CardGroup {
  std::string key;  // model_path_key
  std::vector<std::string> roles;
};

// From the runtime selection; none when it cannot be loaded.
std::vector<CardAssignment> live_role_assignments();
std::vector<CardGroup> live_card_groups(const std::vector<CardAssignment>& assignments,
                                        const std::vector<InstanceSnapshot>& snapshots);
// The last alive snapshot of the key, else the last one.
std::optional<InstanceSnapshot> select_card_snapshot(const std::vector<InstanceSnapshot>& snapshots,
                                                     std::string_view key);
LiveModelCard build_live_card(const CardGroup& group, const std::vector<CardAssignment>& assignments,
                              const SamplingPass& pass);
std::string gpu_backend_line(std::string_view backend, std::string_view gpu_label);
std::string role_label(std::string_view role);
std::string stop_warning_text(const std::vector<std::string>& labels);

// Blocking: the role assignments, one sampling pass, the cards.
std::vector<LiveModelCard> collect_live_model_cards();

// The answer of a card job: its cards, or [] with one error line on the
// first failure after a success.
std::vector<LiveModelCard> live_cards_answer(std::optional<std::vector<LiveModelCard>> cards,
                                             const std::string& why);

void bind_live_card_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
