// What the agent task tests on an "ssh:" workspace share: ssh_connect, then
// runtime_task_evaluate with the agent role on the managed runtime, whose
// llama-server is the scripted agent stand-in. What the model is handed
// back for each call is read from the stand-in's recorded requests. The
// profile is the fixture's key user with its remote root at <tree>/ws.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "remote/connect_sessions/connect_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"

namespace mvd::test {

namespace fs = std::filesystem;

// The five probe turns a capable model answers (the probe's own order).
inline const std::string kProbeTurns =
    R"({"content":"OK"},)"
    R"({"content":"","tool_calls":[{"id":"call-1","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"","tool_calls":[{"id":"call-2","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"done"},)"
    R"({"content":"Red."})";

// Builds the shell script installed as llama-server. It answers --help and --list-devices at once;
// otherwise it picks --port and --ctx-size out of the arguments, skips the rest, and writes the
// context size to props.json, so 16384 gives {"n_ctx":16384}. That file has to exist before the
// peer starts, as it is served under /props. The final exec replaces the shell, so stopping the
// started process stops the peer itself. The files are looked up beside the script, in the
// package's bin folder.
inline std::string stand_in_script() {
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
inline std::string call(const std::string& id, const std::string& name, const std::string& arguments) {
  // The arguments travel as a JSON string inside JSON, so {"path":"src"} has to become
  // {\"path\":\"src\"}. Only quotes and backslashes are escaped; a control character such as a
  // newline would break the script.
  std::string escaped;
  for (char c : arguments) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"id":")" + id + R"(","name":")" + name + R"(","arguments":")" + escaped + "\"}";
}

// A test calls connect() if it needs a connected profile, then script(), then evaluate(), and only
// then reads tool_messages() or chat_bodies(), which depend on the record left by the run. Changes
// to `profile` take effect once write_profiles() has saved them.
class AgentTaskFixture : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The folder the base class already set as MVD_DATA_DIR, so the files written below are the
    // ones mvd-ipc loads.
    const fs::path data = scratch / "data";
    env.set("LOCALAPPDATA", (scratch / "lad").string())
        .set("MVD_RUNTIME_SELECTION_FILE", (data / "runtime-selection.json").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (scratch / "runtime").string())
        .set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string());
    fs::create_directories(data / "models");
    write_file(data / "local-runtime.json", R"({"backend":"cpu"})");
    TinyModelSpec spec;
    // Leaves room for the 16384 context tokens the placement below asks for.
    spec.context_length = 32768;
    model = write_tiny_llama_gguf(data / "models" / "tiny.gguf", spec).string();
    // The model path goes into the JSON unescaped, so the scratch path must contain no quote or
    // backslash.
    const std::string bound = R"({"runtime_id":"mvd-local-gguf","model_id":")" + model + R"("})";
    // Both roles point at the same model.
    write_file(data / "runtime-selection.json", R"({"front_role":)" + bound + R"(,"agent_role":)" + bound + "}");
    write_file(data / "model-placement.json",
                     R"({"placements":[],"instances":[{"id":"inst-1","model_file":")" + model +
                         R"(","runtime_id":"mvd-local-gguf","roles":["agent"],"gpu_mode":"auto","gpu_ids":[],)"
                         R"("cpu_weights":"auto","context_tokens":16384,"backend":"cpu","split_mode":"",)"
                         R"("tensor_split":[],"gpu_layers":0,"manual":false}]})");
    RuntimePackage package(scratch / "runtime");
    package.main_executable("bin/llama-server", stand_in_script());
    package.write_manifest();
    // Served as the /slots answer: a server with no slot listed.
    write_file(scratch / "runtime" / "bin" / "slots.json", "[]");
    write_file(scratch / "runtime" / "bin" / "help.txt",
                     "-dev,  --device <dev1,dev2,..>   devices\n"
                     "--list-devices                  print list of available devices and exit\n"
                     "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
                     "-fit,  --fit [on|off]           fit\n");

    const fs::path root = sshd->remote_tree() / "ws";
    fs::create_directories(root / "src");
    write_file(root / "src" / "notes.txt", "Le port du service est 8431.\n");
    // A link inside the root whose target lies outside it, for the tests that check such a read is
    // refused.
    fs::create_symlink("/etc/passwd", root / "passwd-link");
    profile = key_profile("agent-box");
    // Narrower than the fixture's whole tree, so a path can leave the root and still name
    // something that exists on the server.
    profile.remote_root = root.string();
    write_profiles({profile});
  }

  // One turn of tool calls, then the answer.
  void script(const std::vector<std::string>& calls) {
    std::string list;
    for (const std::string& c : calls) list += (list.empty() ? "" : ",") + c;
    write_file(scratch / "runtime" / "bin" / "script.json",
                     "[" + kProbeTurns + R"(,{"content":null,"tool_calls":[)" + list +
                         R"(],"finish_reason":"tool_calls"},{"content":"Voilà."}])");
  }

  // The input is placed in the JSON as it is, so it may hold no quote, backslash or newline. The
  // raw answer stays in `last` for failure messages, and the model is stopped before the result is
  // examined.
  json::Value evaluate(const std::string& user_input) {
    const std::string args = R"({"request":{"request_id":"r1","user_input":")" + user_input +
                             R"(","mode":"agent","workspace":"ssh:)" + profile.id + R"("}})";
    last = ask("runtime_task_evaluate", args);
    (void)ask("local_model_force_stop", R"({"modelFile":")" + model + R"("})");
    auto parsed = json::parse(last);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; after a failure the caller gets a default Value.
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
      // The record also holds requests for other routes such as /props; those, and lines that do
      // not parse, are left out so that the indexes count chat requests only.
      if (!v.ok() || !v->get_string("path") || *v->get_string("path") != "/v1/chat/completions") continue;
      if (const std::string* body = v->get_string("body")) out.push_back(*body);
    }
    return out;
  }
  // The tool messages of the task's second request (after the probe's five).
  std::vector<std::string> tool_messages() const {
    const std::vector<std::string> bodies = chat_bodies();
    std::vector<std::string> out;
    // Bodies 0 to 4 belong to the probe, 5 is the task's first request and 6 is the one that
    // carries the tool results back. With fewer than seven the failure is recorded and an empty
    // list returned, so callers should ASSERT the size before indexing.
    if (bodies.size() < 7) {
      ADD_FAILURE() << bodies.size() << " chat requests; " << last;
      return out;
    }
    auto body = json::parse(bodies[6]);
    const json::Value* messages = body.ok() ? body->get("messages") : nullptr;
    if (messages == nullptr || !messages->is_array()) return out;
    // Message order is kept, which lets a test match result i with the call it scripted at
    // position i.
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

}  // namespace mvd::test
