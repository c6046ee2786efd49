// The model step of an agent turn against the scripted agent model, reached
// through the real role chat dispatch and the OpenAI-compatible client: how
// each kind of reply ends the step, the token accounting and usage notes,
// the output-budget event, a hung model ended by a cancel, and the bodies a
// strict server would accept (tool answers matching their calls, no empty
// tools, an integer max_tokens).
#include "agent/loop/agent_model_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_registry.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "agent/tools/tool_results.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/openai_endpoint.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

OllamaMessage msg(std::string role, std::string content) {
  OllamaMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

using namespace std::chrono_literals;
using test::AgentCall;
using test::AgentTurn;

// Calls value() without looking at the parse result, so it is meant for literals that are known to
// be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// An empty array rather than a null value: a caller that offers no tools still passes this, and
// NoToolsOfferedSendsNeitherToolsNorToolChoice expects the key to vanish from the body instead of
// being sent as [].
const json::Value kNoTools = json::Value(json::Array{});
// Exactly one function tool, which the wire test counts in each body it sent. It lives at
// namespace scope so that the fixture can hold a plain pointer to it.
const json::Value kReadTools = parse(
    R"([{"type":"function","function":{"name":"read_file","description":"Read a file",)"
    R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])");

// Keeps the order in which the events were recorded. Tests compare the whole list, so an extra,
// missing or reordered event fails them, not just an absent kind.
std::vector<std::string> kinds(const std::string& request_id) {
  std::vector<std::string> out;
  for (const auto& e : task_activity(request_id)) out.push_back(e.kind);
  return out;
}

// The same activity list narrowed to one kind, with the text of each event. Across several turns
// of one request id it yields one entry per turn, in order.
std::vector<std::string> details(const std::string& request_id, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : task_activity(request_id))
    if (e.kind == kind) out.push_back(e.detail);
  return out;
}

// One task's fields, bound to the agent role served by the stand-in.
class ModelTurnTest : public ::testing::Test {
 protected:
  // Points the data directory at the temporary one and clears three variables, so that values
  // inherited from the shell running the tests do not reach the code.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir.path() / "data").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_MODEL_RESIDENCY_FILE");
    std::filesystem::create_directories(dir.path() / "data");
    // Written before any turn runs: the role dispatch finds the scripted model through this file,
    // under the model name agent-m that fresh_task also puts in the input.
    test::write_file(dir.path() / "data" / "runtime-selection.json", model.selection_json("agent-m"));
    fresh_task();
  }

  // A new task with the same stand-in.
  void fresh_task() {
    // Shared by every test in the process, so a request id is not used twice and its activity list
    // starts empty. The first task gets "turn-1" and, since the counter is only read the second
    // time, "task-1".
    static std::atomic<int> next{0};
    input.request_id = "turn-" + std::to_string(++next);
    input.task_id = "task-" + std::to_string(next);
    input.model = "agent-m";
    input.user_input = "Explique src/app.js.";
    // A new control each time; a cancel made on an earlier task would otherwise end the next one
    // too.
    input.control = std::make_shared<TaskControl>();
    // Only the fields set in this method start over. Tools, settings, window, context, traces and
    // the dependency fields keep what a test gave them, and so does the reply script of the
    // scripted model.
    messages = AgentMessages();
    usage = AgentContextUsage{};
    budget = LoopBudget::start(1, false);
    reply = ModelReply{};
    status = "completed";
    answer.clear();
    // These three start away from 0 and false on purpose of the check in
    // CallsAreKeptAndTheTurnFieldsCleared: a step that left them alone would be noticed there.
    repeated = 3;
    new_call = true;
    turn_stop = true;
    // Two messages, matching prompt_message_count in view(). Tests index from here: the first
    // message a step adds is messages[2].
    messages.push_back(msg("system", "You are MVD Native."));
    messages.push_back(msg("user", input.user_input));
  }

  // Built anew for each turn, so a test changes the fixture's fields first and then calls turn().
  // What the step writes, such as status, answer, reply, messages and budget, lands in the fixture
  // itself, where the test reads it afterwards. The tool token count is worked out from the same
  // array that is offered, so the two cannot drift apart.
  ModelTurnView view() {
    return ModelTurnView{.input = input,
                         .settings = settings,
                         .window = window,
                         .prompt_message_count = 2,
                         .tools_json = *tools,
                         .tool_tokens = estimate_json_tokens(*tools),
                         .messages = messages,
                         .context_usage = usage,
                         .budget = budget,
                         .reply = reply,
                         .status = status,
                         .answer = answer,
                         .repeated_calls = repeated,
                         .new_call_this_turn = new_call,
                         .turn_stop = turn_stop,
                         .traces = traces,
                         .applied_any = applied_any,
                         .dependency_usage_mode = dependency_mode,
                         .turn_tools_json = turn_tools,
                         .dependency_usage_messages = dependency_messages,
                         .model_context = context};
  }
  // Uses the default chat function, which goes over HTTP to the scripted model. Tests that need to
  // watch or disturb the call pass their own AgentChat to run_model_turn instead.
  ModelTurn turn() { return run_model_turn(view()); }

  // Members are destroyed in reverse order, so the declaration order matters: the scripted model
  // goes first, then the environment helper, and the directory last.
  test::TempDir dir;
  test::ScopedEnv env;
  test::ScriptedAgentModel model;
  NativeLoopInput input;
  GenerationSettings settings;
  AgentWindow window;  // unmeasured: no window check
  // A pointer so that a test can switch to kNoTools. It is followed each time view() runs, so the
  // switch must come before that call.
  const json::Value* tools = &kReadTools;
  AgentMessages messages;
  AgentContextUsage usage;
  LoopBudget budget = LoopBudget::start(1, false);
  ModelReply reply;
  std::string status = "completed";
  std::string answer;
  std::uint32_t repeated = 3;
  bool new_call = true;
  bool turn_stop = true;
  std::vector<ToolTrace> traces;
  bool applied_any = false;
  bool dependency_mode = false;
  json::Value turn_tools;
  std::vector<OllamaMessage> dependency_messages;
  // Present but without a recorded active window. That is the case in which the request asks for
  // 1024 output tokens, the number the usage notes below repeat.
  std::optional<ModelContext> context = ModelContext{};
};

