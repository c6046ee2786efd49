/*
 * Builds automatic configuration proposals on the blocking pool and turns a chosen one into saved
 * instance, residency and runtime settings. The preview and choices commands share
 * run_auto_config_build, which gathers the catalog view, machine facts, saved instances and
 * evidence before the planner runs. Apply rebuilds the proposals, and finish_apply goes on only if
 * one still equals what the caller saw. The apply slot is held from before the rebuild until
 * finish_apply has ended, and running work is tested on both sides of the rebuild. Outside
 * services come in through AutoConfigSources and AutoConfigApplyNeighbours.
 */
#include "planning/auto_config_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "agent/tasks/task_registry.hpp"
#include "hardware/multi_gpu.hpp"
#include "hardware/role_instances.hpp"
#include "ipc/command_registry.hpp"
#include "models/benchmarks/bench_runner.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/sources/download_state.hpp"
#include "platform/system_roots.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_args.hpp"

namespace mvd {
namespace {

// Marks the instances that an apply may reuse, and is saved as the runtime id of both the front
// and the agent.
constexpr std::string_view kManagedRuntime = "mvd-local-gguf";

// The result is a view into the caller's text and must not outlive it. '\n' is not stripped
// because std::getline has already removed it; '\r' covers lines that end in CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A choice counts as large when any view entry of its catalog model has a
// parameter class of 3 (billions) or more.
bool choice_is_large(const AutoConfigProposal& choice, const std::vector<CatalogViewModel>& entries) {
  // An entry without a readable parameter count does not make the choice large: a count of 3 does,
  // while 2 or no count leaves the search going.
  return std::any_of(entries.begin(), entries.end(), [&](const CatalogViewModel& e) {
    if (e.catalog_id != choice.agent.catalog_id) return false;
    const auto count = parameter_count(e.parameter_class);
    return count && *count >= 3;
  });
}

// Busy tests 1 to 3 (work that holds the agent's model or its files), then,
// with `all`, calibration, benchmark and download.
bool work_running(const AutoConfigApplyNeighbours& n, bool all) {
  if (n.task_running()) return true;
  if (n.instance_running()) return true;
  for (const auto& model : n.running_models())
    if (n.model_in_use(model)) return true;
  if (!all) return false;
  return n.calibration_active() || n.benchmark_running() || !n.download_idle();
}

// The id alone is not enough, since a rebuilt proposal may carry the same id with another file,
// context or set of cards. GPU ids are compared in order, so {"a","b"} does not match {"b","a"}.
// The pointer leads into the given vector, which must stay alive and unchanged while it is used.
const AutoConfigProposal* matching_proposal(const std::vector<AutoConfigProposal>& proposals,
                                            const AutoConfigApplyRequest& r) {
  for (const auto& p : proposals)
    if (p.id == r.proposal_id && p.agent.file == r.expected_file && p.agent.path == r.expected_path &&
        p.gpu_ids == r.expected_gpu_ids && p.agent.context == r.expected_context)
      return &p;
  return nullptr;
}

// The error_code overload turns a file system error into false instead of an exception.
bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Everything after the rebuild; nothing is written before the saves, and a
// later save that fails puts the earlier ones back.
Result<RuntimeSettingsView> finish_apply(const AutoConfigApplyRequest& request,
                                         Result<std::vector<AutoConfigProposal>> built,
                                         const AutoConfigApplyNeighbours& n) {
  if (!built) return Error(built.message());
  const AutoConfigProposal* found = matching_proposal(*built, request);
  if (!found) return Error(std::string(kProposalChanged));
  const AutoConfigProposal& p = *found;
  if (!p.agent.installed || !names_regular_file(p.agent.path)) return Error(std::string(kModelNotInstalled));
  // Tested again because a task or an instance may have started while the rebuild ran.
  if (work_running(n, false)) return Error(std::string(kWorkStarted));

  std::vector<InstanceRecord> records = n.load_instances();
  // Copied before the edits, which change the records in place; this is what the roll-back writes
  // when a later save fails.
  const std::vector<InstanceRecord> backup = records;
  auto target = apply_proposal_to_instances(records, p);
  if (!target) return Error(target.message());
  TRY(n.validate_context(p.agent.path, p.agent.context));

  // Read ahead of the first save, so that a failure here ends the apply with nothing written. The
  // base URL is carried over from it.
  auto current = n.settings_get();
  if (!current) return Error(current.message());
  TRY(n.save_instances(records));

  // Must be read before residency_save replaces the policy, as it is the only record of what to
  // put back if the settings save fails.
  const ResidencyView old = n.residency_view();
  // The arguments are mode, keep_front, keep_agent, keep_vision and preload, in the order the
  // roll-back below uses: only the agent is kept, without preloading.
  auto residency = n.residency_save("one", false, true, false, false);
  if (!residency) {
    auto restored = n.save_instances(backup);
    if (!restored) return Error(restored.message());
    return Error(residency.message());
  }

  // The front, vision and fast models are saved empty, which leaves the agent's file as the only
  // model named in the settings.
  RuntimeSettingsUpdate update;
  update.runtime_id = kManagedRuntime;
  update.front_model = "";
  update.coding_model = p.agent.path;
  update.base_url = current->base_url;
  update.front_runtime_id = kManagedRuntime;
  update.agent_runtime_id = kManagedRuntime;
  update.clear_api_key = false;
  update.vision_runtime_id = "";
  update.vision_model_id = "";
  update.fast_runtime_id = "";
  update.fast_model_id = "";
  auto saved = n.settings_save(update);
  if (!saved) {
    // Undoing runs in the reverse order of the saves: residency first, then the instances. When an
    // undo step fails, its message is returned in place of the settings error.
    auto residency_back = n.residency_save(old.mode, old.keep_front, old.keep_agent, old.keep_vision, old.preload);
    if (!residency_back) return Error(residency_back.message());
    auto restored = n.save_instances(backup);
    if (!restored) return Error(placement_restore_error(restored.message()));
    return Error(saved.message());
  }
  return saved;
}

}  // namespace

// Each line is split at its first colon, so a value may itself contain colons. "processor : 0"
// followed by "model name : X" gives "X". If the first block has no model name, the blank line or
// the next "processor" line ends the search with "", and a name from a later block is not used.
std::string first_processor_brand(std::string_view cpuinfo) {
  bool in_first = false;
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      // A blank line ends a processor's block.
      if (in_first && trim(line).empty()) return "";
      continue;
    }
    const std::string_view key = trim(std::string_view(line).substr(0, colon));
    const std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      if (in_first) return "";
      in_first = true;
    } else if (in_first && key == "model name") {
      return std::string(value);
    }
  }
  return "";
}

