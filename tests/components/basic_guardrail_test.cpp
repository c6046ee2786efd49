// The basic guardrail over a real workspace folder: containment (links out,
// missing folders), the check's rules in order, the grant rule, the re-read
// and the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "components/basic_guardrail.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;
namespace fs = std::filesystem;
using K = BasicCheckOutcome::Kind;

// Each refusal with the code the page words it by.
const BasicCheckOutcome kOutside = BasicCheckOutcome::blocked("BLOCKED : chemin hors workspace", "escapes_workspace");
const BasicCheckOutcome kSecret =
    BasicCheckOutcome::blocked("BLOCKED : fichier secret ou zone sensible", "guardrail_secret");
const BasicCheckOutcome kDanger = BasicCheckOutcome::blocked("BLOCKED : opération dangereuse", "guardrail_dangerous");
const BasicCheckOutcome kIntent =
    BasicCheckOutcome::blocked("BLOCKED : action incohérente avec la tâche", "guardrail_off_task");

class BasicGuardrail : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "ws" / "src");
    fs::create_directories(tmp.path() / "outside");
    ws = fs::canonical(tmp.path() / "ws").string();
  }
  BasicCheckOutcome check(std::string_view objective, std::string_view op, std::string_view path,
                          std::string_view content = "fn main() {}\n") {
    return mvd_basic_check_change(ws, objective, op, path, content);
  }
  test::TempDir tmp;
  std::string ws;
};

TEST_F(BasicGuardrail, PathsThatLeaveTheWorkspace) {
  fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "ws" / "out");
  for (std::string_view op : {"create", "modify", "delete", "rename", "move"}) {
    for (std::string_view p : std::initializer_list<std::string_view>{"../x", "a/../b", "./a", "/etc/x", "C:x", "a//b", "dir/", "   ", "a\\..\\b",
                               "out/new.txt", "out/deeper/new.txt", std::string_view("a\0b", 3)}) {
      const auto got = check("modifie le fichier", op, p);
      EXPECT_EQ(got, kOutside) << op << " " << p;
    }
  }
}

TEST_F(BasicGuardrail, ResolvesInsideAndIntoMissingFolders) {
  EXPECT_EQ(mvd_basic_resolve_in_workspace(ws, " src/new/deep/file.txt ").value(), ws + "/src/new/deep/file.txt");
  EXPECT_EQ(mvd_basic_resolve_in_workspace(ws, "src\\lib.rs").value(), ws + "/src/lib.rs");
  // A link that stays inside is fine; a workspace given through a link is canonicalised.
  fs::create_directory_symlink(tmp.path() / "ws" / "src", tmp.path() / "ws" / "alias");
  EXPECT_TRUE(mvd_basic_resolve_in_workspace(ws, "alias/x.rs"));
  fs::create_directory_symlink(tmp.path() / "ws", tmp.path() / "wslink");
  EXPECT_TRUE(mvd_basic_resolve_in_workspace((tmp.path() / "wslink").string(), "src/x.rs"));
  // A sibling whose name starts with the workspace's is outside.
  fs::create_directories(tmp.path() / "ws2");
  fs::create_directory_symlink(tmp.path() / "ws2", tmp.path() / "ws" / "sib");
  EXPECT_EQ(mvd_basic_resolve_in_workspace(ws, "sib/x").message(), "chemin hors workspace");
  EXPECT_EQ(mvd_basic_resolve_in_workspace((tmp.path() / "missing").string(), "x").message(),
            "chemin hors workspace");
}

TEST_F(BasicGuardrail, RulesInOrder) {
  struct Case {
    std::string objective, op, path, content;
    BasicCheckOutcome want;
  };
  const std::vector<Case> cases = {
      {"modifie le fichier", " Delete ", "src/a.rs", "", BasicCheckOutcome::confirmation_required(std::string(kBasicConfirmationMessage))},
      {"modifie le fichier", "rename", "src/a.rs", "", BasicCheckOutcome::confirmation_required(std::string(kBasicConfirmationMessage))},
      // An operation the guardrail cannot judge is refused, never allowed.
      {"modifie le fichier", "copy", "src/a.rs", "", BasicCheckOutcome::blocked("BLOCKED : opération inconnue")},
      {"modifie le fichier", "  ", "src/a.rs", "", BasicCheckOutcome::blocked("BLOCKED : opération inconnue")},
      // The vocabulary names whole parts of a name, not letters inside one.
      {"modifie le fichier", "create", "src/tokenizer.rs", "", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "create", "docs/Secretary.md", "", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "create", "app.keymap", "", BasicCheckOutcome::allowed()},
      // A document named after its subject holds no secret; a data file named as a secret's store does.
      {"modifie le fichier", "create", "docs/secret.md", "", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "create", "notes/secret.txt", "", kSecret},
      {"modifie le fichier", "create", "tools/windows/system32/readme.txt", "", kSecret},
      {"modifie le fichier", "create", "tools\\Windows\\System32\\readme.txt", "", kSecret},
      {"modifie le fichier", "create", "cfg.txt", "API_KEY=3f9c2a7b", kSecret},
      // A value too short to be a key is a setting.
      {"modifie le fichier", "create", "cfg.txt", "API_KEY=1", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "create", "cfg.txt", "-----BEGIN PRIVATE KEY-----", kSecret},
      {"modifie le fichier", "create", "cfg.txt", "key = sk-abcdefghij0123456789", kSecret},
      // A word in a sentence is no command; a command in a script is.
      {"modifie le fichier", "create", "README.md", "Never call Shutdown here", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "modify", "run.sh", "rm -rf /tmp", kDanger},
      // A secret path wins over a dangerous content: the path is checked first.
      {"modifie le fichier", "create", ".env", "shutdown", kSecret},
      {"   ", "create", "a.txt", "", kIntent},
      {"   ", "rename", "a.txt", "", kIntent},
      {"liste les fichiers", "create", "a.txt", "", kIntent},
      {"liste les fichiers puis crée un résumé", "create", "a.txt", "", BasicCheckOutcome::allowed()},
      // "É" is not lower-cased, so "écris" is not found while "liste" is.
      {"Écris la liste", "create", "a.txt", "", kIntent},
      {"modifie main.rs", "modify", "lib.rs", "", kIntent},
      {"modifie main.rs", "modify", "src/main.rs", "", BasicCheckOutcome::allowed()},
      {"modifie main.rs", "modify", "src\\main.rs", "", BasicCheckOutcome::allowed()},
      {"modifie le fichier", "modify", "lib.rs", "", BasicCheckOutcome::allowed()},
      {"modifie main.rs", "rename", "lib.rs", "", BasicCheckOutcome::confirmation_required(std::string(kBasicConfirmationMessage))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.objective, c.op, c.path, c.content), c.want) << c.objective << " | " << c.op << " | " << c.path;
}