// Runs a table of replies, each on a new task but against one shared scripted model. Besides the
// outcome it checks the status, the user-facing text, the recorded events and whether the
// conversation grew.
TEST_F(ModelTurnTest, EachReplyEndsTheStepAsItSays) {
  struct Row {
    const char* name;
    AgentTurn turn;
    ModelTurn outcome;
    const char* status;
    const char* answer;
    bool received;  // model.response_received recorded
  };
  // A finish reason of "length" ends the step even when a call came with it: the arguments stop at
  // "src/ap, so the call is cut off and must not run. Visible text is trimmed and put behind a
  // notice. In the rows that end as an answer, status and answer stay as fresh_task left them, the
  // text remaining in the reply. A tool_calls value that is an object rather than an array counts
  // as no call.
  const Row rows[] = {
      {"plain answer", AgentTurn::answer("Voici la réponse."), ModelTurn::answer, "completed", "", true},
      {"calls", AgentTurn::tool_calls({{"call_1", "read_file", R"({"path":"src/app.js"})"}}), ModelTurn::tool_calls,
       "completed", "", true},
      {"length with a call", AgentTurn::tool_calls({{"call_1", "read_file", R"({"path":"src/ap)"}}, "length"),
       ModelTurn::ended, "generation_limit",
       "La génération a été coupée avant la fin du fichier. Aucun fichier incomplet n'a été écrit. Vous pouvez "
       "demander de reprendre.",
       true},
      {"length with content", AgentTurn::answer("  Le fichier définit  ", "length"), ModelTurn::ended,
       "generation_limit", "La génération a été coupée avant la fin. Le texte suivant est incomplet.\n\nLe fichier définit",
       true},
      {"length, nothing visible", AgentTurn::answer("", "length"), ModelTurn::ended, "generation_limit",
       "La génération a atteint la limite de sortie avant une réponse visible. Ce n'est pas une validation. Les "
       "fichiers déjà écrits, s'il y en a, restent en place.",
       true},
      {"tool_calls as an object", AgentTurn::raw_message(parse(R"({"role":"assistant","content":"Fini.",)"
                                                               R"("tool_calls":{"id":"c"}})")),
       ModelTurn::answer, "completed", "", true},
      {"HTTP 500", AgentTurn::http(500, "internal failure"), ModelTurn::ended, "model-error",
       "La lecture ou la réponse n'a pas abouti.", false},
      {"HTTP 504 upstream timeout", AgentTurn::http(504, "upstream timeout"), ModelTurn::ended, "generation_timeout",
       "La génération a été interrompue avant une réponse visible. Ce n'est pas une réponse à la question.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_task();  // the stand-in and its records stay
    // The count runs on across rows, so each row compares with its own start. Exactly one more
    // request also shows that a 500 or 504 is not retried within the step.
    const std::size_t before = model.chat_count();
    model.push(row.turn);
    EXPECT_EQ(turn(), row.outcome);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(model.chat_count(), before + 1);
    // The start event is recorded for every row, the other two only once a reply came back, in
    // this order. An HTTP failure therefore leaves a single event.
    std::vector<std::string> expected{"model.request_started"};
    if (row.received) expected.insert(expected.end(), {"model.response_received", "model.output_budget"});
    EXPECT_EQ(kinds(input.request_id), expected);
    // Only a reply whose calls are taken up adds the assistant message.
    EXPECT_EQ(messages.size(), row.outcome == ModelTurn::tool_calls ? 3u : 2u);
  }
  // Past the script the stand-in answers 500 "script exhausted": a model error.
  fresh_task();
  EXPECT_EQ(turn(), ModelTurn::ended);
  EXPECT_EQ(status, "model-error");
  // One request past the script in total, so each row used up the one reply pushed for it.
  EXPECT_EQ(model.exhausted_count(), 1u);
  EXPECT_TRUE(model.violations().empty()) << model.violations().front();
}

// Covers three shapes of call id in one reply: a usual one, an empty one and one padded with
// spaces. The raw reply keeps what the model sent, while the stored assistant message gets usable
// ids.
TEST_F(ModelTurnTest, CallsAreKeptAndTheTurnFieldsCleared) {
  model.push(AgentTurn::tool_calls({{"call_1", "read_file", R"({"path":"src/app.js"})"},
                                    {"", "read_file", R"({"path":"src/util.js"})"},
                                    {" call_3 ", "list_workspace", "{}"}})
                 .with_content("Je lis."));
  // Has to stop the test on failure, because the lines after it index into the calls and into
  // messages[2], which exists only when the calls were taken up.
  ASSERT_EQ(turn(), ModelTurn::tool_calls);
  ASSERT_EQ(reply.tool_calls.size(), 3u);
  EXPECT_EQ(json::to_compact(*reply.tool_calls[0].get("id")), R"("call_1")");
  EXPECT_EQ(reply.tool_calls[1].get("id"), nullptr);  // the reply as given
  EXPECT_EQ(reply.finish_reason, "tool_calls");
  // fresh_task set these to 3, true and true, so the values seen here were written by the step.
  EXPECT_EQ(repeated, 0u);
  EXPECT_FALSE(new_call);
  EXPECT_FALSE(turn_stop);
  // The assistant message: its text and every call with the id its answer will carry.
  const OllamaMessage& kept = messages[2];
  EXPECT_EQ(kept.role, "assistant");
  EXPECT_EQ(kept.content, "Je lis.");
  ASSERT_TRUE(kept.tool_calls);
  std::vector<std::string> ids;
  // The placeholder keeps the list at one entry per call, so a missing id shows up at its position
  // instead of shifting the rest.
  for (const auto& c : kept.tool_calls->as_array()) ids.push_back(c.get_string("id") ? *c.get_string("id") : "<none>");
  // The empty id is replaced by the function name, read_file, and " call_3 " loses its spaces.
  EXPECT_EQ(ids, (std::vector<std::string>{"call_1", "read_file", "call_3"}));
  // The token count stored beside the message must include its tool calls; total_tokens() is later
  // used as the prompt estimate, which would otherwise come out too low.
  EXPECT_EQ(messages.tokens(2), estimate_message_tokens(kept));
}

TEST_F(ModelTurnTest, ToolAnswersMatchTheirCallsOnTheWire) {
  // A call without an id: the assistant message and its tool answer both
  // carry the tool name, so a strict server accepts the next request.
  model.push(AgentTurn::tool_calls({{"call_1", "read_file", R"({"path":"src/app.js"})"},
                                    {"", "read_file", R"({"path":"src/util.js"})"}}));
  model.push(AgentTurn::answer("Les deux fichiers sont lus."));
  // The first turn adds the assistant message. The tool answers must follow it before the second
  // turn, which sends the whole conversation again.
  ASSERT_EQ(turn(), ModelTurn::tool_calls);
  // The id comes from read_tool_call_head on the raw call, not from the stored message. Both must
  // apply the same rule: the second call has no id, so each side has to arrive at "read_file" by
  // itself.
  for (const auto& call : reply.tool_calls)
    wrap_tool_result(messages, "read_file", "contenu", read_tool_call_head(call).call_id);
  ASSERT_EQ(turn(), ModelTurn::answer);
  EXPECT_TRUE(model.violations().empty()) << model.violations().front();
  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json::Array& sent = bodies[1].get("messages")->as_array();
  // System, user, assistant and the two tool answers. The checks below index up to 4, so a shorter
  // list must stop the test.
  ASSERT_EQ(sent.size(), 5u);
  // Compared byte for byte. The arguments travel as a JSON string with escaped quotes, not as a
  // nested object, and the filled-in id "read_file" is on the wire too.
  EXPECT_EQ(json::to_compact(*sent[2].get("tool_calls")),
            R"([{"function":{"arguments":"{\"path\":\"src/app.js\"}","name":"read_file"},"id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"{\"path\":\"src/util.js\"}","name":"read_file"},"id":"read_file","type":"function"}])");
  EXPECT_EQ(json::to_compact(*sent[3].get("tool_call_id")), R"("call_1")");
  EXPECT_EQ(json::to_compact(*sent[4].get("tool_call_id")), R"("read_file")");
  // The Ollama route names the function instead, as its API has it.
  auto ollama = ollama_chat_body("agent-m", messages.messages(), 4096, std::nullopt, "5m", 0.1f, kReadTools,
                                 std::nullopt, 1024, NativeReasoning{});
  // Built directly from the same conversation, without a request, to show that one stored form
  // serves both routes.
  ASSERT_TRUE(ollama.ok()) << ollama.message();
  const json::Array& local = ollama->get("messages")->as_array();
  ASSERT_EQ(local.size(), 5u);
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(json::to_compact(*local[i].get("tool_name")), R"("read_file")");
    EXPECT_EQ(local[i].get("tool_call_id"), nullptr);
  }
  for (const auto& body : bodies) {
    // Checked on both requests. A value written as 1024.0 would be a number as well, but not an
    // unsigned integer, and the scripted model refuses that form.
    ASSERT_NE(body.get("max_tokens"), nullptr);
    EXPECT_TRUE(body.get("max_tokens")->as_number().is_u64()) << json::to_compact(body);
    EXPECT_EQ(body.get("tools")->as_array().size(), 1u);
  }
}