// If cpuinfo cannot be opened the text stays empty, and so does the brand. sysconf reports failure
// as -1, which becomes a count of 0 instead of wrapping to a huge unsigned number.
ProcessorFacts read_processor_facts() {
  ProcessorFacts facts;
  std::ifstream in(platform::system_roots().proc / "cpuinfo");
  std::stringstream text;
  text << in.rdbuf();
  facts.brand = first_processor_brand(text.str());
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.count = online > 0 ? static_cast<std::uint64_t>(online) : 0;
  return facts;
}

std::vector<AutoConfigProposal> build_auto_config_proposals(bool choices, const AutoConfigSources& sources) {
  const ModelCatalogView view = sources.catalog_view();
  GpuInventory inventory = sources.inventory();
  const MachineProfile profile = sources.machine_profile();
  ProcessorFacts processors = sources.processors();
  AutoConfigMachine machine;
  machine.ram_bytes = profile.total_ram_bytes;
  machine.available_ram_bytes = profile.available_ram_bytes;
  machine.disk_bytes = view.free_disk_bytes;
  machine.cpu = std::move(processors.brand);
  machine.cpu_threads = processors.count;
  machine.gpus = std::move(inventory.gpus);
  const std::vector<InstanceRecord> instances = sources.instances();
  const std::vector<LocalModelEvidence> evidence = sources.evidence();
  // Presets are returned as built; the narrowing by model size below concerns the choices only.
  if (!choices) return build_auto_config_presets(view.models, machine, instances, evidence);

  auto list = build_auto_config_choices(view.models, machine, instances, evidence);
  if (list.empty() || view.models.empty()) return list;
  // The list is narrowed only when at least one large choice exists. A list made up of small
  // models alone is returned whole.
  const bool any_large = std::any_of(list.begin(), list.end(),
                                     [&](const AutoConfigProposal& c) { return choice_is_large(c, view.models); });
  if (any_large) retain_choices_of_large_models(list, view.models);
  return list;
}

