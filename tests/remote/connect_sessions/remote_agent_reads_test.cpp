// A whole agent task on an "ssh:" workspace through mvd-ipc: ssh_connect,
// then runtime_task_evaluate with the agent role on the managed runtime,
// whose llama-server is the scripted agent stand-in. What the model is
// handed back for each call is read from the stand-in's recorded requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "remote/connect_sessions/connect_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The five probe turns a capable model answers (the probe's own order).
const std::string kProbeTurns =
    R"({"content":"OK"},)"
    R"({"content":"","tool_calls":[{"id":"call-1","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"","tool_calls":[{"id":"call-2","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"done"},)"
    R"({"content":"Red."})";

std::string stand_in_script() {
  return std::string("#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "case \"$1\" in\n"
                     "  --help) cat \"$here/help.txt\"; exit 0;;\n"
                     "  --list-devices) echo 'Available devices:'; exit 0;;\n"
                     "esac\n"
                     "port=''; ctx=''\n"
                     "while [ $# -gt 0 ]; do\n"
                     "  case \"$1\" in --port) port=\"$2\"; shift;; --ctx-size) ctx=\"$2\"; shift;; esac\n"
                     "  shift\n"
                     "done\n"
                     "printf '{\"n_ctx\":%s}' \"$ctx\" > \"$here/props.json\"\n"
                     "exec '") +
         MVD_HTTP_PEER +
         "' --stand-in agent --port \"$port\" --until-killed --script \"$here/script.json\" "
         "--record \"$here/record.jsonl\" --route /props \"$here/props.json\" --route /slots \"$here/slots.json\"\n";
}

// One tool call of the script: `name` with its JSON arguments.
std::string call(const std::string& id, const std::string& name, const std::string& arguments) {
  std::string escaped;
  for (char c : arguments) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"id":")" + id + R"(","name":")" + name + R"(","arguments":")" + escaped + "\"}";
}

class RemoteAgentReads : public test::ConnectFixture {
 protected:
  void SetUp() override {
    test::ConnectFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path data = scratch / "data";
    env.set("LOCALAPPDATA", (scratch / "lad").string())
        .set("MVD_RUNTIME_SELECTION_FILE", (data / "runtime-selection.json").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (scratch / "runtime").string())
        .set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string());
    fs::create_directories(data / "models");
    test::write_file(data / "local-runtime.json", R"({"backend":"cpu"})");
    test::TinyModelSpec spec;
    spec.context_length = 32768;
    model = test::write_tiny_llama_gguf(data / "models" / "tiny.gguf", spec).string();
    const std::string bound = R"({"runtime_id":"mvd-local-gguf","model_id":")" + model + R"("})";
    test::write_file(data / "runtime-selection.json", R"({"front_role":)" + bound + R"(,"agent_role":)" + bound + "}");
    test::write_file(data / "model-placement.json",
                     R"({"placements":[],"instances":[{"id":"inst-1","model_file":")" + model +
                         R"(","runtime_id":"mvd-local-gguf","roles":["agent"],"gpu_mode":"auto","gpu_ids":[],)"
                         R"("cpu_weights":"auto","context_tokens":16384,"backend":"cpu","split_mode":"",)"
                         R"("tensor_split":[],"gpu_layers":0,"manual":false}]})");
    test::RuntimePackage package(scratch / "runtime");
    package.main_executable("bin/llama-server", stand_in_script());
    package.write_manifest();
    test::write_file(scratch / "runtime" / "bin" / "slots.json", "[]");
    test::write_file(scratch / "runtime" / "bin" / "help.txt",
                     "-dev,  --device <dev1,dev2,..>   devices\n"
                     "--list-devices                  print list of available devices and exit\n"
                     "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
                     "-fit,  --fit [on|off]           fit\n");

    const fs::path root = sshd->remote_tree() / "ws";
    fs::create_directories(root / "src");
    test::write_file(root / "src" / "notes.txt", "Le port du service est 8431.\n");
    fs::create_symlink("/etc/passwd", root / "passwd-link");
    profile = key_profile("agent-box");
    profile.remote_root = root.string();
    write_profiles({profile});
  }

  // One turn of tool calls, then the answer.
  void script(const std::vector<std::string>& calls) {
    std::string list;
    for (const std::string& c : calls) list += (list.empty() ? "" : ",") + c;
    test::write_file(scratch / "runtime" / "bin" / "script.json",
                     "[" + kProbeTurns + R"(,{"content":null,"tool_calls":[)" + list +
                         R"(],"finish_reason":"tool_calls"},{"content":"Voilà."}])");
  }

  json::Value evaluate(const std::string& user_input) {
    const std::string args = R"({"request":{"request_id":"r1","user_input":")" + user_input +
                             R"(","mode":"agent","workspace":"ssh:)" + profile.id + R"("}})";
    last = ask("runtime_task_evaluate", args);
    (void)ask("local_model_force_stop", R"({"modelFile":")" + model + R"("})");
    auto parsed = json::parse(last);
    EXPECT_TRUE(parsed.ok() && parsed->get("ok") && parsed->get("ok")->as_bool()) << last;
    const json::Value* v = parsed.ok() ? parsed->get("value") : nullptr;
    return v ? *v : json::Value();
  }

  // The bodies of the stand-in's chat requests, in order.
  std::vector<std::string> chat_bodies() const {
    std::vector<std::string> out;
    std::ifstream in(scratch / "runtime" / "bin" / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (!v.ok() || !v->get_string("path") || *v->get_string("path") != "/v1/chat/completions") continue;
      if (const std::string* body = v->get_string("body")) out.push_back(*body);
    }
    return out;
  }
  // The tool messages of the task's second request (after the probe's five).
  std::vector<std::string> tool_messages() const {
    const std::vector<std::string> bodies = chat_bodies();
    std::vector<std::string> out;
    if (bodies.size() < 7) {
      ADD_FAILURE() << bodies.size() << " chat requests; " << last;
      return out;
    }
    auto body = json::parse(bodies[6]);
    const json::Value* messages = body.ok() ? body->get("messages") : nullptr;
    if (messages == nullptr || !messages->is_array()) return out;
    for (const json::Value& m : messages->as_array())
      if (m.get_string("role") && *m.get_string("role") == "tool" && m.get_string("content"))
        out.push_back(*m.get_string("content"));
    return out;
  }

  std::string connect() { return ask("ssh_connect", id_args(profile.id)); }

  SshProfile profile;
  std::string model;
  std::string last;
};

