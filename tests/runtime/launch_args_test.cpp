// The pieces of a server command line, as tables: help and device-list
// parsing, the placement layers, the base arguments, the back end choice,
// the loopback rule, the context size and the failure texts.
#include <gtest/gtest.h>

#include "runtime/launch_args.hpp"
#include "runtime/local_launch.hpp"
#include "runtime/server_args.hpp"
#include "runtime_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

using planning::Args;
using planning::RuntimeBinaryCaps;

// Rows compare the whole capability struct, so a flag that is set without reason fails a row just
// as a missing one does. The help text is streamed into the message because the rows have no other
// name.
TEST(LaunchHelpParser, ReadsTheFlagsLineByLine) {
  struct Case {
    const char* help;
    RuntimeBinaryCaps want;
  };
  // With --device alone, device_selection stays false; it turns true once the help offers
  // --list-devices too. A device can be picked when it can be both named and listed.
  RuntimeBinaryCaps device_only;
  device_only.supports_device = true;
  RuntimeBinaryCaps both;
  both.supports_device = both.supports_list_devices = both.device_selection = true;
  // The default of -1 counts when it stands on the option's own line. In the table, "-ngl N
  // layers (default: -1)" gives both flags, while the same words on the following line give
  // supports_gpu_layers alone.
  RuntimeBinaryCaps ngl_default;
  ngl_default.supports_gpu_layers = ngl_default.gpu_layers_default_minus_one = true;
  RuntimeBinaryCaps ngl_only;
  ngl_only.supports_gpu_layers = true;
  RuntimeBinaryCaps n_moe;
  n_moe.supports_n_cpu_moe = true;
  RuntimeBinaryCaps cache;
  cache.supports_cache_ram = true;
  RuntimeBinaryCaps load_none;
  load_none.supports_load_mode_none = true;
  // The rows also fix how a line is read. Case and a trailing carriage return do not matter, and a
  // no-break or em space after the comma separates spellings like a plain one. The draft variants
  // are other options, and a mention of --cache-ram inside a sentence is no offer. The "- none"
  // entry belongs to --load-mode across further entries and a blank line, but an option line in
  // between, such as "--other x", ends that list.
  const Case cases[] = {
      {"", {}},
      {"-dev,  <dev1,dev2>   devices\n", device_only},
      {"--DEVICE x\r\n--list-devices   print\r\n", both},
      {"-ngl N  layers (default: -1)\n", ngl_default},
      {"-ngl N  layers\n  default: -1 elsewhere\n", ngl_only},
      {"--cpu-moe-draft, --n-cpu-moe-draft N\n", {}},
      {"-ncmoe, --n-cpu-moe N  keep experts\n", n_moe},
      {"-cram, --cache-ram N   cap\n", cache},
      {"   the prompt cache (see --cache-ram) is large\n", {}},
      {"-cram,\u00a0--cache-ram N   cap\n", cache},
      {"-lm,\u2003--load-mode MODE  how\n   - none: read\n", load_none},
      {"-lm, --load-mode MODE  how\n   - mmap: map\n\n   - none: read\n", load_none},
      {"-lm, --load-mode MODE  how\n--other x\n   - none: read\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(planning::parse_runtime_help(c.help), c.want) << c.help;
}

// Runs the same parser on a real binary's help, which catches a change of wording that the fixed
// texts above cannot show. It needs MVD_LLAMA_SERVER and is skipped without it.
TEST(LaunchHelpParser, ReadsTheRealServerHelp) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  // The null test has to come first, since getenv returns null for an unset variable and a path
  // cannot be built from that.
  if (!server || !std::filesystem::exists(server)) MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set";
  const auto caps = planning::parse_runtime_help(capture_runtime_output(server, "--help"));
  EXPECT_TRUE(caps.device_selection);
  EXPECT_TRUE(caps.supports_gpu_layers);
  EXPECT_TRUE(caps.supports_fit);
  EXPECT_TRUE(caps.supports_cache_ram);
  EXPECT_TRUE(caps.supports_cpu_moe);
  EXPECT_TRUE(caps.supports_n_cpu_moe);
  EXPECT_TRUE(caps.supports_parallel);
  // The override-tensor check reads the raw help text and not the parsed capabilities, so the text
  // is captured again here.
  EXPECT_TRUE(help_offers_override_tensor(capture_runtime_output(server, "--help")));
}

// Two of the lines are devices. The memory figures in brackets, the carriage return and the
// leading "-* " are cut from them. The others fall out because the identifier has a space, lower
// case, no digits, a letter after the digits or a prefix that is not accepted, or because no name
// follows the colon.
TEST(LaunchHelpParser, ListsDevices) {
  const auto devices = planning::parse_list_devices(
      "Available devices:\n"
      "  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\r\n"
      "-* Vulkan1: AMD Radeon\n"
      "two words: skipped\n"
      "ROCm2:\n"
      "cuda0: lower case\n"
      "GPU: no digits\n"
      "GPU1a: letter after digits\n"
      "Metal0: other prefix\n");
  // A fatal check, because the next lines index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (planning::ListedDevice{"CUDA0", "NVIDIA GeForce RTX 4090"}));
  EXPECT_EQ(devices[1], (planning::ListedDevice{"Vulkan1", "AMD Radeon"}));
}

TEST(LaunchArgs, StripsPlacementAndAppliesLoadMode) {
  // An option leaves together with its value: "--ctx-size 4096" and "-ngl 9" go, and --jinja,
  // which is no placement option, stays.
  EXPECT_EQ(planning::strip_placement_args({"--ctx-size", "4096", "-ngl", "9", "--jinja"}), Args{"--jinja"});
  // The short -c is not among the stripped spellings. A dropped option at the very end has no
  // value to take along, and the strip must stop there and not read past the list.
  EXPECT_EQ(planning::strip_placement_args({"-c", "1", "--fit"}), (Args{"-c", "1"}));
  // The text after a dropped option goes with it, even another option.
  EXPECT_EQ(planning::strip_placement_args({"--device=CUDA0", "--fit", "--device", "x"}), (Args{"--device=CUDA0", "x"}));

  // With both switches true, the earlier choices (--mmap, the pair -lm mmap, and --no-mmap) are
  // all removed before --load-mode none is appended, so the command line cannot hold two answers
  // that contradict each other.
  Args both{"-m", "a", "--mmap", "-lm", "mmap", "--no-mmap"};
  planning::apply_load_mode(both, true, true);
  EXPECT_EQ(both, (Args{"-m", "a", "--load-mode", "none"}));
  Args only{"--no-mmap", "-m", "a"};
  // Without the load mode option the older --no-mmap is used. The one already present is removed
  // first, so it moves to the end and does not appear twice.
  planning::apply_load_mode(only, true, false);
  EXPECT_EQ(only, (Args{"-m", "a", "--no-mmap"}));
  Args none{"--mmap"};
  // When reading without mapping is not asked for, the arguments stay as they were, including an
  // explicit --mmap.
  planning::apply_load_mode(none, false, false);
  EXPECT_EQ(none, Args{"--mmap"});
}

// Covers what is appended for GPU layers and experts in RAM, and the refusals when the binary
// lacks the option that a request needs.
TEST(LaunchArgs, OffloadOptionsAndTheirRefusals) {
  RuntimeBinaryCaps all;
  all.supports_gpu_layers = all.supports_fit = all.supports_cpu_moe = all.supports_n_cpu_moe = true;
  struct Case {
    Args in;
    std::uint32_t layers;
    const char* weights;
    std::uint32_t moe_layers;
    bool moe_all;
    bool cpu_only;
    RuntimeBinaryCaps caps;
    Args out;
    const char* refusal;
  };
  // Worth knowing before changing a row: "forbidden" replaces the 20 requested layers by 999 and
  // turns --fit off, and it contradicts a processor-only run, which is refused. A processor-only
  // run ignores the 12 layers even when the binary offers no layer option. A --gpu-layers 4
  // already in the arguments wins over the requested 12 and needs no capability, whereas an
  // existing --cpu-moe is still refused without support.
  const Case cases[] = {
      {{"--cpu-moe"}, 0, "auto", 0, true, false, {}, {}, "Ce moteur ne prend pas en charge les experts en RAM."},
      {{}, 0, "auto", 0, true, false, all, {"--cpu-moe"}, ""},
      {{}, 0, "auto", 3, false, false, {}, {}, "Ce moteur ne prend pas en charge le nombre d’experts en RAM demandé."},
      {{}, 0, "allowed", 3, false, false, all, {"--n-cpu-moe", "3"}, ""},
      {{}, 20, "forbidden", 0, false, false, all, {"--n-gpu-layers", "999", "--fit", "off"}, ""},
      {{}, 0, "forbidden", 0, false, true, all, {}, "Tout sur GPU est incompatible avec des poids en RAM."},
      {{}, 0, "auto", 0, false, false, {}, {}, ""},
      {{}, 12, "auto", 0, false, true, {}, {}, ""},
      {{"--fit", "on"}, 12, "auto", 0, false, false, all, {"--fit", "on", "--n-gpu-layers", "12"}, ""},
      {{"--gpu-layers", "4"}, 12, "auto", 0, false, false, {}, {"--gpu-layers", "4"}, ""},
      {{}, 12, "auto", 0, false, false, {}, {}, "Ce moteur ne permet pas de respecter un nombre fixe de couches GPU."},
  };
  for (const auto& c : cases) {
    // The function appends to the list it is given, so each row works on a copy and keeps its
    // input for the comparison below.
    Args args = c.in;
    auto r = planning::cpu_offload_args(args, c.layers, c.weights, c.moe_layers, c.moe_all, c.cpu_only, c.caps);
    // A non-empty refusal text marks a row that must fail. The state of the arguments after a
    // refusal is not checked, so callers should not rely on it.
    if (*c.refusal) {
      EXPECT_FALSE(r.ok());
      if (!r.ok()) EXPECT_EQ(r.message(), c.refusal);
    } else {
      EXPECT_TRUE(r.ok()) << r.message();
      // An empty out column means that the arguments come back as they went in. Row eight, for
      // example, gives an empty list and expects an empty list.
      Args want = c.in;
      if (c.out != Args{}) want = c.out;
      EXPECT_EQ(args, want);
    }
  }
}

// The cap is added when the weights are forbidden in RAM and the binary knows the option. Either
// condition alone adds nothing, which is why the same empty list can be used for the first three
// calls.
TEST(LaunchArgs, CacheCapOnlyForForbiddenWeights) {
  Args a;
  planning::add_cache_ram_cap(a, "allowed", true);
  EXPECT_TRUE(a.empty());
  planning::add_cache_ram_cap(a, "forbidden", false);
  EXPECT_TRUE(a.empty());
  planning::add_cache_ram_cap(a, "forbidden", true);
  EXPECT_EQ(a, (Args{"--cache-ram", "1024"}));
  // A cap that is already set wins, also in the one-word form with an equals sign. A search for
  // the bare word --cache-ram would miss it and append a second value.
  Args set{"--cache-ram=512"};
  planning::add_cache_ram_cap(set, "forbidden", true);
  EXPECT_EQ(set, Args{"--cache-ram=512"});
}

// Uses the fixture for its data directory, where the test writes its model files.
class LaunchContext : public test::RuntimeTest {};

// Two limits apply: a fixed range, and the context length that the model file declares. Zero means
// Auto and passes without meeting the lower bound.
TEST_F(LaunchContext, ValidatesAgainstTheDeclaredContext) {
  // The declared lengths lie on both sides of the fixed maximum. With 32768 a request for 65536
  // exceeds the model but not the range, and with 2097152 the range is the limit that decides.
  const auto small = test::write_tiny_llama_gguf(data / "m32k.gguf", {.context_length = 32768});
  const auto huge = test::write_tiny_llama_gguf(data / "huge.gguf", {.context_length = 2097152});
  const std::string range = "Contexte invalide : choisissez Auto ou une taille entre 512 et 1 048 576.";
  // Both ends of the range are included: 512 and 1048576 pass, 511 and 1048577 do not. A file that
  // is missing declares nothing, so 65536 is accepted for it here; this check does not report the
  // absent file.
  const struct {
    std::filesystem::path model;
    std::uint32_t size;
    std::string refusal;
  } cases[] = {
      {small, 0, ""},       {small, 511, range},
      {small, 512, ""},     {small, 1048577, range},
      {huge, 1048576, ""},  {small, 65536, "Le contexte demandé dépasse le maximum déclaré par ce modèle."},
      {huge, 65536, ""},    {data / "missing.gguf", 65536, ""},
  };
  for (const auto& c : cases) {
    auto r = planning::validate_context_tokens(c.model.string(), c.size);
    // Success is mapped to an empty string, so one comparison covers accepted and refused rows
    // alike.
    EXPECT_EQ(r.ok() ? std::string() : r.message(), c.refusal) << c.model << " " << c.size;
  }
}

// The order of precedence is the override, then the plan's context, then a calibrated value, then
// a default drawn from the declared length.
TEST(LaunchContextSize, FollowsOverridePlanCalibrationAndDeclared) {
  bool asked = false;
  // Builds a lookup that returns a fixed value and records that it was called. The inner function
  // keeps a reference to asked, so the flag seen by the test is the one it sets.
  const auto calibrated = [&](std::optional<std::uint32_t> v) {
    return [&asked, v] {
      asked = true;
      return v;
    };
  };
  // Without any other source the result is the smaller of the declared length and 4096: 2048 stays
  // 2048, 32768 becomes 4096, and an unknown length gives 4096. A calibrated 16384 is not held to
  // that 4096.
  EXPECT_EQ(launch_context_size(0, 0, 2048, calibrated(std::nullopt)), 2048u);
  EXPECT_EQ(launch_context_size(0, 0, 32768, calibrated(std::nullopt)), 4096u);
  EXPECT_EQ(launch_context_size(0, 0, std::nullopt, calibrated(std::nullopt)), 4096u);
  EXPECT_EQ(launch_context_size(0, 0, 32768, calibrated(16384)), 16384u);
  // The calls above have already set the flag, so it must be cleared before the next check can
  // mean anything.
  asked = false;
  // A plan context of 300 is not used as given, and the result falls back to the declared 2048. It
  // still counts as a plan context, so the calibrated 16384 is neither asked for nor used.
  EXPECT_EQ(launch_context_size(0, 300, 2048, calibrated(16384)), 2048u);
  EXPECT_FALSE(asked) << "a plan context skips the calibration lookup";
  // The override is taken as it is, even though 8192 exceeds the declared 2048.
  EXPECT_EQ(launch_context_size(8192, 1024, 2048, calibrated(16384)), 8192u);
  EXPECT_EQ(launch_context_size(0, 1024, 2048, calibrated(16384)), 1024u);
}

// For a manual plan the named back end decides, then the GPU row, and the fit word is no fallback.
// For an automatic plan the named back end comes first and the fit word second.
TEST(LaunchBackendChoice, FollowsThePlanRowAndVerdict) {
  const auto plan = [](bool manual, std::string backend) {
    LaunchFit p;
    p.selected = manual;
    p.backend = std::move(backend);
    return p;
  };
  PlanGpuRow cuda_row{"gpu-0", "RTX", "nvidia", "cuda", 1, 0, true};
  PlanGpuRow intel_row{"gpu-1", "Arc", "intel", "sycl", 1, 0, true};
  const std::string no_binary = "La carte demandée n'a pas de binaire confirmé. Aucun autre binaire n'est utilisé.";
  const std::string unknown = "Le moteur demandé est inconnu. Aucun autre moteur n’est choisi.";
  // Names are mapped to package words: cuda becomes nvidia and vulkan becomes amd. A manual plan
  // without a back end takes its row's, so cuda gives nvidia, while sycl or no row at all is
  // refused and not replaced by the processor. The automatic rows leave gpu_wanted false even when
  // the word is nvidia.
  const struct {
    LaunchFit plan;
    std::optional<PlanGpuRow> row;
    std::string fit;
    std::string word;
    bool gpu;
    std::string refusal;
  } cases[] = {
      {plan(true, "cpu"), cuda_row, "nvidia", "cpu", false, ""},
      {plan(true, "amd"), std::nullopt, "cpu", "amd", true, ""},
      {plan(true, "cuda"), std::nullopt, "cpu", "nvidia", true, ""},
      {plan(true, "vulkan"), std::nullopt, "cpu", "amd", true, ""},
      {plan(true, ""), cuda_row, "cpu", "nvidia", true, ""},
      {plan(true, ""), intel_row, "cpu", "", true, no_binary},
      {plan(true, ""), std::nullopt, "cpu", "", true, no_binary},
      {plan(false, "nvidia"), std::nullopt, "cpu", "nvidia", false, ""},
      {plan(false, "metal"), std::nullopt, "cpu", "", false, unknown},
      {plan(false, ""), std::nullopt, "cpu", "cpu", false, ""},
      {plan(false, ""), std::nullopt, "", "", false, "Cette variante de runtime n’est pas dans le paquet MVD."},
  };
  for (const auto& c : cases) {
    auto r = choose_backend_word(c.plan, c.row, c.fit);
    if (!c.refusal.empty()) {
      // Fatal in both branches, since the lines that follow read the message of a failure or the
      // fields of a success.
      ASSERT_FALSE(r.ok()) << c.plan.backend;
      EXPECT_EQ(r.message(), c.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << c.plan.backend << ": " << r.message();
      EXPECT_EQ(r->word, c.word);
      EXPECT_EQ(r->gpu_wanted, c.gpu) << c.plan.backend;
    }
  }
}

// The rule wants an explicit --host 127.0.0.1. Leaving the option out, or giving it no value, does
// not pass on the strength of some default.
TEST(LaunchLoopbackRule, OnlyTheLoopbackHost) {
  EXPECT_TRUE(binds_loopback_only({"-m", "a", "--host", "127.0.0.1", "--port", "1"}));
  EXPECT_FALSE(binds_loopback_only({"--host", "0.0.0.0"}));
  // The wildcard address is refused wherever it stands, here even as the value of --alias.
  EXPECT_FALSE(binds_loopback_only({"--host", "127.0.0.1", "--alias", "0.0.0.0"}));
  EXPECT_FALSE(binds_loopback_only({"-m", "a", "--host"}));
  // A later correct host does not make up for an earlier wrong one, and the name localhost is not
  // taken for the address.
  EXPECT_FALSE(binds_loopback_only({"--host", "localhost", "--host", "127.0.0.1"}));
  EXPECT_FALSE(binds_loopback_only({"-m", "a"}));
}

// One input object is changed step by step, so each block inherits the fields set before it.
// Moving or removing a block changes what the later ones test.
TEST(LaunchIsolation, ProcessorAndSingleGpuContracts) {
  RuntimeBinaryCaps full = planning::parse_runtime_help(
      "-dev, --device x\n--list-devices\n-ngl, --n-gpu-layers N\n-fit, --fit [on|off]\n--no-mmap\n");
  planning::IsolationInput in;
  in.proof.path = "/opt/llama-server";
  in.base_args = {"-m", "m.gguf", "--host", "127.0.0.1", "--port", "9", "--ctx-size", "8192"};
  in.context_tokens = 2048;
  in.caps = full;
  in.cpu_backend = true;
  in.cpu_weights = "auto";
  // The processor run replaces the base context of 8192 by 2048, asks for zero GPU layers and
  // removes both visibility variables from the environment.
  auto c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.refusal, "");
  EXPECT_EQ(c.args, (Args{"-m", "m.gguf", "--host", "127.0.0.1", "--port", "9", "--ctx-size", "2048",
                          "--n-gpu-layers", "0"}));
  EXPECT_EQ(c.env_remove, (std::vector<std::string>{"CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"}));
  EXPECT_TRUE(c.cpu_only);

  // A binary known to be a processor build needs no proof by option: although its help offers
  // -ngl, the command line ends with the context value.
  in.cpu_build = true;
  in.caps = planning::parse_runtime_help("-ngl N\n");
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.args.back(), "2048") << "the processor build without device options gets nothing more";
  EXPECT_TRUE(c.cpu_only);

  // Without that knowledge and without a layer option, nothing shows that the run would stay on
  // the processor, so it is refused.
  in.cpu_build = false;
  in.caps = {};
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.refusal,
            "CPU seul non garanti : l'absence de --device ne prouve pas l'exécution CPU, et ce binaire n'expose pas "
            "--n-gpu-layers.");

  in.cpu_backend = false;
  in.caps = full;
  // A context of zero removes the pair --ctx-size 8192 from the base arguments and puts nothing in
  // its place.
  in.context_tokens = 0;
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.args, (Args{"-m", "m.gguf", "--host", "127.0.0.1", "--port", "9"}));
  EXPECT_EQ(c.refusal, "");

  in.several_gpus_unproven = true;
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.refusal, "Plusieurs GPU sont présents. Le mode Auto n'a pas de couple backend et device prouvé.");

  in.several_gpus_unproven = false;
  in.cpu_weights = "forbidden";
  in.rows = {PlanGpuRow{"gpu-0", "RTX 4090", "nvidia", "cuda", 1, 0, true}};
  // The proof ties together the back end word, the same executable path as in.proof.path, a copy
  // of the GPU row, the device name and the variable that restricts visibility to it.
  in.gpu_proof = planning::IsolationProof{"nvidia", "/opt/llama-server", in.rows[0], "CUDA0", "CUDA_VISIBLE_DEVICES", "0"};
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.refusal, "");
  // Forbidden RAM weights show in the tail: all layers on the GPU, no automatic fitting that could
  // move some back, and no memory mapping.
  EXPECT_EQ(c.args, (Args{"-m", "m.gguf", "--host", "127.0.0.1", "--port", "9", "--device", "CUDA0",
                          "--n-gpu-layers", "999", "--fit", "off", "--no-mmap"}));
  EXPECT_EQ(c.env_set, (std::vector<std::pair<std::string, std::string>>{{"CUDA_VISIBLE_DEVICES", "0"}}));
  EXPECT_TRUE(c.layers_pinned);

  // Without a proof the device has to be found by name. The two listed names differ in case and a
  // hyphen but count as equal, so the row matches both and the choice is refused, not guessed.
  in.gpu_proof.reset();
  in.gpu_requested = true;
  in.devices = {{"CUDA0", "NVIDIA RTX 4090"}, {"CUDA1", "nvidia rtx-4090"}};
  in.rows[0].name = "NVIDIA RTX 4090";
  c = planning::apply_gpu_isolation(in);
  EXPECT_EQ(c.refusal, "Plusieurs périphériques énumérés portent le même nom. Le choix manuel est refusé.");
}