// The job owns its copy of the sources and the continuation owns done, so neither depends on the
// caller's frame. A job that broke down reaches done as an Error, which leaves callers a single
// Result to handle.
void run_auto_config_build(RunTime& run_time, bool choices, ProposalsDone done, AutoConfigSources sources) {
  run_time.spawn_blocking(
      [choices, sources = std::move(sources)] { return build_auto_config_proposals(choices, sources); },
      [done = std::move(done)](JobOutcome<std::vector<AutoConfigProposal>> outcome) mutable {
        if (!outcome.ok()) {
          done(Error(outcome.breakdown()));
          return;
        }
        done(std::move(outcome.value()));
      });
}

AutoConfigApplyNeighbours::AutoConfigApplyNeighbours()
    : task_running([] { return running_task_count() != 0; }),
      instance_running(any_instance_running),
      running_models(running_instance_models),
      model_in_use(mvd::model_in_use),
      calibration_active(calibration_stage_active),
      benchmark_running(mvd::benchmark_running),
      download_idle(models::model_download_idle),
      rebuild([](RunTime& run_time, bool choices, ProposalsDone done) {
        // The sources argument is left at its default, so an apply rebuilds from the same real
        // sources as the preview and choices commands.
        run_auto_config_build(run_time, choices, std::move(done));
      }),
      load_instances(load_instance_records),
      save_instances(save_instance_records),
      validate_context(planning::validate_context_tokens),
      settings_get(runtime_settings_get_body),
      settings_save(runtime_settings_save_body),
      residency_view(residency_policy_view),
      residency_save(mvd::residency_save) {}

// Reuses the first managed record whose model_file_key equals the proposal's, and otherwise has
// apply_role_action create one. Records are edited in place and may be partly changed when an
// error is returned, so the caller must not save them then.
Result<std::string> apply_proposal_to_instances(std::vector<InstanceRecord>& records, const AutoConfigProposal& p) {
  const std::string& path = p.agent.path;
  const std::uint32_t ctx = p.agent.context;
  const std::vector<std::string>& gpus = p.gpu_ids;
  const std::string key = model_file_key(path);
  std::string id;
  for (const auto& r : records)
    if (r.runtime_id == kManagedRuntime && model_file_key(r.model_file) == key) {
      id = r.id;
      break;
    }
  if (id.empty()) {
    auto made = apply_role_action(records, "agent", path, "", "auto", ctx, "apply");
    if (!made) return Error(made.message());
    id = *made;
  }
  // Clearing the roles of every record first leaves the target as the sole holder of "agent". The
  // target is then looked up by id, because creating a record may have grown the vector and moved
  // its elements.
  for (auto& r : records) r.roles.clear();
  const auto it = std::find_if(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == id; });
  if (it == records.end()) return Error(std::string(kInstanceMissing));
  InstanceRecord& t = *it;
  t.roles = {"agent"};
  remove_agent_entries(t.excluded_roles);

  // Compares with the old placement, so it has to come before the assignments below overwrite it.
  // A CPU proposal is never "same" and always gets the full set of values.
  const bool same = t.gpu_ids == gpus && ((t.backend == "cuda" && p.backend == "CUDA") ||
                                          (t.backend == "vulkan" && p.backend == "Vulkan"));
  t.gpu_ids = gpus;
  t.gpu_mode = gpus.empty() ? "auto" : "selected";
  t.manual = !gpus.empty();
  t.backend = p.backend == "CPU" ? "cpu" : p.backend == "CUDA" ? "cuda" : "vulkan";
  t.context_tokens = ctx;
  // Split values mean nothing for fewer than two cards, so they are dropped even when the rest of
  // the placement is kept.
  if (gpus.size() < 2) {
    t.split_mode.clear();
    t.tensor_split.clear();
  }
  // An instance already on these cards and this backend keeps its cpu_weights, gpu_layers and,
  // with two or more cards, its split.
  if (same) return id;

  t.cpu_weights = gpus.empty() ? "allowed" : "auto";
  if (gpus.size() >= 2) {
    t.split_mode = "layer";
    if (!p.machine) return Error(std::string(kInventoryMissing));
    auto budgets = gpu_budgets_mib(gpus, p.machine->gpus);
    if (!budgets) return Error(std::string(kGpuBudgetInvalid));
    t.tensor_split = std::move(*budgets);
  }
  // With no cards this gives 0 layers and "allowed" CPU weights; with two cards, 64 layers, a
  // "layer" split and a tensor_split taken from the cards' memory budgets.
  t.gpu_layers = gpus.empty() ? 0 : 64;
  return id;
}

