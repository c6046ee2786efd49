// The local runtime commands through the mvd-ipc tool and the real
// dispatcher, with a scratch data folder.
#include "support/line_process.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

class RuntimeCommands : public RuntimeTest {
 protected:
  std::string ask(test::LineProcess& p, const std::string& line) {
    auto answer = p.ask(line, 20000);
    return answer ? *answer : "<no answer>";
  }
};

TEST_F(RuntimeCommands, AnswerThroughTheTool) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string stopped_empty =
      R"({"phase":"stopped","detail":"","endpoint":"","executable":"","model_file":"","component":"missing","developer_override":false})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":"local_runtime_status"})", R"({"id":1,"ok":true,"value":)" + stopped_empty + "}"},
      {R"({"id":2,"cmd":"local_runtime_save","args":{"executable":" ","modelFile":"/m/a.gguf\n","developerOverride":true}})",
       R"({"id":2,"ok":true,"value":{"phase":"stopped","detail":"","endpoint":"","executable":"","model_file":"/m/a.gguf","component":"missing","developer_override":true}})"},
      {R"({"id":3,"cmd":"local_runtime_save","args":{"executable":"","modelFile":"/m/a\u0000b.gguf","developerOverride":true}})",
       R"({"id":3,"ok":false,"error":"Le chemin indiqué n’est pas un fichier."})"},
      {R"({"id":4,"cmd":"local_backend_choose","args":{"backend":"CPU","gpuLayers":null,"tryAnyway":false}})",
       R"({"id":4,"ok":false,"error":"Cette variante de runtime n’est pas dans le paquet MVD."})"},
      {R"({"id":5,"cmd":"local_backend_choose","args":{"backend":" cpu ","gpuLayers":100,"tryAnyway":true}})",
       R"({"id":5,"ok":true,"value":null})"},
      {R"({"id":6,"cmd":"local_instance_stop","args":{"instanceId":"inst-none"}})", R"({"id":6,"ok":true,"value":null})"},
      {R"({"id":7,"cmd":"local_model_stop","args":{"modelFile":"/m/a.gguf"}})", R"({"id":7,"ok":true,"value":null})"},
      {R"({"id":8,"cmd":"local_model_force_stop","args":{"modelFile":"/m/a.gguf"}})", R"({"id":8,"ok":true,"value":null})"},
      {R"({"id":9,"cmd":"local_runtime_stop"})",
       R"({"id":9,"ok":true,"value":{"phase":"stopped","detail":"","endpoint":"","executable":"","model_file":"/m/a.gguf","component":"missing","developer_override":true}})"},
  };
  for (const auto& [request, answer] : cases) EXPECT_EQ(ask(tool, request), answer) << request;
  const auto saved = test::read_file(data / "localappdata" / "Mirvalde" / "local-runtime.json");
  EXPECT_EQ(saved,
            "{\n  \"executable\": \"\",\n  \"model_file\": \"/m/a.gguf\",\n  \"developer_override\": true,\n"
            "  \"backend\": \"cpu\",\n  \"gpu_layers\": 64,\n  \"try_anyway\": true\n}");
  const auto missing = ask(tool, R"({"id":10,"cmd":"local_instance_stop","args":{}})");
  EXPECT_NE(missing.find("invalid args `instanceId` for command `local_instance_stop`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace mvd
