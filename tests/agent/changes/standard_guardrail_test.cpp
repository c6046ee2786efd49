// The standard guardrail's rules and reports on real files, with a real
// node for the targeted test.
#include "agent/changes/standard_guardrail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since ofstream does not. Binary mode keeps the line ends as
// given, which matters because the validation compares the file with the expected content. The
// stream is a temporary, so the file is closed before the function returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Without a newline rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned. A
// report that ended in a newline would give an empty string.
std::string last_line(const std::string& report) { return report.substr(report.rfind('\n') + 1); }

TEST(StandardGuardrail, ScopeRules) {
  using K = components::BasicCheckOutcome::Kind;
  struct Row {
    std::string objective, operation, path, content;
    K kind;
    std::string message;
  };
  // Lock files are matched by base name and without regard to case: web/Yarn.lock and Cargo.LOCK
  // are both blocked. An objective that names the file lifts the block. The operation is trimmed
  // and folded too, so " MoDiFy " with blank content counts as a modification that empties a.js.
  // Creating an empty file passes, and so does the operation copy, even on a lock file.
  const std::vector<Row> rows = {
      {"applique la proposition", "modify", "package-lock.json", "{}", K::Blocked, "changement hors du périmètre demandé"},
      {"applique la proposition", "create", "web/Yarn.lock", "x", K::Blocked, "changement hors du périmètre demandé"},
      {"applique la proposition", "delete", "Cargo.LOCK", "", K::Blocked, "changement hors du périmètre demandé"},
      {"Mets à jour PACKAGE-LOCK.JSON", "modify", "package-lock.json", "{}", K::Allowed, ""},
      {"applique la proposition", " MoDiFy ", "a.js", "   ", K::Blocked, "risque de régression évident"},
      {"applique la proposition", "create", "empty.txt", "", K::Allowed, ""},
      {"applique la proposition", "copy", "package-lock.json", "", K::Allowed, ""},
  };
  for (const Row& r : rows) {
    components::BasicCheckOutcome c = standard_scope_check(r.objective, r.operation, r.path, r.content);
    EXPECT_EQ(c.kind, r.kind) << r.path << " " << r.operation;
    EXPECT_EQ(c.message, r.message) << r.path;
  }
}

TEST(StandardGuardrail, CountsAndBrackets) {
  EXPECT_EQ(content_line_count(""), 0u);
  EXPECT_EQ(content_line_count("a\nb\n"), 2u);
  // A last line without a newline still counts, so both texts have two lines.
  EXPECT_EQ(content_line_count("a\nb"), 2u);
  EXPECT_TRUE(brackets_balance("f(a) { g(); }"));
  EXPECT_FALSE(brackets_balance("{ }}"));
  // The counts of opening and closing brackets are equal here; the order is what fails.
  EXPECT_FALSE(brackets_balance("} {"));
  EXPECT_FALSE(brackets_balance("(("));
}

TEST(StandardGuardrail, NeighboursAndTheTargetedTest) {
  test::TempDir dir;
  // canonical() resolves links, so the paths built from w below start from the folder's real
  // location.
  const fs::path w = fs::canonical(dir.path());
  // With self.txt the folder holds 21 files. The 20 neighbours are cut to 12 names, and the file
  // itself is not among them.
  for (int i = 0; i < 20; ++i) put(w / "many" / ("n" + std::to_string(i) + ".txt"), "x");
  put(w / "many" / "self.txt", "x");
  const std::vector<std::string> names = neighbour_files(w, "many/self.txt");
  EXPECT_EQ(names.size(), 12u);
  for (const std::string& n : names) EXPECT_NE(n, "self.txt");

  put(w / "lib" / "math.js", "export const add = (a, b) => a + b;\n");
  // Two candidates for the targeted test of math.js: the report counts one and names math.test.js,
  // so the .js form is chosen before the .mjs form.
  put(w / "lib" / "math.test.js", "");
  put(w / "lib" / "math.test.mjs", "");
  // Only the summary is looked at here: the disk does not hold that content.
  const StandardValidation v =
      standard_validate_written_file(w, "modify", "lib/math.js", "export const add = (a, b) => a - b;\n");
  EXPECT_NE(v.report.find("✓ 1 test ciblé (math.test.js) Risque moyen"), std::string::npos) << v.report;
  // The disk holds a + b and the call claims a - b, so the comparison after the write decides the
  // reason.
  EXPECT_EQ(last_line(v.report), "Pourquoi UNVERIFIED : le fichier relu ne correspond pas");
  // The latest report is also kept outside the returned value, so a later validation replaces what
  // this call returns.
  EXPECT_EQ(last_standard_report(), v.report);
  // solo.txt is not on the disk; just the part of the report on the targeted test and the risk
  // matters here.
  const StandardValidation alone = standard_validate_written_file(w, "modify", "solo.txt", "a\n");
  EXPECT_NE(alone.report.find("· 0 test ciblé Risque faible"), std::string::npos) << alone.report;
}

