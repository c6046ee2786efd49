// The hardware board: how every planned local instance would run on this
// machine now (its plan, the capabilities of the runtimes in use, the GPUs,
// a general note) and, for instances saved on two GPUs whose placement no
// longer applies, what is wrong and which layer split the runtime could
// honour instead. Reading the board changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hardware/placement_store.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/memory_fit.hpp"
#include "planning/runtime_capability_profile.hpp"
#include "records/codec/codec.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

struct MigrationProposal {
  std::string backend;
  std::vector<std::string> gpu_ids;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::string explanation;
  bool changes_backend = false;
  bool changes_split = false;
  bool confirmed_at_load = false;
  friend bool operator==(const MigrationProposal&, const MigrationProposal&) = default;
  static constexpr auto json_fields() {
    using P = MigrationProposal;
    return codec::record<P>("MigrationProposal", codec::field("backend", &P::backend),
                            codec::field("gpu_ids", &P::gpu_ids), codec::field("split_mode", &P::split_mode),
                            codec::field("tensor_split", &P::tensor_split), codec::field("gpu_layers", &P::gpu_layers),
                            codec::field("explanation", &P::explanation),
                            codec::field("changes_backend", &P::changes_backend),
                            codec::field("changes_split", &P::changes_split),
                            codec::field("confirmed_at_load", &P::confirmed_at_load));
  }
};

struct MigrationRecord {
  std::string instance_id;
  bool applicable = true;
  std::string explanation;
  std::optional<MigrationProposal> proposal;
  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
  static constexpr auto json_fields() {
    using R = MigrationRecord;
    return codec::record<R>("MigrationRecord", codec::field("instance_id", &R::instance_id),
                            codec::field("applicable", &R::applicable), codec::field("explanation", &R::explanation),
                            codec::nullable("proposal", &R::proposal));
  }
};

struct HardwareBoard {
  std::vector<InstancePlan> plans;
  std::vector<RuntimeCapabilityProfile> caps;
  std::vector<PlanGpu> devices;
  std::string note;
  std::vector<MigrationRecord> migrations;
  static constexpr auto json_fields() {
    using B = HardwareBoard;
    return codec::record<B>("HardwareBoard", codec::field("plans", &B::plans), codec::field("caps", &B::caps),
                            codec::field("devices", &B::devices), codec::field("note", &B::note),
                            codec::field("migrations", &B::migrations));
  }
};

// The verdict on one instance's saved two-GPU placement over these GPUs and
// probed builds; the layer count counts when `layers_known`. Pure.
MigrationRecord two_card_proposal(const InstanceRecord& instance, const std::vector<PlanGpu>& gpus,
                                  const std::vector<BackendProbe>& probes, bool layers_known, std::uint32_t layers);

// Compact JSON, keys in declared order.
std::string write_hardware_board(const HardwareBoard& board);

// The "block_count" of a model file when it lies in 1..512.
std::optional<std::uint32_t> usable_block_count(const std::string& model_file);

// The board of this machine now: the placement store, the runtime
// selection, the GPU inventory, the memory, the live instances and the
// managed runtime's builds. Never fails; nothing is written. Blocking
// (nvidia-smi, the builds' --help on a new stamp).
HardwareBoard hardware_board();

}  // namespace mvd::planning