// Follows the finishing step, which appends the input table's placement, the calibration pairs and
// then the cache cap. The exact comparison also fixes that order.
TEST(LaunchFinish, InputTableCalibrationPairsOffloadAndCap) {
  planning::LaunchPlan contract;
  contract.args = {"-m", "m"};
  // With two devices the input table goes to the first, so "CUDA0,CUDA1" ends up as
  // token_embd.weight=CUDA0.
  contract.device = "CUDA0,CUDA1";
  LaunchFit plan;
  plan.cpu_weights = "forbidden";
  const std::string help = "-ot, --override-tensor <pattern>\n--cache-type-k T\n-cram, --cache-ram N\n";
  const auto caps = planning::parse_runtime_help(help);
  // Of these five words one pair survives. --absent is dropped with its value because the help
  // does not list it, and the last --cache-type-k has no value to go with it.
  set_calibration_launch_args({"--cache-type-k", "q8_0", "--absent", "x", "--cache-type-k"});
  auto args = finish_launch_arguments(contract, plan, help, caps);
  // These arguments are shared state outside the test. They are cleared before the first fatal
  // check, so a failure cannot hand them to the next test.
  clear_calibration_launch_args();
  ASSERT_TRUE(args.ok()) << args.message();
  EXPECT_EQ(*args, (Args{"-m", "m", "--override-tensor", "token_embd.weight=CUDA0", "--cache-type-k", "q8_0",
                         "--cache-ram", "1024"}));

  // The draft variant does not count as --override-tensor. With forbidden RAM weights the table
  // must be placed on the GPU, so the launch is refused and does not go on without the option.
  auto no_help = finish_launch_arguments(contract, plan, "--override-tensor-draft x\n", caps);
  ASSERT_FALSE(no_help.ok());
  EXPECT_EQ(no_help.message(), "Ce moteur ne permet pas de placer la table d’entrée du modèle sur GPU.");
  // Without a confirmed device there is no target to name for the table, even though the help
  // offers the option.
  contract.device.clear();
  auto no_device = finish_launch_arguments(contract, plan, help, caps);
  ASSERT_FALSE(no_device.ok());
  EXPECT_EQ(no_device.message(), "Le GPU des poids du modèle n’est pas confirmé.");
}