void auto_config_apply(RunTime& run_time, AutoConfigApplyRequest request, ApplyDone done,
                       const AutoConfigApplyNeighbours& neighbours) {
  if (work_running(neighbours, true)) {
    done(Error(std::string(kApplyWorkRunning)));
    return;
  }
  // Taken before the rebuild, so that an apply without a slot ends here and does not start a
  // build.
  auto slot = acquire_apply_slot();
  if (!slot) {
    done(Error(slot.message()));
    return;
  }
  // The slot lives in the continuation: whether it runs, throws or is
  // dropped unrun, the slot goes with it.
  auto held = std::make_unique<ApplySlot>(std::move(slot).value());
  // Read now because request is moved into the continuation below. The id prefix decides whether
  // presets or choices are rebuilt, so that the proposal can be found again.
  const bool choices = request.proposal_id.starts_with("choice:");
  // The neighbours are copied into the continuation, since the reference may name a default
  // argument that is gone once this call returns.
  neighbours.rebuild(
      run_time, choices,
      [held = std::move(held), request = std::move(request), done = std::move(done),
       n = neighbours](Result<std::vector<AutoConfigProposal>> built) mutable {
        // The empty error is only a starting value: both the try and the catch replace it.
        // Catching everything here means that done is called even when a save throws.
        Result<RuntimeSettingsView> outcome = Error(std::string());
        try {
          outcome = finish_apply(request, std::move(built), n);
        } catch (...) {
          outcome = Error(fault_reason(std::current_exception()));
        }
        // Freed before done is called, so that a callback which starts another apply does not meet
        // its own slot.
        held.reset();
        done(std::move(outcome));
      });
}

// The handlers keep a reference to run_time, which must therefore outlive the bindings in the
// registry.
void bind_auto_config_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  using Proposals = Result<std::vector<AutoConfigProposal>>;
  for (const auto& [name, choices] : {std::pair{"auto_config_preview", false}, std::pair{"auto_config_choices", true}}) {
    const bool wants_choices = choices;
    registry.bind_deferred<Proposals>(name, [&run_time, wants_choices](ipc::Reply<Proposals> reply) {
      run_auto_config_build(run_time, wants_choices, [reply](Proposals built) { reply(std::move(built)); });
    });
  }
  // The argument names stand in the order of the lambda's parameters. The first three are all
  // strings, so swapping two of them would still compile and mix up the expected values.
  registry.bind_deferred<Result<RuntimeSettingsView>>(
      "auto_config_apply",
      [&run_time](ipc::Reply<Result<RuntimeSettingsView>> reply, std::string proposal_id, std::string expected_file,
                  std::string expected_path, std::vector<std::string> expected_gpu_ids,
                  std::uint32_t expected_context) {
        AutoConfigApplyRequest request{std::move(proposal_id), std::move(expected_file), std::move(expected_path),
                                       std::move(expected_gpu_ids), expected_context};
        auto_config_apply(run_time, std::move(request),
                          [reply](Result<RuntimeSettingsView> outcome) { reply(std::move(outcome)); });
      },
      ipc::arg<std::string>("proposalId"), ipc::arg<std::string>("expectedFile"),
      ipc::arg<std::string>("expectedPath"), ipc::arg<std::vector<std::string>>("expectedGpuIds"),
      ipc::arg<std::uint32_t>("expectedContext"));
}

}  // namespace mvd
