// The three profiles of the catalog view: which model each puts in each role.
#include "models/catalog/view_profiles.hpp"

#include <gtest/gtest.h>

#include "models/catalog/ranking_fixture.hpp"

namespace mvd {
namespace {

using test::catalog_model;
using test::choice_id;
using test::installed_variant;
using test::kGiB;
using test::ranking_machine;

using Id = std::optional<std::string>;
// The expected id for a role that the profile leaves empty.
const Id kNone;

// The catalog ids in the roles front, agent, vision, fast.
struct RoleIds {
  // The order matters: the expected values in the cases and the result of ids are both filled in
  // by position.
  Id front, agent, vision, fast;
  friend bool operator==(const RoleIds&, const RoleIds&) = default;
};

// Lets a failed comparison print readable ids, for example "s12 - - s12" for a profile with only a
// front and a fast model. It stands in the namespace of RoleIds so that GoogleTest finds it by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const RoleIds& r) {
  for (const Id& id : {r.front, r.agent, r.vision, r.fast}) out << (id ? *id : "-") << " ";
  return out;
}

// Reduces a plan to its four ids, so that one comparison covers all roles, including those that
// must stay empty.
RoleIds ids(const ResidencyPlan& p) {
  return {choice_id(p.front), choice_id(p.agent), choice_id(p.vision), choice_id(p.fast)};
}

// "rapide" uses the small front pick for both front and fast and takes no agent. "balanced" adds
// an agent, falling back to a limited one, and looks for a light fast model. "max" takes the front
// with the largest file and the lenient agent and vision picks.
TEST(ViewProfiles, RolesOfEachProfile) {
  const MachineFacts cpu = test::machine_cpu();
  // Little free memory: a 4 GB file is "limited", a 1.2 GB one fits.
  const MachineFacts low = ranking_machine("cpu", 16 * kGiB, 3 * kGiB, 4 * kGiB);
  // Too small for the 2 GB file of t2, so even "max" finds no front.
  const MachineFacts tiny = ranking_machine("cpu", 2 * kGiB, 1 * kGiB, 0);
  const MachineFacts gpu =
      ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {test::usable_gpu("g12", 12 * kGiB)});

  const auto f7 = catalog_model("f7", {"front"}, 7, {4500000000});
  // Equal to f7 in parameters and bytes; "max" must take the later of the two as its front.
  const auto f7b = catalog_model("f7b", {"front"}, 7, {4500000000});
  const auto s25 = catalog_model("s25", {"front"}, 3, {2500000000});
  const auto s12 = catalog_model("s12", {"front"}, 1.5f, {1200000000});
  // Same bytes as s12 but fewer parameters. "max" still takes it as front, so its choice goes by
  // bytes and then by the later position, not by parameters.
  const auto s12b = catalog_model("s12b", {"front"}, 1, {1200000000});
  const auto a5 = catalog_model("a5", {"agent"}, 7, {5000000000});
  const auto a4 = catalog_model("a4", {"agent"}, 7, {4000000000});
  const auto a4b = catalog_model("a4b", {"agent"}, 7, {4000000000});
  // Too large for "balanced", which falls back to the 5 GB file; "max" has no such cap and takes
  // this one.
  const auto a7 = catalog_model("a7", {"agent"}, 7, {7000000000});
  const auto paged = catalog_model("paged", {"vision"}, 7, {15 * kGiB});
  const auto seeing = catalog_model("seeing", {"vision"}, 4, {2 * kGiB});
  const auto t2 = catalog_model("t2", {"front"}, 2, {2000000000});