TEST(StandardGuardrail, ReportsWithoutATest) {
  test::TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  put(w / "a.txt", "un\ndeux\n");
  const StandardValidation v = standard_validate_written_file(w, "modify", "a.txt", "un\ndeux\n");
  EXPECT_EQ(v.verdict, "UNVERIFIED");
  // The whole text is compared, so a change to the wording, the marks or the order of the lines
  // shows up here. a.txt is alone in its folder, hence 0 neighbours, and its two lines give the "2
  // lignes" of the summary.
  EXPECT_EQ(v.report,
            "Avant modification\n✓ Workspace valide\n✓ Aucun secret touché\n✓ 0 fichiers voisins\n· 0 test ciblé Risque "
            "faible\nAprès modification\n✓ Fichier relu\n· résumé diff : 2 lignes\n· aucun test lancé\nFichiers : "
            "a.txt\nPourquoi UNVERIFIED : fichier relu, aucun test ciblé lancé. Le changement n'est pas validé.");
  // The basic guardrail's log receives the report's "Pourquoi " line.
  EXPECT_EQ(components::mvd_basic_recent_events().back(),
            "Pourquoi UNVERIFIED : fichier relu, aucun test ciblé lancé. Le changement n'est pas validé.");
  put(w / "empty.txt", "");
  // The scope rules let an empty file be created, but the validation does not confirm it: the
  // content matches the disk and the verdict is still UNVERIFIED, with the emptiness as the
  // reason.
  EXPECT_EQ(last_line(standard_validate_written_file(w, "create", "empty.txt", "").report),
            "Pourquoi UNVERIFIED : fichier vidé");
  put(w / "bad.ts", "function f() { } }\n");
  // The argument equals the file, so the comparison passes and the extra closing brace becomes the
  // reason: one bracket is opened and two are closed.
  const StandardValidation bad = standard_validate_written_file(w, "modify", "bad.ts", "function f() { } }\n");
  EXPECT_EQ(last_line(bad.report), "Pourquoi UNVERIFIED : syntaxe invalide");
  EXPECT_NE(bad.report.find("· syntaxe invalide\n"), std::string::npos);
}

