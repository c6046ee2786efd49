// The agent providers: identities, manifests and the placeholder adapter,
// the stored choice in a scratch LOCALAPPDATA (and in a prepared data
// folder), the status row's JSON, the catalogue through mvd-ipc and the
// interaction mode.
#include <gtest/gtest.h>

#include "app/data_dir_layout.hpp"
#include "components/agent_providers.hpp"
#include "peers/model_peers.hpp"
#include "runtime/ollama_client.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace components;

// Points MVD_DATA_DIR and LOCALAPPDATA at two different folders, so that a test can tell which of
// them decides where the setting lives. Neither folder is created here, and a test that needs one
// makes it.
class AgentProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "localappdata").string());
  }
  std::filesystem::path setting() const { return dir / "localappdata" / "Mirvalde" / "agent-provider.json"; }
  // Members are destroyed in reverse order, so the environment is restored before the folder it
  // refers to is removed.
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST(AgentProviderIds, LabelsKindsAndManifests) {
  EXPECT_EQ(agent_provider_label("mvd-native"), "MVD Native");
  EXPECT_EQ(agent_provider_label("forgecode"), "Forge");
  // An unknown id is its own label, but asking for its kind is an error. Ids are compared with
  // their letter case, so Forgecode is unknown too.
  EXPECT_EQ(agent_provider_label("custom"), "custom");
  EXPECT_EQ(agent_provider_kind("mvd-native").value(), "native");
  EXPECT_EQ(agent_provider_kind("forgecode").value(), "external");
  EXPECT_EQ(agent_provider_kind("custom").message(), "unknown agent provider custom");
  EXPECT_EQ(agent_provider_kind("Forgecode").message(), "unknown agent provider Forgecode");

  // The whole text is compared, so key order and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(codec::to_compact(native_agent_manifest()),
            R"({"schema_version":"1.0","component_version":"1.0.0","id":"mvd-native","type":"agent",)"
            R"("capabilities":{"code_change":false,"plan":true,"debug":true,"review":false,"multitask":false,)"
            R"("tools":false},"requirements":["workspace","model_role"]})");
  const auto external = external_agent_manifest();
  EXPECT_EQ(external.id, "forgecode");
  EXPECT_EQ(external.capabilities, (AgentCapabilities{true, true, true, true, true, true}));
  EXPECT_EQ(external.requirements, (std::vector<AgentRequirement>{AgentRequirement::Workspace, AgentRequirement::ModelRole}));

  // The native provider has no external descriptor, and the display spelling ForgeCode is not
  // accepted as an id.
  EXPECT_FALSE(external_provider_descriptor("mvd-native"));
  EXPECT_FALSE(external_provider_descriptor("ForgeCode"));
  const auto forge = external_provider_descriptor("forgecode");
  ASSERT_TRUE(forge && forge->adapter);
  EXPECT_EQ(forge->manifest, external);
  EXPECT_EQ(forge->adapter->provider_id(), "forgecode");
  // The manifest declares every capability, yet the adapter reports no connection. Code that
  // decides whether the agent can run has to ask the adapter and not the manifest.
  EXPECT_FALSE(forge->adapter->is_connected());
  const auto status = adapter_not_connected_message();
  EXPECT_EQ(status, (AdapterConnectionStatus{"ForgeCode",
                                             "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.",
                                             false}));
  EXPECT_EQ(forge->adapter->describe_outcome(),
            (ExternalAgentOutcome{"forgecode", status.name, status.message, false}));
}

TEST_F(AgentProviders, NoFileMeansTheNativeProvider) {
  EXPECT_EQ(AgentProviderSetting::load().value(), "mvd-native");
  // A folder in the setting's place is said, never taken for no setting.
  std::filesystem::create_directories(setting());
  EXPECT_EQ(AgentProviderSetting::load().message(),
            "agent provider setting is unreadable: un dossier occupe la place du fichier " + setting().string() +
                ".\nDétails techniques : Is a directory");
  EXPECT_FALSE(std::filesystem::exists(setting() / "agent-provider.json")) << "nothing is written";
}

TEST_F(AgentProviders, SaveAndLoadRoundTrip) {
  const auto path = agent_provider_setting_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, setting()) << "MVD_DATA_DIR does not move the file";
  ASSERT_TRUE(AgentProviderSetting::save(*path, "forgecode").ok());
  EXPECT_EQ(test::read_file(*path), "{\n  \"provider_id\": \"forgecode\"\n}");
  // The text has no final line break: 2 bytes for the brace and line break, 28 for the indented
  // field, 1 for the next line break and 1 for the closing brace make 32.
  EXPECT_EQ(std::filesystem::file_size(*path), 32u);
  EXPECT_EQ(AgentProviderSetting::load().value(), "forgecode");

  // The id is checked before anything is written, so a refused save keeps the previous choice.
  EXPECT_EQ(AgentProviderSetting::save(*path, "Forgecode").message(), "unknown agent provider Forgecode");
  EXPECT_EQ(AgentProviderSetting::load().value(), "forgecode") << "a refused save leaves the file";
  ASSERT_TRUE(AgentProviderSetting::save(*path, "mvd-native").ok());
  EXPECT_EQ(AgentProviderSetting::load().value(), "mvd-native");
}

