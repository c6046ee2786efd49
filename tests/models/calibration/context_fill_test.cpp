// The context fill against a stand-in llama-server on the scripted peer:
// the template and tokenizer endpoints drive the bisection, /slots and the
// chat endpoint play every way a generation ends, and a moved clock brings
// the 15, 120 and 180 second rules without waiting for them. Also the text
// readers of the answers and the recommended-tier rule.
#include "models/calibration/context_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "models/calibration/calibration_state.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;
using test::PeerRequest;

// Counts matches that do not overlap, resuming after the end of the last one. `what` must not be
// empty, or the search would never move on.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// What /slots reports: one more decoded token at each poll, the same single token every time, or a
// bare object where a list is expected.
enum class Slots { Rising, Flat, Object };
// How the chat request ends: an answer with timings after a short delay, no answer, which leaves
// the ending to the watch, or a 400 saying that the context is exceeded.
enum class Chat { Timed, Held, Exceeds };

// The defaults describe a healthy server, so a case names just what it breaks.
struct StandInScript {
  bool has_template = true;
  bool empty_tokens = false;
  std::optional<std::uint64_t> token_cap;  // the tokenizer counts no more than this
  Slots slots = Slots::Rising;
  Chat chat = Chat::Timed;
  // Pasted between the braces of "timings". The fractions are there to be dropped: 2000.5 ms is
  // expected back as 2000, and 128 tokens over 2 s give exactly 64.0 tokens per second.
  std::string timings = R"("predicted_n":128,"predicted_ms":2000.5,"prompt_ms":310.25)";
};