class StandardNodeTest : public ::testing::Test {
 protected:
  // The tests of this fixture start a real node process, so the program is looked up before each
  // of them.
  void SetUp() override {
    if (!platform::resolve_program("node")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node is not on PATH";
    w = fs::canonical(dir.path());
  }
  test::TempDir dir;
  fs::path w;
};

TEST_F(StandardNodeTest, APassingTestGivesStandard) {
  // One string serves both for the file and for the expected content, so the two cannot drift
  // apart and the verdict depends on the test run.
  const std::string code = "export function add(a, b) { return a + b; }\n";
  put(w / "math.mjs", code);
  // The test imports the module under validation, so add(1, 2) == 3 is checked against the file on
  // the disk. The .mjs ending makes node load both files as ES modules.
  put(w / "math.test.mjs",
      "import { test } from 'node:test';\nimport assert from 'node:assert';\nimport { add } from './math.mjs';\n"
      "test('add', () => assert.strictEqual(add(1, 2), 3));\n");
  const StandardValidation v = standard_validate_written_file(w, "modify", "math.mjs", code);
  EXPECT_EQ(v.verdict, "STANDARD") << v.report;
  EXPECT_NE(v.report.find("✓ Test réussi (math.test.mjs)"), std::string::npos);
  EXPECT_EQ(last_line(v.report),
            "Pourquoi STANDARD : fichier relu et test ciblé réussi. Cela ne garantit pas que tout le projet fonctionne.");
}

TEST_F(StandardNodeTest, AFailingTestIsReportedWithTheChoice) {
  // node --test reports a failing file on its standard output: its own
  // standard error stays empty, so the reason names the failure itself.
  put(w / "f.js", "module.exports = 1;\n");
  // A non-zero exit code is what makes the test fail; the text on standard error is extra output.
  put(w / "f.test.js", "process.stderr.write('boom\\n'); process.exit(3);\n");
  const StandardValidation v = standard_validate_written_file(w, "modify", "f.js", "module.exports = 1;\n");
  EXPECT_EQ(v.verdict, "UNVERIFIED");
  EXPECT_NE(v.report.find("\n· test ciblé échoué: "), std::string::npos) << v.report;
  // Searched with the newline before it, because after a failed test the reason is no longer the
  // last line: the line with the choice follows. The text after the colon is left open, since it
  // comes from the run.
  EXPECT_NE(v.report.find("\nPourquoi UNVERIFIED : test ciblé échoué: "), std::string::npos) << v.report;
  EXPECT_EQ(last_line(v.report), "Choix : Réparer ou Garder en UNVERIFIED");
}

TEST_F(StandardNodeTest, TheTargetedTestSeesOnlyTheAllowedEnvironment) {
  test::ScopedEnv env;
  // The first four variables must not reach the test process, and LANG must arrive unchanged.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus")
      .set("SSH_AUTH_SOCK", "/tmp/agent.sock")
      .set("MVD_PROBE_SECRET", "s3cret")
      .set("npm_config_token", "t")
      .set("LANG", "C.UTF-8");
  put(w / "env.js", "module.exports = 1;\n");
  // The check runs inside the child process, where the environment can be seen. A variable that
  // gets through fails its assertion, the targeted test then fails, and the verdict is no longer
  // STANDARD. The third argument puts the variable's name in the message.
  put(w / "env.test.js",
      "const test = require('node:test');\nconst assert = require('node:assert');\n"
      "test('env', () => {\n"
      "  for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'SSH_AUTH_SOCK', 'MVD_PROBE_SECRET', 'npm_config_token'])\n"
      "    assert.strictEqual(process.env[name], undefined, name);\n"
      "  assert.strictEqual(process.env.LANG, 'C.UTF-8');\n"
      "});\n");
  const StandardValidation v = standard_validate_written_file(w, "modify", "env.js", "module.exports = 1;\n");
  EXPECT_EQ(v.verdict, "STANDARD") << v.report;
}

TEST_F(StandardNodeTest, AHangingTestIsKilledAtTheLimit) {
  put(w / "h.js", "module.exports = 1;\n");
  // A running interval keeps node's event loop alive, so this process does not end by itself.
  put(w / "h.test.js", "setInterval(() => {}, 1000);\n");
  // The explicit limit of 1.5 seconds keeps the test short.
  const StandardValidation v = standard_validate_written_file(w, "modify", "h.js", "module.exports = 1;\n",
                                                              std::chrono::milliseconds(1500));
  EXPECT_EQ(last_line(v.report), "Choix : Réparer ou Garder en UNVERIFIED");
  // A run stopped at the limit is reported as "indisponible", not as "échoué", though both end
  // with the same choice.
  EXPECT_NE(v.report.find("Pourquoi UNVERIFIED : test ciblé indisponible"), std::string::npos) << v.report;
}

}  // namespace
}  // namespace mvd
