// Shared pieces of the runtime host tests: an empty instance registry and a
// private data folder per test, and registry entries backed by real
// processes ("llama-server" copies of sleep under a folder that carries the
// managed runtime's marker). Also servers that a stop cannot end: they run
// as another user while the stopping thread gives up its right to signal
// other users' processes.
#pragma once

#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir.hpp"
#include "runtime/instance_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

// Drops CAP_KILL from this thread's effective set until destruction, so the
// kills this thread makes reach only processes of its own user.
class WithoutKillRight {
 public:
  WithoutKillRight() { set(false); }
  ~WithoutKillRight() { set(true); }
  WithoutKillRight(const WithoutKillRight&) = delete;
  WithoutKillRight& operator=(const WithoutKillRight&) = delete;

 private:
  static void set(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    if (on) data[0].effective |= 1u << CAP_KILL;
    else data[0].effective &= ~(1u << CAP_KILL);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  }
};

// Starts a program in its own group without the process layer, as a
// program of the user's own would run; its pid, or -1.
inline pid_t spawn_elsewhere(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> text{exe};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Kills a group started by spawn_elsewhere and collects its leader.
inline void end_group(pid_t pgid) {
  if (pgid <= 0) return;
  ::kill(-pgid, SIGKILL);
  (void)::waitpid(pgid, nullptr, 0);
}

// Running a server as another user needs root and setpriv.
inline bool can_run_as_other_user() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// A program, its arguments: a "llama-server" of `model` that runs as nobody
// for at most two minutes (it outlives the death signal, which a change of
// user clears). Its name is set from inside, so no file needs to be
// reachable for that user.
inline std::pair<std::string, std::vector<std::string>> server_as_other_user(const std::string& model) {
  return {"/usr/bin/setpriv",
          {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
           "printf llama-server > /proc/$$/comm; sleep 120", "llama-server", "-m", model}};
}

// True once the process shows its arguments. An exec names the process
// before its new arguments are in place, and the spawner may return in
// between.
inline bool shows_arguments(std::uint32_t pid) {
  return !read_file("/proc/" + std::to_string(pid) + "/cmdline").empty();
}

// Waits (bounded) until the process goes by the name llama-server and shows
// its arguments, as the scans read them.
inline bool named_llama_server(std::uint32_t pid) {
  const auto comm = "/proc/" + std::to_string(pid) + "/comm";
  for (int i = 0; i < 400; ++i) {
    if ((read_file(comm) == "llama-server" || read_file(comm) == "llama-server\n") && shows_arguments(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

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
