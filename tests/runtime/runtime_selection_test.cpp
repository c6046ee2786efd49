// The runtime selection and the settings commands through the mvd-ipc tool,
// with a fresh data folder and no Secret Service: the exact views and file
// bytes, unreadable files left alone, the refusals, the fast default, and a
// new key refused with nothing changed.
#include <gtest/gtest.h>

#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"
#include "selection_fixture.hpp"

namespace mvd {
namespace {

using test::read_file;
using test::write_file;

std::string caps(bool acquisition) {
  return std::string(R"([{"id":"chat","available":true},{"id":"tools","available":true},)") +
         R"({"id":"cancellation","available":true},{"id":"model_listing","available":true},)" +
         R"({"id":"model_acquisition","available":)" + (acquisition ? "true" : "false") +
         R"(},{"id":"vision","available":false}])";
}

std::string view(const std::string& front_rt, const std::string& front, const std::string& coding,
                 const std::string& agent_rt, const std::string& fast_rt = "", const std::string& fast = "",
                 const std::string& base = "", const std::string& vision_rt = "", const std::string& vision = "") {
  const bool vision_on = !vision_rt.empty() && !vision.empty();
  return R"({"runtime_id":")" + front_rt + R"(","front_model":")" + front + R"(","coding_model":")" + coding +
         R"(","front_runtime_id":")" + front_rt + R"(","agent_runtime_id":")" + agent_rt +
         R"(","vision_configured":)" + (vision_on ? "true" : "false") + R"(,"vision_runtime_id":")" + vision_rt +
         R"(","vision_model_id":")" + vision + R"(","fast_runtime_id":")" + fast_rt + R"(","fast_model_id":")" +
         fast + R"(","base_url":")" + base + R"(","api_key_configured":false,"capabilities":)" +
         caps(front_rt == "ollama") + "}";
}

class Selection : public test::SelectionTest {};

TEST_F(Selection, AFreshGetAnswersTheDefaultsAndWritesNothing) {
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("mvd-local-gguf", "", "", "mvd-local-gguf")));
  EXPECT_FALSE(exists(selection()));
  EXPECT_TRUE(std::filesystem::is_empty(data / "data"));
}

TEST_F(Selection, AnEmptyObjectLoadsAsTheDefaultsAndIsNotRewritten) {
  write_file(selection(), "{}");
  const auto before = std::filesystem::last_write_time(selection());
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("mvd-local-gguf", "", "", "mvd-local-gguf")));
  EXPECT_EQ(read_file(selection()), "{}");
  EXPECT_EQ(std::filesystem::last_write_time(selection()), before);
}

TEST_F(Selection, UnreadableFilesAreRefusedEverywhereAndKeepTheirBytes) {
  for (const std::string bytes : {std::string(""), std::string(R"({"front_role": 5})"),
                                  std::string(R"({"runtime_id": "ollama", "runtime_id": "ollama"})"),
                                  std::string(R"({"front_role": null})")}) {
    SCOPED_TRACE(bytes);
    write_file(selection(), bytes);
    // The damaged file is named, and said kept where it is.
    const std::string damaged = "Runtime indisponible. Le choix des modèles et des services est endommagé. Il est "
                                "conservé tel quel à sa place : " + selection().string() + ". Rien n’y a été écrit.";
    EXPECT_EQ(ask("runtime_settings_get"), error(damaged));
    EXPECT_EQ(ask("runtime_settings_save", update("ollama", "a", "b")), error(damaged));
    auto switched = select_local_runtime_models("/models/x.gguf", "mvd-local-gguf");
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.message(), damaged);
    EXPECT_EQ(read_file(selection()), bytes);
  }
  // A folder where the file belongs.
  std::filesystem::remove(selection());
  std::filesystem::create_directories(selection());
  const std::string folder = "Runtime indisponible. Le choix des modèles et des services n’a pas pu être lu : un dossier "
                             "occupe sa place, " + selection().string() + ". Il est laissé tel quel ; rien n’y a été écrit.";
  EXPECT_EQ(ask("runtime_settings_get"), error(folder));
  EXPECT_EQ(ask("runtime_settings_save", update("ollama", "a", "b")), error(folder));
  EXPECT_TRUE(std::filesystem::is_directory(selection()));
}

