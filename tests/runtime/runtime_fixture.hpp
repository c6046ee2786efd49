// Shared pieces of the runtime host tests: an empty instance registry and a
// private data folder per test, and registry entries backed by real
// processes ("llama-server" copies of sleep under a folder that carries the
// managed runtime's marker).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/data_dir.hpp"
#include "runtime/instance_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_instance_registry().entries().clear();
    env.set("MVD_DATA_DIR", data.path().string());
    env.set("LOCALAPPDATA", (data / "localappdata").string());
    env.unset("MVD_LOCAL_RUNTIME_FILE");
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string());
  }
  void TearDown() override { lock_instance_registry().entries().clear(); }

  // A script named llama-server (so that is its Linux name) in `folder`,
  // which sleeps whatever its arguments.
  std::filesystem::path server_copy(const std::string& folder) {
    const auto dir = data / folder;
    std::filesystem::create_directories(dir);
    const auto exe = dir / "llama-server";
    if (!std::filesystem::exists(exe)) {
      write_file(exe, "#!/bin/sh\nsleep 600\n");
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    return exe;
  }

  // Registers an entry backed by a running dummy server of the model.
  std::size_t add_instance(const std::string& model, InstanceState state, const std::string& id,
                              std::uint16_t port = 0) {
    const auto exe = server_copy("mvd-local-gguf");
    auto job = spawn_server_process(exe.string(), {"-m", model}, {}, {});
    EXPECT_TRUE(job.ok()) << job.message();
    LocalInstance e;
    e.job = std::move(job).value();
    e.model_file = model;
    e.instance_id = id;
    e.state = state;
    e.port = port;
    e.endpoint = "http://127.0.0.1:" + std::to_string(port == 0 ? 8080 : port) + "/v1";
    auto reg = lock_instance_registry();
    registry_push(reg, std::move(e));
    return reg.entries().size() - 1;
  }

  // A copy of what the tests read of entry i, taken under the lock.
  struct Seen {
    InstanceState state;
    std::string last_error;
    std::string endpoint;
    bool stop_flag;
  };
  Seen seen(std::size_t i) {
    auto reg = lock_instance_registry();
    auto& e = reg.entries().at(i);
    return {e.state, e.last_error, e.endpoint, e.stop_flag->load()};
  }
  std::uint32_t pid_of(std::size_t i) {
    auto reg = lock_instance_registry();
    return process_id(reg.entries().at(i).job);
  }
  void kill_entry(std::size_t i) {
    auto reg = lock_instance_registry();
    auto& e = reg.entries().at(i);
    e.job.process->kill_group();
    e.job.process->wait_exit(std::chrono::seconds(5));
  }

  TempDir data;
  ScopedEnv env;
};

}  // namespace mvd::test
