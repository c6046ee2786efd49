/*
 * Turns a placement decision into the argument list and environment of a server launch.
 * apply_gpu_isolation builds a plan from the base arguments: it strips old placement options,
 * picks the device or CPU route, and records a refusal text when the binary cannot be shown to
 * honour the request. The other functions edit or check one aspect of a launch and can be used
 * separately; those that add options mostly leave alone a choice already in the list. What a
 * binary supports is read from its capability flags before an option that depends on them is
 * added.
 */
#include "runtime/launch_args.hpp"

#include <algorithm>

#include "app/message_catalog.hpp"
#include "hardware/gpu_use.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_logs.hpp"
#include "runtime/server_options.hpp"

namespace mvd::planning {
namespace {

using namespace server_options;

bool holds(const Args& args, std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); }

constexpr std::string_view kForbidden = "forbidden";

}  // namespace

// Matches whole arguments only and drops each match with the argument after it: {kDevice, "a",
// "b"} leaves {"b"}. A placement option at the very end is dropped alone.
Args strip_placement_args(const Args& args) {
  static constexpr std::string_view placement[] = {kNglShort,   kDeviceShort,         kMainGpu,     kCtxSize,    kFit,
                                                   kDevice, kSplitMode, kNGpuLayers, kTensorSplit};
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::find(std::begin(placement), std::end(placement), args[i]) != std::end(placement)) {
      ++i;  // the option's value goes with it, whatever it is
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// Earlier load-mode and mmap options are removed in both their split and joined forms, so exactly
// one choice remains. When both flags are set, load mode "none" wins; when neither is, the
// arguments stay untouched.
void apply_load_mode(Args& args, bool no_mmap, bool load_mode_none) {
  if (!no_mmap && !load_mode_none) return;
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kLoadModeShort || a == kLoadMode) {
      ++i;
      continue;
    }
    if (a.starts_with("-lm=") || a.starts_with("--load-mode=") || a == kMmap || a == kNoMmap) continue;
    out.push_back(a);
  }
  if (load_mode_none) {
    out.emplace_back(kLoadMode);
    out.push_back("none");
  } else {
    out.emplace_back(kNoMmap);
  }
  args = std::move(out);
}

// Handles the experts kept in RAM first, then the fixed GPU layer count. With 20 layers, weights
// not forbidden and no such options present, it appends kNGpuLayers "20" and kFit "off". A failure
// at the second part can follow expert options already appended, so on error the list may have
// changed.
Result<void> cpu_offload_args(Args& args, std::uint32_t gpu_layers, std::string_view cpu_weights,
                              std::uint32_t cpu_moe_layers, bool cpu_moe_all, bool cpu_only,
                              const RuntimeBinaryCaps& caps) {
  const bool forbidden = cpu_weights == kForbidden;
  if (!forbidden) {
    // All experts takes precedence over a number of layers, which is then ignored.
    if (cpu_moe_all) {
      if (!caps.supports_cpu_moe) return fail("Ce moteur ne prend pas en charge les experts en RAM.");
      // Either expert option already in the list is kept as the choice, so the two are not
      // combined here.
      if (!holds(args, kCpuMoe) && !holds(args, kNCpuMoe)) args.emplace_back(kCpuMoe);
    } else if (cpu_moe_layers > 0) {
      if (!caps.supports_n_cpu_moe) return fail("Ce moteur ne prend pas en charge le nombre d’experts en RAM demandé.");
      if (!holds(args, kNCpuMoe)) {
        args.emplace_back(kNCpuMoe);
        args.push_back(std::to_string(cpu_moe_layers));
      }
    }
  } else if (cpu_moe_all || cpu_moe_layers > 0 || cpu_only) {
    return fail("Tout sur GPU est incompatible avec des poids en RAM.");
  }
  // CPU only, or a count of 0, means no fixed layer count is asked for, so no option is added and
  // no capability is needed.
  if (cpu_only || gpu_layers == 0) return {};
  if (holds(args, kGpuLayers) || holds(args, kNGpuLayers)) return {};
  if (!caps.supports_gpu_layers || !caps.supports_fit)
    return fail("Ce moteur ne permet pas de respecter un nombre fixe de couches GPU.");
  args.emplace_back(kNGpuLayers);
  // When weights in RAM are forbidden, the requested count gives way to 999, the number the
  // isolation plan also uses for all layers.
  args.push_back(std::to_string(forbidden ? 999u : gpu_layers));
  if (!holds(args, kFit)) {
    args.emplace_back(kFit);
    args.emplace_back("off");
  }
  return {};
}

// Applies only when weights in RAM are forbidden and the binary knows the option. A cap already
// given, in split or joined form, is kept.
void add_cache_ram_cap(Args& args, std::string_view cpu_weights, bool supports_cache_ram) {
  if (cpu_weights != kForbidden || !supports_cache_ram) return;
  for (const auto& a : args)
    if (a == kCacheRamShort || a == kCacheRam || a.starts_with("-cram=") || a.starts_with("--cache-ram=")) return;
  args.emplace_back(kCacheRam);
  args.emplace_back("1024");
}

Result<void> validate_context_tokens(std::string_view model_file, std::uint32_t context_tokens) {
  // 0 stands for Auto and passes without reading the model file.
  if (context_tokens == 0) return {};
  if (context_tokens < kMinContextTokens || context_tokens > kMaxContextTokens)
    return fail("Contexte invalide : choisissez Auto ou une taille entre 512 et 1 048 576.");
  const auto declared = models::gguf_metadata_u32(std::filesystem::path(std::string(model_file)), "context_length");
  // A declared maximum outside 512 to 1048575 is ignored rather than enforced. If the model
  // declares 8192, a request for 8192 passes and 16384 is refused.
  if (declared && *declared >= 512 && *declared <= 1048575 && context_tokens > *declared)
    return fail("Le contexte demandé dépasse le maximum déclaré par ce modèle.");
  return {};
}

