// Telling cards apart: the two-GPU split test, the cards of a split matched
// to a binary's listing, the backend that identifies them, the isolation
// proof over listing texts, and the binary identity check.
#include <gtest/gtest.h>

#include "planning/gpu_identification.hpp"
#include "planning/gpu_isolation.hpp"

namespace mvd::planning {
namespace {

// Vendor, backend, memory (1) and index (0) are the same for all cards built here, so tests using
// this helper tell cards apart by id, name and usability alone. The initialiser is positional and
// follows the member order of PlanGpu.
PlanGpu card(std::string id, std::string name, bool usable = true) {
  return {std::move(id), std::move(name), "nvidia", "cuda", 1, 0, usable};
}

// A record that passes two_gpu_split_valid as it stands. The refusal table below changes one field
// at a time, so this baseline must stay valid or those cases would pass for the wrong reason. Its
// 64 layers are accepted while 65 are refused, which pins the upper bound.
InstanceRecord split_record() {
  InstanceRecord r;
  r.runtime_id = "mvd-local-gguf";
  r.backend = "cuda";
  r.split_mode = "layer";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.tensor_split = {1, 1};
  r.gpu_layers = 64;
  return r;
}

// Capabilities come from parsing help text rather than from setting flags by hand, so the split
// tests also depend on parse_runtime_help recognising these options.
RuntimeBinaryCaps split_caps() {
  return parse_runtime_help(
      "--device <dev>\n--list-devices\n--split-mode\n--tensor-split\n--fit [on|off]\n-ngl, --n-gpu-layers N\n");
}

TEST(GpuIdentification, PlanRowsCopyTheInventory) {
  GpuDevice d;
  d.id = "nvidia-1";
  d.vendor = "nvidia";
  d.name = "RTX";
  // Memory (42) and index (1) differ, so a copy that swapped the two would fail the comparison.
  d.vram_bytes = 42;
  d.compatible = true;
  d.backend = "cuda";
  d.device_index = 1;
  EXPECT_EQ(plan_gpu_entries({d}), (std::vector<PlanGpu>{{"nvidia-1", "RTX", "nvidia", "cuda", 42, 1, true}}));
}

TEST(GpuIdentification, TwoGpuSplitValidity) {
  // The third card is in the inventory but unusable, which keeps that refusal apart from the one
  // for nvidia-9, an id with no row at all.
  const std::vector<PlanGpu> gpus = {card("nvidia-0", "A"), card("nvidia-1", "B"), card("nvidia-2", "C", false)};
  EXPECT_TRUE(two_gpu_split_valid(split_record(), gpus));
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // single field of the record it is given.
    void (*change)(InstanceRecord&);
  } cases[] = {
      {"65 layers", [](InstanceRecord& r) { r.gpu_layers = 65; }},
      {"0 layers", [](InstanceRecord& r) { r.gpu_layers = 0; }},
      {"a zero part", [](InstanceRecord& r) { r.tensor_split = {1, 0}; }},
      {"one id twice", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-0"}; }},
      {"an unusable card", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-2"}; }},
      {"an absent card", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-9"}; }},
      {"row split", [](InstanceRecord& r) { r.split_mode = "row"; }},
      {"processor backend", [](InstanceRecord& r) { r.backend = "cpu"; }},
      {"other runtime", [](InstanceRecord& r) { r.runtime_id = "ollama"; }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next and hiding which
    // field caused the refusal.
    auto r = split_record();
    c.change(r);
    EXPECT_FALSE(two_gpu_split_valid(r, gpus)) << c.what;
  }
  // Vulkan is accepted although the inventory rows say cuda: the record's backend need not equal
  // the backend stored with the cards.
  auto vulkan = split_record();
  vulkan.backend = "vulkan";
  EXPECT_TRUE(two_gpu_split_valid(vulkan, gpus));
  // An empty id list holds no unusable card, so the answer is true. Callers that need at least one
  // card must check that themselves.
  EXPECT_TRUE(all_gpus_usable({}, gpus));
}

TEST(GpuIdentification, CardsOfASplitEachMatchTheirOwnListedDevice) {
  const std::vector<PlanGpu> gpus = {card("nvidia-0", "NVIDIA GeForce RTX 4090"), card("nvidia-1", "RTX A4000"),
                                     card("nvidia-2", "Twin"), card("nvidia-3", "Twin"), card("nvidia-4", "Off", false)};
  // Twin is listed under Vulkan0 and not under a CUDA name, so a CUDA request for nvidia-2 has a
  // known, usable card but no matching device. The lines also vary in form, with and without a
  // free memory figure.
  BackendProbe probe{"cuda",
                     parse_list_devices("Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\n"
                                        "  CUDA1: RTX A4000 (16376 MiB)\n  Vulkan0: Twin (1 MiB)\n"),
                     split_caps()};
  const std::vector<std::string> pair = {"nvidia-0", "nvidia-1"};
  EXPECT_TRUE(check_cards_identified(probe, gpus, pair, "CUDA"));
  // With no ids there is nothing to match, and the check succeeds.
  EXPECT_TRUE(check_cards_identified(probe, gpus, {}, "CUDA"));
  // Absent or unusable cards are reported by id, while cards without a listed device are reported
  // by name. Asking for nvidia-0 twice fails because CUDA0 can be claimed once: the first request
  // takes it and the second finds no device left.
  const struct {
    std::vector<std::string> ids;
    const char* prefix;
    std::string error;
  } refusals[] = {
      {{"nvidia-0", "nvidia-4"}, "CUDA", "nvidia-4 est absent ou inutilisable."},
      {{"nvidia-9"}, "CUDA", "nvidia-9 est absent ou inutilisable."},
      {{"nvidia-0", "nvidia-2"}, "CUDA", "Twin n'est pas exposé comme CUDA par ce binaire."},
      {{"nvidia-0", "nvidia-0"}, "CUDA", "NVIDIA GeForce RTX 4090 n'est pas exposé comme CUDA par ce binaire."},
      {{"nvidia-0"}, "Vulkan", "NVIDIA GeForce RTX 4090 n'est pas exposé comme Vulkan par ce binaire."},
  };
  for (const auto& c : refusals) {
    const auto r = check_cards_identified(probe, gpus, c.ids, c.prefix);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.message(), c.error);
  }
  // Both cards still match their devices here, so the refusal comes from the missing capability
  // alone. This changes the shared probe and therefore has to follow the checks above.
  probe.caps.supports_tensor_split = false;
  EXPECT_EQ(check_cards_identified(probe, gpus, pair, "CUDA").message(),
            "Le backend CUDA ne confirme pas la répartition par couches.");
}

TEST(GpuIdentification, EnumeratedDeviceMatchingAndItsTwoRefusals) {
  // Matching ignores case and the hyphen, so "rtx 4090" finds "RTX-4090". No prefix is given, so
  // Twin on CUDA1 and twin on Vulkan0 count as two matches and the choice is refused.
  const auto devices = parse_list_devices("CUDA0: RTX-4090 (24 GiB)\nCUDA1: Twin\nVulkan0: twin\n");
  ASSERT_TRUE(match_enumerated_device("rtx 4090", devices));
  EXPECT_EQ(match_enumerated_device("rtx 4090", devices)->id, "CUDA0");
  EXPECT_EQ(match_enumerated_device("RTX 3090", devices).message(),
            "Aucune correspondance unique entre la carte demandée et les périphériques énumérés par le binaire.");
  EXPECT_EQ(match_enumerated_device("TWIN", devices).message(),
            "Plusieurs périphériques énumérés portent le même nom. Le choix manuel est refusé.");
}

TEST(GpuIdentification, FirstIdentifyingBackendWalksTheNamesInOrder) {
  const std::vector<PlanGpu> gpus = {card("nvidia-0", "A"), card("nvidia-1", "B")};
  const auto r = split_record();
  const BackendProbe cuda{"cuda", parse_list_devices("CUDA0: A\nCUDA1: B\n"), split_caps()};
  // This listing shows card A but not B, so the Vulkan probe cannot identify both cards of the
  // split.
  const BackendProbe vulkan_blind{"vulkan", parse_list_devices("Vulkan0: A\n"), split_caps()};
  const BackendProbe vulkan{"vulkan", parse_list_devices("Vulkan0: A\nVulkan1: B\n"), split_caps()};
  // cpu has no probe and vulkan_blind misses card B, so the walk goes on to cuda.
  EXPECT_EQ(first_identifying_backend({"cpu", "vulkan", "cuda"}, {vulkan_blind, cuda}, gpus, r), "cuda");
  // Both probes identify the pair. The order of the names decides, not the order of the probes, so
  // vulkan wins although its probe comes second.
  EXPECT_EQ(first_identifying_backend({"vulkan", "cuda"}, {cuda, vulkan}, gpus, r), "vulkan");
  EXPECT_EQ(first_identifying_backend({"cuda"}, {vulkan}, gpus, r), std::nullopt);
  // Backend names are compared with case: "CUDA" does not find the probe named "cuda".
  EXPECT_EQ(first_identifying_backend({"CUDA", "amd"}, {cuda}, gpus, r), std::nullopt);
}

TEST(GpuIdentification, IsolationIsProvenByAListingOfExactlyThatCard) {
  IsolationCandidate base;
  base.vendor = "nvidia";
  base.executable = "/opt/llama-server";
  base.gpu = card("nvidia-1", "RTX A4000");
  base.isolation_variable = "CUDA_VISIBLE_DEVICES";
  base.isolation_value = "1";
  // The card is nvidia-1 and the variable holds 1, yet the listing says CUDA0, because CUDA
  // renumbers the visible devices from zero. The proof must take its device id from the listing,
  // not from the inventory.
  base.device_list = "Available devices:\n  CUDA0: RTX A4000 (16376 MiB, 16000 MiB free)\n";
  base.device_selection = true;
  const auto proof = prove_isolated_device(base);
  ASSERT_TRUE(std::holds_alternative<IsolationProof>(proof));
  const auto& p = std::get<IsolationProof>(proof);
  EXPECT_EQ(p.device_id, "CUDA0");
  EXPECT_EQ(p.executable, "/opt/llama-server");
  EXPECT_EQ(p.variable, "CUDA_VISIBLE_DEVICES");
  EXPECT_EQ(p.value, "1");
  EXPECT_EQ(p.row, base.gpu);

  // A blank listing proves nothing about compatibility, whereas text that yields no device, two
  // devices or another card's name counts as a failed isolation. The two reasons lead to different
  // messages in prove_requested_gpu.
  const struct {
    const char* what;
    void (*change)(IsolationCandidate&);
    IsolationRefusal reason;
  } cases[] = {
      {"unusable", [](IsolationCandidate& c) { c.gpu.usable = false; }, IsolationRefusal::NotUsable},
      {"no listing", [](IsolationCandidate& c) { c.device_selection = false; }, IsolationRefusal::CompatibilityNotProven},
      {"blank listing", [](IsolationCandidate& c) { c.device_list = " \n\t"; }, IsolationRefusal::CompatibilityNotProven},
      {"blank executable", [](IsolationCandidate& c) { c.executable = "  "; }, IsolationRefusal::CompatibilityNotProven},
      {"no variable", [](IsolationCandidate& c) { c.isolation_variable.clear(); },
       IsolationRefusal::CompatibilityNotProven},
      {"two cards seen", [](IsolationCandidate& c) { c.device_list = "CUDA0: RTX A4000\nCUDA1: RTX 4090\n"; },
       IsolationRefusal::NotIsolated},
      {"another card", [](IsolationCandidate& c) { c.device_list = "CUDA0: RTX 4090\n"; }, IsolationRefusal::NotIsolated},
      {"nothing parsed", [](IsolationCandidate& c) { c.device_list = "no devices\n"; }, IsolationRefusal::NotIsolated},
  };
  for (const auto& c : cases) {
    auto cand = base;
    c.change(cand);
    const auto out = prove_isolated_device(cand);
    ASSERT_TRUE(std::holds_alternative<IsolationRefusal>(out)) << c.what;
    EXPECT_EQ(std::get<IsolationRefusal>(out), c.reason) << c.what;
  }
  EXPECT_EQ(split_memory_refusal(), "La mémoire des cartes ne permet pas de calculer une répartition.");
}

// Builds a candidate whose backend and isolation variable follow the vendor: "amd" gives vulkan
// and GGML_VK_VISIBLE_DEVICES, other vendors give cuda and CUDA_VISIBLE_DEVICES. The memory
// figures in the tests are small numbers that matter by their order alone.
IsolationCandidate probe_of(std::string vendor, std::string id, std::string name, std::uint64_t vram,
                            std::string listing, bool usable = true) {
  IsolationCandidate c;
  // The argument is moved from here, so the lines below read c.vendor instead.
  c.vendor = std::move(vendor);
  c.executable = "/opt/" + c.vendor + "/llama-server";
  c.gpu = {std::move(id), name, c.vendor, c.vendor == "amd" ? "vulkan" : "cuda", vram, 0, usable};
  c.isolation_variable = c.vendor == "amd" ? "GGML_VK_VISIBLE_DEVICES" : "CUDA_VISIBLE_DEVICES";
  c.isolation_value = "0";
  c.device_list = std::move(listing);
  c.device_selection = true;
  return c;
}

TEST(GpuIdentification, TheRequestedGpuOrTheLargestIsolatedOneIsProven) {
  const auto small = probe_of("nvidia", "nvidia-0", "RTX 3060", 12, "CUDA0: RTX 3060\n");
  const auto big = probe_of("nvidia", "nvidia-1", "RTX 4090", 24, "CUDA0: RTX 4090\n");
  // Same name and memory as big, leaving the id as the tie-breaker.
  const auto twin = probe_of("nvidia", "nvidia-2", "RTX 4090", 24, "CUDA0: RTX 4090\n");
  const auto radeon = probe_of("amd", "amd-0", "Radeon", 32, "Vulkan0: Radeon\n");
  // Two devices remain visible, so isolation fails even though the wanted card is among them.
  const auto leaky = probe_of("nvidia", "nvidia-3", "RTX 3060", 12, "CUDA0: RTX 3060\nCUDA1: RTX 4090\n");
  auto unproven = probe_of("nvidia", "nvidia-4", "RTX 2060", 6, "");
  auto off = probe_of("nvidia", "nvidia-5", "GTX 750", 2, "CUDA0: GTX 750\n", false);
  // A requested id is never replaced by another card. Without one, vendor comes before memory:
  // with no vendor given, nvidia-1 (24) beats amd-0 (32), and naming amd reverses that. Within a
  // vendor the largest card wins, and at 24 each nvidia-1 beats nvidia-2 although it is listed
  // later. When nothing is proven, a card without a listing makes the result ambiguous, while
  // leaky and unusable cards alone give the plain refusal.
  const struct {
    const char* what;
    std::vector<IsolationCandidate> probes;
    std::string vendor;
    std::optional<std::string> id;
    std::string proven;  // the proven GPU id, or empty
    std::string refusal;
  } cases[] = {
      {"requested", {small, big}, "", "nvidia-0", "nvidia-0", ""},
      {"requested and absent", {small}, "", "nvidia-9", "", "GPU demandé introuvable. Aucun autre périphérique n'est choisi."},
      {"requested and unusable", {off}, "", "nvidia-5", "",
       "nvidia-5 n'est pas utilisable par ce backend. Aucun autre périphérique n'est choisi."},
      {"requested without a listing", {unproven}, "", "nvidia-4", "",
       "Compatibilité du GPU demandé non prouvée. Aucun autre périphérique n'est choisi."},
      {"requested and not isolated", {leaky}, "", "nvidia-3", "",
       "Le binaire n'isole pas le GPU demandé. Aucun autre périphérique n'est choisi."},
      {"auto: the largest, ties to the smaller id", {small, twin, big}, "", std::nullopt, "nvidia-1", ""},
      {"auto: a blank id is no request", {small, big}, "", std::string("  "), "nvidia-1", ""},
      {"auto: the instance's vendor first", {big, radeon}, "amd", std::nullopt, "amd-0", ""},
      {"auto: nvidia before amd", {radeon, big}, "", std::nullopt, "nvidia-1", ""},
      {"auto: unproven cards make it ambiguous", {unproven, leaky}, "", std::nullopt, "",
       "Compatibilité inconnue entre plusieurs GPU. Aucun couple n'est déclaré valide, et le choix n'est pas laissé au "
       "runtime."},
      {"auto: nothing isolated", {leaky, off}, "", std::nullopt, "",
       "Aucun couple backend et GPU compatible n'est prouvé. Le choix n'est pas laissé au runtime."},
  };
  for (const auto& c : cases) {
    const auto r = prove_requested_gpu(c.probes, c.vendor, c.id);
    // An empty proven id marks a case that must be refused. The assertion stops the test before a
    // message is read from a success.
    if (c.proven.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.message(), c.refusal) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.message();
      EXPECT_EQ(r->row.id, c.proven) << c.what;
      // Each isolated card is the first device of its backend, so the expected number is 0
      // whatever the inventory id.
      EXPECT_EQ(r->device_id, r->vendor == "amd" ? "Vulkan0" : "CUDA0") << c.what;
    }
  }
}

TEST(GpuIdentification, BinaryProofsWithAnEmptyPathNeverMatch) {
  // An empty path means the binary was not identified, so the proof does not even equal itself.
  // Two failed lookups therefore cannot pass for the same binary.
  BinaryProof a{"", 1, 2, 3};
  EXPECT_FALSE(a.eq(a));
  BinaryProof b{"/x", 1, 2, 3};
  EXPECT_TRUE(b.eq(b));
  EXPECT_FALSE(b.eq(a));
  BinaryProof c = b;
  // The path and the other numbers still agree, which shows that a different file token is enough
  // to break equality.
  c.file_token = 4;
  EXPECT_FALSE(b.eq(c));
}

}  // namespace
}  // namespace mvd::planning
