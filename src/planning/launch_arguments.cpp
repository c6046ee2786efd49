/*
 * Writes a choice into a record field by field, where an absent GPU or an empty policy means
 * "leave as it is".
 */
#include "planning/launch_arguments.hpp"

namespace mvd::planning {

Result<void> apply_hardware_choice(InstanceRecord& r, const HardwareChoice& choice) {
  if (choice.gpu_id) {
    if (choice.gpu_id->empty()) {
      r.gpu_mode = "auto";
      r.gpu_ids.clear();
    } else {
      r.gpu_mode = "selected";
      r.gpu_ids = {*choice.gpu_id};
    }
    // A saved split described the former cards, so it goes whenever the GPU choice is set.
    r.split_mode.clear();
    r.tensor_split.clear();
  }
  if (!choice.cpu_weights.empty()) {
    const auto& w = choice.cpu_weights;
    if (w != "forbidden" && w != "allowed" && w != "auto") return fail("Politique CPU inconnue");
    r.cpu_weights = w;
  }
  // 0 is accepted, as is 512; 1 to 511 are refused.
  if (choice.context_tokens >= 1 && choice.context_tokens <= 511) return fail("Contexte invalide");
  r.context_tokens = choice.context_tokens;
  // Derived from the final ids, even when the choice named no GPU.
  r.manual = !r.gpu_ids.empty();
  return {};
}

}  // namespace mvd::planning