constexpr const char* kSavedOllama =
    "{\n"
    "  \"runtime_id\": \"ollama\",\n"
    "  \"front_model\": \"qwen3:4b\",\n"
    "  \"coding_model\": \"qwen3-coder\",\n"
    "  \"base_url\": \"\",\n"
    "  \"api_key_configured\": false,\n"
    "  \"front_role\": {\n"
    "    \"runtime_id\": \"ollama\",\n"
    "    \"model_id\": \"qwen3:4b\"\n"
    "  },\n"
    "  \"agent_role\": {\n"
    "    \"runtime_id\": \"ollama\",\n"
    "    \"model_id\": \"qwen3-coder\"\n"
    "  },\n"
    "  \"vision_role\": {\n"
    "    \"runtime_id\": \"\",\n"
    "    \"model_id\": \"\"\n"
    "  },\n"
    "  \"fast_role\": {\n"
    "    \"runtime_id\": \"ollama\",\n"
    "    \"model_id\": \"qwen3:0.6b\"\n"
    "  },\n"
    "  \"fast_configured\": true\n"
    "}";

TEST_F(Selection, ObjectAndArrayUpdatesWriteTheTenKeys) {
  const std::string object_form =
      update("ollama", "qwen3:4b", "qwen3-coder", "", R"("fast_runtime_id":"ollama","fast_model_id":"qwen3:0.6b")");
  const std::string array_form =
      R"({"update":["ollama","qwen3:4b","qwen3-coder","",null,false,"","",null,null,"ollama","qwen3:0.6b"]})";
  for (const auto& form : {object_form, array_form}) {
    SCOPED_TRACE(form);
    std::filesystem::remove(selection());
    EXPECT_EQ(ask("runtime_settings_save", form),
              ok(view("ollama", "qwen3:4b", "qwen3-coder", "ollama", "ollama", "qwen3:0.6b")));
    EXPECT_EQ(read_file(selection()), kSavedOllama);
    EXPECT_EQ(ask("runtime_settings_get"),
              ok(view("ollama", "qwen3:4b", "qwen3-coder", "ollama", "ollama", "qwen3:0.6b")));
  }
}

TEST_F(Selection, TheUpdateIsTrimmedAndKeepsWhatItDoesNotName) {
  ASSERT_EQ(ask("runtime_settings_save",
                update("ollama", "f", "c", "", R"("vision_runtime_id":"ollama","vision_model_id":"llava",)"
                                               R"("fast_runtime_id":"ollama","fast_model_id":"tiny")")),
            ok(view("ollama", "f", "c", "ollama", "ollama", "tiny", "", "ollama", "llava")));
  // Nothing optional given: vision and fast stay; an unknown fast runtime keeps the old one.
  EXPECT_EQ(ask("runtime_settings_save", update(" ollama ", "f2", "c2", "  http://127.0.0.1:8080/v1// ")),
            ok(view("ollama", "f2", "c2", "ollama", "ollama", "tiny", "http://127.0.0.1:8080/v1", "ollama", "llava")));
  EXPECT_EQ(ask("runtime_settings_save",
                update("ollama", "f2", "c2", "", R"("fast_runtime_id":"nope","fast_model_id":"other")")),
            ok(view("ollama", "f2", "c2", "ollama", "ollama", "tiny", "", "ollama", "llava")));
  // Front set alone keeps the stored agent runtime.
  EXPECT_EQ(ask("runtime_settings_save",
                update("mvd-local-gguf", "f3", "c3", "", R"("front_runtime_id":"openai-compatible")")),
            ok(R"({"runtime_id":"openai-compatible","front_model":"f3","coding_model":"c3",)"
               R"("front_runtime_id":"openai-compatible","agent_runtime_id":"ollama","vision_configured":true,)"
               R"("vision_runtime_id":"ollama","vision_model_id":"llava","fast_runtime_id":"ollama",)"
               R"("fast_model_id":"tiny","base_url":"","api_key_configured":false,"capabilities":)" +
               caps(false) + "}"));
  // Both fast values empty clear the binding.
  EXPECT_EQ(ask("runtime_settings_save",
                update("ollama", "f", "c", "", R"("fast_runtime_id":"","fast_model_id":"")")),
            ok(view("ollama", "f", "c", "ollama", "", "", "", "ollama", "llava")));
}