TEST_F(RemoteAgentReads, TheModelIsHandedTheRemoteFileAndTheRefusals) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  script({call("call_1", "read_file", R"({"path":"src/notes.txt"})"), call("call_2", "bash", R"({"command":"id"})"),
          call("call_3", "read_file", R"({"path":"passwd-link"})")});
  const json::Value r = evaluate("Lis src/notes.txt et passwd-link, puis lance bash.");
  EXPECT_NE(last.find("Voil"), std::string::npos) << last;

  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 3u) << last;
  EXPECT_NE(tools[0].find("Le port du service est 8431."), std::string::npos) << tools[0];
  EXPECT_NE(tools[0].find(R"("files":["src/notes.txt"])"), std::string::npos) << tools[0];
  EXPECT_NE(tools[1].find("Action distante non disponible dans cette version"), std::string::npos) << tools[1];
  EXPECT_NE(tools[2].find("Ce chemin sort du dossier distant."), std::string::npos) << tools[2];
  for (const std::string& body : chat_bodies()) EXPECT_EQ(body.find("root:x:0:0"), std::string::npos);
  // A read that ends in an error marks the profile disconnected.
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":false)"), std::string::npos);
}

TEST_F(RemoteAgentReads, AProfileNeverConnectedIsDisconnected) {
  script({call("call_1", "read_file", R"({"path":"src/notes.txt"})")});
  evaluate("Lis src/notes.txt.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 1u) << last;
  EXPECT_NE(tools[0].find(R"("reason":"Déconnecté")"), std::string::npos) << tools[0];
  EXPECT_EQ(tools[0].find("8431"), std::string::npos);
}

TEST_F(RemoteAgentReads, AProfileRemovedAfterConnectingIsMarkedDisconnected) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  ASSERT_TRUE(save_ssh_profiles(profiles_file(), {}).ok());
  script({call("call_1", "list_workspace", R"({"path":"src"})")});
  evaluate("Liste le dossier src.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 1u) << last;
  EXPECT_NE(tools[0].find(R"("reason":"Déconnecté")"), std::string::npos) << tools[0];

  write_profiles({profile});
  const std::string listed = ask("ssh_profiles");
  EXPECT_NE(listed.find(R"("id":"agent-box")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("connected":false)"), std::string::npos) << listed;
}

// The administration tools: each call gets its preview and "Confirmation
// requise", or its refusal, and no session reaches the server for them.
TEST_F(RemoteAgentReads, AdminToolsPreviewAndTouchNothing) {
  ASSERT_NE(connect().find(R"("connected":true)"), std::string::npos);
  auto accepted = [&] {
    const std::string log = sshd->log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
    return n;
  };
  const std::size_t sessions = accepted();
  ASSERT_GE(sessions, 1u);
  const std::string ws = R"("workspace_id":"ssh:agent-box")";
  script({call("call_1", "remote_install_packages", "{" + ws + R"(,"packages":["git",3]})"),
          call("call_2", "remote_open_port", "{" + ws + R"(,"port":"22"})"),
          call("call_3", "remote_open_port", "{" + ws + R"(,"port":22,"protocol":"tcp"})"),
          call("call_4", "remote_refresh_packages", "{" + ws + R"(,"port":22})"),
          call("call_5", "remote_refresh_packages", "{" + ws + R"(,"force":true})")});
  evaluate("Installe git et ouvre le port 22 sur le serveur.");

  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 5u) << last;
  EXPECT_NE(tools[0].find(R"({"tool":"remote_install_packages","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Confirmation requise","files":[],)"
                          R"("text":"{\"title\":\"Action distante\",\"server\":\"agent-box\",)"
                          R"(\"action\":\"Installation de 1\",\"impact\":\"Installation de paquets\",)"
                          R"(\"items\":[\"git\"],)"),
            std::string::npos)
      << tools[0];
  EXPECT_NE(tools[1].find(R"({"tool":"remote_admin","ok":false,"executed":false,"mutated":false,)"
                          R"("reason":"Port refusé")"),
            std::string::npos)
      << tools[1];
  EXPECT_NE(tools[2].find(R"(\"arguments\":[\"22/tcp\"])"), std::string::npos) << tools[2];
  EXPECT_NE(tools[2].find(R"("reason":"Confirmation requise")"), std::string::npos) << tools[2];
  EXPECT_NE(tools[3].find(R"(\"action_id\":\"refresh_packages\")"), std::string::npos) << tools[3];
  EXPECT_NE(tools[4].find(R"("tool":"remote_admin")"), std::string::npos) << tools[4];
  EXPECT_NE(tools[4].find("Action distante non disponible dans cette version"), std::string::npos) << tools[4];
  EXPECT_EQ(accepted(), sessions) << sshd->log_text();
  EXPECT_NE(ask("ssh_profiles").find(R"("connected":true)"), std::string::npos);
}

TEST_F(RemoteAgentReads, AdminToolsOfADisconnectedProfileLookAtNoArgument) {
  std::vector<std::string> calls;
  int n = 0;
  for (const char* tool : {"remote_refresh_packages", "remote_install_packages", "remote_start_service",
                           "remote_stop_service", "remote_restart_service", "remote_enable_service",
                           "remote_disable_service", "remote_open_port", "remote_close_port"})
    calls.push_back(call("call_" + std::to_string(++n), tool, R"({"port":"x","packages":7,"service_name":"a b"})"));
  script(calls);
  evaluate("Prépare les changements du serveur.");
  const std::vector<std::string> tools = tool_messages();
  ASSERT_EQ(tools.size(), 9u) << last;
  for (const std::string& t : tools) {
    EXPECT_NE(t.find(R"({"tool":"remote_admin","ok":false,)"), std::string::npos) << t;
    EXPECT_NE(t.find(R"("reason":"Déconnecté")"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace mvd
