// The memory fit estimate as golden tables: the card verdicts around a
// 10 GiB model, automatic and selected placement, the stale two-GPU
// configuration, reload and pending, the other instances' weights, and the
// plans' JSON forms.
#include <gtest/gtest.h>

#include "planning/memory_fit.hpp"
#include "planning/runtime_capability_profile.hpp"
#include "support/temp_dir.hpp"

namespace mvd::planning {
namespace {

// The 64-bit type matters: products such as 64 * kGiB are computed in 64 bits, while plain int
// arithmetic would overflow from 2 GiB on.
constexpr std::uint64_t kGiB = 1073741824ull;
constexpr std::uint64_t kW = 10 * kGiB;  // 10737418240

// Builds the record the plans are computed from. With no arguments it asks for automatic
// placement; a test that wants given cards passes "selected" and their ids. The backend, context,
// layer and split fields keep the record's defaults, so a test sets those it needs afterwards.
InstanceRecord instance(std::string gpu_mode = "auto", std::vector<std::string> ids = {},
                        std::string cpu_weights = "auto") {
  InstanceRecord r;
  r.id = "inst-1";
  // The pure calculation receives the weight size as an argument, so this path is just text that
  // must come back in the signature and the JSON. The test that reads a real file replaces it.
  r.model_file = "/nowhere/m.gguf";
  r.runtime_id = "mvd-local-gguf";
  r.gpu_mode = std::move(gpu_mode);
  r.gpu_ids = std::move(ids);
  r.cpu_weights = std::move(cpu_weights);
  return r;
}

// Builds a CUDA card from its id and VRAM in bytes. Every card gets device index 0, so the tests
// tell cards apart by id and not by index. The shared default name "RTX" matters too: two usable
// cards that keep it trigger the same-name warning of automatic placement.
PlanGpu card(std::string id, std::uint64_t vram, std::string name = "RTX", bool usable = true) {
  return {std::move(id), std::move(name), "nvidia", "cuda", vram, 0, usable};
}

// Walks the verdict down as the VRAM shrinks around fixed weights. The comfortable limit is
// weights + overhead + margin: 10 GiB + 768 MiB + 512 MiB = 11.25 GiB, so 12 GiB is "Compatible"
// and 11 GiB is "Serré". At 10.5 GiB the weights still fit but the runtime margin does not, and at
// 8 GiB the weights themselves do not fit.
TEST(MemoryFit, OneCardVerdictsAroundATenGibModel) {
  struct Case {
    std::uint64_t vram;
    // With "forbidden" the verdict hardens in two ways. While the weights fit, only the note
    // changes, to say the start is refused; once they exceed the VRAM, the state itself becomes
    // "Impossible", since nothing may spill into RAM.
    std::string cpu_weights;
    std::uint64_t weights;
    std::string state;
    std::string note;
  };
  // Rows with the same VRAM differ by this policy alone, so a failure message that prints the VRAM
  // can stand for two rows; compare the note to tell them apart.
  const Case cases[] = {
      {12 * kGiB, "auto", kW, "Compatible",
       "Estimation : les poids et une marge tiennent dans cette carte. Le cache KV n'est pas inclus."},
      {11 * kGiB, "auto", kW, "Serré", "Estimation serrée sur cette carte. Le cache KV n'est pas inclus."},
      {10 * kGiB + kGiB / 2, "auto", kW, "Probablement insuffisant",
       "La marge runtime dépasse la VRAM restante. Estimation seulement."},
      {10 * kGiB + kGiB / 2, "forbidden", kW, "Probablement insuffisant",
       "La marge runtime dépasse la VRAM restante. L'offload est interdit, donc le démarrage est refusé."},
      {8 * kGiB, "auto", kW, "Probablement insuffisant",
       "Les poids dépassent la VRAM de cette carte. Un offload RAM resterait une estimation."},
      {8 * kGiB, "forbidden", kW, "Impossible", "Les poids dépassent la VRAM de cette carte. L'offload est interdit."},
      // Weights equal to the VRAM fit the weights: the margin rows apply.
      {kW, "auto", kW, "Probablement insuffisant", "La marge runtime dépasse la VRAM restante. Estimation seulement."},
      // Exactly weights + 1280 MiB is comfortable; one byte less is tight.
      {kW + 1342177280ull, "auto", kW, "Compatible",
       "Estimation : les poids et une marge tiennent dans cette carte. Le cache KV n'est pas inclus."},
      {kW + 1342177279ull, "auto", kW, "Serré", "Estimation serrée sur cette carte. Le cache KV n'est pas inclus."},
      {0, "auto", kW, "Inconnu", "VRAM de la carte inconnue."},
      // A size near 2^64 saturates instead of wrapping into "Compatible".
      {12 * kGiB, "auto", ~0ull, "Probablement insuffisant",
       "Les poids dépassent la VRAM de cette carte. Un offload RAM resterait une estimation."},
  };
  for (const auto& c : cases) {
    // After the record come the cards, the running plans, whether the weight size is known, that
    // size, the available memory and whether a split over several cards is allowed. The 64 GiB of
    // available memory is reported back but does not soften the verdict: 10 GiB of weights on an 8
    // GiB card still fails.
    const auto p = compute_instance_plan(instance("selected", {"nvidia-0"}, c.cpu_weights),
                                         {card("nvidia-0", c.vram)}, {}, true, c.weights, 64 * kGiB, false);
    EXPECT_EQ(p.estimate.state, c.state) << c.vram;
    EXPECT_EQ(p.estimate.note, c.note) << c.vram;
    EXPECT_EQ(p.selected_gpu_ids, std::vector<std::string>{"nvidia-0"});
    EXPECT_EQ(p.estimate.weights, c.weights);
    // 768 MiB of overhead and 512 MiB of margin are fixed amounts here: they stay the same for the
    // saturating row, whose weights are 2^64 - 1.
    EXPECT_EQ(p.estimate.overhead, 805306368ull);
    EXPECT_EQ(p.estimate.margin, 536870912ull);
    EXPECT_EQ(p.estimate.available, 64 * kGiB);
    // The context share stays empty, which agrees with the notes saying that the KV cache is not
    // included.
    EXPECT_EQ(p.estimate.context, std::nullopt);
  }
}

// The 48 GiB card is the largest but is not usable, so the choice falls between two cards of 24
// GiB and the later one wins. Replacing the comparison by a strict "greater than" while scanning
// forward would pick nvidia-0 instead.
TEST(MemoryFit, AutomaticPlacementTakesTheLargestUsableCardTheLaterOnATie) {
  const auto p = compute_instance_plan(instance(), {card("nvidia-0", 24 * kGiB, "RTX A"), card("nvidia-1", 24 * kGiB, "RTX B"),
                                                    card("nvidia-2", 48 * kGiB, "Big", false)},
                                       {}, true, kW, 0, false);
  EXPECT_EQ(p.selected_gpu_ids, std::vector<std::string>{"nvidia-1"});
  // The record leaves its backend unset; the plan takes it from the chosen card.
  EXPECT_EQ(p.backend, "cuda");
  EXPECT_EQ(p.ambiguity, "");
  EXPECT_EQ(p.estimate.state, "Compatible");
  EXPECT_TRUE(p.unmet.empty());

  // Same tie, but both cards now carry the default name. The choice does not change; the plan just
  // adds the warning that the index decides between them.
  const auto same = compute_instance_plan(instance(), {card("nvidia-0", 24 * kGiB), card("nvidia-1", 24 * kGiB)}, {},
                                          true, kW, 0, false);
  EXPECT_EQ(same.selected_gpu_ids, std::vector<std::string>{"nvidia-1"});
  EXPECT_EQ(same.ambiguity,
            "Plusieurs cartes portent le même nom. La sélection automatique utilise l'index actuel ; vérifiez la "
            "carte après un changement matériel.");
}

// Three different reasons lead to no card: the single card is unusable, the runtime is "ollama",
// or the record asks for the processor backend. The last two have a usable 24 GiB card at hand, so
// the card list alone does not decide.
TEST(MemoryFit, WithoutACardTheEstimateStaysUnavailable) {
  // This wording belongs to the case with no other loaded instance. When others count, the
  // sentence about them and the one about starting are replaced, as the test on other instances
  // shows.
  const std::string no_other =
      "Estimation incertaine : répartition RAM/VRAM, cache et buffers non mesurés. Les poids ne sont pas comparés à "
      "la seule RAM pour conclure. Aucune autre instance n'est comptée. Cette incertitude n'empêche pas le "
      "démarrage. Les contraintes explicites restent appliquées.";
  auto ollama = instance();
  ollama.runtime_id = "ollama";
  auto cpu = instance();
  cpu.backend = "cpu";
  const struct {
    const char* what;
    InstanceRecord r;
    std::vector<PlanGpu> gpus;
  } cases[] = {
      {"no usable GPU", instance(), {card("nvidia-0", 24 * kGiB, "RTX", false)}},
      {"ollama", ollama, {card("nvidia-0", 24 * kGiB)}},
      {"processor backend", cpu, {card("nvidia-0", 24 * kGiB)}},
  };
  for (const auto& c : cases) {
    const auto p = compute_instance_plan(c.r, c.gpus, {}, true, kW, 7, false);
    EXPECT_TRUE(p.selected_gpu_ids.empty()) << c.what;
    EXPECT_EQ(p.estimate.state, "Estimation indisponible") << c.what;
    EXPECT_EQ(p.estimate.note, no_other) << c.what;
    EXPECT_EQ(p.estimate.others, 0u);
  }
  // An unknown size takes precedence even though a usable card is present. The weight argument is
  // 0 here, but the flag before it is false, so the estimate must hold an empty value and not a
  // size of zero; the overhead is empty as well, while the available memory is still reported.
  const auto unknown = compute_instance_plan(instance(), {card("nvidia-0", 24 * kGiB)}, {}, false, 0, 7, false);
  EXPECT_EQ(unknown.estimate.state, "Estimation indisponible");
  EXPECT_EQ(unknown.estimate.note, "Taille des poids inconnue.");
  EXPECT_EQ(unknown.estimate.weights, std::nullopt);
  EXPECT_EQ(unknown.estimate.overhead, std::nullopt);
  EXPECT_EQ(unknown.estimate.available, 7u);
}

// Compares whole lists, so a missing, extra or reordered message fails. One setting can raise
// several messages: a processor backend with a selected card and forbidden offload raises three,
// the last of them although nvidia-0 is present and usable.
TEST(MemoryFit, SettingsThatCannotBeHonouredAreListedInOrder) {
  auto cpu = instance("selected", {"nvidia-0"}, "forbidden");
  cpu.backend = "cpu";
  auto moe = instance("selected", {"nvidia-0"}, "forbidden");
  // Three layers of experts kept in RAM contradict a policy that forbids RAM, even with a valid
  // card selected.
  moe.cpu_moe_layers = 3;
  auto single_split = instance("selected", {"nvidia-0"});
  // A split mode needs at least two cards, so asking for one with a single selected card is
  // reported.
  single_split.split_mode = "layer";
  const struct {
    InstanceRecord r;
    std::vector<std::string> unmet;
  } cases[] = {
      {instance("selected", {"nvidia-3"}), {"nvidia-3 est absent"}},
      {instance("selected", {"nvidia-3"}, "forbidden"),
       {"nvidia-3 est absent", "Offload interdit et aucun GPU demandé n'est disponible"}},
      {instance("selected", {"nvidia-1", "nvidia-0"}),
       {"nvidia-1 n'est pas utilisable par ce backend"}},
      {cpu,
       {"Le moteur CPU ne peut pas respecter une sélection de GPU.", "Le moteur CPU est incompatible avec Tout sur GPU.",
        "Offload interdit et aucun GPU demandé n'est disponible"}},
      {moe, {"Tout sur GPU est incompatible avec des experts placés en RAM."}},
      {single_split, {"répartition non supportée pour un seul GPU"}},
  };
  // nvidia-3 is missing from this list and nvidia-1 is in it but unusable, which gives the two
  // distinct messages "absent" and "pas utilisable". When nvidia-1 is requested with nvidia-0,
  // that message alone is expected, without the one about several GPUs.
  const std::vector<PlanGpu> gpus = {card("nvidia-0", 24 * kGiB), card("nvidia-1", 24 * kGiB, "Old", false)};
  for (const auto& c : cases) EXPECT_EQ(compute_instance_plan(c.r, gpus, {}, true, kW, 0, false).unmet, c.unmet);
}

// The same record and cards are planned twice, and only the last argument changes: false refuses
// the two-card request, true accepts it. The record sets no split mode or shares, so the verdict
// here comes from the argument and not from those fields.
TEST(MemoryFit, TwoSelectedCardsWithAndWithoutASplit) {
  auto r = instance("selected", {"nvidia-0", "nvidia-1"});
  // The count 40 must reappear in the message about the stale configuration, which says that it is
  // no longer applied.
  r.gpu_layers = 40;
  const std::vector<PlanGpu> gpus = {card("nvidia-0", 24 * kGiB, "RTX A"), card("nvidia-1", 12 * kGiB, "RTX B")};
  const auto stale = compute_instance_plan(r, gpus, {}, true, kW, 0, false);
  EXPECT_EQ(stale.unmet,
            std::vector<std::string>{
                "Configuration enregistrée périmée : elle demande plusieurs GPU. L'ancien nombre de couches GPU (40) "
                "n'est plus appliqué. Cette répartition n'est plus applicable telle quelle. Aucune carte unique et "
                "aucune mise en RAM ne sont choisies à sa place. Le fichier enregistré n'est pas modifié. Revenez à "
                "Auto ou acceptez une proposition compatible."});
  EXPECT_EQ(stale.estimate.state, "Impossible");
  EXPECT_EQ(stale.estimate.note, "Plusieurs GPU sont demandés, et ce runtime ne répartit pas une instance.");
  // Both requested ids stay in the refused plan: it must not quietly shrink to one card.
  EXPECT_EQ(stale.selected_gpu_ids, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));