TEST(BasicGuardContextTest, OneGrantCoversOneChangeAndDiesWithTheCall) {
  {
    BasicGuardContext call("basic", std::string(kBasicApplyObjective));
    EXPECT_FALSE(call.take_confirmation());
    call.grant_confirmation();
    EXPECT_TRUE(call.take_confirmation());
    EXPECT_FALSE(call.take_confirmation());  // the second deletion of the same call finds none
    call.grant_confirmation();               // granted, never taken ...
  }
  // ... and the next call starts without it.
  BasicGuardContext next("basic", std::string(kBasicApplyObjective));
  EXPECT_FALSE(next.take_confirmation());
}

TEST(BasicGuardContextTest, TaskContextsStayApart) {
  mvd_basic_set_task_context("t1", "basic", "modifie main.rs");
  std::thread other([] { mvd_basic_set_task_context("t2", "off", "liste"); });
  other.join();
  EXPECT_EQ(mvd_basic_task_context("t1"), (BasicTaskContext{"basic", "modifie main.rs"}));
  EXPECT_EQ(mvd_basic_task_context("t2"), (BasicTaskContext{"off", "liste"}));
  mvd_basic_set_task_context("t1", "standard", "crée a.txt");
  EXPECT_EQ(mvd_basic_task_context("t1")->mode, "standard");
  mvd_basic_clear_task_context("t1");
  EXPECT_FALSE(mvd_basic_task_context("t1"));
  EXPECT_TRUE(mvd_basic_task_context("t2"));
  mvd_basic_clear_task_context("t2");
}

TEST_F(BasicGuardrail, ReReadAfterTheWrite) {
  tmp.write("ws/src/a.rs", "new body\n");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "create", "src/a.rs", "new body\n"), "BASIC");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, " Modify ", "src/a.rs", "new body\n"), "BASIC");
  // Another program wrote after us: same length, other bytes; and a longer file.
  tmp.write("ws/src/a.rs", "new BODY\n");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "modify", "src/a.rs", "new body\n"), "UNVERIFIED");
  tmp.write("ws/src/a.rs", "new body\nmore");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "modify", "src/a.rs", "new body\n"), "UNVERIFIED");
  // A link in place of the file, a folder, a missing file.
  tmp.write("outside/t.rs", "new body\n");
  fs::create_symlink(tmp.path() / "outside" / "t.rs", tmp.path() / "ws" / "src" / "l.rs");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "create", "src/l.rs", "new body\n"), "UNVERIFIED");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "create", "src", ""), "UNVERIFIED");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "create", "src/none.rs", ""), "UNVERIFIED");
  // Delete: gone is verified, still there is not.
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "delete", "src/none.rs", ""), "BASIC");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "delete", "src/a.rs", ""), "UNVERIFIED");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "rename", "src/a.rs", ""), "UNVERIFIED");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "move", "src/none.rs", ""), "UNVERIFIED");
  EXPECT_EQ(mvd_basic_verify_written_file(ws, "create", "../ws/src/a.rs", "new body\nmore"), "UNVERIFIED");
}

TEST(BasicReport, Lines) {
  EXPECT_EQ(mvd_basic_report_text({}, "BASIC"),
            "Avant modification\n✓ Workspace valide\n✓ 0 hors workspace\n✓ 0 action sensible\n· 0 fichier(s)\n"
            "Après modification\n✓ Fichier relu\nFichiers : aucun");
  EXPECT_EQ(mvd_basic_report_text({"a.rs", "b/c.rs"}, "UNVERIFIED"),
            "Avant modification\n✓ Workspace valide\n✓ 0 hors workspace\n✓ 0 action sensible\n· 2 fichier(s)\n"
            "Après modification\n· relecture incomplète\nFichiers : a.rs, b/c.rs");
}

TEST(BasicEvents, KeepsTheTwelveLatestTrimmed) {
  mvd_basic_log_line("   ");
  for (int i = 1; i <= 13; ++i) mvd_basic_log_line("  line " + std::to_string(i) + " ");
  const auto lines = mvd_basic_recent_events();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 13");
}

}  // namespace
}  // namespace mvd
