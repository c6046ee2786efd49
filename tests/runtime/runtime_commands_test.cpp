// The local runtime commands through the mvd-ipc tool and the real
// dispatcher, with a scratch data folder.
#include "platform/save_choices.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "runtime/runtime_commands.hpp"
#include "support/runtime_package.hpp"
#include "support/line_process.hpp"
#include "runtime_fixture.hpp"

namespace mvd {
namespace {

using test::RuntimeTest;

class RuntimeCommands : public RuntimeTest {
 protected:
  // Waits at most 20 seconds. A missing answer becomes a readable text, so the comparison in the
  // test fails with a message instead of reading an empty optional.
  std::string ask(test::LineProcess& p, const std::string& line) {
    auto answer = p.ask(line, 20000);
    return answer ? *answer : "<no answer>";
  }
};

TEST_F(RuntimeCommands, AnswerThroughTheTool) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // The status before anything was saved; the first case below needs the fresh data folder that
  // the fixture sets up.
  const std::string stopped_empty =
      R"({"phase":"stopped","detail":"","endpoint":"","executable":"","model_file":"","component":"missing","developer_override":false})";
  // The requests share one tool and its saved state, so their order matters. Request 2 trims the
  // blank executable to nothing and the newline off the model path. Request 3 is refused for the
  // NUL inside its path and must leave that state alone, which request 9 confirms by still showing
  // `/m/a.gguf`. Stopping an unknown instance or model succeeds with null.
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
  // One file holds the results of two commands: the paths from request 2 and the backend choice
  // from request 5. There ` cpu ` was trimmed and 100 GPU layers were lowered to 64. The refused
  // `CPU` of request 4 left no trace.
  EXPECT_EQ(saved,
            "{\n  \"executable\": \"\",\n  \"model_file\": \"/m/a.gguf\",\n  \"developer_override\": true,\n"
            "  \"backend\": \"cpu\",\n  \"gpu_layers\": 64,\n  \"try_anyway\": true\n}");
  // A missing argument is reported with the argument's and the command's name, so the page's
  // mistake can be told from a failure of the command itself.
  const auto missing = ask(tool, R"({"id":10,"cmd":"local_instance_stop","args":{}})");
  EXPECT_NE(missing.find("invalid args `instanceId` for command `local_instance_stop`"), std::string::npos) << missing;
  // The instance start needs its try-anyway choice: absent or null, nothing starts.
  for (const std::string args : {R"({"instanceId":"inst-none"})", R"({"instanceId":"inst-none","tryAnyway":null})"}) {
    const auto answer = ask(tool, R"({"id":11,"cmd":"local_instance_start","args":)" + args + "}");
    EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("invalid args `tryAnyway` for command `local_instance_start`"), std::string::npos) << answer;
  }
  // With both arguments present the request gets past the decoding, and the failure now comes from
  // looking up the instance.
  EXPECT_EQ(ask(tool, R"({"id":12,"cmd":"local_instance_start","args":{"instanceId":"inst-none","tryAnyway":true}})"),
            R"({"id":12,"ok":false,"error":"Instance inconnue"})");
}

// The exact refusal text, shared by the tests below so that a change of wording is made in one
// place.
constexpr std::string_view kUnconfirmed = "Programme refusé : choisis-le dans le sélecteur de fichiers du système.";

