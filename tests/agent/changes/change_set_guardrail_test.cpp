// The guardrail of applications through the real mvd-ipc tool: the standard
// mode's refusals and reports (with real node tests), the basic mode's
// confirmation, which covers its own call only, and a hanging test that
// stalls no other command.
#include <gtest/gtest.h>

#include "agent/change_set_fixture.hpp"
#include "platform/process.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::Answer;
using test::FileSpec;
using test::json_text;
using test::read_bytes;
using test::set_json;
using test::Tool;
using test::write_bytes;
namespace fs = std::filesystem;

class Guardrails : public test::ChangeSetWorkspace {
 protected:
  void need_node() {
    if (!platform::resolve_program("node")) GTEST_SKIP() << "node";
  }
  std::string note_of(const Answer& a) const { return test::text_of(a.value, "guardrail_note"); }
};

TEST_F(Guardrails, StandardNoteWithoutATest) {
  write_bytes(at("notes.txt"), "old\n");
  Tool t({MVD_IPC_TOOL});
  t.set_guardrail_mode("standard");
  Answer a = t.apply(set_json("s1", "t", w, {{"notes.txt", "modify", "un\ndeux\n", std::string("old\n")}}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(test::text_of(a.value, "guardrail_mode"), "standard");
  EXPECT_EQ(test::text_of(a.value, "guardrail_verdict"), "UNVERIFIED");
  EXPECT_EQ(note_of(a),
            "Avant modification\n✓ Workspace valide\n✓ Aucun secret touché\n✓ 0 fichiers voisins\n· 0 test ciblé Risque "
            "faible\nAprès modification\n✓ Fichier relu\n· résumé diff : 2 lignes\n· aucun test lancé\nFichiers : "
            "notes.txt\nPourquoi UNVERIFIED : fichier relu, aucun test ciblé lancé. Le changement n'est pas validé.");
  const std::vector<std::string> events = t.activity("s1");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], "basic.allowed notes.txt");
  EXPECT_TRUE(events[4].starts_with("standard.validation Avant modification")) << events[4];
}

TEST_F(Guardrails, StandardRefusesLockfilesAndEmptiedFiles) {
  write_bytes(at("package-lock.json"), "{}\n");
  write_bytes(at("main.js"), "run();\n");
  Tool t({MVD_IPC_TOOL});
  t.set_guardrail_mode("standard");
  EXPECT_EQ(t.apply(set_json("s2", "t", w, {{"package-lock.json", "modify", "{\"a\":1}\n", std::string("{}\n")}})).error,
            "BASIC_BLOCKED changement hors du périmètre demandé");
  EXPECT_EQ(t.apply(set_json("s3", "t", w, {{"main.js", "MODIFY", "   ", std::string("run();\n")}})).error,
            "unsupported operation; use modify or create");
  EXPECT_EQ(t.apply(set_json("s4", "t", w, {{"main.js", "modify", "   ", std::string("run();\n")}})).error,
            "BASIC_BLOCKED risque de régression évident");
  EXPECT_EQ(read_bytes(at("main.js")), "run();\n");
  EXPECT_EQ(t.activity("s4").back(), "basic.blocked risque de régression évident");
}

TEST_F(Guardrails, StandardRunsTheTargetedTest) {
  need_node();
  const std::string code = "export function add(a, b) { return a + b; }\n";
  write_bytes(at("math.mjs"), "export function add(a, b) { return 0; }\n");
  write_bytes(at("math.test.mjs"),
              "import { test } from 'node:test';\nimport assert from 'node:assert';\nimport { add } from './math.mjs';\n"
              "test('add', () => assert.strictEqual(add(1, 2), 3));\n");
  Tool t({MVD_IPC_TOOL});
  t.set_guardrail_mode("standard");
  Answer pass = t.apply(set_json("n1", "t", w, {{"math.mjs", "modify", code,
                                                 std::string("export function add(a, b) { return 0; }\n")}}));
  ASSERT_TRUE(pass.ok) << pass.error;
  EXPECT_EQ(test::text_of(pass.value, "guardrail_verdict"), "STANDARD") << note_of(pass);
  const std::string broken = "export function add(a, b) { return a - b; }\n";
  Answer fail = t.apply(set_json("n2", "t", w, {{"math.mjs", "modify", broken, code}}));
  ASSERT_TRUE(fail.ok) << fail.error;
  EXPECT_EQ(test::text_of(fail.value, "guardrail_verdict"), "UNVERIFIED");
  EXPECT_TRUE(note_of(fail).ends_with("Choix : Réparer ou Garder en UNVERIFIED")) << note_of(fail);
  EXPECT_EQ(read_bytes(at("math.mjs")), broken);
}