class LaunchServerArgs : public test::RuntimeTest {};

// Starts from the six fixed arguments and adds the projector and the calibration context. Both
// come from shared hooks, not from parameters, so the test sets and restores them itself.
TEST_F(LaunchServerArgs, BaseArgumentsProjectorAndCalibrationContext) {
  EXPECT_EQ(build_server_args("/m/a.gguf", 8080), (Args{"-m", "/m/a.gguf", "--host", "127.0.0.1", "--port", "8080"}));
  auto n = launch_neighbours();
  // Kept so that the hooks found at the start can be put back.
  auto saved = n;
  n.projector_for_model = [](std::string_view) { return std::optional<std::string>("/m/proj.gguf"); };
  set_launch_neighbours(n);
  set_calibration_context_override(8192);
  const auto args = build_server_args("/m/a.gguf", 8080);
  // 511 is below the smallest accepted context and adds no --ctx-size. That leaves eight
  // arguments: the six fixed ones and the --mmproj pair.
  set_calibration_context_override(511);
  const auto below = build_server_args("/m/a.gguf", 8080);
  // Zero means no override. Both hooks are reset before any result is checked.
  set_calibration_context_override(0);
  set_launch_neighbours(saved);
  EXPECT_EQ(args, (Args{"-m", "/m/a.gguf", "--host", "127.0.0.1", "--port", "8080", "--mmproj", "/m/proj.gguf",
                        "--ctx-size", "8192"}));
  EXPECT_EQ(below.size(), 8u);
  // The layer count is capped, so 80 becomes 64. For the processor the count is left out, and the
  // six fixed arguments remain.
  EXPECT_EQ(server_args_with_gpu_layers("/m/a.gguf", 1, "nvidia", 80).back(), "64");
  EXPECT_EQ(server_args_with_gpu_layers("/m/a.gguf", 1, "cpu", 80).size(), 6u);
}

