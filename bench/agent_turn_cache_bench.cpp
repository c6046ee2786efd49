// Prompt reuse across the turns of an agent task: a recorded six-turn
// conversation (five tool calls, then the answer) replayed turn by turn
// through the program's own request builders (the task's tools, system text
// and first prompt, each turn's options and the OpenAI-compatible body for
// the managed llama-server) to the real llama-server serving a model of real
// shape. Per turn: the prompt tokens processed and those taken from the
// cache (timings.prompt_n, timings.cache_n), and the time to the first token
// against a bare request of the same messages and tools from the same cache
// state (a second pass after the slot's cache is erased).
// Then six front turns built by the front prompt builder with the page's
// live state of each turn, against the same turns with one state held still
// (what the state, which changes between two polls, costs the cache), and
// the tokens processed with the state in the system prompt as reference.
// Targets: agent turns 2 to 6 reuse at least 90% of the prompt, time to
// first token within 1.2x of the bare request; front turns 2 to 6 reuse at
// least 90% of the previous turn's prompt, time to first token within 1.2x
// of the same turn with the state held still. Needs MVD_LLAMA_SERVER.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/front/front_prompt.hpp"
#include "agent/loop/tool_loop.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/tool_sets.hpp"
#include "net/http.hpp"
#include "platform/process.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The made-up vocabulary spends about a token per character of French text.
constexpr std::uint32_t kContext = 32768;

struct Turn {
  std::string tool, arguments, result;
};

// What the model asked for and what the tools answered, as a task records them.
const std::vector<Turn> kRecorded = {
    {"list_workspace", R"({"path":"."})", "src/\nsrc/parse.cpp\nsrc/parse.hpp\ntests/\ntests/parse_test.cpp\nCMakeLists.txt\n"},
    {"read_file", R"({"path":"tests/parse_test.cpp"})",
     "#include \"parse.hpp\"\n#include <cassert>\nint main() {\n  assert(parse_number(\"42\") == 42);\n"
     "  assert(parse_number(\"-7\") == -7);\n  assert(parse_number(\" 12\") == 12);\n  return 0;\n}\n"},
    {"read_file", R"({"path":"src/parse.cpp"})",
     "#include \"parse.hpp\"\n#include <cstdlib>\nint parse_number(const char* text) {\n  int sign = 1;\n"
     "  if (*text == '-') { sign = -1; ++text; }\n  int value = 0;\n  while (*text >= '0' && *text <= '9') {\n"
     "    value = value * 10 + (*text - '0');\n    ++text;\n  }\n  return sign * value;\n}\n"},
    {"find_text", R"({"query":"parse_number"})",
     "src/parse.hpp:3: int parse_number(const char* text);\nsrc/parse.cpp:3: int parse_number(const char* text) {\n"
     "tests/parse_test.cpp:4:   assert(parse_number(\"42\") == 42);\n"},
    {"run_validation", R"({"command":"ctest"})",
     "1/1 Test #1: parse_test ...***Failed\nAssertion `parse_number(\" 12\") == 12' failed.\n0% tests passed, 1 tests failed out of 1\n"},
};

struct Timed {
  double prompt_n = 0, cache_n = 0, seconds = 0;
  bool ok = false;
};

Timed post(std::uint16_t port, const std::string& body) {
  mvd::net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.no_proxy = true;
  request.total_timeout = std::chrono::minutes(10);
  const auto t0 = Clock::now();
  auto answer = mvd::net::http_request(request);
  Timed out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!answer) {
    std::printf("no answer: %s\n", answer.error().message.c_str());
    return out;
  }
  if (answer->status != 200) {
    std::printf("status %d: %s\n", answer->status, answer->body.substr(0, 300).c_str());
    return out;
  }
  auto doc = mvd::json::parse(answer->body);
  if (!doc.ok()) return out;
  const auto* t = doc->get("timings");
  if (!t || !t->get("prompt_n") || !t->get("cache_n")) return out;
  out.prompt_n = t->get("prompt_n")->as_number().f64();
  out.cache_n = t->get("cache_n")->as_number().f64();
  out.ok = true;
  return out;
}

// Only the time to the first token counts: one token is asked for. Never a
// lone byte token: the server's reading of a tool-enabled answer fails the
// request (500) on one, after its prompt was processed.
std::string one_token(mvd::json::Value body) {
  static const mvd::json::Value kBias = mvd::json::parse(mvd::test::byte_tokens_banned()).value();
  body.as_object().set("max_tokens", mvd::json::Value(1));
  body.as_object().set("stream", mvd::json::Value(false));
  body.as_object().set("logit_bias", kBias);
  return mvd::json::to_compact(body);
}