TEST_F(ModelTurnTest, NoToolsOfferedSendsNeitherToolsNorToolChoice) {
  // Set before turn(), since view() takes both the tool array and its token count through this
  // pointer.
  tools = &kNoTools;
  model.push(AgentTurn::answer("Il fait beau."));
  ASSERT_EQ(turn(), ModelTurn::answer);
  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The key has to be absent, not empty: the scripted model answers 400 to an empty tools array.
  EXPECT_EQ(bodies[0].get("tools"), nullptr) << json::to_compact(bodies[0]);
  EXPECT_EQ(bodies[0].get("tool_choice"), nullptr);
  EXPECT_TRUE(model.violations().empty()) << model.violations().front();
}

TEST_F(ModelTurnTest, TokensAndUsageNotes) {
  // Measured counts above 32 bits are held at the maximum; the note is written once.
  model.push(AgentTurn::answer("un").with_usage(5000000000ull, 7));
  // Four replies are queued and taken in order by four turns on one task: full usage twice, then a
  // prompt count alone, then nothing. The usage note keeps growing over the turns, so every later
  // check repeats the earlier pieces.
  model.push(AgentTurn::answer("deux").with_usage(120, 8));
  model.push(AgentTurn::answer("trois").with_usage(parse(R"({"prompt_tokens":90})")));
  model.push(AgentTurn::answer("quatre").without_usage());

  ASSERT_EQ(turn(), ModelTurn::answer);
  // 5000000000 does not fit in 32 bits. Cut off it would become 705032704, a believable but wrong
  // count; held at the limit it is 4294967295.
  EXPECT_EQ(reply.last_prompt_tokens, 4294967295u);
  EXPECT_EQ(reply.last_completion_tokens, 7u);
  EXPECT_EQ(usage.prompt_tokens, 4294967295u);
  EXPECT_EQ(usage.completion_tokens, 7u);
  // The sum is held as well: 4294967295 plus 7 would wrap round to 6 and make a spent budget look
  // almost unused.
  EXPECT_EQ(budget.tokens_used, 4294967295u);
  // The usage record's note starts empty here (no prompt built in this test).
  const std::string measured =
      " Prompt mesuré par le runtime : 4294967295 jetons. Les parts restent une estimation caractères / 4, sans "
      "marge numérique : aucune paire caractères/jetons n'a été archivée.";
  const std::string runtime1 = " Runtime : max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=7.";
  EXPECT_EQ(usage.note, measured + runtime1);

  // Reset so that the next check sees one reply's charge alone; a total already at the maximum
  // could not show it.
  budget.tokens_used = 0;
  ASSERT_EQ(turn(), ModelTurn::answer);
  EXPECT_EQ(reply.last_prompt_tokens, 120u);
  EXPECT_EQ(usage.completion_tokens, 8u);
  // 120 prompt tokens plus 8 completion tokens, both measured.
  EXPECT_EQ(budget.tokens_used, 128u);
  const std::string runtime2 = " Runtime : max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=8.";
  EXPECT_EQ(usage.note, measured + runtime1 + runtime2);  // no second "Prompt mesuré" note

  // No completion count: the estimate stands in, the partial note once, "unknown" in the event.
  budget.tokens_used = 0;
  ASSERT_EQ(turn(), ModelTurn::answer);
  EXPECT_EQ(reply.last_prompt_tokens, 90u);
  // The missing count is reported as 0 here, while the budget is charged with an estimate. The two
  // fields answer different questions and must not be merged.
  EXPECT_EQ(reply.last_completion_tokens, 0u);
  const std::uint32_t completion_estimate = text_token_estimate(json::to_compact(reply.response_message));
  // The measured prompt count is kept and only the missing half is estimated, from the compact
  // JSON of the reply message rather than from its text alone.
  EXPECT_EQ(budget.tokens_used, 90u + completion_estimate);
  const std::string partial = " Budget de tâche partiellement estimé : usage du fournisseur incomplet.";
  const std::string runtime3 =
      " Runtime : max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=unknown.";
  // The partial note is added before this turn's runtime note; comparing the full string fixes
  // that order.
  EXPECT_EQ(usage.note, measured + runtime1 + runtime2 + partial + runtime3);

  // No usage at all: both counts are estimates, the counts of the last reply reset.
  budget.tokens_used = 0;
  ASSERT_EQ(turn(), ModelTurn::answer);
  EXPECT_EQ(reply.last_prompt_tokens, 0u);
  EXPECT_EQ(reply.last_completion_tokens, 0u);
  // With no usage the prompt is estimated as conversation plus offered tools. It can be computed
  // after the turn because a plain answer adds no message, so the total is still that of the
  // request.
  const std::uint32_t prompt_estimate = messages.total_tokens() + estimate_json_tokens(kReadTools);
  EXPECT_EQ(budget.tokens_used,
            prompt_estimate + text_token_estimate(json::to_compact(reply.response_message)));
  // First and last position agree, so the partial note occurs once although two turns had
  // incomplete usage.
  EXPECT_EQ(usage.note.find(partial), usage.note.rfind(partial));
  // One event per turn, with the same text as the runtime part of the note. A missing count reads
  // "unknown", not 0.
  EXPECT_EQ(details(input.request_id, "model.output_budget"),
            (std::vector<std::string>{"max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=7",
                                      "max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=8",
                                      "max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=unknown",
                                      "max_tokens_sent=1024;finish_reason=stop;completion_tokens_reported=unknown"}));
}