TEST_F(AgentProviders, StoredFilesThatDoNotLoad) {
  std::filesystem::create_directories(setting().parent_path());
  // An empty error means that the row loads. Errors are compared by their beginning, which leaves
  // the parser's own wording after the colon open. An extra field is tolerated, while a missing,
  // repeated or wrongly typed provider_id is not.
  const struct {
    const char* text;
    std::string error;
  } rows[] = {
      {R"({"provider_id":"Forgecode"})", "unknown agent provider Forgecode"},
      {R"({"provider_id":"forgecode","other":1})", ""},
      {R"({})", "agent provider setting is invalid: missing field `provider_id` at line 1 column 2"},
      {R"({"provider_id":"forgecode","provider_id":"mvd-native"})",
       "agent provider setting is invalid: duplicate field `provider_id`"},
      {"{\"provider_id\": 1}", "agent provider setting is invalid: "},
      {"not json", "agent provider setting is invalid: "},
  };
  for (const auto& row : rows) {
    test::write_file(setting(), row.text);
    const auto loaded = AgentProviderSetting::load();
    if (row.error.empty()) {
      EXPECT_TRUE(loaded.ok()) << row.text;
    } else {
      ASSERT_FALSE(loaded.ok()) << row.text;
      EXPECT_TRUE(loaded.message().starts_with(row.error)) << row.text << ": " << loaded.message();
    }
    EXPECT_EQ(test::read_file(setting()), row.text) << "a failed load never rewrites the file";
  }
}

TEST_F(AgentProviders, PreparedStorageMovesTheFile) {
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  // In the round trip above, MVD_DATA_DIR alone left the file under LOCALAPPDATA. With these two
  // files present in the data folder, the setting is resolved inside that folder instead.
  test::write_file(data / "stockage.mvd.json", R"({"schema":1})");
  test::write_file(data / "stockage.mvd.ready.json", R"({"schema":1})");
  const auto path = agent_provider_setting_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, installation_data_path(data, "agent-provider.json"));
  ASSERT_TRUE(AgentProviderSetting::save(*path, "forgecode").ok());
  EXPECT_EQ(AgentProviderSetting::load().value(), "forgecode");
  // Checks the former location as well, so that a save which wrote to both places would fail.
  EXPECT_FALSE(std::filesystem::exists(setting()));
}

TEST_F(AgentProviders, WithoutAnyDataHome) {
  // All three variables have to go, as the remaining ones could still provide a place for the
  // file. The message names LOCALAPPDATA alone, and load passes it on without a prefix of its own.
  env.unset("LOCALAPPDATA").unset("XDG_DATA_HOME").unset("HOME");
  EXPECT_EQ(agent_provider_setting_path().message(), "LOCALAPPDATA is unavailable");
  EXPECT_EQ(AgentProviderSetting::load().message(), "LOCALAPPDATA is unavailable");
}

TEST_F(AgentProviders, SaveReportsAFolderInTheWay) {
  test::write_file(dir / "file", "x");
  // The parent in this path is a regular file, so creating the directory fails. In the second case
  // the parent exists and the target itself is a folder, so the failure comes from the writing
  // step, and each step has its own message.
  const auto saved = AgentProviderSetting::save(dir / "file" / "agent-provider.json", "forgecode");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.message().starts_with("Cannot create agent provider setting directory: ")) << saved.message();
  std::filesystem::create_directories(dir / "taken.json");
  const auto blocked = AgentProviderSetting::save(dir / "taken.json", "forgecode");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.message().starts_with("Cannot save agent provider setting: ")) << blocked.message();
}

TEST(AgentProviderRows, StatusJsonKeepsItsKeyOrder) {
  // detected is the last member but is printed between kind and status, so the JSON order cannot
  // be read from the struct. The quotes in the reason must come out escaped.
  AgentProviderStatus row{"forgecode", "Forge", "external", "EXTERNAL_PROVIDER_UNAVAILABLE", "Adapter \"x\"", false};
  EXPECT_EQ(AgentProviderStatus::to_json(row),
            R"({"provider_id":"forgecode","label":"Forge","kind":"external","detected":false,)"
            R"("status":"EXTERNAL_PROVIDER_UNAVAILABLE","reason":"Adapter \"x\""})");
}

