// The front model's raw text to a routed output: strict JSON, the lenient
// pick out of broken JSON, tool-call refusal and the prose fallback; then
// the normalization by interaction mode.
#include "agent/front/front_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd {
namespace {

// One row of the parse table, filled by position, so the order of the members matters. A row that
// expects an error stops after the third value; the loop leaves such a row before it compares the
// defaults that follow.
struct ParseCase {
  std::string name;
  std::string text;
  std::string error;  // empty: accepted
  std::string route;
  std::string reply;
  // Expected true where the JSON reads strictly and names its route in capitals, in object or
  // array form. "web_query" is passed on as written but does not count as explicit, and neither
  // does a route picked out of broken JSON.
  bool explicit_route = false;
  std::size_t drafts = 0;
};

TEST(FrontOutputParse, Table) {
  const std::string fence = "```";
  // An empty reply is refused unless a draft comes with it: the TASK row with one PLAN draft
  // passes with reply "", the one with an empty task_drafts fails. A tool call is told by
  // tool_calls, by function_call, or by function together with arguments; function alone comes
  // back as prose, braces included.
  const std::vector<ParseCase> cases = {
      {"fenced strict json", fence + "json\n{\"route\":\"WEB_QUERY\",\"reply\":\"Je cherche.\"}\n" + fence, "",
       "WEB_QUERY", "Je cherche.", true},
      // The word JSON stays, so the strict reading fails and the lenient pick answers.
      {"upper-case fence", fence + "JSON\n{\"route\":\"TASK\",\"reply\":\"x\"}" + fence, "", "TASK", "x", false},
      {"lower-case route is not explicit", R"({"route":"web_query","reply":"r"})", "", "web_query", "r", false},
      {"array form", R"(["TASK","fait"])", "", "TASK", "fait", true},
      {"task, empty reply, no draft", R"({"route":"TASK","reply":"  ","task_drafts":[]})", "Réponse Front AI vide."},
      {"task, empty reply, one draft", R"({"route":"TASK","reply":"","task_drafts":[{"task_type":"PLAN","objective":"o"}]})",
       "", "TASK", "", true, 1},
      {"broken json with reply and route", R"({"route": "APP_STATE_QUERY", "reply": "Voici l'état", oops})", "",
       "APP_STATE_QUERY", "Voici l'état", false},
      {"broken json without route", R"({"reply":"seul",)", "", "DIRECT_REPLY", "seul", false},
      {"bad draft falls back to the lenient reply",
       R"({"route":"TASK","reply":"Je prépare","task_drafts":[{"task_type":"PLAN"}]})", "", "TASK", "Je prépare", false},
      {"only tool_calls", R"({"tool_calls":[{"function":{"name":"read_file"}}]})", "Réponse Front AI inutilisable."},
      {"function_call", R"({"function_call":{"name":"x"},"reply":""})", "Réponse Front AI inutilisable."},
      {"function with arguments", R"({"function":"f","arguments":"{}"})", "Réponse Front AI inutilisable."},
      {"function alone is prose", R"({"function":"f"})", "", "DIRECT_REPLY", R"({"function":"f"})"},
      {"plain prose", "  Bonjour, je peux aider.  ", "", "DIRECT_REPLY", "Bonjour, je peux aider."},
      {"fenced non-json keeps its fence", fence + "\nls -la\n" + fence, "", "DIRECT_REPLY", fence + "\nls -la\n" + fence},
      {"blank", " \n\t ", "Réponse Front AI vide."},
      {"empty", "", "Réponse Front AI vide."},
      {"json string is prose", "\"juste un texte\"", "", "DIRECT_REPLY", "\"juste un texte\""},
  };
  for (const auto& c : cases) {
    auto r = FrontModelOutput::parse_reply(c.text);
    if (!c.error.empty()) {
      // A fatal check, since message() is read next as an error. It leaves the whole test, so the
      // rows after a failing one are not run.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->route, c.route) << c.name;
    EXPECT_EQ(r->reply, c.reply) << c.name;
    EXPECT_EQ(r->routing_explicit, c.explicit_route) << c.name;
    // The row with the bad draft expects 0 here although its text holds one: the lenient pick
    // recovers the route and the reply, not the drafts.
    EXPECT_EQ(r->task_drafts.size(), c.drafts) << c.name;
  }
}

TEST(FrontOutputParse, StripCodeFence) {
  EXPECT_EQ(strip_code_fence("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
  EXPECT_EQ(strip_code_fence("```\n{}\n```"), "{}");
  // Only the lower-case json tag belongs to the fence. Other text after the opening backticks is
  // content and survives, while both fences still go.
  EXPECT_EQ(strip_code_fence("```JSON {}```"), "JSON {}");
  EXPECT_EQ(strip_code_fence("{} ```"), "{} ```");  // no opening fence: untouched
  // The three backticks count once, as the opening fence; nothing is left to close it and the
  // result is empty.
  EXPECT_EQ(strip_code_fence("```"), "");
  EXPECT_EQ(strip_code_fence(" texte "), "texte");
}

TEST(FrontOutputParse, LenientFieldDecoding) {
  struct Case {
    std::string text;
    // nullopt stands for no readable string: the key is absent or differs in case, its value is a
    // number or missing, or the closing quote never comes.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"reply":"caf\u00e9"})", "café"},
      {R"({"reply":"\ud83d\ude00!"})", "😀!"},
      {R"({"reply":"a\ud83db"})", "a\xEF\xBF\xBD" "b"},
      {R"({"reply":"\ude00"})", "\xEF\xBF\xBD"},
      {R"({"reply":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"reply":"x\u00"})", "xu00"},
      {R"({"reply":"\uZZZZ"})", "uZZZZ"},
      {R"({"reply":"l1\nl2\tt\r\"q\" \\ \/ \x"})", "l1\nl2\tt\r\"q\" \\ / x"},
      {R"({"reply" :   "spaced"})", "spaced"},
      {R"({"reply": 5})", std::nullopt},
      {R"({"reply": "never closed)", std::nullopt},
      {R"({"reply": "ends in a backslash\)", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"({"reply")", std::nullopt},
      {R"({"Reply":"case matters"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_string_field(c.text, "reply"), c.want) << c.text;
}

TEST(FrontOutputParse, MessageHasFrontOutput) {
  // The content is JSON inside a JSON string: the outer parse removes one level of escapes and the
  // check then sees {"route":"TASK","reply":"x"}. The result is dereferenced unchecked, so the
  // literals in this test must stay valid JSON.
  EXPECT_TRUE(message_has_front_output(*json::parse(R"({"role":"assistant","content":"{\"route\":\"TASK\",\"reply\":\"x\"}"})")));
  EXPECT_TRUE(message_has_front_output(*json::parse(R"({"content":"de la prose"})")));
  EXPECT_FALSE(message_has_front_output(*json::parse(R"({"content":"  "})")));
  // The tool_calls key alone is enough for a refusal, even with an empty list.
  EXPECT_FALSE(message_has_front_output(*json::parse(R"({"content":"{\"tool_calls\":[]}"})")));
  EXPECT_FALSE(message_has_front_output(*json::parse(R"({"content":null,"tool_calls":[]})")));
  EXPECT_FALSE(message_has_front_output(*json::parse(R"("content")")));
}

// Sets only the type and the objective, so a test that needs a clarification flag, a question or
// hints adds them itself.
FrontTaskDraft draft(std::string type = "CODE_CHANGE") {
  FrontTaskDraft d;
  d.task_type = std::move(type);
  d.objective = "Corriger le test";
  return d;
}

// Builds the normalizer's input directly, without the parser, so routes and blanks that parsing
// might refuse or trim can be tried. routing_explicit keeps its default.
FrontModelOutput output(std::string route, std::string reply, std::vector<FrontTaskDraft> drafts = {}) {
  FrontModelOutput o;
  o.route = std::move(route);
  o.reply = std::move(reply);
  o.task_drafts = std::move(drafts);
  return o;
}

// Compared byte for byte with the reply that ask mode puts in place of the model's own; a change
// of wording must be made on both sides.
const std::string kAsk =
    "Le mode Ask est strictement en lecture seule. Je peux analyser ou répondre, mais je ne préparerai ni ne lancerai "
    "de modification. Passe en Agent, Plan ou Debug si tu veux préparer une tâche contrôlée.";

TEST(FrontOutputNormalize, RoutesAndModes) {
  struct Case {
    std::string name;
    FrontModelOutput in;
    InteractionMode mode;
    std::string route;
    std::string reply;
    std::size_t drafts;
  };
  // Flagged but without a question. Beside the next draft in multitask mode, the flag comes from
  // this one and the question from the other, trimmed to "Quel fichier ?".
  FrontTaskDraft clarify = draft();
  clarify.clarification_needed = true;
  FrontTaskDraft asks = draft();
  asks.clarification_question = "  Quel fichier ?  ";
  FrontTaskDraft blank_question = draft();
  blank_question.clarification_needed = true;
  blank_question.clarification_question = "   ";
  // The rows also fix the order of the rules. Ask mode comes first: a TASK gets the refusal even
  // with no draft or with a clarification pending. Drafts are cut to the mode's count before their
  // flags are read, so in agent mode a flagged second draft changes nothing. A TASK left without a
  // draft and without a reply has its own text, different from the one for other empty replies.
  const std::vector<Case> cases = {
      {"unknown route", output("web_query", "r"), InteractionMode::agent, "CLARIFICATION", "r", 0},
      {"task with draft", output("TASK", " ok ", {draft()}), InteractionMode::agent, "TASK", "ok", 1},
      {"task without draft", output("TASK", ""), InteractionMode::agent, "CLARIFICATION",
       "J'ai besoin d'un peu plus de contexte avant de préparer une tâche fiable.", 0},
      {"task without draft keeps its reply", output("TASK", "Précise ?"), InteractionMode::plan, "CLARIFICATION",
       "Précise ?", 0},
      {"ask: task with drafts", output("TASK", "r", {draft()}), InteractionMode::ask, "DIRECT_REPLY", kAsk, 0},
      {"ask: task without drafts", output("TASK", "r"), InteractionMode::ask, "DIRECT_REPLY", kAsk, 0},
      {"ask: other route with a draft", output("WEB_QUERY", "r", {draft()}), InteractionMode::ask, "DIRECT_REPLY", kAsk, 0},
      {"ask: app state without drafts", output("APP_STATE_QUERY", "état"), InteractionMode::ask, "APP_STATE_QUERY",
       "état", 0},
      {"other route drops drafts", output("WEB_QUERY", "r", {draft()}), InteractionMode::agent, "WEB_QUERY", "r", 0},
      {"clarification with question", output("TASK", "r", {clarify, asks}), InteractionMode::multitask,
       "CLARIFICATION", "Quel fichier ?", 0},
      {"clarification with blank question", output("TASK", "r", {blank_question}), InteractionMode::agent,
       "CLARIFICATION", "r", 0},
      {"clarification, no question, empty reply", output("TASK", "", {clarify}), InteractionMode::debug,
       "CLARIFICATION", "J'ai analysé la demande, mais le modèle Front n'a pas fourni de réponse exploitable.", 0},
      {"ask: clarification", output("TASK", "r", {clarify}), InteractionMode::ask, "DIRECT_REPLY", kAsk, 0},
      {"empty reply", output("DIRECT_REPLY", "  "), InteractionMode::agent, "DIRECT_REPLY",
       "J'ai analysé la demande, mais le modèle Front n'a pas fourni de réponse exploitable.", 0},
      {"clarification beyond the kept draft is ignored", output("TASK", "r", {draft(), clarify}), InteractionMode::agent,
       "TASK", "r", 1},
  };
  for (const auto& c : cases) {
    const auto out = normalize_front_output(c.in, c.mode);
    EXPECT_EQ(out.route, c.route) << c.name;
    EXPECT_EQ(out.reply, c.reply) << c.name;
    EXPECT_EQ(out.task_drafts.size(), c.drafts) << c.name;
  }
}

TEST(FrontOutputNormalize, DraftCountsAndLimits) {
  std::vector<FrontTaskDraft> eight(8, draft());
  // Distinct objectives show which drafts survive, not just how many: the first six in multitask
  // mode, ending at o5, and only o0 in agent mode.
  for (int i = 0; i < 8; ++i) eight[i].objective = "o" + std::to_string(i);
  auto multi = normalize_front_output(output("TASK", "r", eight), InteractionMode::multitask);
  ASSERT_EQ(multi.task_drafts.size(), 6u);
  EXPECT_EQ(multi.task_drafts[5].objective, "o5");
  auto agent = normalize_front_output(output("TASK", "r", eight), InteractionMode::agent);
  ASSERT_EQ(agent.task_drafts.size(), 1u);
  EXPECT_EQ(agent.task_drafts[0].objective, "o0");

  FrontTaskDraft big = draft("plan");
  // Trimming must come before the cut. Without the blanks this is 2000 characters, cut to 1600
  // times "a"; cutting first would spend two of the 1600 on the leading spaces.
  big.objective = "  " + std::string(1999, 'a') + "é  ";
  big.scope_hints.assign(20, "s");
  big.preserve.assign(12, " keep ");
  // A question without the flag does not ask for clarification: the draft is still there below,
  // with its question cut from 900 to 800 characters.
  big.clarification_question = std::string(900, 'q');
  const std::string long_reply(6999, 'r');
  auto out = normalize_front_output(output("TASK", long_reply + "ü", {big}), InteractionMode::agent);
  EXPECT_EQ(out.reply, std::string(6000, 'r'));
  ASSERT_EQ(out.task_drafts.size(), 1u);
  const auto& d = out.task_drafts[0];
  EXPECT_EQ(d.task_type, "INVESTIGATION");
  EXPECT_EQ(d.objective, std::string(1600, 'a'));
  EXPECT_EQ(d.scope_hints.size(), 12u);
  EXPECT_EQ(d.preserve[0], " keep ");  // items are not trimmed here
  EXPECT_EQ(d.clarification_question, std::string(800, 'q'));
  EXPECT_TRUE(out.routing_explicit == false);

  // The type must match exactly. " PLAN" and "plan" are neither trimmed nor put in capitals, and
  // fall back to INVESTIGATION like an unknown one.
  for (std::string t : {"PLAN", "MULTITASK", "CODE_CHANGE", "INVESTIGATION", " PLAN", "plan", "REVIEW"}) {
    auto n = normalize_front_output(output("TASK", "r", {draft(t)}), InteractionMode::agent);
    const bool kept = t == "PLAN" || t == "MULTITASK" || t == "CODE_CHANGE" || t == "INVESTIGATION";
    // Indexing without a size check relies on agent mode keeping one unflagged draft, as asserted
    // above.
    EXPECT_EQ(n.task_drafts[0].task_type, kept ? t : "INVESTIGATION") << t;
  }
}

TEST(FrontOutputNormalize, CarriesTheRoutingFlag) {
  // Strict JSON with a route in capitals, so the parser sets the flag; the normalizer builds on
  // that output and must not reset it.
  auto parsed = FrontModelOutput::parse_reply(R"({"route":"DIRECT_REPLY","reply":"Salut"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(normalize_front_output(*parsed, InteractionMode::plan).routing_explicit);
}

}  // namespace
}  // namespace mvd