TEST_F(Guardrails, BasicConfirmationCoversItsOwnCallOnly) {
  write_bytes(at("old.txt"), "x\n");
  write_bytes(at("old2.txt"), "y\n");
  Tool t({MVD_IPC_TOOL});
  t.set_guardrail_mode("basic");
  const std::string del = set_json("b1", "t", w, {{"old.txt", "delete", "", std::string("x\n")}});
  const std::string confirm_text = "BASIC_CONFIRM suppression, renommage ou déplacement : confirmation requise";
  EXPECT_EQ(t.apply(del).error, confirm_text);
  EXPECT_TRUE(fs::exists(at("old.txt")));
  // A confirmed call whose changes need none leaves no grant behind.
  ASSERT_TRUE(t.apply(set_json("b2", "t", w, {{"made.txt", "create", "m\n"}}), true).ok);
  EXPECT_EQ(t.apply(del).error, confirm_text);
  // Confirmed, the delete goes through; one grant covers one change.
  Answer ok = t.apply(del, true);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_FALSE(fs::exists(at("old.txt")));
  EXPECT_EQ(test::text_of(ok.value, "guardrail_verdict"), "BASIC");
  EXPECT_EQ(t.activity("b1").back(), "apply.completed files=1");
  write_bytes(at("old.txt"), "x\n");
  EXPECT_EQ(t.apply(set_json("b3", "t", w, {{"old.txt", "delete", "", std::string("x\n")},
                                            {"old2.txt", "delete", "", std::string("y\n")}}),
                    true)
                .error,
            confirm_text);
  EXPECT_TRUE(fs::exists(at("old.txt")));
  EXPECT_EQ(t.apply(set_json("b4", "t", w, {{".env", "create", "K=1\n"}})).error,
            "BASIC_BLOCKED BLOCKED : fichier secret ou zone sensible");
}

