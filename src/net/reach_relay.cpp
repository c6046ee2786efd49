#include "net/reach_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/url.hpp"
#include "platform/ascii_text.hpp"

namespace mvd::net {

std::string relay_host(std::string_view host) {
  std::string bare = platform::ascii_lower(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  // One spelling per address: "::FFFF:7f00:1" and "::ffff:127.0.0.1" alike.
  if (auto literal = IpAddress::parse(bare)) return literal->text();
  return bare;
}

namespace {

constexpr int kMaxConnections = 512;
constexpr int kHandshakeSeconds = 10;
constexpr auto kConnectBudget = std::chrono::seconds(30);
constexpr auto kAttemptLimit = std::chrono::seconds(4);
constexpr std::size_t kMaxRemembered = 512;

// SOCKS5 reply codes.
constexpr std::uint8_t kSucceeded = 0x00, kServerFailure = 0x01, kNotAllowed = 0x02, kNetworkUnreachable = 0x03,
                       kHostUnreachable = 0x04, kConnectionRefused = 0x05, kTimedOut = 0x06,
                       kCommandNotSupported = 0x07, kAddressNotSupported = 0x08;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void reply(int fd, std::uint8_t code) {
  const std::uint8_t answer[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  write_all(fd, answer, sizeof answer);
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t have = 0;
  while (have < bytes) {
    const ssize_t got = ::getrandom(raw.data() + have, bytes - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// One connection to `address`, within `deadline`; the errno of the failure.
std::optional<Fd> connect_to(const IpAddress& address, std::uint16_t port,
                             std::chrono::steady_clock::time_point deadline, int& failure) {
  sockaddr_storage storage{};
  const socklen_t length = to_socket_address(address, port, storage);
  Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) {
    failure = errno;
    return std::nullopt;
  }
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) {
      failure = errno;
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.fd, POLLOUT, 0};
    int ready = 0;
    do ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      failure = ETIMEDOUT;
      return std::nullopt;
    }
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      failure = error;
      return std::nullopt;
    }
  }
  const int on = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::uint8_t reply_for(int error) {
  switch (error) {
    case ECONNREFUSED: return kConnectionRefused;
    case ENETUNREACH: return kNetworkUnreachable;
    case EHOSTUNREACH: return kHostUnreachable;
    case ETIMEDOUT: return kTimedOut;
    default: return kServerFailure;
  }
}

// Bytes both ways until both sides have finished or one fails; a side that
// ends its sending has that end passed on.
void splice(int a, int b, int stop) {
  struct Way {
    int from, to;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::size_t length = 0, offset = 0;
    bool ended = false;
  };
  Way ways[2] = {{a, b}, {b, a}};
  for (const int fd : {a, b}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    if (std::all_of(std::begin(ways), std::end(ways), [](const Way& w) { return w.ended && w.offset == w.length; }))
      return;
    pollfd p[3] = {{a, 0, 0}, {b, 0, 0}, {stop, POLLIN, 0}};
    for (const Way& w : ways) {
      if (!w.ended && w.length == 0) p[w.from == a ? 0 : 1].events |= POLLIN;
      if (w.offset < w.length) p[w.to == a ? 0 : 1].events |= POLLOUT;
    }
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) return;
    for (Way& w : ways) {
      const short to_events = p[w.to == a ? 0 : 1].revents;
      const short from_events = p[w.from == a ? 0 : 1].revents;
      if (w.offset < w.length && (to_events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t put = ::send(w.to, w.buffer.data() + w.offset, w.length - w.offset, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) return;
        if (put > 0) w.offset += static_cast<std::size_t>(put);
        if (w.offset == w.length) {
          w.offset = w.length = 0;
          if (w.ended) ::shutdown(w.to, SHUT_WR);
        }
      }
      if (!w.ended && w.length == 0 && (from_events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t got = ::recv(w.from, w.buffer.data(), w.buffer.size(), 0);
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
        if (got > 0) w.length = static_cast<std::size_t>(got);
        if (got == 0) {
          w.ended = true;
          ::shutdown(w.to, SHUT_WR);
        }
      }
    }
  }
}

// What a client sends first, up to the end of a plain HTTP request head
// (at most 16 KiB), or its first piece when it begins a TLS hello. Empty
// when the client ends first or the relay stops.
std::string read_head(int fd, int stop) {
  constexpr std::size_t kMaxHead = 16 * 1024;
  std::string head;
  char buffer[4096];
  while (head.size() < kMaxHead) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (p[1].revents != 0) return {};
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, kMaxHead - head.size()), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<unsigned char>(head[0]) == 0x16 || head.find("\r\n\r\n") != std::string::npos) break;
  }
  return head;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a request head names no origin, or one on `host`; a TLS hello
// shows none. "Origin: null" (a sandboxed frame) is no host's.
bool origin_allows(std::string_view head, const std::string& host) {
  if (head.empty() || static_cast<unsigned char>(head[0]) == 0x16) return true;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at + 2, end - at - 2);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && platform::ascii_lower(trimmed(line.substr(0, colon))) == "origin") {
      auto origin = parse_url(trimmed(line.substr(colon + 1)));
      return origin.ok() && relay_host(origin->hostname()) == host;
    }
    at = end;
  }
  return true;
}

}  // namespace

