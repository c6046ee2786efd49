// An agent-mode front turn against a real llama-server serving the tiny
// model from a managed runtime package: nothing runs before the turn, the
// turn starts the server, and the window it records is the one the server
// reports on GET /props. The tiny model here answers " bonjour" a few times
// and ends its text (the turn samples at temperature 0.1).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

#include "hardware/placement_store.hpp"
#include "models/capability/capability_cache.hpp"
#include "orchestrator/front_neighbours.hpp"
#include "orchestrator/orchestrator.hpp"
#include "records/json/parse.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;


TEST(FrontLlamaServerTurn, AgentModeStartsTheModelAndTakesItsWindowFromProps) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !*server || !fs::exists(server))
    MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("MVD_DATA_DIR", (dir / "data").string())
      .set("LOCALAPPDATA", (dir / "localappdata").string())
      .set("MVD_MANAGED_RUNTIME_DIR", (dir / "runtime").string())
      .set("MVD_LOCAL_RUNTIME_FILE", (dir / "local-runtime.json").string())
      .unset("MVD_MODEL_CAPABILITY_CACHE")
      .unset("MVD_RUNTIME_SELECTION_FILE")
      .unset("MVD_PRIVACY_FILE");
  fs::create_directories(dir / "data");
  test::real_llama_package(dir / "runtime", server).write_manifest();
  test::write_file(dir / "local-runtime.json", R"({"backend":"cpu"})");
  test::TinyModelSpec spec;
  spec.end_logit_gap = test::kEndingLogitGap;
  // The byte vocabulary spends about one token per character of the front
  // prompt: the model declares room for it, and its planned instance asks for it.
  spec.context_length = 32768;
  const std::string model = test::write_tiny_llama_gguf(dir / "models" / "tiny.gguf", spec).string();
  test::write_file(dir / "data" / "runtime-selection.json",
                   R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + model +
                       R"("},"agent_role":{"runtime_id":"mvd-local-gguf","model_id":")" + model + R"("}})");
  InstanceRecord planned;
  planned.id = "inst-1";
  planned.model_file = model;
  planned.runtime_id = "mvd-local-gguf";
  planned.roles = {"agent"};
  planned.gpu_mode = "auto";
  planned.cpu_weights = "auto";
  planned.backend = "cpu";
  planned.context_tokens = 16384;
  ASSERT_TRUE(save_instance_records({planned}).ok());
  // Random weights fail the probes: the proof is prepared.
  const CapabilityOutcome able{"", true, true, true, true, true, true, true, false};
  ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                        RuntimeStore::make("mvd-local-gguf", "", "", "", std::nullopt), model, able)
                  .ok());
  ASSERT_TRUE(find_cached_capability(model_capability_cache_path(), "mvd-local-gguf", "mvd-local-gguf", model));
  ASSERT_TRUE(running_instance_models().empty());
  ASSERT_FALSE(front::active_context(model));

  auto request = FrontTurnRequest::from_command_arg(
      json::parse(R"({"front_model":"","coding_model":"","num_ctx":100000,"mode":"agent",)"
                  R"("messages":[{"role":"user","content":"Bonjour"}]})")
          .value());
  ASSERT_TRUE(request.ok()) << request.message();
  struct Stop {
    std::string model;
    ~Stop() { (void)stop_model_process(model, true); }
  } stop{model};
  // Unseeded sampling: about one answer in thirty is empty; another turn
  // samples again.
  auto turn = front_turn(request.value());
  for (int again = 0; again < 3 && !turn.ok() && turn.message() == "Réponse Agent vide."; ++again)
    turn = front_turn(request.value());

  ASSERT_TRUE(turn.ok()) << turn.message();
  EXPECT_EQ(turn.value().route, "DIRECT_REPLY");
  EXPECT_NE(turn.value().reply.find("bonjour"), std::string::npos) << turn.value().reply;
  EXPECT_TRUE(turn.value().context_usage.measured);
  ASSERT_EQ(running_instance_models(), std::vector<std::string>{model});
  // The window the turn recorded is the one the server serves.
  auto base = ensure_local_model_serving(model, "agent", true);
  ASSERT_TRUE(base.ok()) << base.message();
  std::string origin = base.value();
  if (origin.ends_with("/v1")) origin.resize(origin.size() - 3);
  httplib::Client client(origin);
  client.set_read_timeout(10, 0);
  auto props = client.Get("/props");
  ASSERT_TRUE(props && props->status == 200) << origin;
  const auto parsed = json::parse(props->body).value();
  const json::Value* settings = parsed.get("default_generation_settings");
  const json::Value* n_ctx = settings && settings->get("n_ctx") ? settings->get("n_ctx") : parsed.get("n_ctx");
  ASSERT_NE(n_ctx, nullptr) << props->body.substr(0, 300);
  ASSERT_TRUE(front::active_context(model));
  EXPECT_EQ(*front::active_context(model), n_ctx->as_number().u64());
  EXPECT_EQ(turn.value().context_usage.context_limit, n_ctx->as_number().u64());
  EXPECT_EQ(n_ctx->as_number().u64(), 16384u);
}

}  // namespace
}  // namespace mvd
