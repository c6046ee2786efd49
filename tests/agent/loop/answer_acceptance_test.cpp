/*
 * Checks what happens to a model reply that carries no tool calls: whether it ends the task, with
 * which status and text, or sends the model back for another turn. Each test fills a Loop with a
 * request, a mode and the traces of earlier tools, then hands replies to accept_answer through
 * reply(). The Loop's fields are passed on every call, so conversation, checks, candidate and
 * status carry over from one reply to the next, and tests of a single nudge rely on that.
 * Workspace files are real, because read proofs and path checks are made against them.
 */
#include "agent/loop/answer_acceptance.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/read_proof_fixture.hpp"
#include "agent/tools/result_texts.hpp"
#include "records/json/value.hpp"

namespace mvd {
namespace {

using test::read_now;
using test::read_trace;
using test::Workspace;

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected content instead of passing unnoticed.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The patch tests replace the first line, "const a = 1;". The read trace must carry this same
// text, since the proof is about the file as it is on disk.
constexpr std::string_view kAppJs = "const a = 1;\nmodule.exports = a;\n";

// The loop state one reply is checked against.
struct Loop {
  NativeLoopInput input;
  // Status starts empty, so an empty status after a reply means that accept_answer did not settle
  // one, as when it asks for another turn.
  std::string answer, status, verification = "NONE", page_text;
  std::optional<PatchCandidate> candidate;
  std::vector<ToolTrace> traces;
  AgentMessages messages;
  AnswerChecks checks;
  std::uint32_t browser_rereads = 0;
  std::vector<TaskChangeSet> applied;
  // Empty unless a test sets it. Calling an empty std::function throws, so a test that reached the
  // page re-read without expecting it would fail.
  std::function<PageReread()> reread;

