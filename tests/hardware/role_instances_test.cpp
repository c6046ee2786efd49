// The instances kept in step with the role assignments and the role
// actions, over lists of records naming real files in a scratch folder (so
// that two spellings of one file count as one model).
#include <gtest/gtest.h>

#include <regex>

#include "hardware/role_instances.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Runtime id that record() gives its instances. The table also has a role on "ollama", and there
// the role leaves its instance and no new one is made for it.
constexpr const char* kLocal = "mvd-local-gguf";

// Fixture with two model files and three paths. The files have to exist because a and a2 are
// different strings that can be matched only by resolving them to one file.
class RoleInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "a.gguf", "a");
    test::write_file(dir / "b.gguf", "b");
    a = (dir / "a.gguf").string();
    // The "." folder makes a2 differ from a as text while naming the same file, so a plain string
    // comparison of models would fail the cases that mix the two.
    a2 = (dir / "." / "a.gguf").string();
    b = (dir / "b.gguf").string();
  }
  // Builds a record with the settings ensure_role_instances gives a new instance, which lets the
  // tests compare whole records and override just the fields a case is about.
  static InstanceRecord record(std::string id, std::string model, std::vector<std::string> roles,
                               std::vector<std::string> excluded = {}) {
    InstanceRecord r;
    r.id = std::move(id);
    r.model_file = std::move(model);
    r.runtime_id = kLocal;
    r.roles = std::move(roles);
    r.excluded_roles = std::move(excluded);
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    return r;
  }
  // "id:role,role;" for each record, models left out.
  static std::string shape(const std::vector<InstanceRecord>& records) {
    std::string out;
    for (const auto& r : records) {
      out += r.id + ":";
      // The parentheses apply the comma choice before the concatenation, so the first role gets no
      // separator. A record without roles gives "x:;", which keeps an emptied instance visible in
      // the expected text.
      for (std::size_t i = 0; i < r.roles.size(); ++i) out += (i ? "," : "") + r.roles[i];
      out += ";";
    }
    return out;
  }
  test::TempDir dir;
  std::string a, a2, b;
};

TEST_F(RoleInstances, FollowTheAssignments) {
  struct Case {
    const char* what;
    std::vector<InstanceRecord> records;
    std::vector<RoleAssignment> assignments;
    std::string expected;
  };
  // The expected ids fit a number that starts at the record count plus one and goes up while
  // taken. No records give inst-auto-1 and one record gives inst-auto-2. Three records would give
  // 4, but inst-auto-4 is in the list, so the result is inst-auto-5. An instance that loses its
  // last role stays in the list with none.
  const Case cases[] = {
      {"two roles on one model share one new instance",
       {},
       {{"front", kLocal, a}, {"agent", kLocal, a2}},
       "inst-auto-1:front,agent;"},
      {"a role on the model's one instance is attached to it",
       {record("x", a, {"front"})},
       {{"front", kLocal, a}, {"agent", kLocal, a2}},
       "x:front,agent;"},
      {"an excluded role is not attached again",
       {record("x", a, {"front"}, {"agent"})},
       {{"front", kLocal, a}, {"agent", kLocal, a}},
       "x:front;"},
      {"two instances of the model: neither gets the role, none is made",
       {record("x", a, {}), record("y", a2, {})},
       {{"agent", kLocal, a}},
       "x:;y:;"},
      {"a model blank after trimming is ignored",
       {},
       {{"front", kLocal, " \t "}, {"agent", kLocal, ""}},
       ""},
      {"the id is raised past the ids taken",
       {record("p", b, {}), record("inst-auto-4", b, {}), record("q", b, {})},
       {{"agent", kLocal, a}},
       "p:;inst-auto-4:;q:;inst-auto-5:agent;"},
      {"a role moved to another runtime leaves its instance, which stays",
       {record("x", a, {"front", "agent"})},
       {{"front", "ollama", "llama3"}, {"agent", kLocal, a}},
       "x:agent;"},
      {"the role is pruned when its model changed, the other model gets an instance",
       {record("x", a, {"front"})},
       {{"front", kLocal, b}},
       "x:;inst-auto-2:front;"},
      {"the launcher's one assignment without a role gives one new instance",
       {},
       {{"", kLocal, a}},
       "inst-auto-1:;"},
  };
  for (const auto& c : cases) {
    const auto out = ensure_role_instances(c.records, c.assignments);
    EXPECT_EQ(shape(out), c.expected) << c.what;
  }
  // shape() shows ids and roles alone, so one new instance is also compared field by field to
  // cover its other settings.
  const auto made = ensure_role_instances({}, {{"front", kLocal, a}});
  ASSERT_EQ(made.size(), 1u);
  auto want = record("inst-auto-1", a, {"front"});
  EXPECT_EQ(made[0], want) << "a new instance: auto GPU, auto processor policy, context 0, the model text as given";
}

