// Which memory verdicts stop a launch, when the user's confirmation is
// enough, and the placement the launcher reads from the estimate.
#include <gtest/gtest.h>

#include "planning/launch_memory_check.hpp"

namespace mvd::planning {
namespace {

// The base record is pinned to one card. Only the id, compared with the running instances, and the
// CPU policy, which changes what blocks, vary between callers.
InstanceRecord instance(std::string id, std::string cpu_weights) {
  InstanceRecord r;
  r.id = std::move(id);
  r.model_file = "/models/a.gguf";
  r.runtime_id = "mvd-local-gguf";
  r.gpu_mode = "selected";
  r.gpu_ids = {"nvidia-1"};
  r.cpu_weights = std::move(cpu_weights);
  r.context_tokens = 8192;
  r.gpu_layers = 12;
  return r;
}

// An estimate with this verdict (its code and its word), these blocking
// reasons and this weight of other loaded models.
InstanceEstimate estimate_of(std::string code, std::string verdict, std::vector<std::string> unmet,
                             std::uint64_t others) {
  // Captures by copy, because the returned function outlives the parameters. It ignores the rows,
  // the running instances and the sizes, so a decision seen in a test comes from the check itself
  // and not from a calculation here. The GPU ids and the signature are built from the record,
  // which lets a test trace them into the fit.
  return [=](const InstanceRecord& r, const std::vector<PlanGpuRow>&, const std::vector<RunningInstancePlan>&,
             std::uint64_t, std::uint64_t, bool) {
    InstancePlan p;
    p.instance_id = r.id;
    p.selected_gpu_ids = r.gpu_ids;
    p.backend = "cuda";
    p.signature = "sig-" + r.id;
    p.estimate.state = verdict;
    p.estimate.state_code = code;
    p.estimate.others = others;
    p.unmet = unmet;
    return p;
  };
}

// Stands for a model already loaded. Its id is what counts: one equal to the checked record's id
// turns the launch into a restart.
RunningInstancePlan running(std::string id) {
  RunningInstancePlan p;
  p.instance_id = std::move(id);
  p.model_file = "/models/other.gguf";
  p.model_size = 1 << 30;
  return p;
}

// The verdict's code decides; its word is only shown, so the same table
// with every word reworded gives the same decisions.
TEST(LaunchMemoryCheck, VerdictsReasonsAndConfirmationDecideTheNote) {
  const std::string beside = std::string(kUnconfirmedBesideOthers);
  // Blocking reasons come first, joined with " · ", and confirmation does not lift them.
  // "impossible" also resists confirmation, but not the "forbidden" policy. "unavailable" beside
  // another loaded model asks for confirmation, unless the instance itself is among the running
  // ones. "likely_insufficient" does not block even unconfirmed. A remaining verdict such as
  // "out_of_bounds" blocks until it is confirmed or the policy is "forbidden".
  const struct {
    const char* what;
    std::string code;
    std::string verdict;
    std::vector<std::string> unmet;
    // Non-zero in the second-model rows, where the estimate reports memory held by other loaded
    // models.
    std::uint64_t others;
    std::string cpu_weights;
    bool confirmed;
    std::vector<RunningInstancePlan> live;
    // The expected block note; empty means the launch may go on.
    std::string note;
  } cases[] = {
      {"probably short, unconfirmed", "likely_insufficient", "Probablement insuffisant", {}, 0, "auto", false, {}, ""},
      {"probably short, confirmed", "likely_insufficient", "Probablement insuffisant", {}, 0, "auto", true, {}, ""},
      {"impossible under allowed", "impossible", "Impossible", {}, 0, "allowed", false, {}, "Impossible"},
      {"impossible under allowed, confirmed", "impossible", "Impossible", {}, 0, "allowed", true, {}, "Impossible"},
      {"impossible under forbidden", "impossible", "Impossible", {}, 0, "forbidden", false, {}, ""},
      {"second model unconfirmed", "unavailable", "Estimation indisponible", {}, 4096, "auto", false, {running("inst-b")}, beside},
      {"second model confirmed", "unavailable", "Estimation indisponible", {}, 4096, "auto", true, {running("inst-b")}, ""},
      {"restart of the running instance", "unavailable", "Estimation indisponible", {}, 4096, "auto", false,
       {running("inst-b"), running("inst-a")}, ""},
      {"second model with a verdict", "compatible", "Compatible", {}, 4096, "auto", false, {running("inst-b")}, ""},
      {"two reasons", "compatible", "Compatible", {"a", "b"}, 0, "auto", true, {}, "a · b"},
      {"reasons before the second-model rule", "unavailable", "Estimation indisponible", {"a"}, 4096, "auto", false,
       {running("inst-b")}, "a"},
      {"another verdict unconfirmed", "out_of_bounds", "Hors limites", {}, 0, "auto", false, {}, "Hors limites"},
      {"another verdict confirmed", "out_of_bounds", "Hors limites", {}, 0, "auto", true, {}, ""},
      {"another verdict under forbidden", "out_of_bounds", "Hors limites", {}, 0, "forbidden", false, {}, ""},
  };
  // The shift needs the 64-bit suffix, since 24 GiB does not fit in an int.
  const std::vector<PlanGpuRow> rows{{"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 3, true}};
  // The empty entry keeps each row's own word; the second pass replaces it while the code stays
  // the same. A decision that read the word would change between the passes.
  for (const std::string reworded : {"", "Verdict reformulé"}) {
    for (const auto& c : cases) {
      const std::string shown = reworded.empty() ? c.verdict : reworded;
      // The record's id is "inst-a", which is why the row that also lists "inst-a" as running
      // counts as a restart.
      const auto fit = launch_memory_check(instance("inst-a", c.cpu_weights), rows, c.confirmed, 1 << 20, 0, c.live,
                                           estimate_of(c.code, shown, c.unmet, c.others));
      // A note that repeats the verdict must follow the new wording, so "Impossible" becomes
      // "Verdict reformulé". Joined reasons and the second-model note are not verdict words and
      // stay as written.
      EXPECT_EQ(fit.block_note, c.note == c.verdict ? shown : c.note) << c.what << " / " << shown;
      // Of the blocks tested here, only the second-model one carries a code; the others leave it
      // empty.
      EXPECT_EQ(fit.block_code, c.note == beside ? "another_instance_loaded" : "") << c.what << " / " << shown;
      // The word is handed on even when nothing blocks, so the page can still show it.
      EXPECT_EQ(fit.verdict, shown) << c.what;
    }
  }
}

// Signature and back end come from the estimate; the policy, context, layer counts and offload
// profile come from the record.
TEST(LaunchMemoryCheck, TheFitCarriesTheEstimatesPlacementAndTheRecordsSettings) {
  const std::vector<PlanGpuRow> rows{{"nvidia-0", "RTX 3060", "nvidia", "cuda", 12ull << 30, 0, true},
                                     {"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 3, true}};
  auto r = instance("inst-a", "allowed");
  r.cpu_moe_layers = 4;
  r.offload_profile = "balanced";
  const auto fit = launch_memory_check(r, rows, false, 1 << 20, 0, {}, estimate_of("compatible", "Compatible", {}, 0));
  EXPECT_EQ(fit.id, "inst-a");
  EXPECT_EQ(fit.placement_signature, "sig-inst-a");
  EXPECT_EQ(fit.backend, "cuda");
  EXPECT_EQ(fit.gpu_ids, std::vector<std::string>{"nvidia-1"});
  EXPECT_EQ(fit.first_gpu_id, "nvidia-1");
  // The index is read from the matching row, not from its place in the list: "nvidia-1" is second
  // here but has device index 3.
  EXPECT_EQ(fit.first_gpu_device_index, 3u);
  EXPECT_TRUE(fit.selected);
  EXPECT_EQ(fit.cpu_weights, "allowed");
  EXPECT_EQ(fit.context_tokens, 8192u);
  EXPECT_EQ(fit.gpu_layers, 12u);
  EXPECT_EQ(fit.cpu_moe_layers, 4u);
  EXPECT_EQ(fit.offload_profile, "balanced");

  // An id the rows do not hold gives no first GPU.
  r.gpu_ids = {"nvidia-7"};
  const auto unknown = launch_memory_check(r, rows, false, 1 << 20, 0, {}, estimate_of("compatible", "Compatible", {}, 0));
  // Test the id before using the index. The 0 given for an unknown GPU is also the real index of
  // "nvidia-0".
  EXPECT_EQ(unknown.first_gpu_id, "");
  EXPECT_EQ(unknown.first_gpu_device_index, 0u);
}

TEST(LaunchMemoryCheck, TheEstimateHearsWhetherTheSplitIsValidated) {
  const std::vector<PlanGpuRow> rows{{"nvidia-0", "RTX 3060", "nvidia", "cuda", 12ull << 30, 0, true},
                                     {"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 1, true}};
  auto r = instance("inst-a", "auto");
  r.backend = "cuda";
  r.split_mode = "layer";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.tensor_split = {1, 2};
  r.gpu_layers = 40;
  // Empty until the estimate is called, so a check that skipped the call would fail the comparison
  // with true instead of passing by accident.
  std::optional<bool> heard;
  // Records the last argument, then hands all of them to the plain stub so that the check still
  // receives a complete plan.
  const InstanceEstimate spy = [&](const InstanceRecord& rec, const std::vector<PlanGpuRow>& g,
                                   const std::vector<RunningInstancePlan>& live, std::uint64_t size,
                                   std::uint64_t context, bool split) {
    heard = split;
    return estimate_of("compatible", "Compatible", {}, 0)(rec, g, live, size, context, split);
  };
  launch_memory_check(r, rows, false, 1, 0, {}, spy);
  EXPECT_EQ(heard, true);
  // A zero share for the second card is enough to make the split invalid, although the mode, the
  // back end and both cards are unchanged. The value left from the first call is true, so this
  // also shows that the estimate was asked again.
  r.tensor_split = {1, 0};
  launch_memory_check(r, rows, false, 1, 0, {}, spy);
  EXPECT_EQ(heard, false);
}

}  // namespace
}  // namespace mvd::planning