// Without a window nothing is chosen natively: a program that the page
// alone names is refused and nothing is written, while one of the managed
// runtime's folder and the one already saved pass.
TEST_F(RuntimeCommands, AnOverrideProgramThatOnlyThePageNamesIsRefused) {
  // An intact package: its manifest is written after the executable was added, so the recorded
  // digests match the files.
  const auto managed = data / "runtime";
  test::RuntimePackage package(managed);
  package.main_executable("bin/llama-server", "#!/bin/sh\n");
  package.write_manifest();
  // A folder whose digests do not match vouches for nothing.
  const auto damaged = data / "damaged";
  test::RuntimePackage broken(damaged);
  broken.main_executable("bin/llama-server", "#!/bin/sh\n");
  // Replaces the digest of the last listed file, the executable just added. This has to happen
  // before `write_manifest`, which puts the wrong digest on disk while the file itself stays as it
  // was.
  broken.manifest.files.back().sha256 = test::sha256_hex("other bytes");
  broken.write_manifest();
  // The tool is a child process and takes its environment at the start, so the variable must be
  // set before `tool` is created.
  env.set("MVD_MANAGED_RUNTIME_DIR", managed.string());
  const auto managed_exe = (managed / "bin" / "llama-server").string();
  const auto config_file = data / "localappdata" / "Mirvalde" / "local-runtime.json";
  // The path goes into the JSON text without escaping, which works as long as the scratch path
  // holds no quote or backslash.
  const auto save = [&](int id, const std::string& exe) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"local_runtime_save","args":{"executable":")" + exe +
           R"(","modelFile":"/m/a.gguf","developerOverride":true}})";
  };
  const auto refused = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":")" + std::string(kUnconfirmed) + R"("})";
  };
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // An existing system program is refused, surrounding blanks do not change that, and a path that
  // leads nowhere gets the same text, so the answer does not tell whether a file exists.
  EXPECT_EQ(ask(tool, save(1, "/bin/sh")), refused(1));
  EXPECT_EQ(ask(tool, save(2, " /usr/bin/env ")), refused(2));
  EXPECT_EQ(ask(tool, save(3, (data / "nowhere").string())), refused(3));
  EXPECT_FALSE(std::filesystem::exists(config_file)) << "a refused save writes nothing";

  // The same request shape as the refused ones, with the developer override on; what differs is
  // that the program lies in the managed folder.
  const auto accepted = ask(tool, save(4, managed_exe));
  EXPECT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
  EXPECT_NE(test::read_file(config_file).find(managed_exe), std::string::npos);
  const auto unchanged = ask(tool, save(5, managed_exe));
  EXPECT_NE(unchanged.find(R"("ok":true)"), std::string::npos) << "the saved one passes again: " << unchanged;
  // An earlier accepted save does not open the way for other programs, and the refusal must not
  // overwrite the file.
  EXPECT_EQ(ask(tool, save(6, "/bin/sh")), refused(6));
  EXPECT_NE(test::read_file(config_file).find(managed_exe), std::string::npos) << "the saved program stays";

  // One tool at a time holds the data folder: the first ends first.
  tool.close_input();
  // The exit is awaited before the second tool starts, because that one needs the data folder.
  ASSERT_EQ(tool.wait_exit(30000), 0);
  env.set("MVD_MANAGED_RUNTIME_DIR", damaged.string());
  test::LineProcess second({MVD_IPC_TOOL});
  ASSERT_TRUE(second.running());
  // The saved configuration still names the program of the intact package, so this path cannot
  // pass as the one already saved. Lying in the configured managed folder is not enough when the
  // digests disagree.
  EXPECT_EQ(ask(second, save(7, (damaged / "bin" / "llama-server").string())), refused(7));
}

// The tool's answer of the open dialog stands for the user's pick in the
// system's chooser: that program is accepted and saved, another still not.
TEST_F(RuntimeCommands, AnOverrideProgramAnsweredInTheToolsOpenDialogIsAccepted) {
  // The program lies outside the managed folder, which the fixture points at a path that does not
  // exist, and nothing is saved yet. That leaves the dialog answer as the one reason for which it
  // can pass.
  const auto exe = server_copy("picked");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // Here the path is quoted by the JSON writer, so any character in it reaches the tool unchanged.
  const auto save = [](int id, const std::string& program) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"local_runtime_save","args":{"executable":)" +
           json::to_compact(json::Value(program)) + R"(,"modelFile":"/m/a.gguf","developerOverride":true}})";
  };
  // Holds just the error part without the id, so one text serves for requests 1 and 4.
  const std::string refused = R"("error":")" + std::string(kUnconfirmed) + R"(")";
  // The same program is refused before the dialog and accepted after it, which shows that the
  // dialog made the difference.
  EXPECT_NE(ask(tool, save(1, exe.string())).find(refused), std::string::npos);
  // The tool passes the given answer back as the dialog's result; handling this request is also
  // what makes the path count as picked for request 3.
  EXPECT_EQ(ask(tool, R"({"id":2,"cmd":"dialog:open","answer":)" + json::to_compact(json::Value(exe.string())) + "}"),
            R"({"id":2,"ok":true,"value":)" + json::to_compact(json::Value(exe.string())) + "}");
  const auto accepted = ask(tool, save(3, exe.string()));
  EXPECT_NE(accepted.find(R"("ok":true)"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find(R"("executable":)" + json::to_compact(json::Value(exe.string()))), std::string::npos) << accepted;
  // The pick covers the chosen program and does not lift the check for the rest of the session.
  EXPECT_NE(ask(tool, save(4, "/bin/sh")).find(refused), std::string::npos);
}

// A program the user picked in the native chooser is his choice, under any
// name that leads to it.
TEST_F(RuntimeTest, AnOverrideProgramPickedInTheNativeChooserIsAccepted) {
  // This test calls the command's body directly in the test process, so the choice must be
  // remembered in this process too, without a tool in between.
  const auto exe = server_copy("plain");
  auto before = local_runtime_save_body(exe.string(), "/m/a.gguf", true);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.message(), kUnconfirmed);
  platform::remember_open_choice(exe);
  // The link has another name and folder entry but leads to the picked file, so a comparison of
  // plain path texts would refuse it.
  const auto link = data / "link-to-server";
  std::filesystem::create_symlink(exe, link);
  for (const auto& named : {exe.string(), link.string()}) {
    auto saved = local_runtime_save_body(named, "/m/a.gguf", true);
    ASSERT_TRUE(saved.ok()) << saved.message();
    // The configuration keeps the name that was given: saving through the link stores the link's
    // path, not the file it resolves to.
    EXPECT_EQ(saved->executable, named);
    EXPECT_TRUE(saved->developer_override);
  }
  EXPECT_FALSE(local_runtime_save_body("/bin/sh", "/m/a.gguf", true).ok()) << "only what was picked";
}

}  // namespace
}  // namespace mvd