// The share of a turn's prompt taken from the cache.
double reused_share(const Timed& t) {
  const double total = t.prompt_n + t.cache_n;
  return total > 0 ? t.cache_n / total : 0;
}

std::string bare_of(const mvd::json::Value& body) {
  mvd::json::Object bare;
  bare.set("messages", *body.get("messages"));
  if (const auto* tools = body.get("tools")) bare.set("tools", *tools);
  return one_token(mvd::json::Value(std::move(bare)));
}

bool erase_cache(std::uint16_t port) {
  mvd::net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/slots/0?action=erase";
  request.no_proxy = true;
  auto answer = mvd::net::http_request(request);
  return answer && answer->status == 200;
}

// The bodies sent in order from an empty cache; none when a request fails.
std::optional<std::vector<Timed>> replay(std::uint16_t port, const std::vector<std::string>& bodies) {
  if (!erase_cache(port)) {
    std::printf("agent_turn_cache_bench: the slot's cache could not be erased\n");
    return std::nullopt;
  }
  std::vector<Timed> out;
  for (const auto& body : bodies) {
    out.push_back(post(port, body));
    if (!out.back().ok) {
      std::printf("agent_turn_cache_bench: a turn failed\n");
      return std::nullopt;
    }
  }
  return out;
}

// The live state the page attaches to a front turn: the same settings every
// turn, the hardware figures of that turn's poll.
mvd::json::Value page_state(int turn) {
  auto parsed = mvd::json::parse(R"({"app":{"version":"0.9.0","pagefile_ai_policy":"auto",
    "ram_budget_bytes":17179869184,"agent_connected":true,"execution_provider":"mvd-native",
    "roles":{"front":"qwen2.5-7b-instruct-q4_k_m.gguf","agent":"qwen2.5-coder-7b-q4_k_m.gguf","vision":"","fast":""},
    "active_profile":null,"guardrail_authority":null,"pagefile_total_bytes":null},
    "gpus":[],"disks":[{"model":"Samsung SSD 980","media_type":"SSD","size_bytes":1000204886016}],
    "running_models":{"models":[{"name":"qwen2.5-7b-instruct-q4_k_m.gguf","size_bytes":4683073952}]},
    "hardware":{"cpu":{"name":"AMD Ryzen 7 7700","cores":8,"threads":16},"memory":{"total_bytes":34359738368}},
    "sensor_provider":"linux-sysfs","mvd_conversation_role":"front"})");
  mvd::json::Value state = std::move(parsed).value();
  auto& hardware = state.as_object().find("hardware")->as_object();
  hardware.set("cpu_load_percent", mvd::json::Value(11 + 17 * turn % 60));
  hardware.find("memory")->as_object().set("used_bytes", mvd::json::Value(9100000000LL + 370000000LL * turn));
  hardware.set("cpu_temperature_c", mvd::json::Value(44 + turn % 7));
  return state;
}

