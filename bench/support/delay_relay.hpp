// A loopback TCP relay that holds every chunk it forwards for a fixed delay,
// in each direction: a stand-in for a link with that much latency. Listens
// on 127.0.0.1 at a free port and forwards each connection to the target.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace mvd::bench {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when it could not listen

 private:
  void accept_loop();

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace mvd::bench