struct ReachRelay::State : std::enable_shared_from_this<ReachRelay::State> {
  AddressPolicy policy;
  std::string secret;
  Fd listener;
  Fd stop;  // an eventfd: readable once the relay stops
  std::uint16_t port = 0;
  std::thread acceptor;

  // What the relay knows of a tab's own host: whether it was local when
  // first judged. A host that was public then is never let reach a local
  // address afterwards (a name made to resolve here later).
  enum class Seen { Unjudged, Public, Local };
  mutable std::mutex mutex;
  std::map<std::string, std::map<std::string, Seen>> own;  // account -> host -> seen
  std::map<std::pair<std::string, std::string>, RelayFailure> failures;
  std::condition_variable drained;
  int active = 0;

  void remember(const std::string& account, const std::string& host, RelayFailure failure) {
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(account, host);
    if (failure == RelayFailure::None) {
      failures.erase(key);
      return;
    }
    if (failures.size() >= kMaxRemembered) failures.clear();
    failures[key] = failure;
  }

  bool is_own(const std::string& account, const std::string& host) const {
    std::lock_guard lock(mutex);
    auto a = own.find(account);
    return a != own.end() && a->second.count(host) != 0;
  }

  // Whether `account` may reach `host` at addresses that are not public.
  bool may_reach_local(const std::string& account, const std::string& host, bool non_public) {
    std::lock_guard lock(mutex);
    auto a = own.find(account);
    if (a == own.end()) return !non_public;
    auto h = a->second.find(host);
    if (h == a->second.end()) return !non_public;
    if (h->second == Seen::Unjudged) h->second = non_public ? Seen::Local : Seen::Public;
    return !non_public || h->second == Seen::Local;
  }

  // The greeting and the user and password check; the account on success.
  std::optional<std::string> greet(int fd) {
    std::uint8_t head[2];
    if (!read_exact(fd, head, 2) || head[0] != 0x05 || head[1] == 0) return std::nullopt;
    std::uint8_t methods[255];
    if (!read_exact(fd, methods, head[1])) return std::nullopt;
    if (std::find(methods, methods + head[1], 0x02) == methods + head[1]) {
      const std::uint8_t none[2] = {0x05, 0xFF};
      write_all(fd, none, 2);
      return std::nullopt;
    }
    const std::uint8_t chosen[2] = {0x05, 0x02};
    if (!write_all(fd, chosen, 2)) return std::nullopt;
    std::uint8_t version = 0, length = 0;
    if (!read_exact(fd, &version, 1) || version != 0x01 || !read_exact(fd, &length, 1)) return std::nullopt;
    std::string user(length, '\0');
    if (!read_exact(fd, user.data(), length) || !read_exact(fd, &length, 1)) return std::nullopt;
    std::string password(length, '\0');
    if (!read_exact(fd, password.data(), length)) return std::nullopt;
    const bool ok = !user.empty() && same_secret(password, secret);
    const std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
    write_all(fd, status, 2);
    if (!ok) return std::nullopt;
    return user;
  }

