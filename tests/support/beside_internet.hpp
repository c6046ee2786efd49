// This machine beside an internet of the test's own: the calling thread
// (and every thread and process it starts afterwards) moves to a network
// namespace of its own, "this machine", joined by a veth pair to a second
// one, "the internet", where services listen on public addresses. This
// machine's own global address is kMachine (a public range, on its veth);
// the internet's addresses are routed there one by one, so none of them is
// on this machine's own prefix. Needs root; check ready() (or failure()).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvd::test {

class BesideInternet {
 public:
  static constexpr const char* kMachine = "203.0.114.1";

  BesideInternet() {
    int ready[2];
    if (::pipe2(hold_, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return;
    }
    holder_ = ::fork();
    if (holder_ == 0) {
      // The internet's namespace lives as long as this process waits.
      char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      ::close(hold_[1]);
      while (::read(hold_[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    hold_[0] = -1;
    char c = 'n';
    if (holder_ < 0 || ::read(ready[0], &c, 1) != 1 || c != 'y') {
      ::close(ready[0]);
      failure_ = "no namespace for the internet";
      return;
    }
    ::close(ready[0]);
    internet_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (internet_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      failure_ = "no namespace for this machine";
      return;
    }
    const std::string there = "/usr/bin/nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net ";
    for (const std::string& command : std::vector<std::string>{
             "ip link set lo up", "ip link add mvd-machine type veth peer name mvd-net netns " + std::to_string(holder_),
          "ip addr add " + std::string(kMachine) + "/32 dev mvd-machine", "ip link set mvd-machine up",
          "ip route add default dev mvd-machine", there + "ip link set lo up", there + "ip link set mvd-net up",
          there + "ip route add " + std::string(kMachine) + "/32 dev mvd-net"}) {
      if (!run(command)) return;
    }
    ready_ = true;
  }
  ~BesideInternet() {
    if (internet_ >= 0) ::close(internet_);
    if (hold_[1] >= 0) ::close(hold_[1]);
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }
  BesideInternet(const BesideInternet&) = delete;
  BesideInternet& operator=(const BesideInternet&) = delete;

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }

  // A public address of the internet (IPv4), reachable from this machine.
  bool add_address(const std::string& address) {
    const std::string there = "/usr/bin/nsenter --net=/proc/" + std::to_string(holder_) + "/ns/net ";
    return run(there + "ip addr add " + address + "/32 dev mvd-net");
  }
  // `make()` run on a thread in the internet: what it opens listens there.
  template <class Make>
  auto on_internet(Make make) -> decltype(make()) {
    std::optional<decltype(make())> made;
    std::thread([&] {
      if (::setns(internet_, CLONE_NEWNET) == 0) made.emplace(make());
    }).join();
    return std::move(made).value_or(decltype(make())());
  }

 private:
  bool run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    failure_ = "failed: " + command;
    return false;
  }

  int hold_[2] = {-1, -1};
  pid_t holder_ = -1;
  int internet_ = -1;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace mvd::test