// A llama-server that counts 8 tokens per filler line.
class StandInServer {
 public:
  explicit StandInServer(StandInScript script) : script_(std::move(script)) {
    peer_.set_handler([this](const PeerRequest& r) { return answer(r); });
  }
  std::uint16_t port() const { return peer_.port(); }
  // Returns copies, filtered by path and in the order the peer recorded them.
  std::vector<PeerRequest> requests(std::string_view path) const {
    std::vector<PeerRequest> out;
    for (auto& r : peer_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

 private:
  std::uint64_t tokens_of(std::string_view content) const {
    // Text without filler lines counts as 0. With 512 lines the count is 4096, and a cap of 3686
    // holds it there however much text is sent.
    const std::uint64_t n = 8 * count_of(content, "Contexte controle ");
    return script_.token_cap ? std::min(n, *script_.token_cap) : n;
  }
  // The template and chat requests carry the text in the first message, the tokenizer request at
  // the top level. A body that does not parse or lacks the field gives an empty text, hence 0
  // tokens.
  static std::string content_of(const PeerRequest& r, bool in_messages) {
    auto doc = json::parse(r.body);
    if (!doc.ok()) return {};
    const json::Value* v = nullptr;
    if (in_messages) {
      const auto* m = doc->get("messages");
      if (m && m->is_array() && !m->as_array().empty()) v = m->as_array()[0].get("content");
    } else {
      v = doc->get("content");
    }
    return v && v->is_string() ? v->as_string() : std::string();
  }
  PeerReply answer(const PeerRequest& r) {
    const auto path = r.path();
    if (path == "/apply-template") {
      // This 404 is what makes the fill fall back to tokenizing the bare text.
      if (!script_.has_template) return PeerReply::text("Not Found", 404);
      // The markers let a test tell a templated prompt from the bare text. Parsing turned the line
      // breaks into real ones, so they are escaped again before going back into JSON.
      return PeerReply::json(R"({"prompt":"<|user|>)" + escaped(content_of(r, true)) + R"(<|assistant|>"})");
    }
    if (path == "/tokenize") {
      if (script_.empty_tokens) return PeerReply::json(R"({"tokens":[]})");
      const auto n = tokens_of(content_of(r, false));
      std::string list;
      // Only the length of the list matters, not the ids: 3 tokens give 7,7,7.
      for (std::uint64_t i = 0; i < n; ++i) list += i ? ",7" : "7";
      return PeerReply::json(R"({"tokens":[)" + list + "]}");
    }
    if (path == "/slots") {
      if (script_.slots == Slots::Object) return PeerReply::json(R"({"is_processing":true})");
      // Counted per poll and not per second, so progress keeps pace with the watch even under a
      // moved clock.
      const int decoded = script_.slots == Slots::Rising ? ++slot_polls_ : 1;
      return PeerReply::json(R"([{"id":0,"is_processing":true,"n_prompt_tokens_processed":100,)"
                             R"("next_token":[{"n_decoded":)" + std::to_string(decoded) + "}]}]");
    }
    if (path == "/v1/chat/completions") {
      if (script_.chat == Chat::Held) return PeerReply::silence();
      if (script_.chat == Chat::Exceeds)
        return PeerReply::json(R"({"error":{"code":400,"message":"the request exceeds the available context size"}})",
                               400);
      // The prompt count uses the same rule as /tokenize, cap included, so the two endpoints agree
      // about one text.
      PeerReply reply = PeerReply::json(R"({"choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":)" +
                                        std::to_string(tokens_of(content_of(r, true))) +
                                        R"(},"timings":{)" + script_.timings + "}}");
      reply.delay = 300ms;  // a pass of the watch or two
      return reply;
    }
    return PeerReply::text("Not Found", 404);
  }
  // Line breaks are the one thing escaped, which suffices for the filler text; quotes or
  // backslashes would need more.
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  }

  StandInScript script_;
  std::atomic<int> slot_polls_{0};
  // Declared last and so destroyed first: its handler reads `script_` and `slot_polls_`, which
  // must still exist while it can be called.
  test::ScriptedHttpPeer peer_;
};

// A clock that moves `step` at every reading.
FillClock moving_clock(std::chrono::seconds step) {
  // Time and lock are shared, so copies of the returned function advance one clock. It moves
  // before it answers: the first reading is already one step past the start, and with steps of 6 s
  // the 180 s limit lies 30 readings after that.
  auto at = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto mutex = std::make_shared<std::mutex>();
  return [at, mutex, step] {
    std::lock_guard lock(*mutex);
    *at += step;
    return *at;
  };
}

ContextFillNeighbours neighbours(bool registered, std::string host_text, FillClock clock) {
  ContextFillNeighbours nb;
  nb.server_registered = [registered](std::string_view) { return registered; };
  nb.server_output = [host_text](std::string_view) { return host_text; };
  // An empty clock selects the real one, which is what a step of 0 in the table below leads to.
  nb.now = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  return nb;
}

class ContextFill : public ::testing::Test {
 protected:
  // The cancel flag and the live generation outlive a test; a cancel left set would end the watch
  // of the next one.
  void TearDown() override {
    calibration_cancel_requested() = false;
    clear_live_generation();
  }
};

TEST_F(ContextFill, EveryWayATierEnds) {
  struct Case {
    const char* name;
    std::uint32_t context;
    StandInScript script;
    bool registered = true;
    std::string host_text;
    std::chrono::seconds clock_step{0};  // 0: the real clock
    std::string failure;
    bool unfinished = false;
    std::optional<double> tok_s;
    std::size_t tokenize_calls = 0;  // 0: not checked
  };
  const std::string kMemory = "ggml_backend_cuda_buffer_type_alloc_buffer: CUDA error: out of memory";
  // 128 tokens of the context are kept for the generation. Context 640 leaves 512 for the prompt,
  // while 639 is refused. Context 4224 leaves 4096, of which 90 per cent is 3686.4, so 3686 tokens
  // fall short and 3687 pass. The moved clocks reach the limits within a few readings: 4 s steps
  // pass 15 s at the fourth, and 6 s steps pass 120 s at the twenty-first.
  const std::vector<Case> cases = {
      {"context 639 is below the margin", 639, {}, true, "", 0s,
       "contexte trop petit pour la marge de génération", false, std::nullopt, 0},
      {"context 640 is filled", 640, {}, true, "", 0s, "", false, 64.0, 0},
      {"an empty token list keeps nothing", 4224, {.empty_tokens = true}, true, "", 0s, "tokenizer indisponible",
       false, std::nullopt, 10},
      {"without a template the raw text counts", 4224, {.has_template = false}, true, "", 0s, "", false, 64.0, 0},
      {"3686 is short of 90 per cent", 4224, {.token_cap = 3686}, true, "", 0s, "remplissage tokenizer 3686 sur 4224",
       false, std::nullopt, 0},
      {"3687 is enough", 4224, {.token_cap = 3687}, true, "", 0s, "", false, 64.0, 0},
      {"40 tokens give no speed", 640, {.timings = R"("predicted_n":40,"predicted_ms":900,"predicted_per_second":44.4)"},
       true, "", 0s, "", false, std::nullopt, 0},
      {"an object from /slots is no answer", 4224, {.slots = Slots::Object, .chat = Chat::Held}, true, "", 4s,
       "moteur sans réponse pendant 15 secondes", true, std::nullopt, 0},
      {"the whole tier takes at most 180 s", 4224, {.slots = Slots::Rising, .chat = Chat::Held}, true, "", 6s,
       "délai maximal du palier dépassé (180 secondes)", true, std::nullopt, 0},
      {"no progress for 120 s", 4224, {.slots = Slots::Flat, .chat = Chat::Held}, true, "", 6s,
       "aucune progression observable pendant 120 secondes", true, std::nullopt, 0},
      {"the server is gone", 4224, {.chat = Chat::Held}, false, "", 0s, "crash", true, std::nullopt, 0},
      {"too long stands over a memory line", 4224, {.chat = Chat::Exceeds}, true, kMemory, 0s, "requête trop longue",
       false, std::nullopt, 0},
      {"a memory error in the server's log", 4224, {}, true, kMemory, 0s, "manque de mémoire", false, 64.0, 0},
      {"bloom and room are no memory error", 4224, {}, true,
       "llama_model_loader: loaded meta data from /models/bloom-7b.gguf\nno room left in the Zoom folder", 0s, "",
       false, 64.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server(c.script);
    const auto r = run_context_fill(server.port(), c.context, "/models/m.gguf",
                                    neighbours(c.registered, c.host_text,
                                               c.clock_step.count() ? moving_clock(c.clock_step) : FillClock()));
    // Two cases combine causes: a refused request keeps its own message although the log shows a
    // memory error, while a finished generation is turned into a memory failure by the same log
    // line and still keeps its speed.
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.unfinished, c.unfinished);
    // The three watch limits say they ran out of time; a crash does not.
    EXPECT_EQ(r.out_of_time, c.failure.ends_with(" secondes)") || c.failure.ends_with(" secondes"));
    EXPECT_EQ(r.tok_s.has_value(), c.tok_s.has_value());
    // The presence of a speed is compared just above, so a missing one cannot slip through this
    // condition.
    if (r.tok_s && c.tok_s) EXPECT_NEAR(*r.tok_s, *c.tok_s, 0.05);
    if (c.tokenize_calls) EXPECT_EQ(server.requests("/tokenize").size(), c.tokenize_calls);
    // However the tier ended, the live generation must be withdrawn, or the status would go on
    // showing its progress.
    EXPECT_FALSE(live_generation().has_value());
  }
}

// The tests' shorter tier limit ends a generation that never answers at
// its first look past it.
TEST_F(ContextFill, AShortenedTierLimitEndsTheTierOnItsClock) {
  // The limit belongs to the process, not to this run, so it has to be set again before the test
  // ends.
  set_fill_tier_limit_for_tests(std::chrono::seconds(2));
  StandInServer server({.slots = Slots::Rising, .chat = Chat::Held});
  // Held by pointer because the clock may be copied on its way into the fill, and the test must
  // read the count the copies raised.
  auto steps = std::make_shared<int>(0);
  const FillClock clock = [steps, inner = moving_clock(std::chrono::seconds(1))] {
    ++*steps;
    return inner();
  };
  const auto r = run_context_fill(server.port(), 4224, "/models/m.gguf", neighbours(true, "", clock));
  set_fill_tier_limit_for_tests(std::chrono::seconds(179));
  // The message has a fixed text: it names 180 seconds although the limit here is 2.
  EXPECT_EQ(r.failure, "délai maximal du palier dépassé (180 secondes)");
  EXPECT_TRUE(r.out_of_time);
  EXPECT_TRUE(r.unfinished);
  // At one second per reading the usual limit would take some 180 readings, so fewer than 20 shows
  // that the shortened one was applied.
  EXPECT_LT(*steps, 20);
}

TEST_F(ContextFill, SettlesOnTheLinesThatFillTheTarget) {
  StandInServer server({});
  const auto r = run_context_fill(server.port(), 4224, "/models/m.gguf", neighbours(true, "", {}));
  EXPECT_EQ(r.failure, "");
  // 4224 less the 128 tokens of the generation is 4096, which is 512 lines of 8 tokens: the target
  // is met exactly.
  EXPECT_EQ(r.prompt_tokens, 4096u);
  EXPECT_EQ(r.generated_tokens, 128u);
  EXPECT_EQ(r.prompt_ms, 310u);
  EXPECT_EQ(r.decode_ms, 2000u);
  ASSERT_TRUE(r.tok_s);
  EXPECT_DOUBLE_EQ(*r.tok_s, 64.0);
  // Halving the range keeps the calls few; trying one line count after another would need
  // hundreds.
  EXPECT_LE(server.requests("/tokenize").size(), 12u);
  // The tokenizer saw the template's prompt, not the bare text.
  for (const auto& t : server.requests("/tokenize")) EXPECT_NE(t.body.find("<|user|>"), std::string::npos);

  const auto chats = server.requests("/v1/chat/completions");
  // The search for the line count goes through the tokenizer alone; a single generation is
  // requested, with the final text.
  ASSERT_EQ(chats.size(), 1u);
  const std::string& body = chats[0].body;
  EXPECT_EQ(count_of(body, "Contexte controle "), 512u);
  EXPECT_TRUE(body.starts_with(
      R"({"messages":[{"role":"user","content":"Contexte controle 0\nContexte controle 1\n)"))
      << body.substr(0, 120);
  // The lines are numbered from 0, so 511 is the last of 512. `ignore_eos` keeps the model from
  // stopping early, so the speed is measured over the full 128 tokens.
  EXPECT_TRUE(body.ends_with(
      R"(Contexte controle 511\n"}],"max_tokens":128,"ignore_eos":true,)"
      R"("chat_template_kwargs":{"enable_thinking":false},"temperature":0})"))
      << body.substr(body.size() - 160);
}

