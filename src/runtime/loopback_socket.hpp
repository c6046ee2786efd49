// One TCP connection to 127.0.0.1 for the plain HTTP exchanges with the
// program's own local servers. Close-on-exec, the connect bounded by its own
// wait, read and write time-outs on the socket (a failure to set them is
// left to the caller), sends that never raise SIGPIPE, interrupted calls
// retried. Closed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvd {

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Connects to 127.0.0.1:port, waiting at most `limit` for the handshake
  // (a closed loopback port is refused at once; a full backlog is not).
  bool connect(std::uint16_t port, std::chrono::milliseconds limit);
  bool set_read_timeout(std::chrono::milliseconds t);
  bool set_write_timeout(std::chrono::milliseconds t);
  bool send_all(std::string_view data);
  // One receive: the byte count, 0 at the peer's close, negative on an error
  // or a time-out.
  ssize_t receive(char* buf, std::size_t len);

  enum class ReadEnd : std::uint8_t { Closed, Failed, TooLarge };
  // Appends until the peer closes, a receive fails (time-outs included) or
  // more than `limit` bytes came; what arrived stays in `out` in every case.
  ReadEnd read_to_end(std::string& out, std::size_t limit = static_cast<std::size_t>(-1));

 private:
  int fd_ = -1;
};

}  // namespace mvd
