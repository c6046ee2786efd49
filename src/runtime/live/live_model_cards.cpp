/*
 * Builds the live model cards from two inputs: the role assignments in the runtime selection and
 * one sampling pass over the server instances. Both are joined by model path key, first into
 * groups, then into one card per group. Every figure on a card comes from the same pass, so its
 * state, memory and speed describe one moment. The job runs on the blocking pool, and a failed job
 * answers with an empty list.
 */
#include "runtime/live/live_model_cards.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "platform/ascii_text.hpp"
#include "hardware/gpu_inventory.hpp"
#include "hardware/multi_gpu.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

// Set while failures continue and cleared by the next success, so that repeated polling does not
// repeat the error line. Atomic because answers may come from different threads.
std::atomic<bool> failure_logged{false};

// Turns NaN and infinity into "no value", since JSON has no number for them.
template <class T>
std::optional<T> finite(std::optional<T> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace

std::vector<CardAssignment> live_role_assignments() {
  auto store = RuntimeStore::load(runtime_selection_path());
  if (!store) return {};
  std::vector<CardAssignment> out;
  // The order of this table sets the order of the assignments, and through them that of the cards
  // and of the roles on each card.
  const std::pair<const char*, const RoleBinding*> roles[] = {{"front", &store->front_role},
                                                             {"agent", &store->agent_role},
                                                             {"vision", &store->vision_role},
                                                             {"fast", &store->fast_role}};
  for (const auto& [role, binding] : roles)
    if (binding->runtime_id == kLocalRuntimeId && !blank(binding->model_id))
      out.push_back({role, binding->model_id, model_path_key(binding->model_id)});
  return out;
}

// Assigned models come first, in role order, even when nothing runs for them; live servers that no
// role binds follow with an empty role list. Two roles bound to the same file share one group:
// front and agent on one model give a single card with both roles.
std::vector<CardGroup> live_card_groups(const std::vector<CardAssignment>& assignments,
                                        const std::vector<InstanceSnapshot>& snapshots) {
  std::vector<CardGroup> groups;
  // The pointer is valid only until the next push_back, which may move the groups; use it at once.
  const auto find = [&](const std::string& key) -> CardGroup* {
    for (auto& g : groups)
      if (g.key == key) return &g;
    return nullptr;
  };
  for (const auto& a : assignments) {
    const auto& key = a.key;
    if (auto* g = find(key)) {
      if (std::find(g->roles.begin(), g->roles.end(), a.role) == g->roles.end()) g->roles.push_back(a.role);
    } else {
      groups.push_back({key, {a.role}});
    }
  }
  for (const auto& s : snapshots) {
    // Dead instances open no group of their own, so a stopped model keeps a card only through its
    // role.
    if (!s.alive || blank(s.model_file)) continue;
    if (!find(s.key)) groups.push_back({s.key, {}});
  }
  return groups;
}

// Later snapshots win, but a live one beats any dead one: with alive, alive, dead for one key, the
// second is chosen.
std::optional<InstanceSnapshot> select_card_snapshot(const std::vector<InstanceSnapshot>& snapshots,
                                                     std::string_view key) {
  const InstanceSnapshot* last = nullptr;
  const InstanceSnapshot* last_alive = nullptr;
  for (const auto& s : snapshots) {
    if (s.key != key) continue;
    last = &s;
    if (s.alive) last_alive = &s;
  }
  if (last_alive) return *last_alive;
  if (last) return *last;
  return std::nullopt;
}

// An empty back end counts as the processor. Only NVIDIA labels are shortened; a back end other
// than these three is returned trimmed, without the label.
std::string gpu_backend_line(std::string_view backend, std::string_view gpu_label) {
  const std::string_view word = trim_white_space(backend);
  const std::string_view label = trim_white_space(gpu_label);
  if (word.empty() || platform::ascii_iequal(word, "cpu")) return "CPU";
  if (word == "nvidia") return label.empty() ? "NVIDIA" : "NVIDIA · " + short_gpu_name(label);
  if (word == "amd") return label.empty() ? "AMD" : "AMD · " + std::string(label);
  return std::string(word);
}

std::string role_label(std::string_view role) {
  if (role == "front") return i18n_translate("model.front_heading");
  if (role == "agent" || role == "coding") return i18n_translate("model.agent_heading");
  if (role == "vision") return i18n_translate("runtime.capability.vision");
  if (role == "fast") return i18n_translate("composer.fast");
  return std::string(role);
}

// Warns only when stopping the model would interrupt at least two roles. For labels A, B and C the
// loop joins "A, B" and the last is added after "et", giving "A, B et C".
std::string stop_warning_text(const std::vector<std::string>& labels) {
  if (labels.size() < 2) return "";
  if (labels.size() == 2)
    return "Ce modèle est utilisé par " + labels[0] + " et " + labels[1] + ".\nLes deux rôles seront arrêtés.";
  std::string head;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) head += (i ? ", " : "") + labels[i];
  return "Ce modèle est utilisé par " + head + " et " + labels.back() + ".\nTous ces rôles seront arrêtés.";
}

