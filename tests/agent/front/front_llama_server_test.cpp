// Front output and compaction schema against a real llama-server serving the
// generated tiny model: its prose answer is a direct reply, the schema is
// accepted as a structured-output format, a built front prompt is answered
// with usage counts that the context usage takes as measured, and chat
// templates of the kinds models ship render the state right before the
// newest user text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/front/compaction_output.hpp"
#include "agent/front/front_context_usage.hpp"
#include "agent/front/front_output.hpp"
#include "agent/front/front_prompt.hpp"
#include "models/context/role_context_table.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/reset_around.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

class FrontLlamaServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // A server of the tiny model with these arguments added; the one before, if
  // any, stopped first.
  void start(const std::vector<std::string>& extra) {
    if (server_) ASSERT_TRUE(server_->stop());
    server_.reset();
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    if (!server || !*server || !std::filesystem::exists(server))
      MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
    test::TinyModelSpec spec;
    spec.context_length = static_cast<std::uint32_t>(context_size());
    const auto model = test::write_tiny_llama_gguf(dir_ / "tiny.gguf", spec);
    auto port = free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = *port;
    std::vector<std::string> args{server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port_),
                                  "-c", std::to_string(context_size()), "-np", "1", "-t", "2", "-ngl", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<test::ServerGroup>(args, dir_ / "server.log");
    ASSERT_TRUE(server_->started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(1, 0);
    probe.set_read_timeout(2, 0);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = probe.Get("/health"); r && r->status == 200) return;
      ASSERT_TRUE(server_->alive()) << test::read_file(dir_ / "server.log");
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "llama-server never became ready\n" << test::read_file(dir_ / "server.log");
  }
  void TearDown() override {
    if (server_) EXPECT_TRUE(server_->stop());
  }
  virtual int context_size() const { return 512; }

  // The answer's status and body of a POST.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto r = client.Post(path, body, "application/json");
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  // The chat answer as a parsed value, with its status.
  std::pair<int, json::Value> chat(const std::string& body) {
    auto [status, text] = post("/v1/chat/completions", body);
    if (status == 0) return {0, json::Value()};
    auto v = json::parse(text);
    return {status, v.ok() ? *v : json::Value(text)};
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ServerGroup> server_;
};

const json::Value* first_message(const json::Value& answer) {
  const json::Value* choices = answer.get("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  return choices->as_array()[0].get("message");
}

TEST_F(FrontLlamaServer, ProseAnswerIsADirectReply) {
  auto [status, answer] =
      chat(R"({"messages":[{"role":"user","content":"Salut"}],"temperature":0,"max_tokens":8,"stream":false})");
  ASSERT_EQ(status, 200) << json::to_compact(answer);
  const json::Value* message = first_message(answer);
  ASSERT_NE(message, nullptr) << json::to_compact(answer);
  const std::string* content = message->get_string("content");
  ASSERT_NE(content, nullptr);
  ASSERT_NE(content->find("bonjour"), std::string::npos) << *content;
  EXPECT_TRUE(message_has_front_output(*message));

  auto parsed = FrontModelOutput::parse_reply(*content);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->route, "DIRECT_REPLY");
  EXPECT_EQ(parsed->reply, std::string(trim_unicode_space(*content)));
  EXPECT_FALSE(parsed->routing_explicit);
  EXPECT_TRUE(parsed->task_drafts.empty());
}

