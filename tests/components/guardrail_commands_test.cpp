// The guardrail and agent provider commands through the real dispatcher
// (mvd-ipc) with a scratch data folder and LOCALAPPDATA: the status per
// mode, the consent rule for the user's own program, the path probe, and
// the provider status and choice against the Ollama stand-in and a local
// model binding.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "peers/model_peers.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/json/parse.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class AgentComponentCommands : public ::testing::Test {
 protected:
  // The tool finds its folders through the environment, so all three are set before a test starts
  // one. They keep the profile, the registry and the runtime choice inside the scratch folder.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "lad").string());
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "selection.json").string());
  }
  // One command in a fresh tool; the whole answer line.
  std::string ask(const std::string& cmd, const std::string& args = "{}") {
    // Since every call starts a new process, whatever a later command sees of an earlier one must
    // have gone through the files.
    test::LineProcess tool({MVD_IPC_TOOL});
    EXPECT_TRUE(tool.running());
    // `args` is spliced in as it stands and must already be JSON, with any path in it escaped. If
    // no line comes within 30 seconds, the placeholder is returned and fails the caller's
    // comparison.
    return tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("<no answer>");
  }
  // Returns only the `value` member and marks the test failed unless the answer says `ok`. Use
  // `ask` for answers that are expected to fail.
  json::Value value_of(const std::string& cmd, const std::string& args = "{}") {
    const std::string line = ask(cmd, args);
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok()) << line;
    // EXPECT does not leave the function, so an answer that is no JSON needs its own return before
    // `parsed` is used.
    if (!parsed.ok()) return {};
    EXPECT_TRUE(parsed->get("ok") && parsed->get("ok")->as_bool()) << line;
    const json::Value* v = parsed->get("value");
    // A copy, because `v` points into `parsed`, which ends with this call.
    return v ? *v : json::Value();
  }
  std::string text(const json::Value& v, const char* key) {
    const std::string* s = v.get_string(key);
    return s ? *s : "<none>";
  }
  // An adapter in a folder of its own.
  fs::path adapter(const std::string& name, const std::string& mode = "available") {
    // The mode file and the `starts` file lie beside the link, so two adapters running the same
    // program can be set and counted apart.
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    fs::create_symlink(MVD_GUARDRAIL_ADAPTER, folder / "adapter");
    test::write_file(folder / "adapter-mode", mode);
    return folder / "adapter";
  }
  // One line per start. If the file is not there, the first read fails and the count is 0.
  static int starts(const fs::path& program) {
    std::ifstream f(program.parent_path() / "starts");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  // Without a program, the external mode has nothing to launch; that is the case the table of
  // built-in modes uses.
  profile::MvdProfile profile_with(const std::string& mode, std::optional<std::string> program = {}) {
    auto p = profile::default_profile();
    p.guardrail = {mode, "Mon vérificateur", std::move(program), true};
    return p;
  }
  // Written as a hand would, past every command.
  void hand_write(const profile::MvdProfile& p) {
    // ASSERT returns from this helper only: after a failed write the test is marked failed but
    // carries on.
    ASSERT_TRUE(profile::write_profile_file(dir / "data" / "profiles" / "active.mvdprofile", p).ok());
  }
  fs::path registry() const { return dir / "lad" / "Mirvalde" / "components" / "registry.json"; }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(AgentComponentCommands, StatusOfTheBuiltInModes) {
  struct Case {
    std::string mode, want;
  };
  // The whole answer line is compared, so the member order and the nulls are fixed along with the
  // texts. The external row names no program and falls back on the registry, where the default id
  // is not registered.
  const std::vector<Case> cases = {
      {"off", R"({"mode":"off","state":"UNVERIFIED","verdict":"UNVERIFIED","reason":"Guardrail Off is explicitly unverified",)"
              R"("provider_id":null,"version":null,"authoritative_verdicts":false,"registry_persistent":true,"reason_code":""})"},
      {"basic", R"({"mode":"basic","state":"BASIC","verdict":"BASIC","reason":"MVD Basic vérifie les mutations. Ce n'est pas )"
                R"(MVD Standard et ce n'est jamais ACCEPTED.","provider_id":null,"version":null,"authoritative_verdicts":false,)"
                R"("registry_persistent":true,"reason_code":""})"},
      {"standard", R"({"mode":"standard","state":"STANDARD","verdict":"STANDARD","reason":"MVD Standard ajoute l'impact )"
                   R"(voisin et les tests ciblés. Un test échoué ou incomplet reste UNVERIFIED. Ce n'est jamais ACCEPTED.",)"
                   R"("provider_id":null,"version":null,"authoritative_verdicts":false,"registry_persistent":true,"reason_code":""})"},
      {"external", R"({"mode":"external","state":"UNAVAILABLE","verdict":"UNAVAILABLE","reason":"Machine-local external )"
                   R"(guardrail 'external-guardrail-adapter' is not registered","provider_id":"external-guardrail-adapter",)"
                   R"("version":null,"authoritative_verdicts":false,"registry_persistent":true,"reason_code":""})"},
  };
  for (const auto& c : cases) {
    hand_write(profile_with(c.mode));
    EXPECT_EQ(ask("guardrail_backend_status"), R"({"id":1,"ok":true,"value":)" + c.want + "}") << c.mode;
  }
  EXPECT_FALSE(fs::exists(registry())) << "a status writes no registry";
  // The profile on disk is still the external one from the last row, so this status has to read
  // the registry. A broken file makes the command fail; it is not taken for an empty registry.
  test::write_file(registry(), "{");
  const std::string broken = ask("guardrail_backend_status");
  EXPECT_NE(broken.find(R"("ok":false)"), std::string::npos) << broken;
  EXPECT_NE(broken.find("Machine-local component registry is invalid: InvalidStore("), std::string::npos) << broken;
}

