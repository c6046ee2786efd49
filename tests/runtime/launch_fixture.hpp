// The launch tests' managed runtime: a digested package whose main
// executable, for the processor backend, is a "llama-server" script. The
// script prints a help text on --help and, started as a server, does what
// MVD_FAKE_SERVER_MODE says ("fail": an error line and exit 1; "sleep":
// stays up without ever answering; "hang": an error line, then the same;
// "late": the error line half a second after the start, then exit 1).
// Each test gets default neighbours, no calibration hooks and its own tiny
// model file.
#pragma once

#include <chrono>
#include <thread>

#include "runtime/launch_neighbours.hpp"
#include "runtime/local_launch.hpp"
#include "runtime/server_args.hpp"
#include "runtime_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"

namespace mvd::test {

inline constexpr const char* kFakeHelp =
    "-dev,  --device <dev1,dev2,..>   devices\n"
    "--list-devices                  print list of available devices and exit\n"
    "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
    "-fit,  --fit [on|off]           fit\n"
    "-ctk,  --cache-type-k TYPE      cache type\n";

class LaunchTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    set_launch_neighbours(default_launch_neighbours());
    clear_calibration_launch_args();
    runtime_dir = data / "runtime";
    test::RuntimePackage package(runtime_dir);
    package.main_executable(
        "llama-server",
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "case \"$1\" in\n"
        "  --help) cat \"$here/help.txt\"; [ -f \"$here/touch-on-help\" ] && touch \"$0\"; exit 0;;\n"
        "  --list-devices) echo 'Available devices:'; exit 0;;\n"
        "esac\n"
        "if [ \"$MVD_FAKE_SERVER_MODE\" = sleep ]; then exec sleep 600; fi\n"
        "if [ \"$MVD_FAKE_SERVER_MODE\" = hang ]; then echo 'E ggml: fatal error in backend' >&2; exec sleep 600; fi\n"
        "if [ \"$MVD_FAKE_SERVER_MODE\" = late ]; then echo 'loading model'; sleep 0.5; fi\n"
        "echo \"loading model\"\n"
        "echo \"E srv load_model: failed to load model\" >&2\n"
        "exit 1\n");
    package.write_manifest();
    write_file(runtime_dir / "help.txt", kFakeHelp);
    fake = runtime_dir / "llama-server";
    env.set("MVD_MANAGED_RUNTIME_DIR", runtime_dir.string());
    env.set("MVD_FAKE_SERVER_MODE", "fail");
    model = write_tiny_llama_gguf(data / "models" / "tiny.gguf").string();
  }
  void TearDown() override {
    set_launch_neighbours(default_launch_neighbours());
    model_stop_mark_clear(model);
    model_use_reset(model);
    RuntimeTest::TearDown();
  }

  // Points the managed runtime's processor variant at the real llama-server
  // that ./dev builds; false when MVD_LLAMA_SERVER names none.
  // Replaces the stand-in package with one around the real llama-server.
  bool use_real_server() {
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    if (!server || !*server || !std::filesystem::exists(server)) return false;
    std::filesystem::remove_all(runtime_dir);
    real_package.emplace(test::real_llama_package(runtime_dir, server));
    return true;
  }
  std::optional<test::RuntimePackage> real_package;
  static constexpr const char* kNoRealServer =
      "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";

  Result<std::string> launch(std::optional<std::string> id = std::nullopt, bool restore = false) {
    LaunchRequest request{model, std::move(id), true, restore, false, false};
    request.startup_deadline_s = readiness_deadline_s;
    return launch_local_instance(request);
  }
  // The readiness wait of launch(); the model's own when unset.
  std::optional<std::uint64_t> readiness_deadline_s;

  InstanceRecord record(const std::string& id, std::vector<std::string> roles = {}) {
    InstanceRecord r;
    r.id = id;
    r.model_file = model;
    r.runtime_id = "mvd-local-gguf";
    r.roles = std::move(roles);
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    return r;
  }

  // Copies of the registry's entries, in order.
  struct Entry {
    std::string instance_id, model_file, arguments, environment, last_error, endpoint, plan_signature;
    InstanceState state;
    bool alive;
    std::uint16_t port;
  };
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    auto reg = lock_instance_registry();
    for (auto& e : reg.entries())
      out.push_back({e.instance_id, e.model_file, e.arguments, e.environment, e.last_error, e.endpoint,
                     e.plan_signature, e.state, instance_alive(e), e.port});
    return out;
  }

  std::string startup_log() {
    const auto p = data / "runtime-startup.log";
    return std::filesystem::exists(p) ? read_file(p) : std::string();
  }

  std::filesystem::path runtime_dir;
  std::filesystem::path fake;
  std::string model;
};

// Counts the lines of `text` that contain `what`.
inline std::size_t count_lines_with(const std::string& text, const std::string& what) {
  std::size_t n = 0, at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    ++n;
    at += what.size();
  }
  return n;
}

}  // namespace mvd::test