// Checks the output limit that reaches the wire for pairs of work effort and recorded window. The
// rows share one task, which works because plain answers leave the conversation at two messages.
TEST_F(ModelTurnTest, TheRequestFollowsTheEffortAndTheRecordedWindow) {
  struct Row {
    std::uint8_t effort;
    std::optional<std::uint32_t> active;
    std::uint32_t max_tokens;  // as sent
    std::uint32_t window;      // num_ctx bound
  };
  // Effort 1 with the read tools: the cap is 8192; a window of 16384 leaves
  // more than that; with no known window the budget is 1024; effort 0 caps at 2048.
  for (const Row& row : {Row{1, 16384, 8192, 16384}, Row{1, std::nullopt, 1024, 4096}, Row{0, 16384, 2048, 16384},
                         Row{3, 300, 1024, 4096}}) {
    // Prints 0 for an absent window, so a failing row can still be told from the others by its
    // effort and window.
    SCOPED_TRACE(testing::Message() << "effort " << int(row.effort) << " active " << row.active.value_or(0));
    settings.work_effort = row.effort;
    context = ModelContext{row.active, 0};
    model.push(AgentTurn::answer("ok"));
    // Taken before the turn, which makes it the index of this row's body in the list of all
    // bodies.
    const std::size_t n = model.chat_count();
    ASSERT_EQ(turn(), ModelTurn::answer);
    const json::Value body = model.bodies().at(n);
    EXPECT_EQ(json::to_compact(*body.get("max_tokens")), std::to_string(row.max_tokens));
    // The temperature is a 32-bit 0.1 widened to a double, and this is its exact printed form.
    // Holding it as a double from the start would print 0.1 and fail here.
    EXPECT_EQ(json::to_compact(*body.get("temperature")), "0.10000000149011612");
    EXPECT_EQ(*body.get_string("model"), "agent-m");
    // The response carries the limit that was sent, so later code can report it without working it
    // out again.
    EXPECT_EQ(reply.response.get("mvd_request_max_tokens")->as_number().u64(), row.max_tokens);
  }
}

