#include "net/reach_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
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
#include <tuple>
#include <utility>
#include <vector>

#include "net/url.hpp"
#include "platform/ascii_text.hpp"

namespace mvd::net {

namespace {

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

using Clock = std::chrono::steady_clock;

// Exactly n bytes before `deadline`, unless the relay stops first.
bool read_exact(int fd, void* out, std::size_t n, Clock::time_point deadline, int stop) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd w[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(w, 2, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || w[1].revents != 0) return false;
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
// ends its sending has that end passed on. With a gate, what the client
// sends goes on only as the gate lets it, and the gate sees the answers.
void splice(int client, int target, int stop, RequestGate* gate) {
  struct Way {
    int from, to;
    std::string buffer;
    std::size_t offset = 0;
    bool ended = false;
  };
  Way ways[2] = {{client, target}, {target, client}};
  std::vector<char> chunk(64 * 1024);
  for (const int fd : {client, target}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    if (std::all_of(std::begin(ways), std::end(ways), [](const Way& w) { return w.ended && w.offset == w.buffer.size(); }))
      return;
    pollfd p[3] = {{client, 0, 0}, {target, 0, 0}, {stop, POLLIN, 0}};
    for (const Way& w : ways) {
      if (!w.ended && w.buffer.empty()) p[w.from == client ? 0 : 1].events |= POLLIN;
      if (w.offset < w.buffer.size()) p[w.to == client ? 0 : 1].events |= POLLOUT;
    }
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) return;
    for (Way& w : ways) {
      const short to_events = p[w.to == client ? 0 : 1].revents;
      const short from_events = p[w.from == client ? 0 : 1].revents;
      if (w.offset < w.buffer.size() && (to_events & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t put = ::send(w.to, w.buffer.data() + w.offset, w.buffer.size() - w.offset, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) return;
        if (put > 0) w.offset += static_cast<std::size_t>(put);
        if (w.offset == w.buffer.size()) {
          w.buffer.clear();
          w.offset = 0;
          if (w.ended) ::shutdown(w.to, SHUT_WR);
        }
      }
      if (!w.ended && w.buffer.empty() && (from_events & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t got = ::recv(w.from, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno != EAGAIN && errno != EINTR) return;
        if (got > 0) {
          const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
          if (gate == nullptr) {
            w.buffer.assign(bytes);
          } else if (w.from == client ? !gate->from_client(bytes, w.buffer) : !gate->from_server(bytes)) {
            return;  // nothing of a refused request goes on
          } else if (w.from == target) {
            w.buffer.assign(bytes);
          }
        }
        if (got == 0) {
          w.ended = true;
          ::shutdown(w.to, SHUT_WR);
        }
      }
    }
  }
}

}  // namespace

struct ReachRelay::State : std::enable_shared_from_this<ReachRelay::State> {
  explicit State(AddressPolicy addresses) : policy(std::move(addresses)) {}

  ReachPolicy policy;
  RelayLimits limits;
  std::string secret;
  Fd listener;
  Fd stop;  // an eventfd: readable once the relay stops
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, RelayFailure> failures;
  std::condition_variable drained;
  int threads = 0;  // serving, logged in or not
  int relayed = 0;  // logged in
  std::map<std::string, int> per_profile;
  std::map<std::tuple<std::string, std::string, std::uint16_t>, int> per_destination;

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

  // One logged-in connection's place under the caps, given back when it ends.
  class Slot {
   public:
    Slot(State& s, std::string account, std::string host, std::uint16_t port)
        : s_(s), account_(std::move(account)), destination_(account_, std::move(host), port) {
      std::lock_guard lock(s_.mutex);
      int& profile = s_.per_profile[account_];
      int& destination = s_.per_destination[destination_];
      taken_ = s_.relayed < s_.limits.total && profile < s_.limits.per_profile &&
               destination < s_.limits.per_destination;
      if (taken_) {
        ++s_.relayed;
        ++profile;
        ++destination;
      } else {
        release_counts(profile, destination);
      }
    }
    ~Slot() {
      if (!taken_) return;
      std::lock_guard lock(s_.mutex);
      --s_.relayed;
      release_counts(--s_.per_profile[account_], --s_.per_destination[destination_]);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    void release_counts(int profile, int destination) {
      if (profile == 0) s_.per_profile.erase(account_);
      if (destination == 0) s_.per_destination.erase(destination_);
    }
    State& s_;
    std::string account_;
    std::tuple<std::string, std::string, std::uint16_t> destination_;
    bool taken_ = false;
  };

  // The greeting and the user and password check; the account on success.
  std::optional<std::string> greet(int fd, Clock::time_point deadline) {
    std::uint8_t head[2];
    if (!read_exact(fd, head, 2, deadline, stop.fd) || head[0] != 0x05 || head[1] == 0) return std::nullopt;
    std::uint8_t methods[255];
    if (!read_exact(fd, methods, head[1], deadline, stop.fd)) return std::nullopt;
    if (std::find(methods, methods + head[1], 0x02) == methods + head[1]) {
      const std::uint8_t none[2] = {0x05, 0xFF};
      write_all(fd, none, 2);
      return std::nullopt;
    }
    const std::uint8_t chosen[2] = {0x05, 0x02};
    if (!write_all(fd, chosen, 2)) return std::nullopt;
    std::uint8_t version = 0, length = 0;
    if (!read_exact(fd, &version, 1, deadline, stop.fd) || version != 0x01 ||
        !read_exact(fd, &length, 1, deadline, stop.fd))
      return std::nullopt;
    std::string user(length, '\0');
    if (!read_exact(fd, user.data(), length, deadline, stop.fd) || !read_exact(fd, &length, 1, deadline, stop.fd))
      return std::nullopt;
    std::string password(length, '\0');
    if (!read_exact(fd, password.data(), length, deadline, stop.fd)) return std::nullopt;
    const bool ok = !user.empty() && same_secret(password, secret);
    const std::uint8_t status[2] = {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)};
    write_all(fd, status, 2);
    if (!ok) return std::nullopt;
    return user;
  }

  void serve(Fd client) {
    const auto deadline = Clock::now() + limits.handshake;
    const auto account = greet(client.fd, deadline);
    if (!account) return;
    std::uint8_t request[4];
    if (!read_exact(client.fd, request, 4, deadline, stop.fd) || request[0] != 0x05) return;
    std::string host;
    if (request[3] == 0x01 || request[3] == 0x04) {
      IpAddress literal;
      literal.v6 = request[3] == 0x04;
      if (!read_exact(client.fd, literal.bytes.data(), literal.v6 ? 16 : 4, deadline, stop.fd)) return;
      host = literal.text();
    } else if (request[3] == 0x03) {
      std::uint8_t length = 0;
      if (!read_exact(client.fd, &length, 1, deadline, stop.fd)) return;
      host.resize(length);
      if (!read_exact(client.fd, host.data(), length, deadline, stop.fd)) return;
    } else {
      return reply(client.fd, kAddressNotSupported);
    }
    std::uint8_t port_bytes[2];
    if (!read_exact(client.fd, port_bytes, 2, deadline, stop.fd)) return;
    if (request[1] != 0x01) return reply(client.fd, kCommandNotSupported);
    const std::uint16_t port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    host = relay_host(host);
    if (host.empty()) return reply(client.fd, kHostUnreachable);

    const Slot slot(*this, *account, host, port);
    if (!slot) return reply(client.fd, kServerFailure);
    ReachVerdict reach = policy.judge(*account, host, port);
    if (reach.failure != RelayFailure::None) {
      remember(*account, host, reach.failure);
      return reply(client.fd, reach.failure == RelayFailure::NameNotFound ? kHostUnreachable : kNotAllowed);
    }
    // Only the addresses judged here are reached: a name is not resolved again.
    const auto connect_judged = [&](int& failure) {
      const auto until_all = Clock::now() + kConnectBudget;
      std::optional<Fd> target;
      for (std::size_t i = 0; i < reach.addresses.size(); ++i) {
        // An address that answers nothing (a dead IPv6 route) leaves time for the next ones.
        const auto now = Clock::now();
        const auto until = i + 1 < reach.addresses.size() ? std::min(until_all, now + kAttemptLimit) : until_all;
        target = connect_to(reach.addresses[i], port, until, failure);
        if (target || Clock::now() >= until_all) break;
      }
      return target;
    };
    int failure = EHOSTUNREACH;
    std::optional<Fd> target = connect_judged(failure);
    remember(*account, host, RelayFailure::None);
    if (!target) return reply(client.fd, reply_for(failure));
    reply(client.fd, kSucceeded);
    const int on = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!reach.local) return splice(client.fd, target->fd, stop.fd, nullptr);
    // Reached only as a tab's own local origin: each request is read whole
    // and goes on only when it names no other origin (another tab's page of
    // the same profile), so the service gets no byte of one that does.
    RequestGate gate(host, port, reach.plain, reach.tls);
    splice(client.fd, target->fd, stop.fd, &gate);
    if (gate.refused()) remember(*account, host, RelayFailure::Refused);
  }
};

namespace {

// Room for the caps' descriptors (two a connection) when the soft limit is
// the old default.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether accept failed for want of descriptors or memory: the waiting
// connection stays queued, so accepting again at once would only spin.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

Result<std::unique_ptr<ReachRelay>> ReachRelay::start(AddressPolicy policy, RelayLimits limits) {
  auto state = std::make_shared<State>(std::move(policy));
  state->limits = limits;
  state->secret = random_hex(16);
  if (state->secret.empty()) return Error(std::string("no random bytes for the relay's secret"));
  raise_descriptor_limit();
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
      if (client.fd < 0) {
        if (out_of_resources(errno)) {
          pollfd wait{s->stop.fd, POLLIN, 0};
          ::poll(&wait, 1, 250);
        }
        continue;
      }
      {
        std::lock_guard lock(s->mutex);
        ++s->threads;
      }
      try {
        std::thread([self = s->shared_from_this(), fd = std::move(client)]() mutable {
          self->serve(std::move(fd));
          std::lock_guard lock(self->mutex);
          --self->threads;
          self->drained.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(s->mutex);
        --s->threads;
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
  // Connections, relaying or greeting, see the stop too.
  std::unique_lock lock(state_->mutex);
  state_->drained.wait_for(lock, std::chrono::seconds(2), [&] { return state_->threads == 0; });
}

std::string ReachRelay::proxy_uri(const std::string& account) const {
  return "socks5://" + account + ":" + state_->secret + "@127.0.0.1:" + std::to_string(state_->port);
}

std::uint16_t ReachRelay::port() const { return state_->port; }

void ReachRelay::set_own_origins(const std::string& account, OwnOrigins origins) {
  state_->policy.set_own_origins(account, std::move(origins));
}

RelayFailure ReachRelay::last_failure(const std::string& account, const std::string& host) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->failures.find({account, relay_host(host)});
  return it == state_->failures.end() ? RelayFailure::None : it->second;
}

}  // namespace mvd::net
