// mvd-socket-stranger PORT COUNT HEX [--reopen]: another program of this
// machine (run as another user under setpriv) that holds COUNT connections
// to 127.0.0.1:PORT, sends HEX on each, and with --reopen opens a new one
// whenever the service closes one. It runs until its standard input ends,
// then prints "opened N closed N received N held N": connections made,
// those the service closed, the bytes the service sent, and the most held
// at once. It prints "holding N" once the first COUNT connections are made,
// and without --reopen "all closed" once the service closed them all; with
// it, "opened N" at every 5000 connections made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) out += static_cast<char>(std::strtol(std::string(hex + i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mvd-socket-stranger PORT COUNT HEX [--reopen]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string bytes = from_hex(argv[3]);
  const bool reopen = argc > 4 && std::string(argv[4]) == "--reopen";
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event in{};
  in.events = EPOLLIN | EPOLLHUP;
  in.data.fd = 0;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, 0, &in);
  long opened = 0, closed = 0, received = 0;
  std::size_t held = 0;
  std::set<int> open;
  const auto connect_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return false;
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    e.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
    open.insert(fd);
    ++opened;
    held = std::max(held, open.size());
    return true;
  };
  for (int i = 0; i < count; ++i)
    if (!connect_one()) break;
  std::printf("holding %zu\n", open.size());
  std::fflush(stdout);
  std::set<int> sent;
  epoll_event events[256];
  for (bool going = true; going;) {
    const int n = ::epoll_wait(poller, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == 0) {
        char c;
        if (::read(0, &c, 1) <= 0) going = false;
        continue;
      }
      if ((events[i].events & EPOLLOUT) != 0 && sent.insert(fd).second) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
          // The service refused or closed it: seen below.
        }
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &e);
      }
      bool ended = (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
      if ((events[i].events & EPOLLIN) != 0) {
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) received += got;
        if (got == 0 || (got < 0 && errno != EAGAIN)) ended = true;
      }
      if (ended) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open.erase(fd);
        sent.erase(fd);
        ++closed;
        if (reopen) {
          connect_one();
          if (opened % 5000 == 0) {
            std::printf("opened %ld\n", opened);
            std::fflush(stdout);
          }
        }
        else if (open.empty()) {
          std::printf("all closed\n");
          std::fflush(stdout);
        }
      }
    }
  }
  std::printf("opened %ld closed %ld received %ld held %zu\n", opened, closed, received, held);
  return 0;
}