TEST_F(Selection, RefusedUpdatesChangeNothing) {
  ASSERT_EQ(ask("runtime_settings_save", update("ollama", "a", "b")), ok(view("ollama", "a", "b", "ollama")));
  const std::string saved = read_file(selection());
  struct Case {
    std::string update;
    std::string answer;
  };
  const Case cases[] = {
      {update("Ollama", "x", "y"), "Runtime indisponible"},
      {update("ollama", "x", "y", "", R"("agent_runtime_id":"llama")"), "Runtime indisponible"},
      {update("ollama", "x", "y", "", R"("vision_runtime_id":"vllm","vision_model_id":"v")"),
       "Runtime indisponible"},
      {update("openai-compatible", "x", "y", "localhost:8080"), "Configuration requise"},
      {update("openai-compatible", "x", "y", "http://user:pass@127.0.0.1:8080/v1"), "Configuration requise"},
      {update("openai-compatible", "x", "y", "ftp://127.0.0.1/v1"), "Configuration requise"},
      {update("ollama", "x", "y", "ftp://127.0.0.1/v1", R"("vision_runtime_id":"openai-compatible","vision_model_id":"v")"),
       "Configuration requise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("runtime_settings_save", c.update), error(c.answer)) << c.update;
    EXPECT_EQ(read_file(selection()), saved) << c.update;
  }
  // A bad base URL is not checked when no role speaks to it.
  EXPECT_EQ(ask("runtime_settings_save", update("ollama", "a", "b", "localhost:8080")),
            ok(view("ollama", "a", "b", "ollama", "", "", "localhost:8080")));
}

TEST_F(Selection, LocalOnlyModeRefusesARemoteProvider) {
  ASSERT_EQ(ask("privacy_set", R"({"enabled":true})"), ok(R"({"local_only":true})"));
  EXPECT_EQ(ask("runtime_settings_save", update("openai-compatible", "m", "m", "https://api.example.com/v1")),
            error("Mode local uniquement : un fournisseur distant est interdit."));
  EXPECT_FALSE(exists(selection()));
  EXPECT_EQ(ask("runtime_settings_save", update("openai-compatible", "m", "m", "http://127.0.0.1:8080")),
            ok(view("openai-compatible", "m", "m", "openai-compatible", "", "", "http://127.0.0.1:8080")));
}

TEST_F(Selection, LocalOnlyModeCoversTheVisionAndFastRolesToo) {
  ASSERT_EQ(ask("runtime_settings_save", update("ollama", "m", "m")), ok(view("ollama", "m", "m", "ollama")));
  const std::string saved = read_file(selection());
  ASSERT_EQ(ask("privacy_set", R"({"enabled":true})"), ok(R"({"local_only":true})"));
  for (const std::string role : {"vision", "fast"}) {
    const std::string extra = "\"" + role + R"(_runtime_id":"openai-compatible",")" + role + R"(_model_id":"v")";
    // The front and agent runtimes are local; only the role's is remote.
    EXPECT_EQ(ask("runtime_settings_save", update("mvd-local-gguf", "m", "m", "https://api.example.com/v1", extra)),
              error("Mode local uniquement : un fournisseur distant est interdit."))
        << role;
    EXPECT_EQ(read_file(selection()), saved) << role;
  }
  // Blank bindings are not checked: Ollama with its empty local address passes.
  EXPECT_EQ(ask("runtime_settings_save",
                update("ollama", "m", "m", "", R"("vision_runtime_id":"","vision_model_id":"","fast_runtime_id":" ","fast_model_id":"")")),
            ok(view("ollama", "m", "m", "ollama")));
}

TEST_F(Selection, ANewKeyWithoutASecretServiceIsRefusedAndChangesNothing) {
  ASSERT_EQ(ask("runtime_settings_save", update("openai-compatible", "m", "m", "https://api.example.com/v1")),
            ok(view("openai-compatible", "m", "m", "openai-compatible", "", "", "https://api.example.com/v1")));
  const std::string saved = read_file(selection());
  EXPECT_EQ(ask("runtime_settings_save",
                update("openai-compatible", "m2", "m2", "https://api.example.com/v1", R"("api_key":"sk-new")")),
            error("Clé API non enregistrée."));
  EXPECT_EQ(read_file(selection()), saved);
  // A legacy key that cannot move to the Secret Service stays where it is.
  const std::string legacy = R"({"runtime_id":"openai-compatible","api_key":"sk-legacy"})";
  write_file(selection(), legacy);
  EXPECT_EQ(ask("runtime_settings_get"), error("Clé API non enregistrée."));
  EXPECT_EQ(read_file(selection()), legacy);
}