// A program that reached the profile file any other way than the user's
// save never starts; saving confirms it; a hand edit undoes that.
TEST_F(AgentComponentCommands, OnlyAConfirmedProgramRuns) {
  const fs::path first = adapter("one");
  // The profile names a working adapter, but nothing has registered it. The status must refuse it
  // and name the path, without starting it to find out.
  hand_write(profile_with("external", first.string()));
  auto row = value_of("guardrail_backend_status");
  EXPECT_EQ(text(row, "state"), "UNAVAILABLE");
  EXPECT_EQ(text(row, "reason"), "External guardrail program is not confirmed: " + first.string());
  EXPECT_EQ(text(row, "reason_code"), "guardrail_unconfirmed") << "the page decides on the code";
  EXPECT_EQ(text(row, "provider_id"), "external-guardrail-adapter");
  EXPECT_EQ(starts(first), 0);
  EXPECT_FALSE(fs::exists(registry()));

  // The path is sent with blanks around it, and the status below still matches and runs the
  // program, so the blanks do not count.
  const std::string saved =
      ask("profile_save_active", R"({"profile":)" + profile_with("external", "  " + first.string() + " ").to_json() + "}");
  EXPECT_NE(saved.find(R"("ok":true)"), std::string::npos) << saved;
  ASSERT_TRUE(fs::exists(registry()));
  row = value_of("guardrail_backend_status");
  EXPECT_EQ(text(row, "state"), "AVAILABLE");
  EXPECT_EQ(text(row, "reason"), "Live capabilities handshake succeeded");
  EXPECT_EQ(text(row, "version"), "1.2.3");
  // One start, which belongs to the status: the save registered the program without running it.
  EXPECT_EQ(starts(first), 1);

  const fs::path second = adapter("two");
  // The registry still holds the first program while the profile now names the second. Neither may
  // start: not the new one, which is unconfirmed, nor the old one in its place.
  hand_write(profile_with("external", second.string()));
  row = value_of("guardrail_backend_status");
  EXPECT_EQ(text(row, "reason"), "External guardrail program is not confirmed: " + second.string());
  EXPECT_EQ(starts(first), 1);
  EXPECT_EQ(starts(second), 0);

  // An import with its program confirmed replaces the entry where it stands.
  ASSERT_TRUE(profile::write_profile_file(dir / "import.mvdprofile", profile_with("external", second.string())).ok());
  // The open dialog's answer, which mvd-ipc stands in for, then the import.
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string file = (dir / "import.mvdprofile").string();
  // The dialog answer and the import go to the same tool, in this order, because the import takes
  // a path that the dialog gave out.
  EXPECT_EQ(tool.ask(R"({"id":1,"cmd":"dialog:open","answer":")" + file + R"("})", 30000).value_or(""),
            R"({"id":1,"ok":true,"value":")" + file + R"("})");
  const std::string imported =
      tool.ask(R"({"id":2,"cmd":"profile_import","args":{"path":")" + file + R"(","confirmProgram":true}})", 30000)
          .value_or("<no answer>");
  EXPECT_NE(imported.find(R"("ok":true)"), std::string::npos) << imported;
  // One tool at a time holds the data folder: this one ends before the next.
  tool.close_input();
  ASSERT_EQ(tool.wait_exit(30000), 0);
  // `confirmProgram` in the import did the same as a save: the second program is now registered
  // and runs for the first time.
  row = value_of("guardrail_backend_status");
  EXPECT_EQ(text(row, "state"), "AVAILABLE");
  EXPECT_EQ(starts(second), 1);
  const std::string stored = test::read_file(registry());
  EXPECT_EQ(stored.find(first.string()), std::string::npos) << stored;
  // The inner search finds the first `component_id` and the outer one goes on one character later,
  // so a hit would be a second entry.
  EXPECT_EQ(stored.find("\"component_id\"", stored.find("\"component_id\"") + 1), std::string::npos)
      << "one entry: " << stored;

  // A program that cannot be launched is saved in the profile but never registered.
  hand_write(profile_with("external", (dir / "nothing").string()));
  row = value_of("guardrail_backend_status");
  // This program is not confirmed either, yet the reason is the missing launcher: the launch
  // specification is checked before the confirmation.
  EXPECT_EQ(text(row, "reason"), "Guardrail launch specification rejected: LauncherMissing");
}