TEST_F(ContextFill, WithoutATemplateTheRawTextIsTokenized) {
  StandInServer server({.has_template = false});
  const auto r = run_context_fill(server.port(), 640, "/models/m.gguf", neighbours(true, "", {}));
  EXPECT_EQ(r.failure, "");
  const auto tokenized = server.requests("/tokenize");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(tokenized.empty());
  for (const auto& t : tokenized) {
    // The content starts directly with the filler, without a marker before it.
    EXPECT_TRUE(t.body.starts_with(R"({"content":"Contexte controle 0\n)")) << t.body.substr(0, 80);
    EXPECT_TRUE(t.body.ends_with(R"(\n","add_special":false})"));
  }
}

// The chat is never answered and the slots keep rising, so without the cancel nothing but the 180
// s limit would end this run on the real clock.
TEST_F(ContextFill, ACancelEndsTheWatchAndTheLiveGenerationShowsMeanwhile) {
  StandInServer server({.chat = Chat::Held});
  std::optional<LiveGeneration> seen;
  std::thread canceller([&] {
    // Cancelled once the live generation shows tokens being made.
    (void)test::eventually([&] { return (seen = live_generation()) && seen->generated_tokens > 0; }, 30s);
    // Set even when the wait above gives up, so the main thread is released either way; the checks
    // on `seen` then report what was missing.
    calibration_cancel_requested() = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto r = run_context_fill(server.port(), 4224, "/models/m.gguf", neighbours(true, "", {}));
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before `seen` is read, since the other thread writes it.
  canceller.join();
  // A cancel has its own message, distinct from those of the three limits.
  EXPECT_EQ(r.failure, "délai dépassé");
  EXPECT_TRUE(r.unfinished);
  EXPECT_LT(took, 60s) << "the cancel waited for a limit";
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->active);
  EXPECT_EQ(seen->context_tokens, 4224u);
  EXPECT_EQ(seen->generation_target, 128u);
  EXPECT_GT(seen->generated_tokens, 0u);
  EXPECT_FALSE(live_generation().has_value());
}

TEST(ContextFillText, NumbersAfterAKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> u;
    std::optional<double> f;
  };
  // The readers scan the text and do not parse it, so the first match counts at any depth: 12, not
  // 99. The integer reader stops at the first character that is not a digit, giving 2000 for
  // 2000.75 and 1 for 1.2.3, which the other reader refuses whole. 18446744073709551616 is 2 to
  // the 64th: too large for the integer, still a valid double.
  const std::vector<Case> cases = {
      {R"({"predicted_n": 128,"x":1})", "predicted_n", 128, 128.0},
      {R"({"predicted_ms":2000.75})", "predicted_ms", 2000, 2000.75},
      {R"({"a":{"prompt_tokens":12},"prompt_tokens":99})", "prompt_tokens", 12, 12.0},
      {R"({"predicted_n" :5})", "predicted_n", std::nullopt, std::nullopt},  // no colon right after
      {R"({"predicted_n":-5})", "predicted_n", std::nullopt, std::nullopt},
      {R"({"predicted_n":"5"})", "predicted_n", std::nullopt, std::nullopt},
      {R"({"predicted_n":18446744073709551616})", "predicted_n", std::nullopt, 18446744073709551616.0},
      {R"({"predicted_n":18446744073709551615})", "predicted_n", 18446744073709551615u, 18446744073709551615.0},
      {R"({"other":1})", "predicted_n", std::nullopt, std::nullopt},
      {R"({"predicted_per_second":1.2.3})", "predicted_per_second", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_u64_after_key(c.text, c.key), c.u);
    EXPECT_EQ(json_f64_after_key(c.text, c.key), c.f);
  }
}

TEST(ContextFillText, TokenCountsAndMemoryMarks) {
  // An empty list is a count of 0, while an answer without a list is no count at all; callers can
  // tell the two apart.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> answers = {
      {R"({"tokens":[]})", 0},
      {R"({"tokens":[ ]})", 0},
      {R"({"tokens":[1,2,3]})", 3},
      {R"({"tokens": [ 5 ] })", 1},
      {R"({"tokens":[[1,"a"],[2,"b"]]})", 0},  // pieces: the scan ends at the second bracket
      {R"({"error":"no tokenizer"})", std::nullopt},
      {R"({"tokens":5})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, count] : answers) EXPECT_EQ(count_tokenize_answer(answer), count) << answer;

  // Case does not matter. "oom" counts as a word of its own, as in "(oom)" or "oom-killer", and
  // not inside bloom, room, zoom or oomph.
  const std::vector<std::pair<std::string, bool>> logs = {
      {"CUDA error: out of memory", true},
      {"cudaMalloc failed", true},
      {"ggml: failed to allocate buffer", true},
      {"Insufficient Memory on device", true},
      {"OOM", true},
      {"killed (oom)", true},
      {"oom-killer", true},
      {"/models/bloom-7b.gguf", false},
      {"no room; zoom in", false},
      {"oomph", false},
      {"", false},
  };
  for (const auto& [log, memory] : logs) EXPECT_EQ(shows_memory_error(log), memory) << log;
}

// Speed and free VRAM are left empty unless given, because the rule treats a missing figure
// differently from a low one.
TierSummary tier(std::uint32_t tokens, const char* cls, bool tested = true, std::optional<double> tok_s = std::nullopt,
                 std::optional<std::uint64_t> free_vram = std::nullopt) {
  TierSummary t;
  t.tokens = tokens;
  t.tier_class = cls;
  t.tested = tested;
  t.tok_s = tok_s;
  t.free_vram_bytes = free_vram;
  return t;
}

TEST(RecommendedTier, TheFirstRuleThatGivesAResult) {
  struct Case {
    const char* name;
    std::vector<TierSummary> tiers;
    RecommendedTier expected;
  };
  const std::uint64_t two_gib = std::uint64_t{2} << 30;
  // A tier may not fall below half the speed of the last accepted one: after 20.0, 9.9 is refused
  // and 10.0 kept. 7.0 after 12.0 passes that test, so in the very slow cases the free VRAM
  // decides. A limited tier may lack that figure but not show less than 512 MiB; 536870911 is one
  // byte short, and the choice falls to the smallest tested tier that did not fail. With no such
  // tier the result is context 0 and "failed".
  const std::vector<Case> cases = {
      {"the largest tested recommended tier, whatever follows",
       {tier(8192, "recommended"), tier(16384, "limited"), tier(32768, "recommended", false)},
       {8192, "recommended"}},
      {"half the speed of the last accepted tier is too slow",
       {tier(8192, "limited", true, 20.0), tier(16384, "limited", true, 9.9)},
       {8192, "limited"}},
      {"exactly half is kept",
       {tier(8192, "limited", true, 20.0), tier(16384, "limited", true, 10.0)},
       {16384, "limited"}},
      {"very slow with 2 GiB of free VRAM is accepted",
       {tier(16384, "limited", true, 12.0), tier(32768, "very_slow", true, 7.0, two_gib)},
       {32768, "very_slow"}},
      {"very slow without a free VRAM figure is not",
       {tier(16384, "limited", true, 12.0), tier(32768, "very_slow", true, 7.0)},
       {16384, "limited"}},
      {"less than 512 MiB of free VRAM is not",
       {tier(8192, "limited", true, std::nullopt, 536'870'911u), tier(4096, "underfilled")},
       {4096, "underfilled"}},
      {"otherwise the smallest tested tier that did not fail",
       {tier(32768, "pagefile"), tier(16384, "pagefile"), tier(8192, "failed")},
       {16384, "pagefile"}},
      {"only untested tiers", {tier(8192, "recommended", false), tier(16384, "limited", false)}, {0, "failed"}},
      {"no tiers", {}, {0, "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recommended_tier(c.tiers), c.expected);
  }
}

}  // namespace
}  // namespace mvd