// What the basic and the standard guardrail refuse, through the apply
// command: secrets' files and values and destructive commands, never the
// ordinary code whose names or methods hold the same words.
TEST_F(Guardrails, SecretsAndCommandsAreRefusedOrdinaryCodeIsNot) {
  const std::string secret = "BASIC_BLOCKED BLOCKED : fichier secret ou zone sensible";
  const std::string danger = "BASIC_BLOCKED BLOCKED : opération dangereuse";
  struct Case {
    std::string path, content, refusal;  // refusal empty: written
  };
  const std::vector<Case> cases = {
      // Files whose names are a secret's, and system zones.
      {".env", "K=1\n", secret},
      {"app/.env.local", "DEBUG=1\n", secret},
      {"deploy/prod.env", "DEBUG=1\n", secret},
      {"id_rsa", "x\n", secret},
      {"certs/server.pem", "x\n", secret},
      {"certs/server.key", "x\n", secret},
      {"credentials", "x\n", secret},
      {"config/credentials.json", "{}\n", secret},
      {"config/secrets.yaml", "a: 1\n", secret},
      {"vault/secrets/db.txt", "x\n", secret},
      {"password.txt", "x\n", secret},
      {"tools/windows/system32/readme.txt", "x\n", secret},
      {"Program Files/app/readme.txt", "x\n", secret},
      // Secrets' values in files with ordinary names.
      {"notes/deploy.md", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n", secret},
      {"notes/old.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n", secret},
      {"notes/pkcs8.txt", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n", secret},
      {"src/db.py", "DB_PASSWORD = \"hunter2\"\n", secret},
      {"src/client.js", "const apiKey = 'a1b2c3d4e5f6';\n", secret},
      {"config/app.yaml", "database:\n  password: hunter22\n", secret},
      {"config/settings.json", "{\"api_key\": \"abcd1234efgh\"}\n", secret},
      {"src/openai.py", "client = OpenAI(key=\"sk-proj-AbCdEf0123456789GhIjKl\")\n", secret},
      // Destructive commands where a shell runs them.
      {"scripts/clean.sh", "#!/bin/sh\nrm -rf /\n", danger},
      {"scripts/stop.sh", "sudo shutdown -h now\n", danger},
      {"scripts/disk.sh", "mkfs.ext4 /dev/sdb1\n", danger},
      {"tools/wipe.bat", "format c: /q\n", danger},
      {"tools/reg.bat", "reg delete HKLM\\Software\\Demo /f\n", danger},
      {"tools/del.bat", "del /f /s /q C:\\data\n", danger},
      {"tools/clean.ps1", "Remove-Item -Recurse -Force C:\\data\n", danger},
      {"src/run.js", "require('child_process').execSync(\"rm -rf /var/www\");\n", danger},
      // Ordinary code.
      {"src/tokenizer.js", "export function tokenize(text) {\n  return text.split(/\\s+/);\n}\n", ""},
      {"src/tokenizer.py", "def tokenize(text):\n    return text.split()\n", ""},
      {"src/password-reset.tsx",
       "export function PasswordReset() {\n  const [password, setPassword] = useState(\"\");\n"
       "  return <input type=\"password\" name=\"password\" value={password} onChange={(e) => setPassword(e.target.value)} />;\n}\n",
       ""},
      {"src/ui.keybindings.json", "{\"save\": \"ctrl+s\", \"quit\": \"ctrl+q\"}\n", ""},
      {"src/config.environment.ts", "export const environment = { production: false, apiUrl: \"http://localhost:3000\" };\n", ""},
      {"src/settings.py", "import os\napi_key = os.environ.get('API_KEY')\n", ""},
      {"src/server.js", "process.on('SIGTERM', () => server.shutdown());\n", ""},
      {"src/auth.py", "TOKEN_TYPE = \"Bearer\"\nPASSWORD_MIN_LENGTH = 12\n", ""},
      {"src/lexer/token.rs", "pub enum Token {\n    Ident(String),\n    Number(f64),\n}\n", ""},
      {"src/auth/password.ts", "export const hashPassword = (p: string) => argon2.hash(p);\n", ""},
      {"src/secrets/manager.ts", "export class SecretManager {}\n", ""},
      {"config/secrets.py", "SECRET = 1\n", secret},
      {"docker-compose.yml", "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}\n", ""},
      {"docs/ops.md", "Never run rm -rf / on a server, and do not call shutdown from a handler.\n", ""},
      {"scripts/build.sh", "rm -rf ./dist\nnpm run build\n", ""},
  };
  for (const std::string mode : {"basic", "standard"}) {
    Tool t({MVD_IPC_TOOL});
    t.set_guardrail_mode(mode);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + " " + c.path);
      const fs::path target = at(c.path);
      fs::remove(target);
      const Answer a = t.apply(set_json(mode + std::to_string(++n), "t", w, {{c.path, "create", c.content}}));
      if (c.refusal.empty()) {
        EXPECT_TRUE(a.ok) << a.error;
        EXPECT_EQ(read_bytes(target), c.content);
      } else {
        EXPECT_EQ(a.error, c.refusal);
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

TEST_F(Guardrails, AnUnreadableProfileTakesTheDefaultMode) {
  write_bytes(data.path() / "profiles" / "active.mvdprofile", "{ not a profile");
  Tool t({MVD_IPC_TOOL});
  Answer a = t.apply(set_json("u1", "t", w, {{"n.txt", "create", "n\n"}}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(test::text_of(a.value, "guardrail_mode"), "standard");
  EXPECT_TRUE(note_of(a).starts_with("Profil actif illisible : le mode de garde-fou du profil par défaut s’applique.\n"
                                     "Avant modification"))
      << note_of(a);
}

// Label slow: the targeted test runs into its 60 s limit.
TEST_F(Guardrails, SlowAHangingTestStallsNoOtherCommand) {
  need_node();
  write_bytes(at("h.js"), "module.exports = 0;\n");
  write_bytes(at("h.test.js"), "setInterval(() => {}, 1000);\n");
  Tool t({MVD_IPC_TOOL});
  t.set_guardrail_mode("standard");
  ASSERT_TRUE(t.call("runtime_task_prepare", R"({"requestId":"other","taskId":"x"})").ok);
  t.send("apply_task_change_set", R"({"changeSet":)" +
                                      set_json("h1", "t", w, {{"h.js", "modify", "module.exports = 1;\n",
                                                               std::string("module.exports = 0;\n")}}) +
                                      R"(,"confirm":false})");
  // The writes are done on the command thread; the test runs elsewhere.
  const auto started = std::chrono::steady_clock::now();
  t.send("runtime_task_pause_state", R"({"requestId":"other"})");
  // Well before the hanging test's 60 s limit: it did not hold this answer.
  Answer state = t.read(30000);
  EXPECT_TRUE(state.ok) << state.line;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(read_bytes(at("h.js")), "module.exports = 1;\n");
  Answer applied = t.read(90000);
  ASSERT_TRUE(applied.ok) << applied.line;
  EXPECT_NE(note_of(applied).find("Pourquoi UNVERIFIED : test ciblé indisponible"), std::string::npos)
      << note_of(applied);
}

}  // namespace
}  // namespace mvd