// The window check comes between the start event and the request, so an oversized prompt costs no
// call to the model.
TEST_F(ModelTurnTest, APromptThatNoLongerFitsIsNeverSent) {
  // A measured window of 600 tokens. The message added next has 4000 characters, about 1000 tokens
  // at four characters each, so it cannot fit whatever the other messages need.
  window = AgentWindow{"measured", 600, true};
  messages.push_back(msg("user", std::string(4000, 'x')));
  ASSERT_EQ(turn(), ModelTurn::ended);
  EXPECT_EQ(status, "context_overflow");
  // rfind with position 0 tests for a prefix: the text must open with this sentence, and more may
  // follow it.
  EXPECT_EQ(answer.rfind("Le contexte nécessaire ne tient pas dans la fenêtre Agent de 600 jetons.", 0), 0u) << answer;
  // The note starts empty in this test, so it ends up equal to the text shown to the user.
  EXPECT_EQ(usage.note, answer);
  EXPECT_EQ(model.chat_count(), 0u);
  EXPECT_EQ(kinds(input.request_id), std::vector<std::string>{"model.request_started"});
}

TEST_F(ModelTurnTest, AHungModelEndsOnCancelBeforeItWouldAnswer) {
  // The control the task registry holds for the request, cancelled by id.
  (void)runtime_task_prepare(input.request_id, input.task_id);
  // Prepare has to come first, because the registry creates the control there. The step must watch
  // this very object, or the cancel by request id would not reach it.
  input.control = task_control_handle(input.request_id);
  ASSERT_TRUE(input.control);
  model.push(AgentTurn::hold());
  // Waits until the scripted model has received the request, so the cancel lands while the step is
  // waiting for the reply and not before it was sent.
  std::thread canceller([&] {
    if (model.wait_for_chats(1, 20s)) (void)runtime_task_cancel(input.request_id);
  });
  const auto started = std::chrono::steady_clock::now();
  const ModelTurn outcome = turn();
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the checks: a std::thread destroyed while still joinable terminates the whole
  // test program.
  canceller.join();
  (void)runtime_task_finish(input.request_id);
  EXPECT_EQ(outcome, ModelTurn::ended);
  EXPECT_EQ(status, "cancelled");
  EXPECT_EQ(answer, "");
  // The hold never ends by itself: coming back at all means the cancel ended it.
  EXPECT_LT(took, 20s);
  // The connection itself must be closed. Returning early while the request lived on in the
  // background would pass the time limit but fail here.
  EXPECT_TRUE(model.peer().wait_for_client_closes(1, 10s));
  EXPECT_EQ(kinds(input.request_id), std::vector<std::string>{"model.request_started"});
}