TEST_F(FrontLlamaServer, CompactionSchemaIsAcceptedAsResponseFormat) {
  std::string body;
  json::Writer w(body, false);
  w.begin_object();
  w.key("max_tokens");
  w.u64(16);
  w.key("messages");
  w.value(json::Array{json::Object{{"role", "user"}, {"content", "Résume la conversation."}}});
  w.key("response_format");
  w.value(json::Object{{"type", "json_schema"},
                       {"json_schema", json::Object{{"name", "mvd_response"}, {"schema", compaction_output_schema()}}}});
  w.key("stream");
  w.boolean(false);
  w.key("temperature");
  w.u64(0);
  w.end_object();
  auto [status, answer] = chat(body);
  EXPECT_GE(status, 200);
  EXPECT_LT(status, 300) << json::to_compact(answer);
  EXPECT_FALSE(answer.get("error")) << json::to_compact(answer);
  const json::Value* message = first_message(answer);
  ASSERT_NE(message, nullptr) << json::to_compact(answer);
  // Constrained by the schema, the answer opens as the object it asks for.
  const std::string* content = message->get_string("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(strip_code_fence(*content).rfind("{", 0), 0u) << *content;
}

// An ask-mode turn for the tiny model in a window of 8192.
FrontPromptInput tiny_turn(const json::Value& state, const std::vector<FrontConversationMessage>& conversation) {
  FrontPromptInput input;
  input.model = "tiny";
  input.num_ctx = 8192;
  input.mode = InteractionMode::ask;
  input.conversation = conversation;
  input.coding_model = "tiny";
  input.app_state = &state;
  input.effort = "auto";
  input.agent = "MVD Native";
  input.guardrail = "Aucun";
  return input;
}

// A context wide enough for a whole front prompt.
class FrontPromptLlamaServer : public FrontLlamaServer {
 protected:
  int context_size() const override { return 8192; }
  // Another test may have recorded a running size for the tiny model.
  const test::ResetAround<void (*)()> cleared_{clear_role_contexts_for_tests};
};

TEST_F(FrontPromptLlamaServer, BuiltPromptIsAnsweredAndItsUsageMeasured) {
  auto state = json::parse(R"({"app":{"version":"0.2.3"},"mvd_conversation_role":"front",
                               "workspace_overview":{"files":["Cargo.toml"]}})");
  ASSERT_TRUE(state.ok());
  const std::vector<FrontConversationMessage> conversation{
      {"user", "Bonjour"}, {"assistant", "Bonjour !"}, {"user", "Salut"}};
  FrontPromptInput input = tiny_turn(*state, conversation);
  input.pinned_context = "Réponds court.";
  auto prompt = build_front_prompt(input);
  ASSERT_TRUE(prompt.ok()) << prompt.message();

  std::string body;
  json::Writer w(body, false);
  w.begin_object();
  w.key("max_tokens");
  w.u64(8);
  w.key("messages");
  codec::write(w, prompt->messages);
  w.key("stream");
  w.boolean(false);
  w.key("temperature");
  w.u64(0);
  w.end_object();
  auto [status, answer] = chat(body);
  ASSERT_EQ(status, 200) << json::to_compact(answer);
  const json::Value* reported = answer.get("usage");
  ASSERT_NE(reported, nullptr) << json::to_compact(answer);
  const json::Value* prompt_tokens = reported->get("prompt_tokens");
  ASSERT_TRUE(prompt_tokens && prompt_tokens->is_number()) << json::to_compact(answer);

  const auto usage = front_context_usage(answer, prompt->context_limit, prompt->system_prompt + prompt->state_prompt,
                                         *state, conversation, 0, input.compacted_memory, input.pinned_context);
  EXPECT_TRUE(usage.measured);
  EXPECT_EQ(usage.prompt_tokens, prompt_tokens->as_number().u64());
  EXPECT_GT(usage.prompt_tokens, 0u);
  std::uint64_t sum = 0;
  for (const auto& p : usage.parts) sum += p.tokens;
  EXPECT_EQ(sum, usage.used_tokens);
  EXPECT_EQ(usage.used_tokens, usage.prompt_tokens + usage.completion_tokens);
  EXPECT_EQ(usage.context_limit, 8192u);
}

// Chat templates of the kinds models ship, each given to the server in place
// of the model's own: a second system message mid-conversation would be
// refused by the first, dropped by the second and moved to the top by the
// third; the state inside the newest user message renders where it is in all.
struct TemplateKind {
  const char* name;
  const char* source;
};

const TemplateKind kTemplateKinds[] = {
    {"chatml", "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] + "
               "'<|im_end|>\\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}"},
    // Gemma 2, Mistral: the system text joins the first user turn; roles must alternate.
    {"alternating",
     "{{ bos_token }}{% if messages[0]['role'] == 'system' %}{% set first = messages[0]['content'] + '\\n\\n' %}"
     "{% set loop_messages = messages[1:] %}{% else %}{% set first = '' %}{% set loop_messages = messages %}{% endif %}"
     "{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
     "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}"
     "{% if message['role'] == 'user' %}{{ '[INST] ' + (first if loop.first else '') + message['content'] + ' [/INST]' }}"
     "{% else %}{{ message['content'] + eos_token }}{% endif %}{% endfor %}"},
    // gpt-oss, SmolLM3: only a leading system message is shown.
    {"leading system only",
     "{% if messages[0]['role'] == 'system' %}{{ '<|system|>' + messages[0]['content'] + '\\n' }}{% endif %}"
     "{% for message in messages %}{% if message['role'] == 'user' %}{{ '<|user|>' + message['content'] + '\\n' }}"
     "{% elif message['role'] == 'assistant' %}{{ '<|assistant|>' + message['content'] + '\\n' }}{% endif %}"
     "{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>' }}{% endif %}"},
    // DeepSeek R1 distills: the last system message, at the top.
    {"last system on top",
     "{% set ns = namespace(system='') %}{% for message in messages %}{% if message['role'] == 'system' %}"
     "{% set ns.system = message['content'] %}{% endif %}{% endfor %}{{ bos_token + ns.system }}"
     "{% for message in messages %}{% if message['role'] == 'user' %}{{ '<|User|>' + message['content'] }}"
     "{% elif message['role'] == 'assistant' %}{{ '<|Assistant|>' + message['content'] + eos_token }}{% endif %}"
     "{% endfor %}{% if add_generation_prompt %}{{ '<|Assistant|>' }}{% endif %}"},
};

class FrontPromptTemplates : public FrontLlamaServer {
 protected:
  void SetUp() override {}
  int context_size() const override { return 8192; }

  // The server's rendering of the prompt: the system prompt once, the earlier
  // exchange, then the state and at once the newest text.
  void expect_state_before_newest_text(const FrontPrompt& prompt, const std::string& body) {
    auto [status, text] = post("/apply-template", body);
    ASSERT_EQ(status, 200) << text;
    auto rendered = json::parse(text);
    ASSERT_TRUE(rendered.ok()) << text;
    const std::string* p = rendered->get_string("prompt");
    ASSERT_NE(p, nullptr) << text;
    const auto system = p->find("Tu es l'assistant Discussion local de Mirvalde.");
    const auto earlier = p->find("Bonjour !");
    const auto at = p->find(prompt.state_prompt + "\n\nQuelle version de Mirvalde ?");
    ASSERT_NE(system, std::string::npos) << *p;
    ASSERT_NE(earlier, std::string::npos) << *p;
    ASSERT_NE(at, std::string::npos) << *p;
    EXPECT_LT(system, earlier);
    EXPECT_LT(earlier, at);
    EXPECT_EQ(p->find("ÉTAT DE L'APPLICATION"), at) << *p;
    EXPECT_EQ(p->find("Tu es l'assistant Discussion", system + 1), std::string::npos);
  }
};

TEST_F(FrontPromptTemplates, TheStateRendersRightBeforeTheNewestUserText) {
  auto state = json::parse(R"({"hardware":{"cpu_load_percent":12},"mvd_conversation_role":"front"})");
  ASSERT_TRUE(state.ok());
  const std::vector<FrontConversationMessage> conversation{
      {"user", "Bonjour"}, {"assistant", "Bonjour !"}, {"user", "Quelle version de Mirvalde ?"}};
  FrontPromptInput input = tiny_turn(*state, conversation);
  auto prompt = build_front_prompt(input);
  ASSERT_TRUE(prompt.ok()) << prompt.message();
  std::string body;
  json::Writer w(body, false);
  w.begin_object();
  w.key("messages");
  codec::write(w, prompt->messages);
  w.end_object();

  for (const auto& kind : kTemplateKinds) {
    SCOPED_TRACE(kind.name);
    const auto file = dir_ / "template.jinja";
    test::write_file(file, kind.source);
    start({"--chat-template-file", file.string()});
    if (HasFatalFailure()) return;
    expect_state_before_newest_text(*prompt, body);
  }
}

}  // namespace
}  // namespace mvd