TEST_F(AgentComponentCommands, RegistryErrorRefusesTheSave) {
  const fs::path program = adapter("one");
  hand_write(profile_with("off"));
  // Saving an external program has to update the registry, so a registry that cannot be read must
  // stop the save before the profile changes.
  test::write_file(registry(), "not json");
  const std::string saved =
      ask("profile_save_active", R"({"profile":)" + profile_with("external", program.string()).to_json() + "}");
  EXPECT_NE(saved.find(R"("ok":false)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Machine-local component registry is invalid"), std::string::npos) << saved;
  // `value_of` expects an `ok` answer, so this also shows that the off mode reports its status
  // despite the broken registry.
  EXPECT_EQ(text(value_of("guardrail_backend_status"), "mode"), "off") << "the profile was not written";
}

TEST_F(AgentComponentCommands, ProbePath) {
  test::write_file(dir / "file", "x");
  struct Case {
    std::string path, want;
  };
  // The command answers `ok` in every row and the outcome is only in the text. A folder gets the
  // same answer as a missing file, and blanks around a path are dropped, so three spaces count as
  // no path at all.
  const std::vector<Case> cases = {
      {"   ", "Aucun garde-fou externe configuré"},
      {"https://guard.example/check", "Ce transport n'est pas disponible."},
      {dir.path().string(), "Fichier introuvable."},
      {" " + (dir / "file").string() + " ", "Fichier trouvé. La validation externe n'est pas connectée."},
      {(dir / "missing").string(), "Fichier introuvable."},
  };
  for (const auto& c : cases) {
    std::string quoted;
    // The path goes into a JSON string and has to be escaped first.
    json::append_escaped(quoted, c.path);
    EXPECT_EQ(ask("guardrail_probe_path", R"({"path":)" + quoted + "}"), R"({"id":1,"ok":true,"value":")" + c.want + R"("})")
        << c.path;
  }
}