LiveModelCard build_live_card(const CardGroup& group, const std::vector<CardAssignment>& assignments,
                              const SamplingPass& pass) {
  LiveModelCard card;
  card.roles = group.roles;
  bool named = false;
  for (const auto& a : assignments)
    if (a.key == group.key) {
      card.model_file = a.model_id;
      named = true;
      break;
    }
  // Without an assignment the path comes from the first snapshot of the group, which exists
  // because a live snapshot created the group.
  if (!named)
    for (const auto& s : pass.snapshots)
      if (s.key == group.key) {
        card.model_file = s.model_file;
        break;
      }
  const auto snapshot = select_card_snapshot(pass.snapshots, group.key);
  const auto sample_it = pass.samples.find(group.key);
  const LiveModelSample* sample = sample_it == pass.samples.end() ? nullptr : &sample_it->second;
  const std::string word = snapshot ? snapshot->state : "stopped";
  const bool alive = snapshot && snapshot->alive;
  bool busy = false;
  // The usage check runs only for a live server. Either source is enough: a request known to this
  // program, or activity seen by the sample.
  if (alive) busy = model_in_use(card.model_file) || (sample && sample->busy);

  // The order matters. Stopping and a failed stop win over everything, even a server still alive
  // and generating. Activity then wins over readiness. A live server that is not yet available is
  // "starting" until it has an endpoint, then "loading". Error words count only once the process
  // is gone.
  if (word == "stopping") card.state = "stopping";
  else if (word == "stop_failed") card.state = "stop_failed";
  else if (alive && busy) card.state = "generating";
  else if (alive && word == "available") card.state = "ready";
  else if (alive) card.state = snapshot->endpoint.empty() ? "starting" : "loading";
  else if (word == "error" || word == "crashed") card.state = "failed";
  else card.state = "stopped";

  // Called for dead servers too, with alive false, so the rate tracker is told of the stop. The
  // card then shows 0, whereas a live server without a usable rate shows no value.
  const auto rate = token_rate(group.key, alive, busy, sample ? sample->token_count : std::nullopt, pass.now);
  card.tokens_per_second = alive ? finite(rate) : std::optional<double>(0.0);
  card.backend_line = snapshot ? gpu_backend_line(snapshot->backend, snapshot->gpu_label) : "";
  if (alive) {
    if (sample) {
      card.ram_bytes = sample->ram_bytes;
      card.vram_bytes = sample->vram_bytes;
      card.cpu_pct = finite(sample->cpu_pct);
      card.gpu_pct = finite(sample->gpu_pct);
    }
    card.pid = snapshot->pid;
    card.endpoint = snapshot->endpoint;
  } else {
    // A stopped model is known to use nothing, hence zeros; a live one without a sample leaves
    // these fields empty, meaning unknown.
    card.ram_bytes = 0;
    card.vram_bytes = 0;
    card.cpu_pct = 0.0f;
    card.gpu_pct = 0.0f;
  }
  if (snapshot) {
    card.instance_id = snapshot->instance_id;
    // Taken by value, so zeroing a dead server's figures leaves the shared pass unchanged. The
    // devices stay listed to show where the model ran.
    for (auto g : snapshot->devices) {
      if (!alive) {
        g.vram_bytes = 0;
        g.gpu_pct = 0.0f;
      }
      g.gpu_pct = finite(g.gpu_pct);
      card.gpus.push_back(std::move(g));
    }
  }
  std::vector<std::string> labels;
  for (const auto& r : card.roles) labels.push_back(role_label(r));
  card.stop_warning = stop_warning_text(labels);
  card.can_start = !alive;
  card.can_stop = alive;
  return card;
}

std::vector<LiveModelCard> collect_live_model_cards() {
  const auto assignments = live_role_assignments();
  const auto pass = run_sampling_pass();
  std::vector<LiveModelCard> cards;
  for (const auto& g : live_card_groups(assignments, pass.snapshots)) cards.push_back(build_live_card(g, assignments, pass));
  return cards;
}

// Empty optional means failure, an empty list a success without models. The exchange returns the
// previous flag, so of several failures in a row only the first prints.
std::vector<LiveModelCard> live_cards_answer(std::optional<std::vector<LiveModelCard>> cards, const std::string& why) {
  if (cards) {
    failure_logged = false;
    return std::move(*cards);
  }
  if (!failure_logged.exchange(true)) std::fprintf(stderr, "model_live_cards: %s\n", why.c_str());
  return {};
}

// The handler keeps a reference to the run time, which must outlive the binding. Both outcomes of
// the job send exactly one reply, so the page is not left waiting after a failure.
void bind_live_card_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_deferred<std::vector<LiveModelCard>>(
      "model_live_cards", [&run_time](ipc::Reply<std::vector<LiveModelCard>> reply) {
        run_time.spawn_blocking([] { return collect_live_model_cards(); },
                                [reply](JobOutcome<std::vector<LiveModelCard>> outcome) {
                                  if (outcome.ok()) reply(live_cards_answer(std::move(outcome.value()), ""));
                                  else reply(live_cards_answer(std::nullopt, outcome.breakdown()));
                                });
      });
}

}  // namespace mvd