TEST_F(ModelTurnTest, AReplyThatArrivesAfterACancelIsDropped) {
  // The cancel lands while a delayed answer is on its way.
  model.push(AgentTurn::answer("trop tard").after(300ms));
  // Cancels the control directly, without the registry. The request has then arrived and its
  // answer is held back for 300 ms, which leaves time for the cancel to come first.
  std::thread canceller([&] {
    if (model.wait_for_chats(1, 20s)) input.control->cancel();
  });
  EXPECT_EQ(turn(), ModelTurn::ended);
  // Must happen before fresh_task below, which replaces the input.control that the thread reads.
  canceller.join();
  EXPECT_EQ(status, "cancelled");
  EXPECT_EQ(answer, "");

  // A client that hands the reply back all the same: the step still drops it.
  fresh_task();
  // Lets the real call finish and only then cancels, so the step gets a good reply together with a
  // cancelled control. This needs a check after the chat function returns; one made only before or
  // during the call would accept the reply.
  const AgentChat late = [&](const AgentChatRequest& request) {
    auto answered = agent_role_chat(request);
    input.control->cancel();
    return answered;
  };
  model.push(AgentTurn::answer("trop tard"));
  EXPECT_EQ(run_model_turn(view(), late), ModelTurn::ended);
  EXPECT_EQ(status, "cancelled");
  EXPECT_EQ(answer, "");
  // The dropped reply leaves no received event and no output-budget event, and the conversation
  // stays at its two messages.
  EXPECT_EQ(kinds(input.request_id), std::vector<std::string>{"model.request_started"});
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(ModelTurnTest, DisplayedTextNoteAfterAnUnreadBrowserAction) {
  input.user_input = "Clique sur Envoyer et dis le texte affiché.";
  // A successful click with no page read after it. Together with a request for the displayed text,
  // this is what brings the note about the unchecked result.
  traces.push_back(ToolTrace{"browser_click", "{}", "ok", input.request_id, input.task_id, "", "", 0});
  model.push(AgentTurn::answer("Le bouton", "length"));
  ASSERT_EQ(turn(), ModelTurn::ended);
  EXPECT_EQ(status, "generation_limit");
  const std::string note =
      "\n\nLe résultat visuel n’a pas été vérifié. Les actions déjà confirmées restent enregistrées. Le clic n’a pas "
      "été répété.";
  // Guards the next line: the sizes are unsigned, so a shorter answer would make the subtraction
  // wrap and substr throw.
  ASSERT_GE(answer.size(), note.size());
  EXPECT_EQ(answer.substr(answer.size() - note.size()), note);
  // The phrase occurs once, so the note is not added twice.
  EXPECT_EQ(answer.find("n’a pas été vérifié"), answer.rfind("n’a pas été vérifié"));

  // A page read after the click: no note.
  traces.push_back(ToolTrace{"browser_read_page", "{}", "ok", input.request_id, input.task_id, "", "", 0});
  model.push(AgentTurn::answer("Le bouton", "length"));
  ASSERT_EQ(turn(), ModelTurn::ended);
  // The same task and fields are used again, so this also shows that the second turn replaces the
  // earlier answer instead of adding to it.
  EXPECT_EQ(answer.find("n’a pas été vérifié"), std::string::npos) << answer;
}

TEST_F(ModelTurnTest, TheDependencyRepairTurnSendsItsOwnMessages) {
  // Both fields are set before view() is called, because the view takes them at that moment.
  dependency_mode = true;
  tools = &kNoTools;
  std::vector<OllamaMessage> repair{msg("system", "Call propose_patch exactly once."), msg("user", input.user_input)};
  AgentChatRequest seen;
  auto view_now = view();
  // The messages come from a callback, which run_model_turn uses in place of the fixture's
  // conversation. The vector it captures by reference outlives the call.
  view_now.dependency_repair_messages = [&] { return repair; };
  // Copies the request before passing it on, so the test sees what the step handed over while the
  // reply still comes from the scripted model.
  const AgentChat capture = [&](const AgentChatRequest& request) {
    seen = request;
    return agent_role_chat(request);
  };
  model.push(AgentTurn::answer("ok"));
  ASSERT_EQ(run_model_turn(view_now, capture), ModelTurn::answer);
  EXPECT_EQ(seen.tool_profile, 0);
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0].content, "Call propose_patch exactly once.");
  // The repair messages are also written back to the fixture, as is the tool array of this turn,
  // so the caller can see what was actually sent.
  EXPECT_EQ(dependency_messages.size(), 2u);
  EXPECT_EQ(turn_tools, kNoTools);
  EXPECT_EQ(messages.size(), 2u);  // the task's own conversation is left alone
}