// The same turn with the state where the system prompt used to hold it (the
// reference of what the move buys): the state after the configured names,
// the rule among the absolute rules, and the newest user message bare.
std::vector<mvd::OllamaMessage> state_in_system_prompt(std::vector<mvd::OllamaMessage> messages,
                                                       const mvd::FrontPrompt& prompt) {
  const std::string rule_break = "\n\n- Si une source ancienne";
  const auto rule_at = prompt.state_prompt.find(rule_break);
  std::string system = prompt.system_prompt;
  system.insert(system.find("CONTEXTE ÉPINGLÉ PAR L'UTILISATEUR"), prompt.state_prompt.substr(0, rule_at) + "\n\n");
  if (rule_at != std::string::npos) {
    const std::string before = "- Si un fait ne peut pas être vérifié";
    system.insert(system.find(before), prompt.state_prompt.substr(rule_at + 2));
  }
  messages.front().content = system;
  for (auto& m : messages)
    if (m.content.starts_with(prompt.state_prompt + "\n\n")) m.content.erase(0, prompt.state_prompt.size() + 2);
  return messages;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !fs::exists(server)) {
    std::printf("agent_turn_cache_bench: skipped (MVD_LLAMA_SERVER is not set to a llama-server)\n");
    return 0;
  }
  mvd::bench::BenchDir dir("mvd-turn-cache-bench");
  const fs::path model = dir.path / "shaped.gguf";
  // MVD_TURN_CACHE_SMALL=1: a small model of the same kind, for the reuse
  // figures alone (they do not depend on the model's size).
  mvd::test::ShapedModelSpec shape;
  const char* small = std::getenv("MVD_TURN_CACHE_SMALL");
  if (small && std::string(small) == "1")
    shape.layers = 2, shape.embedding = 256, shape.heads = 4, shape.kv_heads = 2, shape.feed_forward = 512;
  shape.context_length = kContext;
  mvd::test::write_shaped_llama_gguf(model, shape);
  fs::create_directories(dir.path / "slots");
  const auto port = mvd::free_loopback_port();
  if (!port) return 1;
  auto spec = mvd::platform::ProcessSpec::of(server, {"--model", model.string(), "--host", "127.0.0.1", "--port",
                                                      std::to_string(*port), "--ctx-size", std::to_string(kContext),
                                                      "--parallel", "1", "--no-webui",
                                                      // the slot actions (the erase between passes) need it
                                                      "--slot-save-path", (dir.path / "slots").string()});
  spec.stdout_mode = mvd::platform::StreamMode::Null;
  spec.stderr_mode = mvd::platform::StreamMode::Null;
  auto child = mvd::platform::ChildProcess::spawn(spec);
  if (!child) return 1;
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  while (Clock::now() < deadline && (*child)->running() && !mvd::loopback_get(*port, "/health"))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!(*child)->running()) {
    std::printf("agent_turn_cache_bench: the server did not start\n");
    return 1;
  }

  // The task as the tool loop starts it.
  mvd::NativeLoopInput in;
  in.request_id = "bench";
  in.task_id = "bench-task";
  in.workspace = (dir.path / "projet").string();
  in.model = model.string();
  in.user_input = "Le test parse_test échoue : corrige parse_number pour qu'il accepte les espaces en tête.";
  in.mode = 3;
  const mvd::TaskToolSet tools = mvd::task_tool_set(in.mode, false, in.workspace, in.user_input);
  const std::string instruction = mvd::agent_instruction_text(in, tools.forbid_changes, false);
  std::string system = mvd::agent_system_text(in.user_input, in.live_facts, instruction, mvd::agent_mode_name(in.mode));
  const mvd::AgentWindow window{"configured", kContext, false};
  const std::uint32_t tool_tokens = mvd::estimate_json_tokens(tools.definitions);
  auto first = mvd::assemble_agent_messages(in, system, tool_tokens, window);
  if (!first.ok()) {
    std::printf("agent_turn_cache_bench: %s\n", first.message().c_str());
    return 1;
  }
  const mvd::ModelContext context{kContext, kContext};
  mvd::OpenAiEndpoint endpoint;
  endpoint.base_url = "http://127.0.0.1:" + std::to_string(*port) + "/v1";
  endpoint.model = in.model;
  const mvd::OpenAiChatTarget target{endpoint, {}, true, mvd::ReasoningControl::enable_thinking};

  // Each turn's body, built as the loop builds it.
  std::vector<mvd::json::Value> bodies;
  mvd::AgentMessages messages = first.value().messages;
  for (std::size_t turn = 0; turn <= kRecorded.size(); ++turn) {
    const auto request = mvd::agent_generation_options({}, context, in.model, messages, tools.definitions, nullptr);
    auto body = mvd::openai_chat_body(mvd::role_chat_request(request), target);
    if (!body.ok()) {
      std::printf("agent_turn_cache_bench: %s\n", body.message().c_str());
      return 1;
    }
    bodies.push_back(std::move(body).value());
    if (turn == kRecorded.size()) break;
    const Turn& t = kRecorded[turn];
    const std::string id = "call_" + std::to_string(turn + 1);
    auto arguments = mvd::json::parse(t.arguments);
    mvd::json::Object function;
    function.set("name", mvd::json::Value(t.tool));
    function.set("arguments", std::move(arguments).value());
    mvd::json::Object call;
    call.set("id", mvd::json::Value(id));
    call.set("function", mvd::json::Value(std::move(function)));
    mvd::OllamaMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = mvd::json::Value(mvd::json::Array{mvd::json::Value(std::move(call))});
    messages.push_back(std::move(assistant));
    mvd::OllamaMessage result;
    result.role = "tool";
    result.content = t.result;
    result.tool_name = t.tool;
    result.tool_call_id = id;
    messages.push_back(std::move(result));
  }

  // Two passes from an empty cache: ours, then the bare bodies.
  std::vector<std::string> our_bodies, bare_bodies;
  for (const auto& body : bodies) our_bodies.push_back(one_token(body)), bare_bodies.push_back(bare_of(body));
  const auto ours_run = replay(*port, our_bodies);
  if (!ours_run) return 1;
  const auto bare_run = replay(*port, bare_bodies);
  if (!bare_run) return 1;
  const std::vector<Timed>& ours = *ours_run;
  const std::vector<Timed>& bare = *bare_run;
  // "previous kept": the share of the previous turn's whole prompt found in
  // the cache, 100% when the builders keep the prefix byte for byte.
  std::printf("%-5s %10s %10s %8s %10s %10s %10s %8s\n", "turn", "processed", "cached", "reused", "prev kept",
              "ttft ms", "bare ms", "ratio");
  bool reuse_met = true, ttft_met = true;
  // A turn's new messages (the call and its result) must be processed
  // whatever the builders do: the turns they alone keep under 90% are named.
  bool whole_prefix = true;
  std::string over;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double reused = reused_share(ours[i]);
    const double ratio = bare[i].seconds > 0 ? ours[i].seconds / bare[i].seconds : 0;
    if (i > 0 && reused < 0.90) reuse_met = false;
    if (i > 0 && ratio > 1.2) ttft_met = false;
    const double previous = i > 0 ? ours[i - 1].prompt_n + ours[i - 1].cache_n : 0;
    if (i > 0 && ours[i].cache_n < previous) whole_prefix = false;
    if (i > 0 && ours[i].prompt_n + ours[i].cache_n > 0 && 1 - reused > 0.10) {
      char part[48];
      std::snprintf(part, sizeof part, "%s%zu (%.1f%% processed)", over.empty() ? "" : ", ", i + 1, 100 * (1 - reused));
      over += part;
    }
    std::printf("%-5zu %10.0f %10.0f %7.1f%% %9.1f%% %10.1f %10.1f %8.2f\n", i + 1, ours[i].prompt_n, ours[i].cache_n,
                reused * 100, previous > 0 ? 100 * std::min(1.0, ours[i].cache_n / previous) : 0.0,
                ours[i].seconds * 1000, bare[i].seconds * 1000, ratio);
  }
  std::printf("targets: turns 2-6 reuse >= 90%% of the prompt (%s); time to first token <= 1.20x the bare request "
              "(%s)\n",
              reuse_met ? "met" : "not met", ttft_met ? "met" : "not met");
  if (!over.empty())
    std::printf("turns processing over 10%% of their prompt: %s; the previous prompt was %s\n",
                over.c_str(), whole_prefix ? "reused whole on every turn" : "not always reused whole");

  // The page's live state changes between two polls: it opens the newest
  // user message, so what came before stays as the previous turn sent it;
  // the same conversation with one state held still is the reference.
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"Bonjour ! Quel modèle répond en ce moment ?",
       R"({"route":"APP_STATE_QUERY","reply":"Le modèle front est qwen2.5-7b-instruct (Q4_K_M), chargé en mémoire.","task_drafts":[]})"},
      {"Et combien de mémoire reste-t-il pour un second modèle ?",
       R"({"route":"APP_STATE_QUERY","reply":"Environ 7 Go restent dans le budget de 16 Go.","task_drafts":[]})"},
      {"Le processeur chauffe-t-il pendant la génération ?",
       R"({"route":"APP_STATE_QUERY","reply":"Le processeur est à 46 °C, sa charge reste modérée.","task_drafts":[]})"},
      {"Peux-tu expliquer pourquoi le test parse_test échoue ?",
       R"({"route":"WORKSPACE_QUERY","reply":"Je dois lire tests/parse_test.cpp et src/parse.cpp avant de répondre.","task_drafts":[]})"},
      {"D'accord, lis-les et dis-moi ce que tu proposes.",
       R"({"route":"TASK","reply":"parse_number ne saute pas les espaces en tête ; je prépare une tâche.","task_drafts":[]})"},
      {"Quel est l'état live de l'application avant de lancer la tâche ?", ""},
  };
  // [0] as sent, [1] the state held still, [2] as sent with the state in the system prompt.
  std::vector<std::vector<std::string>> front_bodies(3);
  std::size_t state_chars = 0;
  for (int held = 0; held < 2; ++held) {
    std::vector<mvd::FrontConversationMessage> conversation;
    for (std::size_t turn = 0; turn < exchanges.size(); ++turn) {
      conversation.push_back({"user", exchanges[turn].first});
      const mvd::json::Value state = page_state(held ? 0 : static_cast<int>(turn));
      mvd::FrontPromptInput front;
      front.model = in.model;
      front.num_ctx = kContext;
      front.mode = mvd::InteractionMode::ask;
      front.conversation = conversation;
      front.workspace = in.workspace;
      front.coding_model = in.model;
      front.app_state = &state;
      front.effort = "balanced";
      front.agent = "mvd-native";
      front.guardrail = "aucun";
      auto prompt = mvd::build_front_prompt(front);
      if (!prompt.ok()) {
        std::printf("agent_turn_cache_bench: %s\n", prompt.message().c_str());
        return 1;
      }
      state_chars = std::max(state_chars, prompt.value().state_prompt.size());
      mvd::RuntimeChatRequest request;
      request.model = in.model;
      request.temperature = 0.1F;
      request.num_ctx = prompt.value().context_limit;
      request.kind = mvd::ChatKind::agent;
      for (int before = 0; before < (held ? 1 : 2); ++before) {
        request.messages =
            before ? state_in_system_prompt(prompt.value().messages, prompt.value()) : prompt.value().messages;
        auto body = mvd::openai_chat_body(request, target);
        if (!body.ok()) {
          std::printf("agent_turn_cache_bench: %s\n", body.message().c_str());
          return 1;
        }
        front_bodies[before ? 2 : held].push_back(one_token(body.value()));
      }
      if (!exchanges[turn].second.empty()) conversation.push_back({"assistant", exchanges[turn].second});
    }
  }
  // Interleaved passes (changing, held, changing, held), each from an empty
  // cache; a turn's figures are the median of its passes.
  constexpr int kFrontPasses = 2;
  std::vector<std::vector<Timed>> sent_passes, held_passes;
  for (int pass = 0; pass < kFrontPasses; ++pass) {
    auto sent = replay(*port, front_bodies[0]);
    if (!sent) return 1;
    sent_passes.push_back(std::move(*sent));
    auto held = replay(*port, front_bodies[1]);
    if (!held) return 1;
    held_passes.push_back(std::move(*held));
  }
  const auto seconds_of = [](const std::vector<std::vector<Timed>>& passes, std::size_t turn) {
    std::vector<double> v;
    for (const auto& p : passes) v.push_back(p[turn].seconds);
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  // Token counts only: they do not move with the machine's load.
  const auto before_run = replay(*port, front_bodies[2]);
  if (!before_run) return 1;
  const std::vector<Timed>& before = *before_run;
  const std::vector<Timed>& sent = sent_passes.front();
  const std::vector<Timed>& held_still = held_passes.front();
  std::printf("front turns (the page's live state at the head of the newest user message), as sent and with "
              "the state held still (times: medians of %d interleaved passes):\n",
              kFrontPasses);
  std::printf("%-5s %10s %10s %8s %10s %10s %12s %12s %10s %8s %14s\n", "turn", "processed", "cached", "reused",
              "prev kept", "ttft ms", "held: proc.", "held: reused", "held: ms", "ratio", "before: proc.");
  bool front_reuse_met = true, front_ttft_met = true;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& a = sent[i];
    const auto& b = held_still[i];
    const double previous = i > 0 ? sent[i - 1].prompt_n + sent[i - 1].cache_n : 0;
    const double kept = previous > 0 ? std::min(1.0, a.cache_n / previous) : 0;
    const double ms = 1000 * seconds_of(sent_passes, i), held_ms = 1000 * seconds_of(held_passes, i);
    const double ratio = held_ms > 0 ? ms / held_ms : 0;
    if (i > 0 && kept < 0.90) front_reuse_met = false;
    if (i > 0 && ratio > 1.2) front_ttft_met = false;
    std::printf("%-5zu %10.0f %10.0f %7.1f%% %9.1f%% %10.1f %12.0f %11.1f%% %10.1f %8.2f %14.0f\n", i + 1, a.prompt_n,
                a.cache_n, 100 * reused_share(a), 100 * kept, ms, b.prompt_n, 100 * reused_share(b), held_ms, ratio,
                before[i].prompt_n);
  }
  std::printf("targets: front turns 2-6 reuse >= 90%% of the previous prompt (%s); time to first token <= 1.20x the "
              "state held still (%s)\n",
              front_reuse_met ? "met" : "not met", front_ttft_met ? "met" : "not met");
  std::printf("each turn processes anew the state (%zu bytes at most) and the newest exchange; \"before\": the state "
              "in the system prompt, where the whole conversation after it is processed again\n",
              state_chars);
  return 0;
}
