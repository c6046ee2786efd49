/*
 * Forwards loopback TCP connections, delaying the bytes without waiting for one chunk to leave
 * before reading the next. The acceptor thread opens a target connection per client and gives the
 * pair to a thread in pumps_, which runs pump for one direction and starts a second thread for the
 * other. Inside pump, reader and writer share a queue of stamped chunks.
 */
#include "support/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace mvd::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::string data;  // empty: the end of that direction
};

// One direction: a reader that stamps each chunk, a writer that sends it
// once its delay has passed. The writer shuts its side down at the end.
void pump(int from, int to, std::chrono::milliseconds delay) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  std::thread writer([&] {
    for (;;) {
      Chunk c;
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return !queue.empty(); });
        c = std::move(queue.front());
        queue.pop_front();
      }
      // Due times are set at arrival, so delays overlap: with 20 ms, chunks read at 0 and 1 ms are
      // due at 20 and 21 ms, not 20 and 40. The lock is free here, so reading goes on.
      std::this_thread::sleep_until(c.due);
      if (c.data.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      std::size_t sent = 0;
      while (sent < c.data.size()) {
        const ssize_t n = ::send(to, c.data.data() + sent, c.data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
  });
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> hold(m);
    // End of stream and a receive error both queue an empty chunk, so the writer handles the data
    // ahead of it before stopping.
    queue.push_back(Chunk{Clock::now() + delay, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string()});
    cv.notify_one();
    if (n <= 0) break;
  }
  writer.join();
}

}  // namespace

DelayRelay::DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay)
    : target_(target_port), delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so bind picks a free one and getsockname reads it back.
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined first because it appends to pumps_. Joining a pump then waits until
  // both directions of its connection have ended.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void DelayRelay::accept_loop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    // Nagle's algorithm could otherwise hold small chunks back beyond the set delay.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pumps_.emplace_back([client, server, d = delay_] {
      std::thread back([=] { pump(server, client, d); });
      pump(client, server, d);
      // Both directions use both sockets, so neither may be closed before this join.
      back.join();
      ::close(client);
      ::close(server);
    });
  }
}

}  // namespace mvd::bench
