// Residency profiles from role choices: the download queue, the context,
// the residency proposed and why, and where each model runs.
#include "models/catalog/residency_profiles.hpp"

#include <gtest/gtest.h>

#include "models/catalog/ranking_fixture.hpp"

namespace mvd {
namespace {

using test::kGiB;
using test::kMiB;
using test::role_choice;

using Choice = std::optional<RoleChoice>;
using Queue = std::vector<QueuedFile>;
using Names = std::vector<std::string>;
// An empty choice: the role has no model, so it adds nothing to the queue or to the resident
// names.
const Choice kAbsent;

// The four roles in the order in which plan passes them on. As an aggregate it can be written by
// position in a case, and {} gives four empty choices.
struct Roles {
  Choice front, agent, vision, fast;
};

// Fixes the profile id to "p" and spreads the roles over the separate arguments, so a case varies
// just the requested word, the roles, the installed files and the machine.
ResidencyPlan plan(std::string_view requested, const Roles& r, const std::vector<InstalledFile>& installed,
                   const MachineFacts& machine) {
  return plan_residency_profile("p", requested, r.front, r.agent, r.vision, r.fast, installed, machine);
}

// A file is identified by its repository and its name together, both compared without regard to
// case. A file wanted by several roles is queued once, under the first of them in the order front,
// agent, vision, fast. The missing bytes are the sum over the queue entries not marked installed.
TEST(ResidencyProfiles, Queue) {
  const MachineFacts cpu = test::machine_cpu();
  const auto front = role_choice("Front", "org/F-GGUF", "front.gguf", 2 * kGiB);
  // The copy differs only in the case of the file name, so front and fast mean the same file: one
  // entry of 2 GiB rather than two, and shared_model is true.
  auto front_upper = front;
  front_upper.file = "FRONT.gguf";
  const auto vision = role_choice("Vis", "org/V-GGUF", "v.gguf", 3 * kGiB, 4, 32768, "mmproj-model-f16.gguf", 800 * kMiB);
  // Same repository and companion but another main file. With both choices in use the queue holds
  // two 3 GiB models and the 800 MiB projector once, hence 6 GiB + 800 MiB.
  auto vision_b = vision;
  vision_b.display_name = "Vis B";
  vision_b.file = "vb.gguf";
  const auto gemma =
      role_choice("Gemma", "org/Gemma-GGUF", "g.gguf", 3 * kGiB, 4, 32768, "mmproj-model-f16.gguf", 800 * kMiB);
  // The projector has the name of the one above apart from case, but comes from another
  // repository, so it stays a separate file. The sizes differ, 700 against 800 MiB, so the missing
  // total shows which of the two was counted.
  const auto qwen_vl =
      role_choice("Qwen VL", "org/QwenVL-GGUF", "q.gguf", 4 * kGiB, 7, 32768, "MMPROJ-model-f16.gguf", 700 * kMiB);
  const auto same_name = role_choice("Other", "org/Other-GGUF", "Front.GGUF", 5 * kGiB);

  // The upper-case name still matches v.gguf of this repository. The 3 GiB model is then installed
  // and only its 800 MiB projector is missing.
  const InstalledFile v_file{"V.GGUF", "/s/v.gguf", "org/V-GGUF"};
  // The repository is spelt in lower case here and in mixed case in the choice; the two must still
  // match. What remains missing is 3 GiB + 4 GiB + 700 MiB.
  const InstalledFile gemma_projector{"mmproj-model-f16.gguf", "/s/g/mmproj-model-f16.gguf", "org/gemma-gguf"};
  // An imported projector is not credited to a model, since the name alone does not tell whose it
  // is: two models above already share it. An imported main model file is treated differently, as
  // imported_front shows.
  const InstalledFile imported_projector{"mmproj-model-f16.gguf", "/s/mmproj-model-f16.gguf", ""};
  // Has the right name but belongs to another repository, so it must not mark the front file as
  // installed. Listed before own_front in one case, it also must not end the search for the real
  // match.
  const InstalledFile other_repositorys_front{"front.gguf", "/s/o/front.gguf", "org/Other-GGUF"};
  const InstalledFile own_front{"front.gguf", "/s/f/front.gguf", "org/f-gguf"};
  const InstalledFile imported_front{"FRONT.gguf", "/s/front.gguf", ""};

  const struct {
    const char* name;
    Roles roles;
    std::vector<InstalledFile> installed;
    Queue queue;
    std::uint64_t missing;
    Names resident;
    // True when front and fast are the same file. Agent and fast sharing one file does not set it,
    // as the case with two repositories' files of one name shows.
    bool shared;
  } cases[] = {
      {"one file for front and fast",
       {front, kAbsent, kAbsent, front_upper},
       {},
       {{"front", "org/F-GGUF", "front.gguf", 2 * kGiB, false}},
       2 * kGiB,
       {"Front"},
       true},
      {"a vision model then its companion",
       {kAbsent, kAbsent, vision, kAbsent},
       {v_file},
       {{"vision", "org/V-GGUF", "v.gguf", 3 * kGiB, true},
        {"vision", "org/V-GGUF", "mmproj-model-f16.gguf", 800 * kMiB, false}},
       800 * kMiB,
       {"Vis"},
       false},
      {"a companion of the same repository queued once",
       {kAbsent, vision, vision_b, kAbsent},
       {},
       {{"agent", "org/V-GGUF", "v.gguf", 3 * kGiB, false},
        {"agent", "org/V-GGUF", "mmproj-model-f16.gguf", 800 * kMiB, false},
        {"vision", "org/V-GGUF", "vb.gguf", 3 * kGiB, false}},
       6 * kGiB + 800 * kMiB,
       {"Vis", "Vis B"},
       false},
      {"projectors of two models that share a name",
       {gemma, kAbsent, qwen_vl, kAbsent},
       {gemma_projector},
       {{"front", "org/Gemma-GGUF", "g.gguf", 3 * kGiB, false},
        {"front", "org/Gemma-GGUF", "mmproj-model-f16.gguf", 800 * kMiB, true},
        {"vision", "org/QwenVL-GGUF", "q.gguf", 4 * kGiB, false},
        {"vision", "org/QwenVL-GGUF", "MMPROJ-model-f16.gguf", 700 * kMiB, false}},
       7 * kGiB + 700 * kMiB,
       {"Gemma", "Qwen VL"},
       false},
      {"an imported projector stands for no repository's",
       {kAbsent, kAbsent, vision, kAbsent},
       {imported_projector},
       {{"vision", "org/V-GGUF", "v.gguf", 3 * kGiB, false},
        {"vision", "org/V-GGUF", "mmproj-model-f16.gguf", 800 * kMiB, false}},
       3 * kGiB + 800 * kMiB,
       {"Vis"},
       false},
      {"two repositories' files of one name are two files",
       {front, same_name, kAbsent, same_name},
       {},
       {{"front", "org/F-GGUF", "front.gguf", 2 * kGiB, false},
        {"agent", "org/Other-GGUF", "Front.GGUF", 5 * kGiB, false}},
       7 * kGiB,
       {"Front", "Other"},
       false},
      {"another repository's file of the same name is not this one",
       {front, kAbsent, kAbsent, kAbsent},
       {other_repositorys_front},
       {{"front", "org/F-GGUF", "front.gguf", 2 * kGiB, false}},
       2 * kGiB,
       {"Front"},
       false},
      {"the repository's own file is installed, whatever else shares its name",
       {front, kAbsent, kAbsent, front_upper},
       {other_repositorys_front, own_front},
       {{"front", "org/F-GGUF", "front.gguf", 2 * kGiB, true}},
       0,
       {"Front"},
       true},
      {"an imported file of that name stands for it",
       {front, kAbsent, kAbsent, kAbsent},
       {imported_front},
       {{"front", "org/F-GGUF", "front.gguf", 2 * kGiB, true}},
       0,
       {"Front"},
       false},
      {"no choices", {}, {}, {}, 0, {}, false},
  };
  // The machine and the requested word stay the same for all cases, so differences in the results
  // come from the roles and the installed files.
  for (const auto& c : cases) {
    const ResidencyPlan p = plan("auto", c.roles, c.installed, cpu);
    EXPECT_EQ(p.queue, c.queue) << c.name;
    EXPECT_EQ(p.missing_bytes, c.missing) << c.name;
    EXPECT_EQ(p.resident_models, c.resident) << c.name;
    EXPECT_EQ(p.shared_model, c.shared) << c.name;
    // The choices come back as they were given. Merging two spellings of a file into one queue
    // entry must not rewrite the fast choice "FRONT.gguf" to the front's spelling.
    EXPECT_EQ(p.front, c.roles.front) << c.name;
    EXPECT_EQ(p.agent, c.roles.agent) << c.name;
    EXPECT_EQ(p.vision, c.roles.vision) << c.name;
    EXPECT_EQ(p.fast, c.roles.fast) << c.name;
    EXPECT_TRUE(p.single_model_split) << c.name;
  }
}

// Covers how the requested word becomes the proposed residency. "one" stays as it is and so does
// "auto". "keep" holds only if the group fits together; it becomes "auto" when the group is
// limited and "one" under pressure.
TEST(ResidencyProfiles, Residency) {
  const MachineFacts cpu = test::machine_cpu();
  const auto m5 = role_choice("m5", "org/a", "m5.gguf", 5 * kGiB);
  const auto m45 = role_choice("m45", "org/b", "m45.gguf", 4 * kGiB + 512 * kMiB);
  const auto m4 = role_choice("m4", "org/c", "m4.gguf", 4 * kGiB);
  const auto m5b = role_choice("m5b", "org/d", "m5b.gguf", 5 * kGiB);
  const auto m15 = role_choice("m15", "org/e", "m15.gguf", 15 * kGiB);
  const auto s2a = role_choice("s2a", "org/f", "s2a.gguf", 2 * kGiB);
  const auto s2b = role_choice("s2b", "org/g", "s2b.gguf", 2 * kGiB);
  const auto s3a = role_choice("s3a", "org/h", "s3a.gguf", 3 * kGiB);
  const auto s3b = role_choice("s3b", "org/i", "s3b.gguf", 3 * kGiB);
  // Overhead added to each model on top of its file size, so a pair counts it twice.
  const std::uint64_t load = 768 * kMiB;
  // Memory for a context of 8192. It grows in proportion to the context: four times the length,
  // 32768, gives the 1280 MiB used below. A 5 GiB file thus needs 5120 + 768 + 320 = 6208 MiB at
  // 8192.
  const std::uint64_t kv8k = 320 * kMiB;  // 7 billions, per model
  // The files add up to 13.5 GiB; with three overheads and contexts at 8192 the group needs about
  // 16.7 GiB.
  const Roles three = {m5, m45, m4, kAbsent};

  const struct {
    const char* name;
    const char* requested;
    Roles roles;
    const char* residency;
    const char* reason;
    std::uint32_t context;
    const char* fit;
    // Under pressure or with "one" this is the need of the most severe single model, not a sum.
    // Otherwise it is the whole group: two 2 GiB files at 32768 take 4 GiB + 2 * (768 + 1280) MiB
    // = 8 GiB.
    std::uint64_t ram;
  } cases[] = {
      // Together they need the page file; each alone fits, the 5 GiB one is
      // the worst, judged at the simultaneous context. Dense files of 4 GiB
      // and more answer slowly without a GPU.
      {"keep under pressure", "keep", three, "one", "pressure", 8192, "very_slow", 5 * kGiB + load + kv8k},
      {"auto under pressure", "auto", three, "auto", "pressure", 8192, "very_slow", 5 * kGiB + load + kv8k},
      // One at a time the context grows to the smallest declared one: the
      // speed is not the memory's.
      {"one at a time", "one", three, "one", "single", 32768, "very_slow", 5 * kGiB + load + 1280 * kMiB},
      {"keep under pressure, the most severe single",
       "keep",
       {s2a, m15, kAbsent, kAbsent},
       "one",
       "pressure",
       8192,
       "pagefile",
       15 * kGiB + load + kv8k},
      {"auto with a limited group",
       "auto",
       {m5, kAbsent, m5b, kAbsent},
       "auto",
       "limited",
       8192,
       "limited",
       10 * kGiB + 2 * (load + kv8k)},
      {"keep with a limited group",
       "keep",
       {m5, kAbsent, m5b, kAbsent},
       "auto",
       "limited",
       8192,
       "limited",
       10 * kGiB + 2 * (load + kv8k)},
      {"keep that fits", "keep", {s2a, s2b, kAbsent, kAbsent}, "keep", "simultaneous", 32768, "recommended",
       4 * kGiB + 2 * (load + 1280 * kMiB)},
      {"slow files that fit together stay together", "keep", {s3a, s3b, kAbsent, kAbsent}, "keep", "simultaneous",
       32768, "very_slow", 6 * kGiB + 2 * (load + 1280 * kMiB)},
      {"the requested word compares exactly", "KEEP", {s2a, s2b, kAbsent, kAbsent}, "auto", "simultaneous", 32768,
       "recommended", 4 * kGiB + 2 * (load + 1280 * kMiB)},
      {"nothing, one", "one", {}, "one", "single", 8192, "recommended", 0},
      {"nothing, keep", "keep", {}, "keep", "simultaneous", 8192, "recommended", 0},
      {"nothing, auto", "auto", {}, "auto", "simultaneous", 8192, "recommended", 0},
  };
  for (const auto& c : cases) {
    const ResidencyPlan p = plan(c.requested, c.roles, {}, cpu);
    EXPECT_EQ(p.id, "p");
    EXPECT_EQ(p.residency, c.residency) << c.name;
    EXPECT_EQ(p.fit_reason, c.reason) << c.name;
    EXPECT_EQ(p.context_auto, c.context) << c.name;
    EXPECT_EQ(p.fit, c.fit) << c.name;
    // The flag must agree with the fit word. The conversion to std::string makes this a comparison
    // of text; two char pointers would be compared by address.
    EXPECT_EQ(p.pagefile, std::string(c.fit) == "pagefile") << c.name;
    EXPECT_EQ(p.estimated_ram_bytes, c.ram) << c.name;
    EXPECT_EQ(p.estimated_vram_bytes, 0u) << c.name;
    EXPECT_FALSE(p.unsupported_gpu) << c.name;
    EXPECT_TRUE(p.single_model_split) << c.name;
  }
  // With no choices the lists are empty too, so a reader of the plan needs no special case for a
  // profile without models.
  const ResidencyPlan empty = plan("auto", {}, {}, cpu);
  EXPECT_TRUE(empty.queue.empty());
  EXPECT_TRUE(empty.placements.empty());
  EXPECT_TRUE(empty.resident_models.empty());
}

// Each row gives the display name, the file, the card and the fit of that model once the whole
// group is placed at the context chosen for the plan.
TEST(ResidencyProfiles, PlacementsAtTheChosenContext) {
  const MachineFacts cpu = test::machine_cpu();
  const auto m5 = role_choice("m5", "org/a", "m5.gguf", 5 * kGiB);
  const auto m45 = role_choice("m45", "org/b", "m45.gguf", 4 * kGiB + 512 * kMiB);
  // Both on the processor at the one-at-a-time context: 13.5 GiB with
  // their overheads and contexts, more than what is free.
  const ResidencyPlan one = plan("one", {m5, m45, kAbsent, kAbsent}, {}, cpu);
  // Stops here if the context differs, because the rows below are only right for 32768: 7 GiB for
  // m5 and 6.5 GiB for m45, 13.5 GiB together.
  ASSERT_EQ(one.context_auto, 32768u);
  const std::vector<PlacementRow> rows = {{"m5", "m5.gguf", "", "", "limited"}, {"m45", "m45.gguf", "", "", "limited"}};
  EXPECT_EQ(one.placements, rows);

  MachineFacts n2 = test::machine_n2();
  // m5 is both front and fast, yet it is placed once: two rows, and its video memory is counted
  // once.
  const ResidencyPlan on_gpu = plan("keep", {m5, m45, kAbsent, m5}, {}, n2);
  const std::vector<PlacementRow> gpu_rows = {{"m5", "m5.gguf", "g24", "card g24", "recommended"},
                                              {"m45", "m45.gguf", "g24", "card g24", "recommended"}};
  EXPECT_EQ(on_gpu.placements, gpu_rows);
  EXPECT_EQ(on_gpu.residency, "keep");
  // Two files of 9.5 GiB in all plus 768 MiB for each gives 11 GiB. Unlike the estimate in main
  // memory, this sum has no term for the context.
  EXPECT_EQ(on_gpu.estimated_vram_bytes, 9 * kGiB + 512 * kMiB + 2 * 768 * kMiB);
  EXPECT_FALSE(on_gpu.unsupported_gpu);
  // Adding this card is enough to raise the flag, although g24 is still in the machine. It is
  // added after the first plan, which had to leave the flag false.
  n2.gpus.push_back({"amd-0", "Radeon", "amd", 8 * kGiB, false});
  EXPECT_TRUE(plan("keep", {m5, kAbsent, kAbsent, kAbsent}, {}, n2).unsupported_gpu);
}

TEST(ResidencyProfiles, ProfileContext) {
  const MachineFacts cpu = test::machine_cpu();
  // Small files of 1 billion parameters, so that memory does not limit the search and the declared
  // context alone decides.
  const auto model = [](std::string name, std::uint64_t bytes, std::uint32_t declared) {
    return PlannedModel{name, name + ".gguf", bytes, 0, 1, declared};
  };
  const auto a32 = model("a", 1 * kGiB, 32768);
  const auto b8 = model("b", 1 * kGiB, 8192);
  const auto c4 = model("c", 1 * kGiB, 4096);
  const auto d0 = model("d", 1 * kGiB, 0);
  const auto e128 = model("e", 1 * kGiB, 131072);
  const struct {
    const char* name;
    std::vector<PlannedModel> models;
    std::uint32_t context;
  } cases[] = {
      {"the smallest declared context caps", {a32, b8}, 8192},
      {"a declared context below every candidate", {a32, c4}, 4096},
      {"0 counts as 8192", {e128, d0}, 8192},
      {"the largest candidate that still fits", {a32, e128}, 32768},
      {"nothing", {}, 8192},
  };
  // These groups are small enough to fit together, so both values of the flag must give the same
  // context and fit.
  for (const auto& c : cases)
    for (const bool simultaneous : {true, false}) {
      const ProfileContext r = choose_profile_context(c.models, cpu, simultaneous);
      EXPECT_EQ(r.context, c.context) << c.name << " " << simultaneous;
      EXPECT_EQ(r.fit.fit, "recommended") << c.name << " " << simultaneous;
    }
  EXPECT_EQ(choose_profile_context({}, cpu, true).fit, (FitEstimate{"recommended", 0, 0}));

  // One model: the flag does not matter, even where the search stops early.
  const MachineFacts tight = test::ranking_machine("cpu", 16 * kGiB, 7 * kGiB, 4 * kGiB);
  const PlannedModel one{"one", "one.gguf", 5 * kGiB, 0, 7, 131072};
  const ProfileContext together = choose_profile_context({one}, tight, true);
  EXPECT_EQ(together, choose_profile_context({one}, tight, false));
  EXPECT_EQ(together.context, 16384u);
  // A dense 5 GiB file is slow without a GPU, whatever its context.
  EXPECT_EQ(together.fit, (FitEstimate{"very_slow", 5 * kGiB + 768 * kMiB + 640 * kMiB, 0}));
  // Simultaneous stops where the pair no longer fits; alone goes further.
  const PlannedModel two{"two", "two.gguf", 2 * kGiB, 0, 7, 131072};
  // The same model given twice counts twice. At 65536 the pair takes 2 * (2048 + 768 + 2560) MiB =
  // 10.5 GiB; at 131072 it would take 15.5 GiB, while one copy alone needs 7.75 GiB.
  EXPECT_EQ(choose_profile_context({two, two}, cpu, true).context, 65536u);
  EXPECT_EQ(choose_profile_context({two, two}, cpu, false).context, 131072u);
}

}  // namespace
}  // namespace mvd
