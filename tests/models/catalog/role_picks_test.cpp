// The front, agent and vision pickers over small catalogs, the usages read
// off a catalog record and the roles proven by the capability records.
#include "models/catalog/role_picks.hpp"

#include <gtest/gtest.h>

#include "models/catalog/ranking_fixture.hpp"

namespace mvd {
namespace {

using test::catalog_model;
using test::choice_id;
using test::installed_variant;
using test::kGiB;
using test::ranking_machine;
using test::usable_gpu;

using Catalog = std::vector<CatalogModel>;
using Installed = std::vector<InstalledFile>;
// The expected id when a picker finds no acceptable model.
const std::optional<std::string> kNone;

// A front candidate must carry the exact role word "front", have at most 4 billion parameters and
// be recommended on the machine. Among those the larger parameter count wins, then an installed
// file, and the later catalog entry when these are equal.
TEST(RolePicks, Front) {
  const MachineFacts cpu = test::machine_cpu();
  const auto f40 = catalog_model("f40", {"front"}, 4.0f, {2 * kGiB});
  const auto f41 = catalog_model("f41", {"front"}, 4.1f, {2 * kGiB});
  const auto a = catalog_model("a", {"front"}, 4, {2 * kGiB});
  const auto b = catalog_model("b", {"front"}, 4, {2200000000});
  // Within the limit of 4 billions but with a 20 GiB file, while f7 has a smaller file and too
  // many parameters. Each fails a different condition, so the two together still give no pick.
  const auto big4 = catalog_model("big4", {"front"}, 4, {20 * kGiB});
  const auto f7 = catalog_model("f7", {"front"}, 7, {4 * kGiB});
  // The role list contains "Front" with a capital, which does not make it a front model.
  const auto agent2 = catalog_model("agent2", {"agent", "Front"}, 2, {1 * kGiB});
  // Installed in its case, but at 1.5 billions it loses to the 4 billions of a: the installed
  // state only decides between equal sizes.
  const auto small = catalog_model("small", {"front"}, 1.5f, {1 * kGiB});
  const struct {
    const char* name;
    Catalog models;
    Installed installed;
    std::optional<std::string> pick;
  } cases[] = {
      {"4 billions are considered, 4.1 are not", {f40, f41}, {}, "f40"},
      {"only above 4 billions", {f41}, {}, kNone},
      {"the installed one even when first", {a, b}, {installed_variant(a)}, "a"},
      {"neither installed: the later", {a, b}, {}, "b"},
      {"both installed: the later", {a, b}, {installed_variant(a), installed_variant(b)}, "b"},
      {"the largest size before the installed state", {a, small}, {installed_variant(small)}, "a"},
      {"no small recommended front, larger ones fit", {big4, f7}, {}, kNone},
      {"role words compare exactly", {agent2}, {}, kNone},
  };
  // choice_id reduces the optional choice to an optional catalog id, so a missing pick and a wrong
  // pick are checked by the same comparison.
  for (const auto& c : cases) EXPECT_EQ(choice_id(pick_front_model(c.models, cpu, c.installed)), c.pick) << c.name;
}

// The two modes order candidates in opposite ways. Strict keeps recommended files below 6 GiB and,
// at equal parameter counts, prefers the smaller file, then the later entry. Lenient accepts what
// fits, prefers the larger file and leaves equal entries in catalog order. Code that merges the
// two sorts would break one of them.
TEST(RolePicks, Agent) {
  const MachineFacts nvidia12 =
      ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {usable_gpu("g12", 12 * kGiB)});
  // Roomy enough for files of 19 and 20 GB, so that the lenient cases are decided by the ordering.
  // The 200 GiB file of a70 still does not fit and is dropped, despite having the most parameters.
  const MachineFacts large = ranking_machine("cpu", 64 * kGiB, 48 * kGiB, 8 * kGiB);
  const MachineFacts cpu = test::machine_cpu();
  const auto agent7 = catalog_model("agent7", {"agent"}, 7, {7 * kGiB});
  const auto a19 = catalog_model("a19", {"agent"}, 32, {19000000000});
  const auto a20 = catalog_model("a20", {"agent"}, 32, {20000000000});
  // Equal to a20 in parameters and bytes, so only the catalog position separates them; lenient
  // must give the first.
  const auto a20bis = catalog_model("a20bis", {"agent"}, 32, {20000000000});
  const auto a70 = catalog_model("a70", {"agent"}, 70, {200 * kGiB});
  const auto s45 = catalog_model("s45", {"agent"}, 8, {4500000000});
  const auto s49 = catalog_model("s49", {"agent"}, 8, {4900000000});
  // The strict counterpart of a20bis: equal to s45 in both keys, and here the later one wins.
  const auto s45bis = catalog_model("s45bis", {"agent"}, 8, {4500000000});
  // 5.5 GB is about 5.12 GiB, under the strict limit, so 9 billions can win over the smaller file
  // of s45.
  const auto s9 = catalog_model("s9", {"agent"}, 9, {5500000000});
  // The strict limit excludes its own bound: 6 GiB is refused even on a card of 12 GiB.
  const auto exactly6 = catalog_model("exactly6", {"agent"}, 8, {6 * kGiB});
  const auto front8 = catalog_model("front8", {"front"}, 8, {4 * kGiB});
  const auto small3 = catalog_model("small3", {"agent"}, 3, {2000000000});
  const struct {
    const char* name;
    Catalog models;
    // A pointer, so that the cases can share the three machines above, which outlive the table.
    const MachineFacts* machine;
    bool lenient;
    std::optional<std::string> pick;
  } cases[] = {
      {"strict: only a 7 GiB file is recommended", {agent7}, &nvidia12, false, kNone},
      {"lenient: the same model", {agent7}, &nvidia12, true, "agent7"},
      {"lenient: the larger file between equal sizes", {a19, a20}, &large, true, "a20"},
      {"lenient: equal keys keep catalog order", {a20, a20bis}, &large, true, "a20"},
      {"lenient: a model that does not fit is dropped", {a70, a19}, &large, true, "a19"},
      {"strict: the smaller file between equal sizes", {s45, s49}, &nvidia12, false, "s45"},
      {"strict: equal keys give the later", {s45, s45bis}, &nvidia12, false, "s45bis"},
      {"strict: the larger size first", {s45, s9}, &nvidia12, false, "s9"},
      // Without a GPU an 8B file of 4.5 GB answers too slowly to be
      // recommended; a 3B file of 2 GB answers at a usable speed.
      {"strict without a GPU: too slow", {s45}, &cpu, false, kNone},
      {"strict without a GPU: a small agent", {s45, small3}, &cpu, false, "small3"},
      {"strict: a file of exactly 6 GiB is not kept", {exactly6}, &nvidia12, false, kNone},
      {"only agent candidates", {front8}, &cpu, true, kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choice_id(pick_agent_model(c.models, *c.machine, {}, c.lenient)), c.pick) << c.name;
}

// The vision picker does not sort. It walks the catalog in order, ranks the vision models and
// returns the first acceptable one. Lenient also accepts a model that needs the page file; strict
// does not.
TEST(RolePicks, Vision) {
  const MachineFacts cpu = test::machine_cpu();
  const auto paged = catalog_model("paged", {"vision"}, 7, {15 * kGiB});
  const auto fitting = catalog_model("fitting", {"vision"}, 7, {2 * kGiB});
  const auto later = catalog_model("later", {"vision"}, 7, {1 * kGiB});
  const auto too_big = catalog_model("too_big", {"vision"}, 7, {30 * kGiB});
  const auto front = catalog_model("front", {"front"}, 2, {1 * kGiB});
  // The lenient and strict cases differ only if this model really needs the page file, so the rest
  // is pointless when the ranking says otherwise.
  ASSERT_EQ(rank_model_for_role(paged, cpu, {}, true, std::nullopt).fit, "pagefile");

  const struct {
    const char* name;
    Catalog models;
    bool lenient;
    std::optional<std::string> pick;
    // The ids expected to be ranked, in order. "later" never appears, because the walk ends at the
    // pick, and "front" never appears, because a model without the vision role is passed over
    // unranked.
    std::vector<std::string> ranked;
  } cases[] = {
      {"lenient takes a first pagefile model", {front, paged, fitting, later}, true, "paged", {"paged"}},
      {"strict skips it", {front, paged, fitting, later}, false, "fitting", {"paged", "fitting"}},
      {"lenient skips what does not fit", {too_big, fitting, later}, true, "fitting", {"too_big", "fitting"}},
      {"none passes", {too_big, front}, false, kNone, {"too_big"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ranked;
    // Wraps the real ranking and notes each id it is asked about. It also checks the arguments the
    // picker passes on: installed files are preferred and there is no size cap.
    const RoleRanker counting = [&](const CatalogModel& m, bool prefer_installed, std::optional<std::uint64_t> cap) {
      ranked.push_back(m.catalog_id);
      EXPECT_TRUE(prefer_installed);
      EXPECT_FALSE(cap.has_value());
      return rank_model_for_role(m, cpu, {}, prefer_installed, cap);
    };
    EXPECT_EQ(choice_id(pick_vision_model(c.models, c.lenient, counting)), c.pick) << c.name;
    EXPECT_EQ(ranked, c.ranked) << c.name;
    // The overload that takes the machine and the installed files must agree with the one that
    // takes a ranker.
    EXPECT_EQ(choice_id(pick_vision_model(c.models, cpu, {}, c.lenient)), c.pick) << c.name;
  }
}

// Usages follow from the roles plus words in the name, id and family. "reasoning" needs no role,
// "coder" needs the agent role, and "vision" needs a companion as well as the role. The result has
// a fixed order, whatever the order of the roles.
TEST(RolePicks, DeriveUsages) {
  const auto model = [](std::string id, std::string name, std::string family, std::vector<std::string> roles,
                        bool companion = false, std::vector<std::string> usages = {}) {
    CatalogModel m = catalog_model(id, std::move(roles), 7, {1 * kGiB});
    m.display_name = std::move(name);
    m.family = std::move(family);
    // If this list is not empty it is returned unchanged, and nothing is derived from the roles or
    // names.
    m.usages = std::move(usages);
    if (companion) m.companion = CatalogCompanion{"mmproj.gguf", 1000};
    return m;
  };
  using Words = std::vector<std::string>;
  const struct {
    const char* name;
    CatalogModel model;
    Words usages;
  } cases[] = {
      {"a coding agent by its name", model("devstral-small", "Devstral Small", "Mistral", {"agent"}), {"agent", "coder"}},
      {"a coder by its catalog id", model("qwen-CODE-7b", "Qwen 7B", "Qwen", {"agent"}), {"agent", "coder"}},
      {"an agent that does not code", model("hermes", "Hermes", "Llama", {"agent"}), {"agent"}},
      {"the family in any case", model("ds", "Plain", "DeepSeek", {"front"}), {"discussion", "reasoning"}},
      {"a family longer than deepseek", model("ds2", "Plain", "deepseek2", {"front"}), {"discussion"}},
      {"r1 in the name", model("q", "Qwen R1 Distill", "Qwen", {"front"}), {"discussion", "reasoning"}},
      {"reason in the id", model("phi-reasoning", "Phi", "Phi", {}), {"reasoning"}},
      {"vision without a companion", model("v", "Vision", "Gemma", {"vision"}), {}},
      {"vision with a companion", model("v", "Vision", "Gemma", {"vision"}, true), {"vision"}},
      {"every role in order",
       model("all", "All Coder", "Qwen", {"vision", "agent", "front"}, true),
       {"discussion", "agent", "coder", "vision"}},
      {"the catalog's list stands",
       model("devstral", "Devstral R1", "DeepSeek", {"agent", "front"}, false, {"fast", "custom"}),
       {"fast", "custom"}},
  };
  // Two pairs mark the edges. Family "deepseek2" gives no "reasoning", so the family is compared
  // whole and not by its beginning. The id "qwen-CODE-7b" gives "coder" under a plain display
  // name, so the id is searched too, in any case.
  for (const auto& c : cases) EXPECT_EQ(derive_usages(c.model), c.usages) << c.name;
}

// Only the last path component counts, on both sides, with either slash as separator and case
// ignored. So "a\c.gguf" finds "/models/Dir/C.GGUF" although the directories differ.
TEST(RolePicks, CapabilityForFile) {
  // "qwen.gguf" and "QWEN.gguf" are equal once case is ignored; the first in the list must win,
  // even for a file spelt exactly like the second.
  const std::vector<CapabilityHint> hints = {
      {"other.gguf", true, false, false, false},
      {"qwen.gguf", true, false, false, false},
      {"a\\b.gguf", false, true, false, false},
      {"/models/Dir/C.GGUF", false, false, true, false},
      {"QWEN.gguf", false, false, false, true},
  };
  const struct {
    const char* file;
    std::optional<std::string> model_id;
  } cases[] = {
      {"/home/u/Models/QWEN.gguf", "qwen.gguf"},
      {"C:\\Users\\u\\Models\\Qwen.GGUF", "qwen.gguf"},
      {"B.gguf", "a\\b.gguf"},
      {"c.gguf", "/models/Dir/C.GGUF"},
      {"a\\c.gguf", "/models/Dir/C.GGUF"},
      {"qwen.gguf.part", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hint = find_capability_for_file(hints, c.file);
    // Compares the id of the hint found, which tells the two qwen entries apart; checking only
    // that something was found would not.
    EXPECT_EQ(hint ? std::optional<std::string>(hint->model_id) : std::nullopt, c.model_id) << c.file;
  }
}

// Each proof adds its own words, and words already present are not repeated. Tool use counts only
// together with the coding proof: alone it adds neither "agent" nor "search".
TEST(RolePicks, ObservedRoles) {
  using Words = std::vector<std::string>;
  const struct {
    const char* name;
    CapabilityHint hint;
    Words usages_before;
    // The flag goes in and comes out through the same variable. It can be raised but is not
    // cleared: the third case starts with true, lacks the coding proof and still ends with true.
    bool tools_before;
    Words usages;
    Words roles;
    bool tools;
  } cases[] = {
      {"every proof",
       {"m", true, true, true, true},
       {},
       false,
       {"discussion", "coder", "agent", "vision", "search"},
       {"front", "agent", "vision"},
       true},
      {"tools without the coding agent",
       {"m", true, false, false, true},
       {},
       false,
       {"discussion"},
       {"front"},
       false},
      {"tools without the coding agent leave the flag as it was",
       {"m", false, false, true, true},
       {"agent"},
       true,
       {"agent", "vision"},
       {"vision"},
       true},
      {"words already there stay once",
       {"m", false, true, false, false},
       {"agent", "discussion"},
       false,
       {"agent", "discussion", "coder"},
       {"agent"},
       false},
  };
  for (const auto& c : cases) {
    Words usages = c.usages_before;
    Words roles;
    bool tools = c.tools_before;
    add_observed_roles(usages, roles, tools, c.hint);
    // The second call with the same hint must change nothing, so the expected lists hold each word
    // once.
    add_observed_roles(usages, roles, tools, c.hint);
    EXPECT_EQ(usages, c.usages) << c.name;
    EXPECT_EQ(roles, c.roles) << c.name;
    EXPECT_EQ(tools, c.tools) << c.name;
  }
  // Equal means byte for byte.
  Words list = {"Agent"};
  // "agent" differs from "Agent" and is added; the next call finds "Agent" already there and adds
  // nothing.
  push_unique_text(list, "agent");
  push_unique_text(list, "Agent");
  EXPECT_EQ(list, (Words{"Agent", "agent"}));
}

}  // namespace
}  // namespace mvd