TEST_F(AgentComponentCommands, ProviderWithALocalModelBinding) {
  test::write_file(dir / "agent.gguf", "GGUF");
  // Binds the agent role to a model file by its full path. The four bytes written above are enough
  // for the provider to count as detected.
  test::write_file(dir / "selection.json",
                   R"({"agent_role":{"runtime_id":"mvd-local-gguf","model_id":")" + (dir / "agent.gguf").string() + R"("}})");
  EXPECT_EQ(ask("agent_provider_status"),
            R"({"id":1,"ok":true,"value":{"provider_id":"mvd-native","label":"MVD Native","kind":"native",)"
            R"("detected":true,"status":"DETECTED","reason":"Modèle local MVD configuré."}})");
  // Only the file goes; the binding stays. The status therefore looks at the disk each time and
  // does not trust the binding alone.
  fs::remove(dir / "agent.gguf");
  EXPECT_EQ(text(value_of("agent_provider_status"), "reason"),
            "Le modèle de l’agent local n’est pas configuré ou son fichier est introuvable.");

  // The id is trimmed here, and the setting file below holds it without blanks. Choosing a
  // provider that is not available still succeeds, with the state given in the answer.
  EXPECT_EQ(ask("agent_provider_set", R"({"providerId":" forgecode "})"),
            R"({"id":1,"ok":true,"value":{"provider_id":"forgecode","label":"Forge","kind":"external",)"
            R"("detected":false,"status":"EXTERNAL_PROVIDER_UNAVAILABLE",)"
            R"("reason":"Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3."}})");
  const fs::path setting = dir / "lad" / "Mirvalde" / "agent-provider.json";
  EXPECT_EQ(test::read_file(setting), "{\n  \"provider_id\": \"forgecode\"\n}");
  // `Forge` is the label and not the id, and `MVD-NATIVE` differs from a known id only in case:
  // the match is exact.
  for (const char* refused : {"Forge", "MVD-NATIVE"}) {
    const std::string answer = ask("agent_provider_set", std::string(R"({"providerId":")") + refused + R"("})");
    EXPECT_EQ(answer, std::string(R"({"id":1,"ok":false,"error":"unknown agent provider )") + refused + R"("})");
  }
  EXPECT_EQ(test::read_file(setting), "{\n  \"provider_id\": \"forgecode\"\n}") << "a refused id writes nothing";
  // Trimming belongs to the set command. An id with a leading blank in the file is refused as it
  // stands, which is why the error shows two spaces: one from the message and one from the id.
  test::write_file(setting, R"({"provider_id":" forgecode"})");
  EXPECT_EQ(ask("agent_provider_status"), R"({"id":1,"ok":false,"error":"unknown agent provider  forgecode"})");
  // The setting may also be an array in field order, like the registry's own entries.
  test::write_file(setting, R"(["forgecode"])");
  EXPECT_EQ(text(value_of("agent_provider_status"), "provider_id"), "forgecode");
}

// Holds 127.0.0.1:11434 (resource lock "ollama-port").
TEST_F(AgentComponentCommands, ProviderAgainstTheOllamaStandIn) {
  // The role is bound to a model called `x`, but neither reply lists it and the second one is
  // still detected: the check looks for the coding model by its own name.
  test::write_file(dir / "selection.json", R"({"agent_role":{"runtime_id":"ollama","model_id":"x"}})");
  std::string why;
  {
    auto peer = test::start_ollama_peer(&why);
    if (!peer) GTEST_SKIP() << why;
    // Both names come close without matching, one through its `-q8` ending and the other through
    // its capitals, so only the exact name counts. Each reply is queued before the command that
    // will fetch it.
    peer->push(test::PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding-q8"},{"name":"QWEN3.6:35B-A3B-CODING"}]})"));
    EXPECT_EQ(text(value_of("agent_provider_status"), "reason"), "coding runtime model is not listed");
    peer->push(test::PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding"}]})"));
    EXPECT_EQ(ask("agent_provider_set", R"({"providerId":"mvd-native"})"),
              R"({"id":1,"ok":true,"value":{"provider_id":"mvd-native","label":"MVD Native","kind":"native",)"
              R"("detected":true,"status":"DETECTED","reason":"read-only tools plus in-memory patch candidates; code )"
              R"(change, file mutation, shell mutation, test execution, and execution phases stay unsupported"}})");
  }
  // The provider chosen above is still stored, so the change from DETECTED to UNAVAILABLE comes
  // from the runtime alone.
  auto row = value_of("agent_provider_status");
  EXPECT_EQ(text(row, "status"), "UNAVAILABLE");
  EXPECT_EQ(text(row, "reason"), "Ollama runtime is not reachable");
}

}  // namespace
}  // namespace mvd