  void serve(Fd client) {
    const timeval wait{kHandshakeSeconds, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto account = greet(client.fd);
    if (!account) return;
    std::uint8_t request[4];
    if (!read_exact(client.fd, request, 4) || request[0] != 0x05) return;
    std::string host;
    if (request[3] == 0x01 || request[3] == 0x04) {
      IpAddress literal;
      literal.v6 = request[3] == 0x04;
      if (!read_exact(client.fd, literal.bytes.data(), literal.v6 ? 16 : 4)) return;
      host = literal.text();
    } else if (request[3] == 0x03) {
      std::uint8_t length = 0;
      if (!read_exact(client.fd, &length, 1)) return;
      host.resize(length);
      if (!read_exact(client.fd, host.data(), length)) return;
    } else {
      return reply(client.fd, kAddressNotSupported);
    }
    std::uint8_t port_bytes[2];
    if (!read_exact(client.fd, port_bytes, 2)) return;
    if (request[1] != 0x01) return reply(client.fd, kCommandNotSupported);
    const std::uint16_t port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    host = relay_host(host);
    if (host.empty()) return reply(client.fd, kHostUnreachable);

    // A local name is refused by its name, whatever it resolves to.
    if (is_local_host_name(host) && !is_own(*account, host)) {
      remember(*account, host, RelayFailure::Refused);
      return reply(client.fd, kNotAllowed);
    }
    auto reach = host_reach(host, port, policy);
    if (!reach) {
      remember(*account, host, RelayFailure::NameNotFound);
      return reply(client.fd, kHostUnreachable);
    }
    if (!may_reach_local(*account, host, reach->non_public)) {
      remember(*account, host, RelayFailure::Refused);
      return reply(client.fd, kNotAllowed);
    }
    // Only the addresses judged here are reached: a name is not resolved again.
    const auto connect_judged = [&](int& failure) {
      const auto deadline = std::chrono::steady_clock::now() + kConnectBudget;
      std::optional<Fd> target;
      for (std::size_t i = 0; i < reach->addresses.size(); ++i) {
        // An address that answers nothing (a dead IPv6 route) leaves time for the next ones.
        const auto now = std::chrono::steady_clock::now();
        const auto until = i + 1 < reach->addresses.size() ? std::min(deadline, now + kAttemptLimit) : deadline;
        target = connect_to(reach->addresses[i], port, until, failure);
        if (target || std::chrono::steady_clock::now() >= deadline) break;
      }
      return target;
    };
    int failure = EHOSTUNREACH;
    std::optional<Fd> target = connect_judged(failure);
    remember(*account, host, RelayFailure::None);
    if (!target) return reply(client.fd, reply_for(failure));
    reply(client.fd, kSucceeded);
    const timeval forever{0, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    if (reach->non_public) {
      // Reached only as a tab's own local page, by a page of that host: a
      // request whose origin is another page's (another tab of the same
      // profile) is not passed on, and the service gets no byte of it. A
      // TLS hello names no origin and goes.
      const std::string head = read_head(client.fd, stop.fd);
      if (head.empty()) return;
      if (!origin_allows(head, host)) {
        remember(*account, host, RelayFailure::Refused);
        return;
      }
      if (!write_all(target->fd, head.data(), head.size())) return;
    }
    const int on = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    splice(client.fd, target->fd, stop.fd);
  }
};

Result<std::unique_ptr<ReachRelay>> ReachRelay::start(AddressPolicy policy) {
  auto state = std::make_shared<State>();
  state->policy = std::move(policy);
  state->secret = random_hex(16);
  if (state->secret.empty()) return Error(std::string("no random bytes for the relay's secret"));
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->stop.fd < 0 || state->listener.fd < 0) return Error(std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(state->listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(state->listener.fd, 128) != 0 ||
      ::getsockname(state->listener.fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return Error(std::string("relay not listening: ") + std::strerror(errno));
  state->port = ntohs(a.sin_port);
  state->acceptor = std::thread([s = state.get()] {
    for (;;) {
      pollfd p[2] = {{s->listener.fd, POLLIN, 0}, {s->stop.fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(s->listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0) continue;
      {
        std::lock_guard lock(s->mutex);
        if (s->active >= kMaxConnections) continue;  // closed unanswered
        ++s->active;
      }
      try {
        std::thread([self = s->shared_from_this(), fd = std::move(client)]() mutable {
          self->serve(std::move(fd));
          std::lock_guard lock(self->mutex);
          --self->active;
          self->drained.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(s->mutex);
        --s->active;
      }
    }
  });
  return std::unique_ptr<ReachRelay>(new ReachRelay(std::move(state)));
}

ReachRelay::ReachRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

ReachRelay::~ReachRelay() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.fd, &one, sizeof one) < 0) {
    // The eventfd cannot be full here; nothing else would wake the threads.
  }
  if (state_->acceptor.joinable()) state_->acceptor.join();
  // Connections still relaying see the stop too; a handshake in progress
  // ends within its own time limit, holding the state while it does.
  std::unique_lock lock(state_->mutex);
  state_->drained.wait_for(lock, std::chrono::seconds(2), [&] { return state_->active == 0; });
}

std::string ReachRelay::proxy_uri(const std::string& account) const {
  return "socks5://" + account + ":" + state_->secret + "@127.0.0.1:" + std::to_string(state_->port);
}

std::uint16_t ReachRelay::port() const { return state_->port; }

void ReachRelay::set_own_hosts(const std::string& account, const std::set<std::string>& hosts) {
  std::lock_guard lock(state_->mutex);
  auto& known = state_->own[account];
  std::map<std::string, State::Seen> next;
  for (const auto& raw : hosts) {
    const std::string host = relay_host(raw);
    if (host.empty()) continue;
    auto it = known.find(host);
    next[host] = it == known.end() ? State::Seen::Unjudged : it->second;
  }
  known = std::move(next);
}

RelayFailure ReachRelay::last_failure(const std::string& account, const std::string& host) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->failures.find({account, relay_host(host)});
  return it == state_->failures.end() ? RelayFailure::None : it->second;
}

}  // namespace mvd::net
