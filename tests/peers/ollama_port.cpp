// The machine's one 127.0.0.1:11434: a lock shared by every test process
// on the machine, and the check of the port once it is held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "peers/model_peers.hpp"

namespace mvd::test {

namespace {

bool port_silent() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kOllamaPort);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !connected;
}

// "pid N (name)" of the process listening on the port, from /proc; "" when
// it cannot be told.
std::string port_listener() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", kOllamaPort);
  while (std::getline(tcp, line)) {
    // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
    char local[64] = {}, state[8] = {};
    unsigned long node = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &node) != 3) continue;
    const std::string at(local);
    if (std::string(state) == "0A" && at.size() > 5 && at.substr(at.size() - 5) == wanted) inode = std::to_string(node);
  }
  if (inode.empty()) return "";
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).string() != target) continue;
      std::string name;
      std::getline(std::ifstream(proc.path() / "comm"), name);
      return "pid " + pid + " (" + name + ")";
    }
  }
  return "";
}

}  // namespace

std::string hold_ollama_port() {
  static std::mutex mutex;
  static int held = -1;
  std::lock_guard lock(mutex);
  if (held < 0) {
    constexpr const char* kLock = "/tmp/mvd-ollama-port.lock";
    const int fd = ::open(kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::string("cannot open ") + kLock + ": " + std::strerror(errno);
    // Another build tree's test may hold the port for minutes; a bound
    // only against a lock that is never given back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (bool told = false; ::flock(fd, LOCK_EX | LOCK_NB) != 0; told = true) {
      if (!told) std::fprintf(stderr, "waiting for %s: another test run holds 127.0.0.1:11434\n", kLock);
      if (std::chrono::steady_clock::now() > until) {
        ::close(fd);
        return std::string("another test run held ") + kLock + " (127.0.0.1:11434) for ten minutes";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held = fd;
  }
  // The lock's last holder may still be closing its server.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_silent()) {
    if (std::chrono::steady_clock::now() > until) {
      const std::string who = port_listener();
      return "127.0.0.1:11434 answers though this test process holds the machine's lock on it: " +
             (who.empty() ? std::string("a process outside the tests") : who) +
             " listens there (a real Ollama or a left-over stand-in); stop it to run the tests that use the port";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

bool ollama_port_silent() {
  if (std::string held = hold_ollama_port(); !held.empty()) {
    std::fprintf(stderr, "%s\n", held.c_str());
    return false;
  }
  return true;
}

}  // namespace mvd::test
