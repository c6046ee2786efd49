// A raw TCP server on 127.0.0.1 (port chosen by the system) for clients that
// write HTTP by hand: it accepts one connection after another, records the
// request bytes (the head, then as many body bytes as its Content-Length
// says, or what came before the client stopped), writes the canned bytes
// exactly as given and then closes or stalls. A stalled connection stays
// open without another byte until the server is destroyed or let go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvd::test {

class RawTcpServer {
 public:
  enum class After : std::uint8_t { Close, Stall };
  explicit RawTcpServer(std::string reply, After after = After::Close);
  ~RawTcpServer();
  RawTcpServer(const RawTcpServer&) = delete;
  RawTcpServer& operator=(const RawTcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes each connection sent, in order of arrival.
  std::vector<std::string> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Closes the stalled connections now.
  void let_go();

 private:
  void serve();
  bool wait_readable(int fd) const;

  std::string reply_;
  After after_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::vector<int> stalled_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mvd::test
