// The verdict on saved two-GPU placements against the cards and builds
// found now, and the layer split proposed from the cards' memory.
#include <gtest/gtest.h>

#include "planning/hardware_board.hpp"

namespace mvd::planning {
namespace {

// The 64-bit type matters: 24 * kGiB is 25769803776, more than 32 bits hold.
constexpr std::uint64_t kGiB = 1ull << 30;

PlanGpu card(std::string id, std::string name, std::uint64_t vram, bool usable = true) {
  return PlanGpu{std::move(id), std::move(name), "nvidia", "cuda", vram, 0, usable};
}

// A build that confirms every split option and lists both cards.
BackendProbe build(std::string backend, std::string prefix) {
  BackendProbe p;
  p.backend = std::move(backend);
  p.caps.supports_device = p.caps.supports_list_devices = p.caps.device_selection = true;
  p.caps.supports_split_mode = p.caps.supports_tensor_split = p.caps.supports_fit = p.caps.supports_gpu_layers = true;
  // The names repeat those the tests give to card(), in the same order, so a probe can identify
  // both cards: the prefix "CUDA" gives CUDA0 for RTX Alpha and CUDA1 for RTX Beta.
  p.devices = {{prefix + "0", "RTX Alpha"}, {prefix + "1", "RTX Beta"}};
  return p;
}

// The fields fixed here suit a placement on chosen cards, so a case spoils just the arguments it
// varies. The default ids match the two cards of the tests; passing others gives an absent card or
// an instance on a single card.
InstanceRecord saved(std::string backend, std::string split_mode, std::vector<std::uint32_t> split,
                     std::uint32_t layers, std::vector<std::string> ids = {"gpu-a", "gpu-b"}) {
  InstanceRecord r;
  r.id = "inst-1";
  r.model_file = "/m/model.gguf";
  r.runtime_id = "mvd-local-gguf";
  r.gpu_mode = "selected";
  r.gpu_ids = std::move(ids);
  r.backend = std::move(backend);
  r.split_mode = std::move(split_mode);
  r.tensor_split = std::move(split);
  r.gpu_layers = layers;
  return r;
}

constexpr const char* kInvalid = "La répartition enregistrée est invalide pour le runtime actuel.";

// Each row is one saved instance judged against the same two builds, while the memory of the
// cards, the layer count and the saved values vary.
TEST(TwoCardProposal, VerdictsAndProposals) {
  struct Case {
    const char* what;
    InstanceRecord instance;
    std::uint64_t vram_a, vram_b;
    bool layers_known;
    std::uint32_t layers;
    bool applicable;
    std::string explanation;
    std::optional<std::vector<std::uint32_t>> split;  // none: no proposal
    std::string backend;
    // Both are relative to the saved instance: from cuda with shares {1, 1} to cuda with {3, 2}
    // gives false, then true.
    bool changes_backend, changes_split;
  };
  // The verdict on a cpu instance with two cards. Rows that get no proposal append a second
  // sentence that says why.
  const std::string cpu = "Le backend enregistré cpu n'a pas de répartition multi-GPU.";
  // The expected shares are the memories divided by their greatest common divisor: 24 and 16 GiB
  // share 8, which gives 3 and 2; 24 and 24 give 1 and 1; 24 and 8 give 3 and 1. A saved backend
  // that can split is kept, while a saved cpu leads to vulkan even though the cuda probe comes
  // first. A row that applies has an empty explanation and no proposal; an instance on one card is
  // such a row, as it has nothing to split.
  const Case cases[] = {
      {"24 and 16 GiB from cpu", saved("cpu", "layer", {1, 1}, 32), 24 * kGiB, 16 * kGiB, true, 32, false, cpu,
       std::vector<std::uint32_t>{3, 2}, "vulkan", true, true},
      {"equal cards", saved("cpu", "", {}, 0), 24 * kGiB, 24 * kGiB, true, 40, false, cpu,
       std::vector<std::uint32_t>{1, 1}, "vulkan", true, true},
      {"24 and 8 GiB", saved("cpu", "", {}, 0), 24 * kGiB, 8 * kGiB, true, 40, false, cpu,
       std::vector<std::uint32_t>{3, 1}, "vulkan", true, true},
      {"split mode row", saved("cuda", "row", {1, 1}, 32), 24 * kGiB, 16 * kGiB, true, 32, false, kInvalid,
       std::vector<std::uint32_t>{3, 2}, "cuda", false, true},
      {"one split entry", saved("cuda", "layer", {1}, 32), 24 * kGiB, 16 * kGiB, true, 32, false, kInvalid,
       std::vector<std::uint32_t>{3, 2}, "cuda", false, true},
      {"no layers saved", saved("cuda", "layer", {3, 2}, 0), 24 * kGiB, 16 * kGiB, true, 32, false, kInvalid,
       std::vector<std::uint32_t>{3, 2}, "cuda", false, true},
      {"65 layers saved", saved("cuda", "layer", {3, 2}, 65), 24 * kGiB, 16 * kGiB, true, 32, false, kInvalid,
       std::vector<std::uint32_t>{3, 2}, "cuda", false, true},
      // Only the tensor split is off (a zero share): same backend, new split.
      {"only the split differs", saved("vulkan", "layer", {3, 0}, 32), 24 * kGiB, 16 * kGiB, true, 32, false,
       kInvalid, std::vector<std::uint32_t>{3, 2}, "vulkan", false, true},
      {"a card of 0 bytes", saved("cpu", "", {}, 0), 24 * kGiB, 0, true, 32, false,
       cpu + " La mémoire des cartes ne permet pas de calculer une répartition.", std::nullopt, "", false, false},
      {"80 layers", saved("cpu", "", {}, 0), 24 * kGiB, 16 * kGiB, true, 80, false,
       cpu + " Ce backend ne peut pas placer toutes les couches sur les GPU. Aucun basculement vers la RAM n'est "
             "proposé.",
       std::nullopt, "", false, false},
      {"layer count unknown", saved("cpu", "", {}, 0), 24 * kGiB, 16 * kGiB, false, 0, false,
       cpu + " Le nombre de couches du modèle est inconnu. Aucune répartition n'est proposée.", std::nullopt, "",
       false, false},
      {"second id absent", saved("cuda", "layer", {1, 1}, 32, {"gpu-a", "gpu-z"}), 24 * kGiB, 16 * kGiB, true, 32,
       false, "gpu-z est absent. Aucune autre carte et aucune mise en RAM ne sont proposées.", std::nullopt, "", false,
       false},
      {"both absent, saved order", saved("cuda", "layer", {1, 1}, 32, {"gpu-y", "gpu-x"}), 24 * kGiB, 16 * kGiB, true,
       32, false, "gpu-y est absent. gpu-x est absent. Aucune autre carte et aucune mise en RAM ne sont proposées.",
       std::nullopt, "", false, false},
      {"saved split still applies", saved("cuda", "layer", {3, 2}, 32), 24 * kGiB, 16 * kGiB, true, 32, true, "",
       std::nullopt, "", false, false},
      {"one id", saved("cpu", "", {}, 0, {"gpu-a"}), 24 * kGiB, 16 * kGiB, true, 32, true, "", std::nullopt, "",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PlanGpu> gpus{card("gpu-a", "RTX Alpha", c.vram_a), card("gpu-b", "RTX Beta", c.vram_b)};
    const std::vector<BackendProbe> probes{build("cuda", "CUDA"), build("vulkan", "Vulkan")};
    const auto r = two_card_proposal(c.instance, gpus, probes, c.layers_known, c.layers);
    EXPECT_EQ(r.instance_id, "inst-1");
    EXPECT_EQ(r.applicable, c.applicable);
    EXPECT_EQ(r.explanation, c.explanation);
    ASSERT_EQ(r.proposal.has_value(), c.split.has_value());
    if (!c.split) continue;
    const auto& p = *r.proposal;
    EXPECT_EQ(p.backend, c.backend);
    // The ids keep their saved order, so the first share belongs to the first id.
    EXPECT_EQ(p.gpu_ids, c.instance.gpu_ids);
    EXPECT_EQ(p.split_mode, "layer");
    EXPECT_EQ(p.tensor_split, *c.split);
    // The proposal puts all of the model's layers on the cards, whatever count was saved: 65 or 0
    // saved becomes 32.
    EXPECT_EQ(p.gpu_layers, c.layers);
    EXPECT_EQ(p.explanation,
              "Proposition pour les deux cartes détectées, non confirmée au chargement. Backend " + c.backend + ".");
    EXPECT_EQ(p.changes_backend, c.changes_backend);
    EXPECT_EQ(p.changes_split, c.changes_split);
    EXPECT_FALSE(p.confirmed_at_load);
  }
}

TEST(TwoCardProposal, ProbesDecideTheProblemAndTheCandidate) {
  const std::vector<PlanGpu> gpus{card("gpu-a", "RTX Alpha", 24 * kGiB), card("gpu-b", "RTX Beta", 16 * kGiB)};
  // These shares already match 24 and 16 GiB, so a proposal from here can only change the backend.
  const auto instance = saved("cuda", "layer", {3, 2}, 32);
  // It still lists both cards, so the missing tensor split alone rules it out, both as the saved
  // backend and as the candidate.
  auto blind = build("cuda", "CUDA");
  blind.caps.supports_tensor_split = false;

  // The saved build no longer confirms the split; Vulkan tells the cards apart.
  auto r = two_card_proposal(instance, gpus, {blind, build("vulkan", "Vulkan")}, true, 32);
  EXPECT_FALSE(r.applicable);
  EXPECT_EQ(r.explanation, "Le backend CUDA ne confirme pas la répartition par couches.");
  ASSERT_TRUE(r.proposal);
  EXPECT_EQ(r.proposal->backend, "vulkan");
  EXPECT_TRUE(r.proposal->changes_backend);
  EXPECT_FALSE(r.proposal->changes_split);

  // No build of the saved backend, none that identifies both cards.
  r = two_card_proposal(instance, gpus, {}, true, 32);
  EXPECT_EQ(r.explanation,
            "Le backend cuda n'est pas disponible sur cette machine. Aucun backend détecté ne prend en charge ces deux "
            "cartes ensemble. Aucune carte unique ni la RAM ne sont proposées.");
  EXPECT_FALSE(r.proposal);

  // An unusable card is named before any other check.
  const std::vector<PlanGpu> off{card("gpu-a", "RTX Alpha", 24 * kGiB), card("gpu-b", "RTX Beta", 16 * kGiB, false)};
  // The build passed here supports the split in full, so the refusal can only come from the card.
  r = two_card_proposal(instance, off, {build("cuda", "CUDA")}, true, 32);
  EXPECT_EQ(r.explanation, "gpu-b n'est pas utilisable. Aucune autre carte et aucune mise en RAM ne sont proposées.");
}

TEST(TwoCardProposal, WrittenWithKeysInOrderAndNullWithoutProposal) {
  HardwareBoard board;
  board.note = "n";
  board.migrations.push_back({"inst-1", false, "x", std::nullopt});
  // The braces fill the fields by position, so a reordered struct changes what this test writes.
  // The last three are the two change flags and confirmed_at_load.
  MigrationProposal p{"cuda", {"a", "b"}, "layer", {3, 2}, 32, "e", false, true, false};
  board.migrations.push_back({"inst-2", false, "", p});
  // The text is compared whole, which fixes the key order, the absence of spaces and the writing
  // of empty lists as [].
  EXPECT_EQ(write_hardware_board(board),
            R"({"plans":[],"caps":[],"devices":[],"note":"n","migrations":[)"
            R"({"instance_id":"inst-1","applicable":false,"explanation":"x","proposal":null},)"
            R"({"instance_id":"inst-2","applicable":false,"explanation":"","proposal":{"backend":"cuda",)"
            R"("gpu_ids":["a","b"],"split_mode":"layer","tensor_split":[3,2],"gpu_layers":32,"explanation":"e",)"
            R"("changes_backend":false,"changes_split":true,"confirmed_at_load":false}}]})");
}

}  // namespace
}  // namespace mvd::planning
