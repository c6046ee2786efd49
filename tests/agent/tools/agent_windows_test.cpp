// The agent's window, budget and request size for a model named by its file,
// read from the real role context table and a real model-placement.json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/agent_prompt.hpp"
#include "hardware/placement_store.hpp"
#include "models/context/role_context_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Callers vary the id, the model file and the context size; the rest is the same agent instance on
// the managed runtime each time.
InstanceRecord instance(std::string id, std::string model, std::uint32_t context) {
  InstanceRecord r;
  r.id = std::move(id);
  r.model_file = std::move(model);
  r.runtime_id = std::string(kManagedRuntimeId);
  r.roles = {"agent"};
  r.gpu_mode = "auto";
  r.cpu_weights = "auto";
  r.context_tokens = context;
  return r;
}

// The mode is a parameter because it decides whether the context size counts: the same two-GPU
// record saved as "single" gives no window.
SavedPlacement multi_placement(std::string model, std::uint32_t context, std::string mode = "multi") {
  SavedPlacement p;
  p.model_file = std::move(model);
  p.mode = std::move(mode);
  p.backend = "cuda";
  p.gpu_ids = {"nvidia-0", "nvidia-1"};
  p.split_mode = "layer";
  p.tensor_split = {1, 1};
  p.gpu_layers = 99;
  p.context_tokens = context;
  p.manual = true;
  return p;
}