std::string early_exit_message(std::string_view output) {
  // The server's own lines are folded under the sentence.
  return with_technical_details(std::string(kEarlyExitText), runtime_log_excerpt(output));
}

// The name is the only link between a card and the binary's own device list, so exactly one match
// is required. Two identical cards give a count of 2 and are refused, since the name cannot tell
// them apart.
Result<ListedDevice> match_enumerated_device(std::string_view card_name, const std::vector<ListedDevice>& devices) {
  const ListedDevice* found = nullptr;
  std::size_t count = 0;
  for (const auto& d : devices)
    if (gpu_names_match(d.name, card_name)) {
      found = &d;
      ++count;
    }
  if (count == 0)
    return fail("Aucune correspondance unique entre la carte demandée et les périphériques énumérés par le binaire.");
  if (count > 1) return fail("Plusieurs périphériques énumérés portent le même nom. Le choix manuel est refusé.");
  return *found;
}

// Failure is reported in the plan's refusal text, not as an error: a refused plan still carries
// the arguments gathered so far, so callers must look at refusal before launching.
LaunchPlan apply_gpu_isolation(const IsolationInput& in) {
  LaunchPlan c;
  c.executable_stamp = in.proof;
  c.executable = in.proof.path;
  c.args = strip_placement_args(in.base_args);
  // 511 adds nothing and 512 adds the option with "512". A smaller value leaves no context size at
  // all, because the base arguments' own was stripped above.
  if (in.context_tokens > 511) {
    c.args.emplace_back(kCtxSize);
    c.args.push_back(std::to_string(in.context_tokens));
  }
  c.env_remove = {"CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"};
  const bool forbidden = in.cpu_weights == kForbidden;
  // Every return passes through here. pinned_gpu_layers is always 999 and means something only
  // when layers_pinned is set, which a refusal prevents.
  const auto finish = [&]() -> LaunchPlan {
    c.layers_pinned = forbidden && c.refusal.empty();
    c.pinned_gpu_layers = 999;
    return c;
  };
  const auto refuse = [&](std::string text) {
    c.refusal = std::move(text);
    return finish();
  };
  if (trim_unicode_space(c.executable).empty()) return refuse("Binaire de lancement non résolu.");
  if (forbidden && !(in.caps.supports_gpu_layers && in.caps.supports_fit))
    return refuse("Ce moteur ne permet pas de demander toutes les couches sur GPU sans ajustement automatique.");
  // From here on there is at most one row, so rows.front() below is the only card once the list is
  // known not to be empty.
  if (in.rows.size() >= 2) return refuse("Plusieurs GPU sont demandés. Ce lancement n'applique pas le multi-GPU.");

  // The order of the branches is their priority: an isolation proof outranks a plain GPU request,
  // which outranks the CPU back end. If none applies and there is no doubt between several GPUs,
  // the plan goes on without a device option.
  if (in.gpu_proof) {
    const auto& p = *in.gpu_proof;
    if (in.rows.empty()) return refuse("GPU isolé introuvable. Aucun autre périphérique n'est choisi.");
    if (trim_unicode_space(p.device_id).empty() || trim_unicode_space(p.variable).empty())
      return refuse("L'isolation du GPU n'est pas prouvée. Aucun autre périphérique n'est choisi.");
    c.args.emplace_back(kDevice);
    c.args.push_back(p.device_id);
    c.env_set.emplace_back(p.variable, p.value);
    c.device = p.device_id;
    c.gpu_ids = {in.rows.front().id};
  } else if (in.gpu_requested) {
    if (in.rows.empty()) return refuse("GPU demandé introuvable. Aucun autre périphérique n'est choisi.");
    if (!in.caps.device_selection)
      return refuse(
          "Le binaire choisi ne confirme pas une sélection vérifiable. --device seul ne prouve pas l'épinglage.");
    auto listed = match_enumerated_device(in.rows.front().name, in.devices);
    if (!listed) return refuse(listed.message());
    c.args.emplace_back(kDevice);
    c.args.push_back(listed->id);
    c.device = listed->id;
    c.gpu_ids = {in.rows.front().id};
  } else if (in.cpu_backend) {
    // A CPU build with no device options in its help needs no argument. Another binary must accept
    // an explicit layer count of 0; without that option the CPU route is refused.
    if (in.cpu_build && !in.caps.supports_device && !in.caps.supports_list_devices) {
      c.note = "variant cpu du paquet, sans sélection GPU dans son aide";
      c.cpu_only = true;
    } else if (in.caps.supports_gpu_layers) {
      c.args.emplace_back(kNGpuLayers);
      c.args.emplace_back("0");
      c.note = "--n-gpu-layers 0";
      c.cpu_only = true;
    } else {
      return refuse(
          "CPU seul non garanti : l'absence de --device ne prouve pas l'exécution CPU, et ce binaire n'expose pas "
          "--n-gpu-layers.");
    }
  } else if (in.several_gpus_unproven) {
    return refuse("Plusieurs GPU sont présents. Le mode Auto n'a pas de couple backend et device prouvé.");
  }

  // Runs after the device choice, so it also refuses a CPU route accepted above. Support for the
  // layer and fit options was already checked near the top.
  if (forbidden) {
    if (in.cpu_backend) return refuse("Tout sur GPU nécessite un moteur GPU.");
    for (std::string_view a : {kNGpuLayers, std::string_view("999"), kFit, std::string_view("off")}) c.args.emplace_back(a);
    apply_load_mode(c.args, in.caps.supports_no_mmap, in.caps.supports_load_mode_none);
  }
  return finish();
}

}  // namespace mvd::planning