  const struct {
    const char* name;
    std::vector<CatalogModel> models;
    const MachineFacts* machine;
    std::vector<InstalledFile> installed;
    // Fast differs most between the profiles. With s25 and s12 not installed, "balanced" takes the
    // smaller s12; once s25 is installed it takes s25. "max" reuses its front as fast only if that
    // front is recommended, and otherwise uses the small front pick.
    RoleIds rapide, balanced, max;
  } cases[] = {
      {"no front of 4 billions or less",
       {f7},
       &low,
       {},
       {kNone, kNone, kNone, kNone},
       {kNone, kNone, kNone, kNone},
       {"f7", kNone, kNone, kNone}},
      {"two small fronts, neither installed",
       {s25, s12},
       &cpu,
       {},
       {"s25", kNone, kNone, "s25"},
       {"s25", kNone, kNone, "s12"},
       {"s25", kNone, kNone, "s25"}},
      {"two small fronts, the larger file installed",
       {s25, s12},
       &cpu,
       {installed_variant(s25)},
       {"s25", kNone, kNone, "s25"},
       {"s25", kNone, kNone, "s25"},
       {"s25", kNone, kNone, "s25"}},
      {"small fronts of equal bytes: the earlier",
       {s12, s12b},
       &cpu,
       {},
       {"s12", kNone, kNone, "s12"},
       {"s12", kNone, kNone, "s12"},
       {"s12b", kNone, kNone, "s12b"}},
      {"only limited agents: the 5 GB one below the cap",
       {a5, a7, a4},
       &low,
       {},
       {kNone, kNone, kNone, kNone},
       {kNone, "a5", kNone, kNone},
       {kNone, "a7", kNone, kNone}},
      {"limited agents of equal bytes: the later",
       {a4, a4b},
       &low,
       {},
       {kNone, kNone, kNone, kNone},
       {kNone, "a4b", kNone, kNone},
       {kNone, "a4", kNone, kNone}},
      {"every front does not fit", {t2}, &tiny, {}, {}, {}, {}},
      {"a limited largest front: the front pick is fast",
       {s12, f7},
       &low,
       {},
       {"s12", kNone, kNone, "s12"},
       {"s12", kNone, kNone, "s12"},
       {"f7", kNone, kNone, "s12"}},
      {"a recommended largest front is also fast; equal bytes give the later",
       {f7, s12, f7b},
       &gpu,
       {},
       {"s12", kNone, kNone, "s12"},
       {"s12", kNone, kNone, "s12"},
       {"f7b", kNone, kNone, "f7b"}},
      // Without a GPU a 7B file of 4.5 GB answers too slowly: the largest
      // front is not recommended, and the fast role is the front pick.
      {"without a GPU the largest front is slow",
       {f7, s12, f7b},
       &cpu,
       {},
       {"s12", kNone, kNone, "s12"},
       {"s12", kNone, kNone, "s12"},
       {"f7b", kNone, kNone, "s12"}},
      {"strict and lenient vision",
       {paged, seeing},
       &cpu,
       {},
       {kNone, kNone, "seeing", kNone},
       {kNone, kNone, "seeing", kNone},
       {kNone, kNone, "paged", kNone}},
      {"an empty catalog", {}, &cpu, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto profiles = build_catalog_view_profiles(c.models, *c.machine, c.installed);
    // Must stop on a wrong size, since the lines below index three elements.
    ASSERT_EQ(profiles.size(), 3u) << c.name;
    EXPECT_EQ(profiles[0].id, "rapide") << c.name;
    EXPECT_EQ(profiles[1].id, "balanced") << c.name;
    EXPECT_EQ(profiles[2].id, "max") << c.name;
    EXPECT_EQ(ids(profiles[0]), c.rapide) << c.name;
    EXPECT_EQ(ids(profiles[1]), c.balanced) << c.name;
    EXPECT_EQ(ids(profiles[2]), c.max) << c.name;
  }
}

// Each profile asks for its own residency: "one", "auto" and "keep" in that order. Both models fit
// together here, so "keep" is not lowered.
TEST(ViewProfiles, RequestedResidencies) {
  const MachineFacts cpu = test::machine_cpu();
  const auto s12 = catalog_model("s12", {"front"}, 1.5f, {1200000000});
  const auto a2 = catalog_model("a2", {"agent"}, 3, {2000000000});
  const auto profiles = build_catalog_view_profiles({s12, a2}, cpu, {});
  ASSERT_EQ(profiles.size(), 3u);
  // "rapide": one model as front and fast, queued and planned once.
  EXPECT_EQ(profiles[0].residency, "one");
  EXPECT_EQ(profiles[0].fit_reason, "single");
  EXPECT_TRUE(profiles[0].shared_model);
  // One entry although two roles use the file, and nothing for a2, which this profile does not
  // take as agent.
  ASSERT_EQ(profiles[0].queue.size(), 1u);
  EXPECT_EQ(profiles[0].queue[0].role, "front");
  // The file's 1.2 GB counted once; counting per role would give 2.4 GB.
  EXPECT_EQ(profiles[0].missing_bytes, 1200000000u);
  // "balanced" and "max" fit together on this machine.
  EXPECT_EQ(profiles[1].residency, "auto");
  EXPECT_EQ(profiles[1].fit_reason, "simultaneous");
  // Front and fast are both s12 here, so its name appears once, followed by the agent's.
  EXPECT_EQ(profiles[1].resident_models, (std::vector<std::string>{"Model s12", "Model a2"}));
  EXPECT_EQ(profiles[2].residency, "keep");
  EXPECT_EQ(profiles[2].fit_reason, "simultaneous");
}

}  // namespace
}  // namespace mvd
