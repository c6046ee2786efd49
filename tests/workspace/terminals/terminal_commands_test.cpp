// The terminal commands through the real mvd-ipc tool: each row's JSON, its
// argument errors, and what a killed program leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "terminal_fixture.hpp"
#include "workspace/workspace_ipc.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

using test::quoted;

// Each test writes its request JSON by hand, sends it through call() and gets back one string: the
// bare value text, or "!" and the error. Because both outcomes are plain strings, one table can
// hold successes and failures side by side. Where a test needs a single field, such as the id that
// later requests must carry, value_of() parses that string again. Requests go one after another to
// the same tool process, so a row may depend on what earlier rows left behind.
class TerminalCommands : public test::WorkspaceIpc {
 protected:

  // The answer's value as the tool wrote it, or "!" and the error text.
  std::string call(const std::string& cmd, const std::string& args) {
    const std::string id = std::to_string(++next_id);
    // The qualified name reaches the base class's call(), which the one above hides. next_id was
    // already raised, so the request and the expected head carry the same number.
    const std::string line = WorkspaceIpc::call(next_id, cmd, args);
    const std::string ok_head = R"({"id":)" + id + R"(,"ok":true,"value":)";
    // The value is cut out as text, not parsed and written again, so tests can check key order and
    // spacing exactly. With id 3, {"id":3,"ok":true,"value":null} leaves null.
    if (line.starts_with(ok_head) && line.ends_with("}"))
      return line.substr(ok_head.size(), line.size() - ok_head.size() - 1);
    const auto v = json::parse(line);
    if (v.ok() && v->get("error") && v->get("error")->is_string()) return "!" + v->get("error")->as_string();
    // This starts with neither "!" nor JSON, so it cannot pass for an expected answer, and the raw
    // line shows up in the failure message.
    return "<unexpected: " + line + ">";
  }
  json::Value value_of(const std::string& value) {
    auto v = json::parse(value);
    // Text that does not parse, including an "!" error from call(), becomes a default Value, so
    // callers check is_object() before they use get().
    return v ? *v : json::Value();
  }

  int next_id = 0;
  test::TempDir work;
};