TEST_F(Selection, TheFastRoleDefaultsToTheFrontQwenModelOnce) {
  const std::string qwen = "/models/Qwen3-4B-Q4_K_M.gguf";
  write_file(selection(), R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + qwen + R"("}})");
  EXPECT_EQ(ask("runtime_settings_get"),
            ok(view("mvd-local-gguf", qwen, "", "mvd-local-gguf", "mvd-local-gguf", qwen)));
  const std::string repaired = read_file(selection());
  EXPECT_NE(repaired.find("\"fast_role\": {\n    \"runtime_id\": \"mvd-local-gguf\",\n    \"model_id\": \"" + qwen),
            std::string::npos)
      << repaired;
  // Once the fast role was set through the settings, the default is gone.
  const std::string configured = R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":"C:\\m\\Qwen3-4B-Q4_K_M.gguf"},"fast_configured":true})";
  write_file(selection(), configured);
  EXPECT_EQ(ask("runtime_settings_get"),
            ok(view("mvd-local-gguf", R"(C:\\m\\Qwen3-4B-Q4_K_M.gguf)", "", "mvd-local-gguf")));
  EXPECT_EQ(read_file(selection()), configured);
  // Another file name gets no default.
  write_file(selection(), R"({"front_model":"/m/Qwen3-4B-Q4_K_M.gguf.bak"})");
  EXPECT_EQ(ask("runtime_settings_get"),
            ok(view("mvd-local-gguf", "/m/Qwen3-4B-Q4_K_M.gguf.bak", "", "mvd-local-gguf")));
}

TEST_F(Selection, TopLevelFieldsFillBlankBindings) {
  write_file(selection(), R"({"runtime_id":"ollama","front_model":"a","coding_model":"b"})");
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("ollama", "a", "b", "ollama")));
  write_file(selection(),
             R"({"runtime_id":"ollama","front_model":"a","front_role":["openai-compatible","z"],"agent_role":{"model_id":"x","extra":[1,2]}})");
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("openai-compatible", "z", "", "ollama")));
}

TEST(RoleBindingReader, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    RoleBinding binding;
  };
  const Case cases[] = {
      {"{}", true, {"", ""}},
      {R"({"model_id": "x", "extra": [1, 2]})", true, {"", "x"}},
      {R"(["ollama"])", true, {"ollama", ""}},
      {R"(["ollama", "m"])", true, {"ollama", "m"}},
      {R"(["a", "b", "c"])", false, {}},
      {R"({"runtime_id": "a", "runtime_id": "b"})", false, {}},
      {"null", false, {}},
      {R"("ollama")", false, {}},
      {R"({"runtime_id": null})", false, {}},
  };
  for (const auto& c : cases) {
    auto read = codec::from_text<RoleBinding>(c.text);
    ASSERT_EQ(read.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*read, c.binding) << c.text;
  }
  auto dup = codec::from_text<RoleBinding>(R"({"runtime_id": "a", "runtime_id": "b"})");
  EXPECT_NE(dup.message().find("duplicate field `runtime_id`"), std::string::npos) << dup.message();
  auto wrong = codec::from_text<RoleBinding>("5");
  EXPECT_NE(wrong.message().find("expected struct RoleBinding"), std::string::npos) << wrong.message();
}

TEST(RuntimeSelectionServices, RoleResolutionRedactionAndTheFastChoice) {
  RuntimeStore s = RuntimeStore::make("ollama", "front", "code", "", std::nullopt);
  s.vision_role = {"openai-compatible", "llava"};
  const RuntimeStore fast = RuntimeStore::binding_for_role(s, "fast");
  EXPECT_EQ(fast.runtime_id, "ollama");
  EXPECT_EQ(fast.front_model, "");
  const RuntimeStore vision = RuntimeStore::binding_for_role(s, "vision");
  EXPECT_EQ(vision.runtime_id, "openai-compatible");
  EXPECT_EQ(vision.front_model, "front");
  EXPECT_EQ(vision.coding_model, "code");
  EXPECT_EQ(RuntimeStore::binding_for_role(s, "coding").coding_model, "code");

  EXPECT_EQ(redact_api_key(s, "sk-1 and sk-1"), "sk-1 and sk-1");
  s.api_key = platform::SecretText("sk-1");
  EXPECT_EQ(redact_api_key(s, "a sk-1 b sk-1sk-1"), "a [redacted] b [redacted][redacted]");

  EXPECT_EQ(fast_unavailable_message(true, "front", "m", {"ollama", "tiny"}).value_or("?"), "tiny");
  EXPECT_EQ(fast_unavailable_message(true, "front", "m", {" ", "tiny"}).message(),
            "Mode Rapide indisponible — configurez un modèle rapide compatible.");
  EXPECT_EQ(fast_unavailable_message(true, "agent", "m", {}).value_or("?"), "m");
  EXPECT_EQ(fast_unavailable_message(false, "front", "m", {}).value_or("?"), "m");
}