  // With the split allowed, the two sizes are listed apart: 24 GiB is 25769803776 bytes and 12 GiB
  // is 12884901888. Their 36 GiB sum is not compared with the 10 GiB of weights, so the state is
  // "Inconnu" and not "Compatible".
  const auto allowed = compute_instance_plan(r, gpus, {}, true, kW, 0, true);
  EXPECT_TRUE(allowed.unmet.empty());
  EXPECT_EQ(allowed.estimate.state, "Inconnu");
  EXPECT_EQ(allowed.estimate.note,
            "Estimation séparée, sans addition de VRAM : RTX A (25769803776 octets), RTX B (12884901888 octets). La "
            "répartition réelle des couches n'est pas connue.");
}

// The signature condenses the settings a running instance was loaded with; a reload is needed when
// the running plan of the same id carries a different one. Changing the fields or their order in
// the signature would make instances that are already running look outdated.
TEST(MemoryFit, SignatureReloadAndPending) {
  auto r = instance("selected", {"nvidia-0"});
  r.roles = {"front", "agent"};
  r.context_tokens = 8192;
  r.gpu_layers = 12;
  r.split_mode = "layer";
  r.tensor_split = {3, 1};
  const std::vector<PlanGpu> gpus = {card("nvidia-0", 24 * kGiB)};
  const auto p = compute_instance_plan(r, gpus, {}, true, kW, 0, false);
  // Joined by "|": model, cards, backend, weight policy, context, layers, split mode, split
  // shares, runtime. The roles are left out, and "cuda" comes from the card, as the record names
  // no backend.
  EXPECT_EQ(p.signature, "/nowhere/m.gguf|nvidia-0|cuda|auto|8192|12|layer|[3, 1]|mvd-local-gguf");
  EXPECT_FALSE(p.reload);
  EXPECT_EQ(p.pending, "");

  const std::vector<RunningInstancePlan> other_sig = {{"inst-1", r.model_file, "old", {}, kW}};
  const auto again = compute_instance_plan(r, gpus, other_sig, true, kW, 0, false);
  EXPECT_TRUE(again.reload);
  EXPECT_EQ(again.pending, "À appliquer pour front, agent.");
  // Without roles the pending text falls back to naming the instance. Since roles are not in the
  // signature, p.signature still matches this record in the check further down.
  r.roles.clear();
  EXPECT_EQ(compute_instance_plan(r, gpus, other_sig, true, kW, 0, false).pending, "À appliquer pour cette instance.");

  const std::vector<RunningInstancePlan> same = {{"inst-1", r.model_file, p.signature, {}, kW}};
  EXPECT_FALSE(compute_instance_plan(r, gpus, same, true, kW, 0, false).reload);
  // An empty signature means that the loaded settings are not known; this must not be read as a
  // change, or such an instance would be asked to reload.
  const std::vector<RunningInstancePlan> unsigned_run = {{"inst-1", r.model_file, "", {}, kW}};
  EXPECT_FALSE(compute_instance_plan(r, gpus, unsigned_run, true, kW, 0, false).reload);
}

TEST(MemoryFit, OtherInstancesCountOncePerIdAndAskForConfirmation) {
  // Four entries, one of which counts: the second inst-2 repeats an id, inst-1 is the instance
  // being planned, and the last has no id. The total is therefore 4 GiB (4294967296 bytes), not 8,
  // 17 or 26.
  const std::vector<RunningInstancePlan> running = {
      {"inst-2", "/a.gguf", "s", {}, 4 * kGiB}, {"inst-2", "/b.gguf", "s", {}, 4 * kGiB},
      {"inst-1", "/nowhere/m.gguf", "s", {}, 9 * kGiB}, {"", "/c.gguf", "s", {}, 9 * kGiB}};
  const auto e = uncertain_memory_estimate("inst-1", true, kW, 5, running);
  EXPECT_EQ(e.others, 4294967296ull);
  // The total is quoted in the note, and a non-zero total also brings in the request for
  // confirmation.
  EXPECT_EQ(e.note,
            "Estimation incertaine : répartition RAM/VRAM, cache et buffers non mesurés. Les poids ne sont pas comparés "
            "à la seule RAM pour conclure. Les autres instances chargées comptent 4294967296 octets de poids connus, "
            "une fois chacune. Ce chargement supplémentaire attend une confirmation explicite. Les contraintes "
            "explicites restent appliquées.");
  // The launcher asks with an empty id and no running plans.
  EXPECT_EQ(uncertain_memory_estimate("", true, kW, 5, {}).others, 0u);
  // The sum sticks at 2^64 - 1. Wrapping would give 4, and a huge load would look like almost
  // nothing.
  const std::vector<RunningInstancePlan> huge = {{"a", "", "", {}, ~0ull}, {"b", "", "", {}, 5}};
  EXPECT_EQ(uncertain_memory_estimate("x", true, kW, 0, huge).others, ~0ull);
}

// Compares the text byte for byte, so a renamed, moved or omitted key fails. Unknown amounts are
// written as null rather than left out, while known zeros such as "others" stay numbers.
TEST(MemoryFit, JsonFormsKeepTheirKeyOrderAndNulls) {
  const auto p = compute_instance_plan(instance(), {}, {}, false, 0, 9, false);
  // With no card and no requested ids, the card and backend parts of the signature are empty,
  // which leaves three "|" in a row after the model. The French state comes with "state_code",
  // which does not depend on the wording.
  EXPECT_EQ(codec::to_compact(p),
            "{\"instance_id\":\"inst-1\",\"model_file\":\"/nowhere/m.gguf\",\"roles\":[],\"requested_gpu_ids\":[],"
            "\"selected_gpu_ids\":[],\"backend\":\"\",\"split\":\"\",\"cpu_weights\":\"auto\",\"context_tokens\":0,"
            "\"estimate\":{\"state\":\"Estimation indisponible\",\"state_code\":\"unavailable\",\"weights\":null,"
            "\"context\":null,\"overhead\":null,"
            "\"margin\":null,\"available\":9,\"others\":0,\"note\":\"Taille des poids inconnue.\"},\"unmet\":[],"
            "\"reload\":false,\"signature\":\"/nowhere/m.gguf|||auto|0|0||[]|mvd-local-gguf\",\"ambiguity\":\"\","
            "\"pending\":\"\"}");
  EXPECT_EQ(codec::to_compact(card("nvidia-0", 5)),
            "{\"id\":\"nvidia-0\",\"name\":\"RTX\",\"vendor\":\"nvidia\",\"vram_bytes\":5,\"usable\":true,"
            "\"backend\":\"cuda\",\"device_index\":0}");
}

// Unlike compute_instance_plan, plan_instance takes neither the weight size nor the split
// permission: it reads the first from the file and works out the second from the record.
TEST(MemoryFit, APlanOnThisMachineReadsTheModelFilesSize) {
  test::TempDir dir;
  dir.write("m.gguf", std::string(4096, 'x'));
  auto r = instance("selected", {"nvidia-0"});
  r.model_file = (dir / "m.gguf").string();
  const auto p = plan_instance(r, {card("nvidia-0", 1000)}, {}, 77);
  // The file holds 4096 bytes and the card 1000, so the weights exceed the VRAM. With the default
  // "auto" policy this is "Probablement insuffisant"; "forbidden" would make it "Impossible".
  EXPECT_EQ(p.estimate.weights, 4096u);
  EXPECT_EQ(p.estimate.state, "Probablement insuffisant");
  EXPECT_EQ(p.estimate.available, 77u);
  r.model_file = (dir / "gone.gguf").string();
  EXPECT_EQ(plan_instance(r, {card("nvidia-0", 1000)}, {}, 77).estimate.note, "Taille des poids inconnue.");
  r.model_file = dir.path().string();
  EXPECT_EQ(plan_instance(r, {card("nvidia-0", 1000)}, {}, 77).estimate.note, "Taille des poids inconnue.")
      << "a folder has no weights";
  // A valid two-card split is estimated card by card, not refused.
  auto split = r;
  // The copy was taken after the path had been pointed at the folder, so the model file must be
  // set again or the size would be unknown.
  split.model_file = (dir / "m.gguf").string();
  split.gpu_ids = {"nvidia-0", "nvidia-1"};
  split.backend = "cuda";
  split.split_mode = "layer";
  split.tensor_split = {1, 1};
  split.gpu_layers = 32;
  // "Inconnu" is the answer for an accepted split; a refused one would read "Impossible".
  EXPECT_EQ(plan_instance(split, {card("nvidia-0", 1000), card("nvidia-1", 1000)}, {}, 0).estimate.state, "Inconnu");
}

// The version is trimmed before it is stored and before it is appended to the source: " b1234 "
// gives "adaptateur local MVD b1234", and a blank version leaves the source without a trailing
// space.
TEST(RuntimeCapabilityProfile, TheTableByExactRuntimeId) {
  EXPECT_EQ(runtime_capability_profile("mvd-local-gguf", " b1234 ").source, "adaptateur local MVD b1234");
  EXPECT_EQ(runtime_capability_profile("mvd-local-gguf", " b1234 ").runtime_version, "b1234");
  EXPECT_EQ(runtime_capability_profile("mvd-local-gguf", "  ").source, "adaptateur local MVD");
  EXPECT_EQ(write_runtime_capability_profile(runtime_capability_profile("mvd-local-gguf", "")),
            "{\"runtime_id\":\"mvd-local-gguf\",\"runtime_version\":\"\",\"gpu_select\":\"known\",\"multi_gpu\":"
            "\"unknown\",\"manual_split\":\"unknown\",\"cpu_weights\":\"unknown\",\"kv_cache\":\"unknown\",\"experts\":"
            "\"unknown\",\"observable\":\"known\",\"restart_required\":true,\"scope\":\"instance\",\"source\":"
            "\"adaptateur local MVD\",\"local_controls\":true}");
  // For this runtime the version appears in its own field but not in the source, unlike the local
  // adapter.
  EXPECT_EQ(write_runtime_capability_profile(runtime_capability_profile("ollama", "0.5")),
            "{\"runtime_id\":\"ollama\",\"runtime_version\":\"0.5\",\"gpu_select\":\"unsupported\",\"multi_gpu\":"
            "\"unknown\",\"manual_split\":\"unsupported\",\"cpu_weights\":\"unsupported\",\"kv_cache\":\"unknown\","
            "\"experts\":\"unknown\",\"observable\":\"unknown\",\"restart_required\":false,\"scope\":\"server\","
            "\"source\":\"serveur Ollama non géré\",\"local_controls\":false}");
  // Exact ids only: another spelling is an outside provider.
  EXPECT_EQ(write_runtime_capability_profile(runtime_capability_profile("Ollama", "")),
            "{\"runtime_id\":\"Ollama\",\"runtime_version\":\"\",\"gpu_select\":\"unsupported\",\"multi_gpu\":"
            "\"unsupported\",\"manual_split\":\"unsupported\",\"cpu_weights\":\"unsupported\",\"kv_cache\":"
            "\"unsupported\",\"experts\":\"unsupported\",\"observable\":\"unsupported\",\"restart_required\":false,"
            "\"scope\":\"none\",\"source\":\"fournisseur externe\",\"local_controls\":false}");
}

}  // namespace
}  // namespace mvd::planning