TEST_F(TerminalCommands, EachRowAnswersItsRecordOrItsError) {
  ASSERT_TRUE(tool.running());
  // Requests carry the path as the test has it, while the answer must carry the canonical one. The
  // two differ when the temporary folder is reached through a link.
  const std::string ws = quoted(work.path().string());
  const std::string canonical = quoted(fs::canonical(work.path()).string());
  // Starts with a comma and has no closing brace, because it continues an object whose id is
  // already written.
  const std::string id_ws = R"(,"workspace":)" + ws;

  const std::string created = call("workspace_terminal_create", R"({"workspace":)" + ws + R"(,"shell":"bash","title":""})");
  const json::Value made = value_of(created);
  ASSERT_TRUE(made.is_object()) << created;
  const std::string id = made.get("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("terminal-[0-9]+-[0-9]+"))) << id;
  ASSERT_TRUE(made.get("pid") && made.get("pid")->is_number()) << created;
  // The pid cannot be known in advance, so it is copied from the answer; everything else is fixed
  // text, including "Terminal" in place of the empty title.
  const std::string summary = R"({"id":")" + id + R"(","workspace":)" + canonical +
                              R"(,"shell":"bash","title":"Terminal","running":true,"exit_code":null,"pid":)" +
                              json::to_compact(*made.get("pid")) + "}";
  EXPECT_EQ(created, summary);
  // Left open on purpose: each use adds its own arguments and the closing brace.
  const std::string id_arg = R"({"id":")" + id + R"(")" + id_ws;

  EXPECT_EQ(call("workspace_terminal_list", R"({"workspace":)" + ws + "}"), "[" + summary + "]");
  // The JSON \r is the Enter key. The echoed input holds W%sD, so WORD can only come from printf
  // having run.
  EXPECT_EQ(call("workspace_terminal_write", id_arg + R"(,"data":"printf 'W%sD\\n' OR\r"})"), "null");
  ASSERT_TRUE(test::eventually([&] {
    const json::Value v = value_of(call("workspace_terminal_read", id_arg + R"(,"cursor":0})"));
    return v.is_object() && test::base64_decoded(v.get("data")->as_string()).find("WORD") != std::string::npos;
  }));
  // This is the largest 64-bit unsigned number. It must be accepted as a cursor, and being past
  // the end it yields no data, the current position and no truncation.
  const std::string read = call("workspace_terminal_read", id_arg + R"(,"cursor":18446744073709551615})");
  EXPECT_TRUE(std::regex_match(read, std::regex(R"(\{"session":\{.*\},"data":"","cursor":[0-9]+,"truncated":false\})")))
      << read;

  struct Case {
    std::string cmd, args, answer;  // answer: the value, or "!" and the error's start
  };
  // The order matters from the first stop on: a second stop still succeeds, a write is then
  // refused, and after the close both a second close and a read find no terminal. The resize rows
  // sit on the edge of 16 bits: 65535 passes and 65536 does not.
  const std::vector<Case> cases = {
      {"workspace_terminal_resize", id_arg + R"(,"rows":65535,"cols":65535})", "null"},
      {"workspace_terminal_resize", id_arg + R"(,"rows":65536,"cols":80})",
       "!invalid args `rows` for command `workspace_terminal_resize`: "},
      {"workspace_terminal_resize", id_arg + R"(,"rows":-1,"cols":80})",
       "!invalid args `rows` for command `workspace_terminal_resize`: "},
      {"workspace_terminal_resize", id_arg + R"(,"rows":24})",
       "!invalid args `cols` for command `workspace_terminal_resize`: "},
      {"workspace_terminal_read", id_arg + R"(,"cursor":-1})",
       "!invalid args `cursor` for command `workspace_terminal_read`: "},
      {"workspace_terminal_write", id_arg + "}", "!invalid args `data` for command `workspace_terminal_write`: "},
      {"workspace_terminal_create", R"({"workspace":)" + ws + R"(,"shell":"cmd","title":"t"})",
       "!Terminal non pris en charge."},
      {"workspace_terminal_create", R"({"workspace":)" + ws + R"(,"shell":"bash"})",
       "!invalid args `title` for command `workspace_terminal_create`: "},
      {"workspace_terminal_list", R"({"workspace":"/nowhere/at/all"})", "!Dossier du terminal introuvable."},
      {"workspace_terminal_pending", R"({"workspace":)" + ws + "}", "[]"},
      {"workspace_terminal_approve", R"({"id":"approval-1-1")" + id_ws + R"(,"allow":false})",
       "!Demande expirée ou déjà traitée."},
      {"workspace_terminal_approve", R"({"id":"approval-1-1")" + id_ws + R"(,"allow":"yes"})",
       "!invalid args `allow` for command `workspace_terminal_approve`: "},
      {"workspace_terminal_stop", id_arg + "}", "null"},
      {"workspace_terminal_stop", id_arg + "}", "null"},
      {"workspace_terminal_write", id_arg + R"(,"data":"x"})", "!Terminal arrêté."},
      {"workspace_terminal_close", id_arg + "}", "null"},
      {"workspace_terminal_close", id_arg + "}", "!Terminal fermé."},
      {"workspace_terminal_read", id_arg + R"(,"cursor":0})", "!Terminal fermé."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    const std::string got = call(c.cmd, c.args);
    // Argument errors go on after the colon with details that the table leaves out, so errors are
    // compared by their start and values in full.
    if (c.answer.starts_with("!")) {
      EXPECT_TRUE(got.starts_with(c.answer)) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
}

TEST_F(TerminalCommands, AKilledProgramLeavesNoJobBehind) {
  ASSERT_TRUE(tool.running());
  const std::string ws = quoted(work.path().string());
  const json::Value s =
      value_of(call("workspace_terminal_create", R"({"workspace":)" + ws + R"(,"shell":"bash","title":"t"})"));
  ASSERT_TRUE(s.is_object());
  // At over 1007 seconds the sleep outlasts every wait in this test, so it can only vanish because
  // something ended it.
  const std::string duration = test::unique_sleep(1007);
  EXPECT_EQ(call("workspace_terminal_write", R"({"id":)" + quoted(s.get("id")->as_string()) + R"(,"workspace":)" + ws +
                                                 R"(,"data":"sleep )" + duration + R"( &\r"})"),
            "null");
  ASSERT_TRUE(test::eventually([&] { return test::sleeps_of(duration).size() == 1; }));
  // The shell announces the job once it holds it in its table; only then can
  // its hang-up reach the job (a kill between its fork and that entry would
  // test the shell's own race, not ours).
  const std::string id_arg = R"({"id":)" + quoted(s.get("id")->as_string()) + R"(,"workspace":)" + ws;
  ASSERT_TRUE(test::eventually([&] {
    const json::Value v = value_of(call("workspace_terminal_read", id_arg + R"(,"cursor":0})"));
    return v.is_object() && test::base64_decoded(v.get("data")->as_string()).find("[1] ") != std::string::npos;
  }));
  // SIGKILL cannot be caught, so the tool gets no chance to run any cleanup of its own.
  ASSERT_EQ(::kill(tool.pid(), SIGKILL), 0);
  EXPECT_TRUE(test::eventually([&] { return test::sleeps_of(duration).empty(); }, std::chrono::seconds(3)));
  // After a failure this keeps the sleep from running on for some 17 minutes; after a success the
  // list is empty.
  for (auto pid : test::sleeps_of(duration)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace mvd
