/*
 * Serves one fixed reply to each connection on a loopback port, whatever the request says. A
 * single thread accepts, reads, records and answers, one connection at a time. The mutex guards
 * the recorded requests, the stalled sockets and the stop flag, which the test's threads share
 * with it. A byte in the wake pipe ends its waits at shutdown.
 */
#include "support/raw_tcp_server.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace mvd::test {
namespace {

// The Content-Length of a head, 0 when it has none.
std::size_t content_length(const std::string& head) {
  // The leading line break makes the name match only at the start of a header line. Lowercasing
  // keeps the length, so an offset found in the copy is valid in head.
  const std::string name = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto at = lower.find(name);
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(head.c_str() + at + name.size(), nullptr, 10));
}

}  // namespace

RawTcpServer::RawTcpServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port 0 lets the kernel pick a free one, which getsockname reads back for port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("raw test server: cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  // Started last, since serve uses the pipe and the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake byte and the join, so serve closes a late connection itself. After the
    // join nothing can add to stalled_, and let_go gets them all.
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  let_go();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> RawTcpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawTcpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void RawTcpServer::let_go() {
  std::vector<int> fds;
  {
    std::lock_guard lock(mutex_);
    fds.swap(stalled_);
  }
  for (int fd : fds) ::close(fd);
}

// False when the server stops first.
bool RawTcpServer::wait_readable(int fd) const {
  // The wake byte is never read out, so once it is written each later wait returns false too.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) return false;
    return true;
  }
}

void RawTcpServer::serve() {
  for (;;) {
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string got;
    char buf[65536];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      // With the blank line found at 50 and a Content-Length of 10, the request is complete at 50
      // + 4 + 10 = 64 bytes.
      if (head_end != std::string::npos && got.size() >= head_end + 4 + content_length(got.substr(0, head_end + 2)))
        break;
      // A stop, a closed connection or an error ends the reading, and what arrived so far, even
      // nothing, is still recorded as a request.
      if (!wait_readable(fd)) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
    }
    changed_.notify_all();
    std::string_view left(reply_);
    // send may take only part of the reply, so the view shrinks until it is empty. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    while (!left.empty()) {
      const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the client left early
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (after_ == After::Stall) {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        // The socket stays open without another byte, so the client keeps waiting until let_go
        // closes it.
        stalled_.push_back(fd);
        continue;
      }
    }
    ::close(fd);
  }
}

}  // namespace mvd::test
