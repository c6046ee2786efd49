// The residency policy on a machine without a GPU estimate, through mvd-ipc
// (the program's own memory check and back end verdict) against the real
// llama-server with two tiny models: "one" swaps, "keep" keeps both when the
// free memory holds them and says why not otherwise, "auto" asks for a
// confirmation that loads the second model for that one launch, and the
// preload at start tells which model it did not bring back. The low-memory
// cases read a meminfo of their own (--proc-root); the others read the
// machine's.
#include <set>

#include "launch_fixture.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_settings.hpp"
#include "support/dev_dependency.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

class ResidencyIpc : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    second = test::write_tiny_llama_gguf(data / "models" / "second.gguf").string();
  }

  void policy(const std::string& mode, bool preload = false) {
    ASSERT_TRUE(residency_save(mode, true, true, false, preload).ok());
  }

  // A tool whose machine has `available_mib` of free memory out of 16 GiB;
  // none: the machine's own figures.
  void open_tool(std::optional<std::uint64_t> available_mib = std::nullopt) {
    std::vector<std::string> argv{MVD_IPC_TOOL};
    if (available_mib) {
      const auto proc = data / "proc";
      std::filesystem::create_directories(proc);
      test::write_file(proc / "meminfo", "MemTotal:       16777216 kB\nMemFree:        " +
                                       std::to_string(*available_mib * 1024) + " kB\nMemAvailable:   " +
                                       std::to_string(*available_mib * 1024) +
                                       " kB\nSwapTotal:             0 kB\nSwapFree:              0 kB\n");
      argv.insert(argv.end(), {"--proc-root", proc.string()});
    }
    tool.emplace(argv);
    ASSERT_TRUE(tool->running());
  }

  // ok, or the refusal's text.
  std::string start(const std::string& model_file, const std::string& role, bool try_anyway = false) {
    const std::string line = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":)" + json::to_compact(json::Value(model_file)) +
                             R"(,"role":")" + role + (try_anyway ? R"(","tryAnyway":true}})" : R"("}})");
    auto answer = json::parse(tool->ask(line, 120000).value_or("{}"));
    if (!answer.ok()) return "<bad answer>";
    if (const auto* ok = answer->get("ok"); ok && ok->is_bool() && ok->as_bool()) return "ok";
    const auto* error = answer->get_string("error");
    return error ? *error : "<no answer>";
  }

  // The models whose servers serve, by the program's own rows.
  std::set<std::string> serving() {
    std::set<std::string> out;
    auto rows = json::parse(tool->ask(R"({"id":2,"cmd":"local_role_phases"})", 20000).value_or("{}"));
    if (!rows.ok() || !rows->get("value") || !rows->get("value")->is_array()) return out;
    for (const auto& row : rows->get("value")->as_array())
      if (const auto* phase = row.get_string("phase"); phase && *phase == "available")
        out.insert(*row.get_string("model_file"));
    return out;
  }

  // The front and agent roles on the two models of the managed runtime.
  void roles_on_both_models() {
    RuntimeSettingsUpdate u;
    u.runtime_id = "mvd-local-gguf";
    u.front_model = model;
    u.coding_model = second;
    u.base_url = "";
    ASSERT_TRUE(runtime_settings_save_body(u).ok());
  }

  std::vector<std::string> start_notices() {
    std::vector<std::string> out;
    auto status = json::parse(
        tool->ask(R"({"id":3,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})", 20000).value_or("{}"));
    const auto* value = status.ok() ? status->get("value") : nullptr;
    const auto* notices = value ? value->get("start_notices") : nullptr;
    if (notices && notices->is_array())
      for (const auto& n : notices->as_array())
        if (n.is_string()) out.push_back(n.as_string());
    return out;
  }

  // Preloads the roles' models and waits until one serves and the other is
  // told in the start notices; the notice, or empty.
  std::string preload_notice() {
    EXPECT_EQ(tool->ask(R"({"id":4,"cmd":"residency_restore"})", 20000).value_or(""),
              R"({"id":4,"ok":true,"value":[)" + json::to_compact(json::Value(model)) + "," +
                  json::to_compact(json::Value(second)) + "]}");
    std::string notice;
    const bool told = test::eventually(
        [&] {
          const auto notices = start_notices();
          if (notices.empty() || serving().size() != 1) return false;
          notice = notices.front();
          return true;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(told);
    return notice;
  }

  std::string second;
  std::optional<test::LineProcess> tool;
};

TEST_F(ResidencyIpc, APreloadThatLeavesAModelOutSaysWhichAndWhy) {
  policy("keep", true);
  roles_on_both_models();
  open_tool(1024);
  const std::string notice = preload_notice();
  const std::string left_out = *serving().begin() == model ? "second.gguf" : "tiny.gguf";
  EXPECT_TRUE(notice.starts_with("Préchargement des modèles : « " + left_out +
                                 " » n’a pas été chargé. La mémoire libre ne suffit pas"))
      << notice;
}

TEST_F(ResidencyIpc, APreloadInOneModelModeSaysTheSecondIsNotPreloaded) {
  policy("one", true);
  roles_on_both_models();
  open_tool();
  const std::string notice = preload_notice();
  EXPECT_NE(notice.find("n’a pas été chargé. Un seul modèle chargé à la fois"), std::string::npos) << notice;
}

TEST_F(ResidencyIpc, APreloadWithRoomBringsBackBothModels) {
  policy("keep", true);
  roles_on_both_models();
  open_tool(12288);
  ASSERT_EQ(tool->ask(R"({"id":4,"cmd":"residency_restore"})", 20000).value_or("").find(R"("ok":true)") !=
                std::string::npos,
            true);
  EXPECT_TRUE(test::eventually([&] { return serving().size() == 2; }, std::chrono::seconds(120)));
  EXPECT_TRUE(start_notices().empty());
}

TEST_F(ResidencyIpc, OneModelAtATimeSwaps) {
  policy("one");
  open_tool();
  ASSERT_EQ(start(model, "front"), "ok");
  ASSERT_EQ(start(second, "agent"), "ok");
  EXPECT_EQ(serving(), std::set<std::string>{second});
}

TEST_F(ResidencyIpc, KeepKeepsBothWhenTheFreeMemoryHoldsThem) {
  policy("keep");
  open_tool(12288);
  ASSERT_EQ(start(model, "front"), "ok");
  ASSERT_EQ(start(second, "agent"), "ok");
  EXPECT_EQ(serving(), (std::set<std::string>{model, second}));
}

TEST_F(ResidencyIpc, KeepRefusesWithItsReasonWhenTheFreeMemoryDoesNotHoldBoth) {
  policy("keep");
  open_tool(1024);
  ASSERT_EQ(start(model, "front"), "ok");
  const std::string refused = start(second, "agent");
  EXPECT_TRUE(refused.starts_with("La mémoire libre ne suffit pas pour garder ce modèle chargé à côté des autres : "
                                  "il faut environ 1,8 Go, 1,0 Go sont libres."))
      << refused;
  EXPECT_EQ(serving(), std::set<std::string>{model});
  // The user's word loads it beside the first, for that launch.
  ASSERT_EQ(start(second, "agent", true), "ok");
  EXPECT_EQ(serving(), (std::set<std::string>{model, second}));
}

TEST_F(ResidencyIpc, AutoAsksAConfirmationThatLoadsTheSecondModelOnce) {
  policy("auto");
  open_tool(1024);
  ASSERT_EQ(start(model, "front"), "ok");
  EXPECT_EQ(start(second, "agent"), std::string(kUnconfirmedBesideOthers));
  EXPECT_EQ(serving(), std::set<std::string>{model});
  ASSERT_EQ(start(second, "agent", true), "ok");
  EXPECT_EQ(serving(), (std::set<std::string>{model, second}));
  // The confirmation covered that launch only: a third model asks again.
  const std::string third = test::write_tiny_llama_gguf(data / "models" / "third.gguf").string();
  EXPECT_EQ(start(third, "front"), std::string(kUnconfirmedBesideOthers));
}

TEST_F(ResidencyIpc, AutoKeepsBothWhenTheFreeMemoryHoldsThem) {
  policy("auto");
  open_tool(12288);
  ASSERT_EQ(start(model, "front"), "ok");
  ASSERT_EQ(start(second, "agent"), "ok");
  EXPECT_EQ(serving(), (std::set<std::string>{model, second}));
}

}  // namespace
}  // namespace mvd