// Detaching edits the list in place and notes the role in excluded_roles. That note is what keeps
// the next ensure_role_instances from attaching "agent" again, although its assignment still names
// this model.
TEST_F(RoleInstances, ADetachedRoleStaysDetached) {
  std::vector<InstanceRecord> list = {record("x", a, {"front", "agent"})};
  const auto r = apply_role_action(list, "agent", a, "", "auto", 0, "detach");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "x");
  EXPECT_EQ(list[0].excluded_roles, std::vector<std::string>{"agent"});
  const auto again = ensure_role_instances(list, {{"front", kLocal, a}, {"agent", kLocal, a}});
  EXPECT_EQ(shape(again), "x:front;");
}

// Here x serves only front, so there is nothing to split, and y is on another model, so there is
// nothing to share with. No instance serves vision, which makes both its split and its detach
// fail.
TEST_F(RoleInstances, FailuresLeaveTheListUntouched) {
  const std::vector<InstanceRecord> start = {record("x", a, {"front"}), record("y", b, {"agent"})};
  struct Case {
    const char* role;
    std::string model;
    const char* action;
    const char* error;
  };
  const Case cases[] = {
      {"front", "  ", "apply", "Aucun modèle pour cette instance"},
      {"front", "", "split", "Aucun modèle pour cette instance"},
      {"front", a, "split", "Ce rôle n'est pas sur une instance partagée"},
      {"vision", a, "split", "Ce rôle n'est pas sur une instance partagée"},
      {"front", a, "share", "Aucune instance compatible à partager"},
      {"vision", a, "detach", "Rôle introuvable"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so a change made by one failing action can't hide in the
    // next comparison. The GPU, policy and context passed below differ from those in start, so a
    // partial write would show up.
    auto list = start;
    const auto r = apply_role_action(list, c.role, c.model, "nvidia-0", "allowed", 4096, c.action);
    ASSERT_FALSE(r.ok()) << c.action;
    EXPECT_EQ(r.message(), c.error) << c.action;
    EXPECT_EQ(list, start) << c.action;
  }
}

TEST_F(RoleInstances, SplitShareAndApply) {
  // Split "agent" off an instance serving front and agent: the copy keeps
  // every setting.
  auto shared = record("x", a, {"front", "agent"}, {"agent", "vision"});
  // Values other than the defaults, so that a copy built from scratch instead of from the original
  // would not compare equal.
  shared.gpu_mode = "selected";
  shared.gpu_ids = {"nvidia-1"};
  shared.context_tokens = 8192;
  shared.manual = true;
  std::vector<InstanceRecord> list = {shared};
  // The empty GPU and policy and the zero context must not reach the copy: it is expected to keep
  // nvidia-1 and 8192 from the original.
  auto r = apply_role_action(list, "agent", a, "", "", 0, "split");
  ASSERT_TRUE(r.ok()) << r.message();
  // A split id has two numbers, unlike the inst-auto-N ids made by ensure_role_instances.
  EXPECT_TRUE(std::regex_match(*r, std::regex(R"(^inst-\d+-\d+$)"))) << *r;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].roles, std::vector<std::string>{"front"});
  auto copy = shared;
  copy.id = *r;
  copy.roles = {"agent"};
  // The original excluded both agent and vision. The copy serves agent, so that exclusion is
  // dropped while vision stays excluded.
  copy.excluded_roles = {"vision"};
  EXPECT_EQ(list[1], copy);

  // Share "agent" back: its lone instance goes, the shared one serves both.
  list = {record("x", a, {"front"}, {"agent"}), record("y", a2, {"agent"}), record("z", b, {"agent"})};
  // The lone instance y is found through the other spelling of the path. z serves the same role on
  // model b and has to survive, so removal goes by model as well as by role.
  r = apply_role_action(list, "agent", a, "", "", 0, "share");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "x");
  EXPECT_EQ(shape(list), "x:front,agent;z:agent;");
  EXPECT_TRUE(list[0].excluded_roles.empty());

  // Apply: pins and unpins, the context rule, the processor policy.
  struct Step {
    const char* gpu;
    const char* policy;
    std::uint32_t context;
    const char* mode;
    const char* weights;
    std::uint32_t expected_context;
  };
  // The steps run in order on one record. Step two passes 300, which is too small, so the 4096
  // from step one stays. Zero is accepted and clears the context, and 512 is accepted too.
  // Policies are matched by exact case: "Allowed" falls back to auto just as "other" does.
  const Step steps[] = {
      {"nvidia-0", "forbidden", 4096, "selected", "forbidden", 4096},
      {"nvidia-0", "Allowed", 300, "selected", "auto", 4096},
      {"", "allowed", 0, "auto", "allowed", 0},
      {"", "other", 512, "auto", "auto", 512},
  };
  auto existing = record("x", a, {"front"});
  // Apply resets the layer count to 0 but leaves the backend alone, so both start with values that
  // reveal which one was touched.
  existing.gpu_layers = 40;
  existing.backend = "cuda";
  // w comes first and also serves front, but on model b. Picking the first instance with the role
  // would change the wrong record.
  list = {record("w", b, {"front"}), existing};
  for (const auto& s : steps) {
    r = apply_role_action(list, "front", a2, s.gpu, s.policy, s.context, "apply");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, "x") << "the instance of that model, not the first with the role";
    EXPECT_EQ(list[1].gpu_mode, s.mode);
    EXPECT_EQ(list[1].gpu_ids.empty(), std::string(s.gpu).empty());
    EXPECT_EQ(list[1].manual, !std::string(s.gpu).empty());
    EXPECT_EQ(list[1].cpu_weights, s.weights);
    EXPECT_EQ(list[1].context_tokens, s.expected_context);
    EXPECT_EQ(list[1].gpu_layers, 0u);
    EXPECT_EQ(list[1].backend, "cuda");
  }
  // No instance of the model with the role: a new one; a small context gives 0.
  list = {record("w", b, {"front"})};
  // An empty action is handled like "apply". With no earlier context to keep, the too small 300
  // ends as 0 here, not as a kept value.
  r = apply_role_action(list, "front", a, "nvidia-1", "forbidden", 300, "");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(list.size(), 2u);
  auto made = record(*r, a, {"front"});
  made.gpu_mode = "selected";
  made.gpu_ids = {"nvidia-1"};
  made.cpu_weights = "forbidden";
  made.manual = true;
  EXPECT_EQ(list[1], made);
}

// Relies on no other id being drawn between the two calls, since the second counter must be
// exactly one above the first.
TEST(InstanceIds, UniqueAndOfOneForm) {
  const auto first = new_instance_id();
  const auto second = new_instance_id();
  EXPECT_NE(first, second);
  // The match results hold iterators into first and second, so those strings have to stay alive
  // until the counters are read.
  std::smatch m1, m2;
  const std::regex form(R"(^inst-(\d+)-(\d+)$)");
  ASSERT_TRUE(std::regex_match(first, m1, form)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, form)) << second;
  EXPECT_EQ(std::stoull(m2[2]), std::stoull(m1[2]) + 1) << "one counter for every id";
}

}  // namespace
}  // namespace mvd