TEST(AgentProviderRows, InteractionModes) {
  // Text is trimmed and lower-cased before the comparison, and the error shows that converted
  // form: REVIEW is reported as review. The capital "É" stays as it is, so the conversion covers
  // ASCII letters and not accented ones. TaskMode::review exists but cannot be chosen through this
  // function.
  const struct {
    const char* text;
    std::optional<TaskMode> mode;
    const char* error;
  } rows[] = {
      {" Agent ", TaskMode::agent, ""},        {"ask", TaskMode::ask, ""},
      {"PLAN", TaskMode::plan, ""},            {"\tdebug\n", TaskMode::debug, ""},
      {"MultiTask", TaskMode::multitask, ""},  {"REVIEW", std::nullopt, "Unsupported interaction mode: review"},
      {"", std::nullopt, "Unsupported interaction mode: "},
      {" Éxpert ", std::nullopt, "Unsupported interaction mode: Éxpert"},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_interaction_mode(row.text);
    if (row.mode) {
      ASSERT_TRUE(parsed.ok()) << row.text;
      EXPECT_EQ(*parsed, *row.mode) << row.text;
    } else {
      EXPECT_EQ(parsed.message(), row.error);
    }
  }
  EXPECT_TRUE(is_mutating_mode(TaskMode::agent));
  EXPECT_TRUE(is_mutating_mode(TaskMode::multitask));
  for (auto m : {TaskMode::ask, TaskMode::plan, TaskMode::debug}) EXPECT_FALSE(is_mutating_mode(m));
}

TEST_F(AgentProviders, CatalogThroughTheTool) {
  // SetUp has already changed the environment, so the tool starts with the scratch folders and not
  // with the user's own.
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  EXPECT_EQ(tool.ask(R"({"id":1,"cmd":"agent_provider_catalog"})", 20000).value_or("<no answer>"),
            R"({"id":1,"ok":true,"value":[{"provider_id":"mvd-native","label":"MVD Native","kind":"native"},)"
            R"({"provider_id":"forgecode","label":"Forge","kind":"external"}]})");
}

// The agent role counts as native only on the managed local runtime with a
// model that names a regular file.
TEST_F(AgentProviders, NativeDetectionNeedsTheLocalRuntimeAndAModelFile) {
  const auto selection = dir / "selection.json";
  // The variable is set once, and the file behind it is rewritten between calls. Each check below
  // therefore relies on the selection being read again on every call.
  env.set("MVD_RUNTIME_SELECTION_FILE", selection.string());
  const auto model = dir / "agent.gguf";
  test::write_file(model, "GGUF");
  std::filesystem::create_directories(dir / "folder.gguf");
  // Runtime and path are placed in the JSON without escaping, which works for POSIX temporary
  // paths but would break on a backslash or a quote.
  const auto bind = [&](const std::string& runtime, const std::string& file) {
    test::write_file(selection, R"({"agent_role":{"runtime_id":")" + runtime + R"(","model_id":")" + file + R"("}})");
  };
  EXPECT_FALSE(native_agent_model_detected()) << "no selection file";
  bind("mvd-local-gguf", model.string());
  EXPECT_TRUE(native_agent_model_detected());
  bind("mvd-local-gguf", "  " + model.string() + " ");
  EXPECT_TRUE(native_agent_model_detected()) << "the model is trimmed";
  bind("mvd-local-gguf", (dir / "folder.gguf").string());
  EXPECT_FALSE(native_agent_model_detected()) << "a folder";
  bind("mvd-local-gguf", "   ");
  EXPECT_FALSE(native_agent_model_detected()) << "a blank model";
  bind("mvd-local-gguf", (dir / "missing.gguf").string());
  EXPECT_FALSE(native_agent_model_detected()) << "a missing file";
  // The model file is valid again, so the runtime id alone causes the refusal.
  bind("ollama", model.string());
  EXPECT_FALSE(native_agent_model_detected()) << "another runtime";
  // Broken JSON counts as not detected; the function returns a plain bool, so callers cannot tell
  // this from the cases above.
  test::write_file(selection, "{");
  EXPECT_FALSE(native_agent_model_detected()) << "an unreadable selection";
}

// Holds 127.0.0.1:11434 (resource lock "ollama-port").
TEST(OllamaModelNames, FromTheStandInsTagList) {
  std::string why;
  auto peer = test::start_ollama_peer(&why);
  // The port is fixed, and another program may hold it. The test is then skipped with the reason,
  // and does not fail on something outside its control.
  if (!peer) GTEST_SKIP() << why;
  // The reply must be queued before the call that consumes it. Of the four entries, " a " is
  // trimmed to "a", while the empty name and the number are left out without failing the list.
  peer->push(test::PeerReply::json(R"({"models":[{"name":" a "},{"name":""},{"name":5},{"name":"b"}]})"));
  auto names = runtime_list_ollama_models();
  ASSERT_TRUE(names.ok()) << names.message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  peer->push(test::PeerReply::json(R"({"models":[]})"));
  names = runtime_list_ollama_models();
  ASSERT_TRUE(names.ok()) << names.message();
  EXPECT_TRUE(names->empty());
  // An empty list above is a success with no names. A missing models key, or one that is not a
  // list, is an error, so callers can tell no models from an unusable answer.
  for (const char* body : {"{}", R"({"models":{}})"}) {
    peer->push(test::PeerReply::json(body));
    const auto refused = runtime_list_ollama_models();
    ASSERT_FALSE(refused.ok()) << body;
    EXPECT_EQ(refused.message(), "runtime model list unavailable") << body;
  }
}

}  // namespace
}  // namespace mvd