TEST_F(Selection, TheEndpointCheckRefusesAnAddressTheSelectionUses) {
  EXPECT_TRUE(check_selected_runtime_endpoint("http://127.0.0.1:5000").ok());
  write_file(selection(), R"({"base_url":"http://127.0.0.1:5000/v1"})");
  auto refused = check_selected_runtime_endpoint(" http://http://127.0.0.1:5000 ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Runtime indisponible");
  EXPECT_TRUE(check_selected_runtime_endpoint("http://127.0.0.1:5001").ok());
  write_file(selection(), "{");
  EXPECT_FALSE(check_selected_runtime_endpoint("http://127.0.0.1:5001").ok());
}

TEST_F(Selection, ThePresetSwitchRebindsTheAgentOnly) {
  ASSERT_EQ(ask("runtime_settings_save", update("ollama", "a", "b")), ok(view("ollama", "a", "b", "ollama")));
  ASSERT_TRUE(select_local_runtime_models("/m/coder.gguf", " mvd-local-gguf ").ok());
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("ollama", "a", "/m/coder.gguf", "mvd-local-gguf")));
  ASSERT_TRUE(select_local_runtime_models("/m/other.gguf", "vllm").ok());
  EXPECT_EQ(ask("runtime_settings_get"), ok(view("ollama", "a", "/m/other.gguf", "mvd-local-gguf")));
}

TEST_F(Selection, TheVariableNamesTheFileUnlessBlank) {
  env.set("MVD_RUNTIME_SELECTION_FILE", "   ");
  EXPECT_EQ(runtime_selection_path(), selection());
  const auto other = data / "elsewhere" / "sel.json";
  env.set("MVD_RUNTIME_SELECTION_FILE", " " + other.string() + " ");
  EXPECT_EQ(runtime_selection_path(), other);
  EXPECT_EQ(ask("runtime_settings_save", update("ollama", "a", "b")), ok(view("ollama", "a", "b", "ollama")));
  EXPECT_TRUE(exists(other));
  EXPECT_FALSE(exists(selection()));
}

// The roles the instances follow: front, agent and vision as bound, the fast
// role left out; none, flagged, when the selection does not read.
TEST_F(Selection, RoleAssignmentsFollowTheBindings) {
  const auto text = [](const RoleAssignments& r) {
    std::string out = r.unreadable ? "unreadable;" : "";
    for (const auto& a : r.list) out += a.role + "=" + a.runtime_id + "|" + a.model_file + ";";
    return out;
  };
  EXPECT_EQ(text(role_assignments()), "front=mvd-local-gguf|;agent=mvd-local-gguf|;vision=|;");
  write_file(selection(), R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":"/m/a.gguf"},)"
                          R"("agent_role":{"runtime_id":"mvd-local-gguf","model_id":"/m/a.gguf"},)"
                          R"("vision_role":{"runtime_id":"ollama","model_id":"llava"},)"
                          R"("fast_role":{"runtime_id":"mvd-local-gguf","model_id":"/m/fast.gguf"}})");
  EXPECT_EQ(text(role_assignments()),
            "front=mvd-local-gguf|/m/a.gguf;agent=mvd-local-gguf|/m/a.gguf;vision=ollama|llava;");
  const auto shared = ensure_role_instances({}, role_assignments().list);
  ASSERT_EQ(shared.size(), 1u) << "front and agent on one local model share one instance";
  EXPECT_EQ(shared[0].roles, (std::vector<std::string>{"front", "agent"}));
  write_file(selection(), R"({"front_role": 5})");
  EXPECT_EQ(text(role_assignments()), "unreadable;");
}

}  // namespace
}  // namespace mvd
