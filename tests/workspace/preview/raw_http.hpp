// Raw HTTP over a loopback socket: the answers of the page servers are
// compared byte for byte, so the tests speak the protocol by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace mvd::test {

// The caller owns the returned descriptor and closes it. A failed connect closes the socket here
// and gives -1, so there is nothing left to release.
inline int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take part of the bytes, so the loop goes on from the first unsent one. MSG_NOSIGNAL
// turns a peer that has already closed into an error return instead of a SIGPIPE that would end
// the test process. The loop then stops quietly, and the caller judges by what it reads.
inline void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything the server sends until it closes (or the bound passes).
inline std::string read_to_close(int fd, std::chrono::milliseconds bound = std::chrono::seconds(6)) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  for (;;) {
    // The time left is worked out anew each round, so a server that sends in small pieces cannot
    // stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// "<refused>" keeps a failed connect apart from "", which is a connection that was closed without
// an answer.
inline std::string exchange(unsigned short port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  send_all(fd, request);
  std::string out = read_to_close(fd);
  ::close(fd);
  return out;
}

inline unsigned short url_port(std::string_view url) {
  const auto colon = url.find(':', 7);
  return static_cast<unsigned short>(std::stoi(std::string(url.substr(colon + 1))));
}

// The port refuses connections within the bound.
inline bool refuses_within(unsigned short port, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connect_loopback(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace mvd::test