// The stand-in's own checks, on bodies it must refuse.
TEST(ScriptedAgentModel, StrictChecksNameWhatAServerWouldRefuse) {
  // A null body stands for the well-formed conversation below; the loop builds it. That row
  // expects an empty list and guards against checks that refuse everything.
  struct Row {
    const char* body;
    std::vector<std::string> violations;
  };
  // The smallest complete exchange: the assistant makes call "a" and the next message answers "a".
  const std::string ok_messages =
      R"("messages":[{"role":"user","content":"x"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"r","tool_call_id":"a"}])";
  // Each body breaks one rule, except the last, which breaks two and shows that checking goes on
  // after the first finding. A call without an id is not matched by its function name here, so an
  // answer to "f" is refused. This is why the model step must write an id into the assistant
  // message itself.
  const Row rows[] = {
      {nullptr, {}},
      {R"({"max_tokens":10,"tools":[],"messages":[]})", {R"("tools" is an empty array)"}},
      {R"({"max_tokens":10.0,"messages":[]})", {R"("max_tokens" is not an integer: 10.0)"}},
      {R"({"max_tokens":"10","messages":[]})", {R"("max_tokens" is not an integer: "10")"}},
      {R"({"messages":[]})", {R"("max_tokens" is missing)"}},
      {R"({"max_tokens":10,"tool_choice":"required","messages":[]})", {R"("tool_choice" without tools)"}},
      {R"({"max_tokens":10,"messages":[{"role":"tool","content":"r","tool_call_id":"a"}]})",
       {R"(messages[0]: tool_call_id "a" follows no assistant message)"}},
      {R"({"max_tokens":10,"messages":[{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f"}}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"f"}]})",
       {R"(messages[1]: tool_call_id "f" is no call of the nearest earlier assistant message (its ids: none))"}},
      // An answer to a call of an older assistant message does not count.
      {R"({"max_tokens":10,"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"a"}]},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"b"}]},)"
       R"({"role":"tool","content":"r","tool_call_id":"a"},{"role":"tool","content":"r"}]})",
       {R"(messages[2]: tool_call_id "a" is no call of the nearest earlier assistant message (its ids: "b"))",
        "messages[3]: a tool message without tool_call_id"}},
  };
  for (const Row& row : rows) {
    const std::string body = row.body ? row.body : R"({"max_tokens":10,)" + ok_messages + "}";
    SCOPED_TRACE(body);
    EXPECT_EQ(test::agent_body_violations(parse(body)), row.violations);
  }
}

