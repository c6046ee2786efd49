/*
 * Wraps one blocking IPv4 stream socket whose connect has its own time limit. Call connect first:
 * it opens the descriptor that the time-outs, sends and receives then work on, and they fail
 * without one.
 */
#include "runtime/loopback_socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

// 1250 ms becomes 1 s and 250000 µs. Negative times become zero, which the socket options take as
// no time-out.
timeval to_timeval(std::chrono::milliseconds t) {
  const auto ms = std::max<std::int64_t>(t.count(), 0);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackSocket::connect(std::uint16_t port, std::chrono::milliseconds limit) {
  // A new connect drops the old descriptor along with its time-outs, so they must be set again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on in the background, so it is awaited like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Recomputed each round, so signals cannot stretch the limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r != 1) return false;
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also ends the poll; SO_ERROR tells it from success.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Back to blocking mode, where the read and write time-outs take effect.
  const int flags = ::fcntl(fd_, F_GETFL);
  return flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool LoopbackSocket::set_read_timeout(std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool LoopbackSocket::set_write_timeout(std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool LoopbackSocket::send_all(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t LoopbackSocket::receive(char* buf, std::size_t len) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

LoopbackSocket::ReadEnd LoopbackSocket::read_to_end(std::string& out, std::size_t limit) {
  char buf[16384];
  for (;;) {
    const ssize_t n = receive(buf, sizeof buf);
    if (n == 0) return ReadEnd::Closed;
    if (n < 0) return ReadEnd::Failed;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so `out` may pass the limit by up to one buffer.
    if (out.size() > limit) return ReadEnd::TooLarge;
  }
}

}  // namespace mvd