// Covers two readers of text: the search for an option in a help text and the extraction of tuning
// options from a saved command line, which holds one argument per line.
TEST(LaunchServerArgsText, OverrideTensorAndTuningReadBack) {
  EXPECT_TRUE(help_offers_override_tensor("-ot, --override-tensor <pattern>=<type>\n"));
  EXPECT_TRUE(help_offers_override_tensor("-OT, --OVERRIDE-TENSOR X\r\n"));
  EXPECT_FALSE(help_offers_override_tensor("-otd, --override-tensor-draft <pattern>\n"));
  // The model path is left out, --no-mmap stands without a value, and the other options keep
  // theirs.
  EXPECT_EQ(tuning_args_of("-m\n/m/a.gguf\n--fit\non\n--no-mmap\n--ctx-size\n4096\n--device\nCUDA0"),
            "--fit on --no-mmap --ctx-size 4096 --device CUDA0");
  // An option followed by another option has no value, so --fit is not swallowed by --ctx-size.
  // The carriage return is cut off.
  EXPECT_EQ(tuning_args_of("--ctx-size\r\n--fit\n--device"), "--ctx-size --fit --device");
  EXPECT_EQ(tuning_args_of(""), "");
}

// The deadline grows in steps at 2147483648 and 8589934592. Each bound belongs to the longer wait,
// so one less still gives the shorter one.
TEST(LaunchOutcomeTexts, DeadlinesAndFailureMessages) {
  EXPECT_EQ(startup_deadline_s(0), 30u);
  EXPECT_EQ(startup_deadline_s(2147483647ull), 30u);
  EXPECT_EQ(startup_deadline_s(2147483648ull), 60u);
  EXPECT_EQ(startup_deadline_s(8589934591ull), 60u);
  EXPECT_EQ(startup_deadline_s(8589934592ull), 120u);
  // A known reason is trimmed and wins over the verdict. The memory text is for the case where no
  // reason was given.
  EXPECT_EQ(startup_failure(" Arrêté ", "slow"), Error("Arrêté"));
  EXPECT_EQ(startup_failure("Runtime indisponible", "not_recommended"), Error("Runtime indisponible"));
  // The memory refusal carries its code: the page offers a smaller context on it.
  EXPECT_EQ(startup_failure("", "slow"), Error("Mémoire insuffisante ou modèle trop lourd", "too_large"));
  EXPECT_EQ(startup_failure("", "not_recommended").code, "too_large");
  // With a favourable verdict memory is not blamed, and the general text is used, without a code.
  EXPECT_EQ(startup_failure("", "recommended"), Error("Le processus local n’a pas pu démarrer."));
  EXPECT_EQ(planning::early_exit_message(""), "Le processus local s'est arrêté avant d'être prêt.");
  // The error line is picked out of the output, and the plain "loading" line before it is not
  // quoted.
  EXPECT_EQ(planning::early_exit_message("loading\nE llama_model_load: error loading model\n"),
            "Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : E llama_model_load: error loading model");
}

}  // namespace
}  // namespace mvd