TEST(ScriptedAgentModel, ARefusedBodyIsAnswered400AndKeepsItsTurn) {
  test::ScriptedAgentModel model;
  model.push(AgentTurn::answer("ok"));
  // Through the real client: the 400 comes back as the client's error text.
  RuntimeChatRequest request;
  request.model = "m";
  // Sent as given, this empty array is what gets the first request refused.
  request.tools = json::Value(json::Array{});
  request.messages = {msg("user", "x")};
  const OpenAiChatTarget target{openai_compatible_chat_endpoint(model.base_url(), "m", std::nullopt).value(), {},
                                false, ReasoningControl::none};
  auto refused = openai_compatible_chat(request, 10s, target, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("HTTP 400"), std::string::npos) << refused.message();
  // The backslashes are part of the searched text: the violation arrives inside a JSON error body,
  // where its quotes are escaped.
  EXPECT_NE(refused.message().find(R"(\"tools\" is an empty array)"), std::string::npos) << refused.message();
  // A refusal does not consume the scripted reply, so the corrected request below still gets "ok".
  EXPECT_EQ(model.turns_left(), 1u);
  EXPECT_EQ(model.violations(), std::vector<std::string>{R"(request 1: "tools" is an empty array)"});
  // Removes the field altogether, which leaves the tools key out of the body. Nothing else in the
  // request changes, so the empty array alone caused the refusal.
  request.tools.reset();
  auto answered = openai_compatible_chat(request, 10s, target, nullptr);
  ASSERT_TRUE(answered.ok()) << answered.message();
  EXPECT_EQ(*answered->get("message")->get_string("content"), "ok");
  EXPECT_EQ(model.turns_left(), 0u);
  // Refused bodies are recorded too, so indexes into bodies() count every request and not just the
  // answered ones.
  EXPECT_EQ(model.bodies().size(), 2u);
}

}  // namespace
}  // namespace mvd