// GoogleTest builds a new fixture for each test, so the records are saved again each time. Members
// are destroyed in reverse order of declaration: env_ goes first, while the directory its variable
// points into still exists.
class AgentWindows : public ::testing::Test {
 protected:
  AgentWindows() {
    // The save calls below take no path, so the variable has to name the temporary file before the
    // first of them runs.
    env_.set("MVD_MODEL_PLACEMENT", (dir_ / "model-placement.json").string());
    EXPECT_TRUE(save_model_placement(multi_placement("/m/multi.gguf", 12288)));
    EXPECT_TRUE(save_model_placement(multi_placement("/m/single.gguf", 9000, "single")));
    // 300 is under the minimum of 512, so this placement is a multi-GPU one and still yields no
    // window.
    EXPECT_TRUE(save_model_placement(multi_placement("/m/small-multi.gguf", 300)));
    EXPECT_TRUE(
        save_instance_records({instance("inst-1", "/m/contract.gguf", 6144), instance("inst-2", "/m/twice.gguf", 4096),
                               instance("inst-3", "/m/twice.gguf", 8192), instance("inst-4", "/m/multi.gguf", 100)}));
    // Recorded in mixed case here and looked up in lower case by the tests.
    record_active_context("Agent-Windows-Actif.gguf", 4096);
    record_active_context("/m/contract.gguf-served", 300);  // below 512: never recorded as active
  }
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(AgentWindows, EachSourceFromTheRecords) {
  struct Case {
    const char* model;
    std::uint32_t preflight;
    bool measured;
    AgentWindow expected;
  };
  // The record for /m/contract.gguf says 6144. A preflight of 6144 keeps the source "contract",
  // 8000 makes it "configured", and 8000 with the flag makes it "measured". A preflight of 300 is
  // ignored even with the flag.
  const Case cases[] = {
      {"agent-windows-actif.gguf", 0, false, {"measured", 4096, true}},  // the table ignores ASCII case
      {"/m/contract.gguf", 0, false, {"contract", 6144, false}},
      {"/m/contract.gguf", 6144, false, {"contract", 6144, false}},
      {"/m/contract.gguf", 8000, false, {"configured", 8000, false}},
      {"/m/contract.gguf", 8000, true, {"measured", 8000, true}},
      {"/m/multi.gguf", 0, false, {"contract", 12288, false}},  // its instance is too small: the placement's size
      {"/m/single.gguf", 0, false, {"unmeasured", 0, false}},   // only a multi-GPU placement counts
      {"/m/small-multi.gguf", 0, false, {"unmeasured", 0, false}},
      {"/m/twice.gguf", 0, false, {"unmeasured", 0, false}},  // two instances: no single contract
      {"/m/twice.gguf", 8192, false, {"configured", 8192, false}},
      {"/m/contract.gguf-served", 0, false, {"unmeasured", 0, false}},
      {"/m/none.gguf", 300, true, {"unmeasured", 0, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent_window_source(c.model, c.preflight, c.measured), c.expected) << c.model << " " << c.preflight;
}

TEST_F(AgentWindows, RequestSizeFollowsTheRecordedWindow) {
  const AgentMessages messages({{"system", std::string(4000, 'a'), {}, {}, {}}});  // 1004 tokens
  // An empty array is written "[]", and text that is not empty counts at least 1, which is how
  // 1004 becomes 1005 below.
  const json::Value no_tools = json::Array{};
  // Contract window 6144: 6144 - 1005 - 256 (the empty tools array counts 1).
  EXPECT_EQ(agent_output_budget("/m/contract.gguf", messages, no_tools), 6144u - 1005u - 256u);
  // No window is known for this name, so the result is the fixed 1024; worked out from the default
  // window of 4096 it would be 4096 - 1005 - 256 = 2835.
  EXPECT_EQ(agent_output_budget("/m/none.gguf", messages, no_tools), 1024u);
  const AgentChatRequest request = agent_generation_options({}, "/m/multi.gguf", messages, no_tools, nullptr);
  EXPECT_EQ(request.context_window, 12288u);
  // 12288 - 1005 - 256 = 11027, cut to the upper limit of 8192.
  EXPECT_EQ(request.max_tokens, 8192u);
  EXPECT_EQ(agent_generation_options({}, "agent-windows-actif.gguf", messages, no_tools, nullptr).context_window,
            4096u);
  EXPECT_EQ(agent_generation_options({}, "/m/none.gguf", messages, no_tools, nullptr).context_window, 4096u);
  EXPECT_EQ(agent_generation_options({}, "/m/none.gguf", messages, no_tools, nullptr).max_tokens, 1024u);
}

// A turn's look-up reads the configured sizes only without an active
// context; the request it gives is the one of the full look-up.
TEST_F(AgentWindows, ATurnsLookUpGivesTheSameRequest) {
  record_active_context("/m/multi-active.gguf", 20000);
  // This model has both an active size and a multi-GPU placement, so here the turn's look-up has a
  // configured size to skip.
  EXPECT_TRUE(save_model_placement(multi_placement("/m/multi-active.gguf", 12288)));
  const AgentMessages messages({{"system", std::string(4000, 'a'), {}, {}, {}}});
  const json::Value no_tools = json::Array{};
  for (const char* model : {"agent-windows-actif.gguf", "/m/contract.gguf", "/m/multi.gguf", "/m/multi-active.gguf",
                            "/m/single.gguf", "/m/twice.gguf", "/m/contract.gguf-served", "/m/none.gguf"}) {
    const ModelContext full = agent_model_context(model), turn = agent_turn_model_context(model);
    EXPECT_EQ(turn.active, full.active) << model;
    // With an active size the two look-ups may differ in configured, so it is compared only
    // without one. What has to agree for each model is the window and the reply size of the two
    // requests.
    if (!full.active) EXPECT_EQ(turn.configured, full.configured) << model;
    const AgentChatRequest a = agent_generation_options({}, full, model, messages, no_tools, nullptr);
    const AgentChatRequest b = agent_generation_options({}, turn, model, messages, no_tools, nullptr);
    EXPECT_EQ(b.context_window, a.context_window) << model;
    EXPECT_EQ(b.max_tokens, a.max_tokens) << model;
  }
  // The 0 shows that the saved 12288 was not looked up, so the 20000 in the request below comes
  // from the active size alone.
  EXPECT_EQ(agent_turn_model_context("/m/multi-active.gguf").configured, 0u) << "no placement read";
  EXPECT_EQ(agent_generation_options({}, agent_turn_model_context("/m/multi-active.gguf"), "/m/multi-active.gguf",
                                     messages, no_tools, nullptr)
                .context_window,
            20000u);
}

TEST(AgentSystemTextLive, TheUserInputDecidesTheBlock) {
  // The explicit string_view matters: a bare literal is a pointer, and C++ prefers the built-in
  // conversion to bool, which would pick the form taking the live flag. Asking what is running,
  // with no facts at hand, brings the general notice.
  const std::string live = agent_system_text(std::string_view("Quelle implémentation tourne ?"), "", "P", "ask");
  EXPECT_NE(live.find("For the running application, a workspace document"), std::string::npos);
  const std::string facts = agent_system_text(std::string_view("Quel est l'état live ?"), " port 8080 ", "P", "ask");
  EXPECT_NE(facts.find("running application: port 8080. If a document"), std::string::npos);
  // A request that does not ask about the running application gets no block even though a fact is
  // passed: the rule follows the prompt directly.
  const std::string plain = agent_system_text(std::string_view("Corrige main.rs"), "port 1", "P", "ask");
  EXPECT_TRUE(plain.starts_with("You are MVD Native. P Pinned text")) << plain;
}

}  // namespace
}  // namespace mvd