  // Mode 3 is the agent mode and 0 the ask mode in these tests; 1 is used as a mode that is not
  // the agent's. The fixed ids are the ones expected in traces that accept_answer writes.
  Loop(const Workspace& ws, std::string request, std::uint8_t mode) {
    input.workspace = ws.root();
    input.user_input = std::move(request);
    input.mode = mode;
    input.request_id = "req-1";
    input.task_id = "task-1";
  }
  AnswerVerdict reply(const std::string& content) {
    json::Object o;
    o.set("content", json::Value(content));
    return reply_json(json::Value(std::move(o)));
  }
  // Takes the raw reply object, so that a test can send content that is not text. The verdict is
  // returned, and everything else is read from the Loop's fields.
  AnswerVerdict reply_json(const json::Value& r) {
    return accept_answer(r, AnswerAcceptanceView{input, answer, status, verification, candidate, traces, messages,
                                                 checks, browser_rereads, page_text, applied, reread});
  }
  // Returns the last message whatever its role, or an empty string when there is none. Tests use
  // it after a next_turn verdict, when the last message is the instruction to the model.
  std::string last_user() const { return messages.empty() ? "" : messages[messages.size() - 1].content; }
};

// Writes a patch as a fenced JSON block inside ordinary answer text. The old text is inserted
// without escaping, so it must hold no quotes, backslashes or line breaks.
std::string patch_text(const std::string& old_text) {
  return "```json\n{\"edits\":[{\"path\":\"src/app.js\",\"operation\":\"modify\",\"rationale\":\"rename\","
         "\"replacements\":[{\"old_text\":\"" + old_text + "\",\"new_text\":\"const b = 1;\"}]}]}\n```";
}

class AnswerAcceptanceTest : public ::testing::Test {
 protected:
  AnswerAcceptanceTest() {
    ws.file("src/app.js", std::string(kAppJs));
    ws.file("src/util.js", "exports.u = 1;\n");
  }
  Workspace ws;
};

TEST_F(AnswerAcceptanceTest, PlainAnswerCompletesAsGiven) {
  Loop loop(ws, "Bonjour, explique ce qu'est une closure.", 3);
  EXPECT_EQ(loop.reply("Une closure capture son environnement."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
  EXPECT_EQ(loop.answer, "Une closure capture son environnement.");
  EXPECT_TRUE(loop.messages.empty());
}

TEST_F(AnswerAcceptanceTest, NonTextContentIsAnEmptyAnswer) {
  // A null and a number stand for content that is not a string. Each gets a new Loop with an old
  // answer in it, which must be cleared rather than shown again.
  for (json::Value content : {json::Value(), json::Value(3.0)}) {
    Loop loop(ws, "Bonjour.", 3);
    loop.answer = "stale";
    json::Object o;
    o.set("content", content);
    EXPECT_EQ(loop.reply_json(json::Value(std::move(o))), AnswerVerdict::end);
    EXPECT_EQ(loop.answer, "");
    EXPECT_EQ(loop.status, "completed");
  }
}

TEST_F(AnswerAcceptanceTest, DependencyUsageModeEndsWithoutAnswer) {
  Loop loop(ws, "Utilise la dépendance installée.", 3);
  // In this mode a text answer is not what was asked for: the reply is discarded, and the status
  // and a rejected trace carry the result.
  loop.checks.dependency_usage_mode = true;
  EXPECT_EQ(loop.reply("Voici la réponse."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "DEPENDENCY_UNUSED");
  EXPECT_EQ(loop.answer, "");
  ASSERT_EQ(loop.traces.size(), 1u);
  ToolTrace want{"dependency_usage", "{}", "rejected", "req-1", "task-1", "DEPENDENCY_UNUSED", "", 0};
  EXPECT_EQ(loop.traces[0], want);
}

// The count of rejected proposals decides. At 1 the model gets another try; at 2 the task ends as
// invalid-proposal. An earlier valid candidate survives that end and keeps CANDIDATE_VALID, while
// without one the verification becomes CANDIDATE_REJECTED.
TEST_F(AnswerAcceptanceTest, MalformedPatchIsReproposedThenEndsInvalid) {
  struct Row {
    std::uint32_t rejected;
    bool has_candidate;
    AnswerVerdict verdict;
    std::string status, verification;
  };
  const std::vector<Row> rows = {
      {1, false, AnswerVerdict::next_turn, "", "NONE"},
      {2, false, AnswerVerdict::end, "invalid-proposal", "CANDIDATE_REJECTED"},
      {2, true, AnswerVerdict::end, "invalid-proposal", "CANDIDATE_VALID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rejected);
    Loop loop(ws, "Modifie src/app.js.", 3);
    // The rejected propose_patch trace and its malformed text mark the last proposal as unusable;
    // the counter below says how often that has happened.
    loop.traces.push_back(read_trace("src/app.js", "malformed patch: edits missing", "", "propose_patch", "rejected"));
    loop.checks.rejected_proposals = row.rejected;
    loop.checks.last_rejection = "Patch proposal rejected: edits missing";
    if (row.has_candidate) {
      loop.candidate = PatchCandidate{};
      loop.verification = "CANDIDATE_VALID";
    }
    EXPECT_EQ(loop.reply("Je ne peux pas."), row.verdict);
    EXPECT_EQ(loop.status, row.status);
    EXPECT_EQ(loop.verification, row.verification);
    if (row.verdict == AnswerVerdict::next_turn) {
      // The model's reply is stored before the instruction, so the roles alternate. The
      // instruction opens with the last rejection, which tells the model what to correct.
      ASSERT_EQ(loop.messages.size(), 2u);
      EXPECT_EQ(loop.messages[0].role, "assistant");
      EXPECT_EQ(loop.messages[0].content, "Je ne peux pas.");
      EXPECT_EQ(loop.messages[1].role, "user");
      EXPECT_EQ(loop.messages[1].content,
                "Patch proposal rejected: edits missing\nCall propose_patch again for the same task. modify uses "
                "replacements with exact old_text and new_text. create uses content for the full new file. At most "
                "4 files. Do not start a shell and do not ask the user to write the files.");
    }
  }
}

TEST_F(AnswerAcceptanceTest, MalformedPatchOutsideAgentModeIsNotReproposed) {
  Loop loop(ws, "Bonjour.", 1);
  // The same kind of trace as in the test above, but in mode 1, where it must not start another
  // turn.
  loop.traces.push_back(read_trace("src/app.js", "malformed patch", "", "propose_patch", "rejected"));
  EXPECT_EQ(loop.reply("Réponse."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
  EXPECT_TRUE(loop.messages.empty());
}

TEST_F(AnswerAcceptanceTest, PatchWrittenAsTextNeedsItsReadProofs) {
  struct Row {
    const char* name;
    bool read_first;
    std::string old_text;
    std::string verification;
    bool candidate;
  };
  // The two failures differ. Without a read the patch is not taken up at all and verification
  // stays NONE; with a read but an old text that is not in the file, it is examined and rejected.
  const std::vector<Row> rows = {
      {"read and found", true, "const a = 1;", "CANDIDATE_VALID", true},
      {"never read", false, "const a = 1;", "NONE", false},
      {"old text missing", true, "const z = 9;", "CANDIDATE_REJECTED", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loop loop(ws, "Modifie src/app.js pour renommer a en b.", 3);
    if (row.read_first) loop.traces.push_back(read_now(ws, "src/app.js", std::string(kAppJs)));
    // The verdict is left unchecked here, since the rows are about verification and the candidate.
    loop.reply(patch_text(row.old_text));
    EXPECT_EQ(loop.verification, row.verification);
    EXPECT_EQ(loop.candidate.has_value(), row.candidate);
    EXPECT_EQ(file_text(ws.root() + "/src/app.js"), kAppJs);  // never applied here
  }
}

// The request names src/app.js and the candidate changes it, so the request is covered and the
// task ends as "candidate".
TEST_F(AnswerAcceptanceTest, CoveringCandidateEndsCandidateWithOneNote) {
  const std::string suffix = "\n\nProposition enregistrée, non appliquée. Aucun test n'a été lancé.";
  Loop loop(ws, "Modifie src/app.js pour renommer a en b.", 3);
  loop.traces.push_back(read_now(ws, "src/app.js", std::string(kAppJs)));
  const std::string text = patch_text("const a = 1;");
  EXPECT_EQ(loop.reply(text), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "candidate");
  EXPECT_EQ(loop.answer, text + suffix);
  // A later answer that already says no test ran gets no second note.
  loop.status.clear();
  // The candidate of the first reply is still in the Loop, which is why this plain sentence also
  // ends as "candidate". It already says that no test ran, so the text is left as written.
  EXPECT_EQ(loop.reply("Proposition prête. Aucun test lancé."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "candidate");
  EXPECT_EQ(loop.answer, "Proposition prête. Aucun test lancé.");
}

// Both files were read but the patch touches only src/app.js. The note naming src/util.js goes in
// front of the model's text, and the task ends without asking for another turn.
TEST_F(AnswerAcceptanceTest, RequestedFileLeftOutOfTheCandidateEndsPartial) {
  Loop loop(ws, "Modifie src/app.js et src/util.js pour renommer a en b.", 3);
  loop.traces.push_back(read_now(ws, "src/app.js", std::string(kAppJs)));
  loop.traces.push_back(read_now(ws, "src/util.js", "exports.u = 1;\n"));
  const std::string text = patch_text("const a = 1;");
  EXPECT_EQ(loop.reply(text), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "partial");
  EXPECT_EQ(loop.answer, unmet_request_user_note({"src/util.js"}, {}) + "\n\n" + text);
  EXPECT_TRUE(loop.messages.empty());
}

TEST_F(AnswerAcceptanceTest, AppliedPatchTraceCompletesWithUnverifiedNote) {
  Loop loop(ws, "Modifie src/app.js pour renommer a en b.", 3);
  loop.traces.push_back(read_now(ws, "src/app.js", std::string(kAppJs)));
  // The text of this successful trace says the patch was applied. That turns the same reply from a
  // stored proposal into "completed", with a note that nothing was verified.
  ToolTrace applied = read_trace("src/app.js", " applied ;set=1", "", "propose_patch", "ok");
  loop.traces.push_back(applied);
  const std::string text = patch_text("const a = 1;");
  EXPECT_EQ(loop.reply(text), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
  EXPECT_EQ(loop.answer, text + "\n\nVérification non effectuée.");
}

// The first unread answer costs one nudge, counted in the checks. The second ends the task, and
// the model's claim about the file is replaced, not merely annotated.
TEST_F(AnswerAcceptanceTest, AskModeNamedFileMustBeReadFirst) {
  Loop loop(ws, "Que fait src/util.js ?", 0);
  EXPECT_EQ(loop.reply("Il exporte u."), AnswerVerdict::next_turn);
  EXPECT_EQ(loop.checks.read_requirement_nudged, 1u);
  EXPECT_EQ(loop.last_user(),
            "Le contenu de src/util.js n'est pas vérifié. Appelle read_file avec ce chemin relatif, puis réponds "
            "seulement à partir de ce résultat. N'invente pas le contenu.");
  // The second unread answer ends: nothing was read, so only the fallback stands.
  EXPECT_EQ(loop.reply("Il exporte u, vraiment."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "unverified");
  EXPECT_EQ(loop.answer, "Le contenu de ce fichier n'a pas été vérifié.");
  // Still the two messages from the nudge: a reply that ends the task is not added to the
  // conversation.
  EXPECT_EQ(loop.messages.size(), 2u);
}

TEST_F(AnswerAcceptanceTest, ReadFileAnswersInAskMode) {
  Loop loop(ws, "Que fait src/util.js ?", 0);
  // The only difference from the test above is this proof of reading, and it lets the first answer
  // stand.
  loop.traces.push_back(read_now(ws, "src/util.js", "exports.u = 1;\n"));
  EXPECT_EQ(loop.reply("Il exporte u."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
}

TEST_F(AnswerAcceptanceTest, MissingAndOutsidePathsEndPartial) {
  // The file really exists, so the second row's result comes from where the path lies and not from
  // a missing file.
  ws.outside_file("secret.txt", "s\n");
  struct Row {
    std::string request, answer;
  };
  const std::vector<Row> rows = {
      {"Que fait src/absent.js ?", "Le fichier demandé est introuvable dans le workspace. Son contenu n'a pas été lu."},
      {"Que fait " + ws.outside() + "/secret.txt ?", "Ce chemin est hors du workspace. Il n'a pas été lu."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Loop loop(ws, row.request, 0);
    // Ends on the first reply: a read_file nudge could not help with a path that is absent or
    // outside the workspace. The status is "unverified", and the fixed text replaces the model's.
    EXPECT_EQ(loop.reply("Il fait quelque chose."), AnswerVerdict::end);
    EXPECT_EQ(loop.status, "unverified");
    EXPECT_EQ(loop.answer, row.answer);
  }
}

TEST_F(AnswerAcceptanceTest, AgentModeWithCandidateChecksNoRead) {
  Loop loop(ws, "Que fait src/util.js ?", 3);
  // With a candidate present in agent mode, naming an unread file leads to no nudge and no
  // replaced answer.
  loop.candidate = PatchCandidate{};
  EXPECT_EQ(loop.reply("Il exporte u."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
}

// Claiming that tests pass without a run_validation trace brings one instruction to the model. If
// the next reply still has no run behind it, the task completes with a note stating that no result
// is known.
TEST_F(AnswerAcceptanceTest, RequestedTestNudgesOnceThenNotes) {
  Loop loop(ws, "Lance les tests du projet.", 3);
  EXPECT_EQ(loop.reply("Les tests passent."), AnswerVerdict::next_turn);
  EXPECT_EQ(loop.last_user(),
            "The requested test has not been started. Call run_validation with npm_test or cargo_test only when "
            "that predefined action matches the project. An arbitrary command such as node --test is not "
            "permitted. Do not claim that the test passed, failed, or should pass. Say that it was not run.");
  EXPECT_EQ(loop.reply("Je ne peux pas."), AnswerVerdict::end);
  EXPECT_EQ(loop.status, "completed");
  EXPECT_EQ(loop.answer, "Je ne peux pas.\n\nLe test demandé n'a pas été lancé. Aucun résultat de test n'est connu.");
  EXPECT_EQ(loop.messages.size(), 2u);
}

TEST_F(AnswerAcceptanceTest, RequestedTestThatRanOrWasSaidNotRun) {
  struct Row {
    const char* validation_status;  // none when empty
    std::string answer, want;
  };
  const std::vector<Row> rows = {
      {"ok", "Tests lancés.", "Tests lancés."},
      {"rejected", "Refusé.", "Refusé.\n\nLe test demandé n'a pas été lancé. Aucun résultat de test n'est connu."},
      {"", "Le test n'a pas été lancé.", "Le test n'a pas été lancé."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    Loop loop(ws, "Lance les tests du projet.", 3);
    // Marks the nudge as already used, so the first reply goes straight to the decision about the
    // note.
    loop.checks.test_nudge_sent = true;
    // An empty status means no validation was attempted. A "rejected" one was attempted but did
    // not run, so it gets the same note as none would, unless the answer itself says that the test
    // was not run.
    if (*row.validation_status)
      loop.traces.push_back(read_trace("", "", "", "run_validation", row.validation_status));
    EXPECT_EQ(loop.reply(row.answer), AnswerVerdict::end);
    EXPECT_EQ(loop.answer, row.want);
  }
}

// An answer resting on a click nobody read back: the loop's re-read decides.
TEST_F(AnswerAcceptanceTest, UnreadClickIsReadAgainBeforeTheAnswerStands) {
  struct Case {
    PageReread::Kind kind;
    AnswerVerdict verdict;
    std::string status;
  };
  // Text found on the page gives the model another turn with that text. No text ends as partial
  // with a note built from the traces, and a cancel ends with an empty answer.
  const std::vector<Case> cases = {
      {PageReread::Kind::Text, AnswerVerdict::next_turn, ""},
      {PageReread::Kind::NoText, AnswerVerdict::end, "partial"},
      {PageReread::Kind::Cancelled, AnswerVerdict::end, "cancelled"},
  };
  for (const Case& c : cases) {
    Loop loop(ws, "Clique sur Envoyer et dis le texte après le clic.", 3);
    loop.traces.push_back(ToolTrace{"browser_click", R"({"tab_id":"agent-1"})", "ok", "req-1", "task-1",
                                    "Clic exécuté sur agent-1-e1.", "", 0});
    // Counts the calls, so each case also shows that the page is read again exactly once per
    // reply.
    int asked = 0;
    loop.reread = [&] {
      ++asked;
      return PageReread{c.kind, c.kind == PageReread::Kind::Text ? "page lue" : ""};
    };
    EXPECT_EQ(loop.reply("C'est envoyé."), c.verdict) << c.status;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(loop.status, c.status);
    if (c.kind == PageReread::Kind::Text) {
      // The text returned by the re-read is what the model sees last, so its next answer can rest
      // on the page.
      EXPECT_EQ(loop.last_user(), "page lue");
    } else if (c.kind == PageReread::Kind::NoText) {
      EXPECT_EQ(loop.answer, browser_stop_note(loop.traces));
      EXPECT_NE(loop.answer.find("Confirmé :"), std::string::npos) << loop.answer;
    } else {
      EXPECT_EQ(loop.answer, "");
    }
  }
}

}  // namespace
}  // namespace mvd
