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

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket_owner.hpp"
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

// A SOCKS5 reply to a request, with an empty IPv4 address.
std::string socks_reply(std::uint8_t code) {
  const char answer[10] = {0x05, static_cast<char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  return std::string(answer, sizeof answer);
}

void reply(int fd, std::uint8_t code) {
  const std::string answer = socks_reply(code);
  write_all(fd, answer.data(), answer.size());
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

// The opening of one SOCKS5 connection (greeting, login, request), fed
// exactly the bytes it asks for, so nothing the client sends after its
// request is read here: that goes to the target.
class SocksOpening {
 public:
  explicit SocksOpening(const std::string& secret) : secret_(secret) {}

  // How many bytes the next step reads (0: it runs on what it has).
  std::size_t need() const { return need_; }
  // The `need()` bytes; what to answer is appended to `out`. False when the
  // connection ends once `out` is sent.
  bool take(const std::uint8_t* bytes, std::string& out) {
    switch (phase_) {
      case Phase::Head:
        if (bytes[0] != 0x05 || bytes[1] == 0) return false;
        return next(Phase::Methods, bytes[1]);
      case Phase::Methods:
        if (std::find(bytes, bytes + need_, 0x02) == bytes + need_) {
          out += std::string("\x05\xFF", 2);
          return false;
        }
        out += std::string("\x05\x02", 2);
        return next(Phase::LoginHead, 2);
      case Phase::LoginHead:
        if (bytes[0] != 0x01) return false;
        return next(Phase::User, std::size_t{bytes[1]} + 1);
      case Phase::User:
        account = std::string(reinterpret_cast<const char*>(bytes), need_ - 1);
        return next(Phase::Password, bytes[need_ - 1]);
      case Phase::Password: {
        const bool ok = !account.empty() && same_secret(std::string(reinterpret_cast<const char*>(bytes), need_), secret_);
        out += std::string("\x01", 1) + static_cast<char>(ok ? 0x00 : 0x01);
        if (!ok) return false;
        return next(Phase::RequestHead, 4);
      }
      case Phase::RequestHead:
        if (bytes[0] != 0x05) return false;
        command_ = bytes[1];
        if (bytes[3] == 0x01 || bytes[3] == 0x04) {
          literal_.v6 = bytes[3] == 0x04;
          return next(Phase::Address, (literal_.v6 ? 16 : 4) + 2);
        }
        if (bytes[3] == 0x03) {
          named_ = true;
          return next(Phase::NameLength, 1);
        }
        out += socks_reply(kAddressNotSupported);
        return false;
      case Phase::NameLength:
        return next(Phase::Address, std::size_t{bytes[0]} + 2);
      case Phase::Address: {
        const std::size_t length = need_ - 2;
        if (named_) host = std::string(reinterpret_cast<const char*>(bytes), length);
        else {
          std::copy(bytes, bytes + length, literal_.bytes.begin());
          host = literal_.text();
        }
        port = static_cast<std::uint16_t>((bytes[length] << 8) | bytes[length + 1]);
        if (command_ != 0x01) {
          out += socks_reply(kCommandNotSupported);
          return false;
        }
        host = relay_host(host);
        if (host.empty()) {
          out += socks_reply(kHostUnreachable);
          return false;
        }
        phase_ = Phase::Done;
        need_ = 0;
        return true;
      }
      case Phase::Done: return true;
    }
    return false;
  }
  bool done() const { return phase_ == Phase::Done; }

  std::string account, host;
  std::uint16_t port = 0;

 private:
  enum class Phase { Head, Methods, LoginHead, User, Password, RequestHead, NameLength, Address, Done };
  bool next(Phase phase, std::size_t need) {
    phase_ = phase;
    need_ = need;
    return true;
  }

  const std::string& secret_;
  Phase phase_ = Phase::Head;
  std::size_t need_ = 2;
  std::uint8_t command_ = 0;
  bool named_ = false;
  IpAddress literal_;
};

// Whether accept failed for want of descriptors or memory: the waiting
// connection stays queued, so accepting again at once would only spin.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

struct RelayGreeting;

struct ReachRelay::State : std::enable_shared_from_this<ReachRelay::State> {
  State(AddressPolicy addresses, const RelayLimits& l)
      : policy(std::move(addresses), std::chrono::steady_clock::now, l.ask_again), limits(l) {}

  ReachPolicy policy;
  RelayLimits limits;
  std::string secret;
  Fd stop;  // an eventfd: readable once the relay stops
  std::uint16_t port = 0;
  uid_t user = ::geteuid();

  // The event loop of the connections before their login: the loop
  // thread alone touches what follows.
  asio::io_context io;
  // The loop waits for places to come back even with nothing to accept.
  asio::executor_work_guard<asio::io_context::executor_type> running = asio::make_work_guard(io);
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::thread loop;
  bool accepting = false;
  bool stopping = false;
  std::set<RelayGreeting*> greetings;  // those under way

  std::atomic<int> descriptors{0};  // two a connection, from its acceptance on
  int descriptor_budget = 0;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, RelayFailure> failures;
  std::condition_variable drained;
  int threads = 0;  // relaying
  int relayed = 0;  // logged in
  std::map<std::string, int> per_profile;
  std::map<std::pair<std::string, std::string>, int> per_site;

  bool take_descriptors(int n) {
    int held = descriptors.load();
    do {
      if (held + n > descriptor_budget) return false;
    } while (!descriptors.compare_exchange_weak(held, held + n));
    return true;
  }
  // Descriptors given back from any thread: a paused accept goes on.
  void give_descriptors(int n) {
    descriptors -= n;
    asio::post(io, [this] { accept_next(); });
  }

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
    Slot(State& s, std::string account, const std::string& host, std::uint16_t port)
        : s_(s), account_(std::move(account)), site_(account_, relay_site(host)) {
      // Only a connection to a page of the profile's tabs takes the places kept for them.
      const bool page = s_.policy.is_tab_page(account_, host, port);
      std::lock_guard lock(s_.mutex);
      int& profile = s_.per_profile[account_];
      int& site = s_.per_site[site_];
      const int profile_cap = page ? s_.limits.per_profile : s_.limits.per_profile - s_.limits.kept_for_pages;
      taken_ = s_.relayed < s_.limits.total && profile < profile_cap && site < s_.limits.per_site;
      if (taken_) {
        ++s_.relayed;
        ++profile;
        ++site;
      } else {
        release_counts(profile, site);
      }
    }
    ~Slot() {
      if (!taken_) return;
      std::lock_guard lock(s_.mutex);
      --s_.relayed;
      release_counts(--s_.per_profile[account_], --s_.per_site[site_]);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return taken_; }

   private:
    void release_counts(int profile, int site) {
      if (profile == 0) s_.per_profile.erase(account_);
      if (site == 0) s_.per_site.erase(site_);
    }
    State& s_;
    std::string account_;
    std::pair<std::string, std::string> site_;
    bool taken_ = false;
  };

  // A logged-in connection, on a thread of its own: judged, connected and
  // relayed, within the two descriptors taken for it.
  void relay(Fd client, const std::string& account, const std::string& host, std::uint16_t port) {
    const Slot slot(*this, account, host, port);
    if (!slot) return reply(client.fd, kServerFailure);
    ReachVerdict reach = policy.judge(account, host, port);
    if (reach.failure != RelayFailure::None) {
      remember(account, host, reach.failure);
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
    remember(account, host, RelayFailure::None);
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
    if (gate.refused()) remember(account, host, RelayFailure::Refused);
  }

  // Hands a connection whose request was read to a thread of its own.
  void hand_over(asio::ip::tcp::socket socket, std::string account, std::string host, std::uint16_t port) {
    std::error_code ignored;
    socket.non_blocking(false, ignored);
    Fd client(socket.release(ignored));
    {
      std::lock_guard lock(mutex);
      ++threads;
    }
    try {
      std::thread([self = shared_from_this(), client = std::move(client), account = std::move(account),
                   host = std::move(host), port]() mutable {
        try {
          Fd held = std::move(client);
          self->relay(std::move(held), account, host, port);
        } catch (const std::exception&) {
          // The connection ends; the others go on.
        }
        self->give_descriptors(2);
        std::lock_guard lock(self->mutex);
        --self->threads;
        self->drained.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection ends here, unanswered.
      client.reset();
      give_descriptors(2);
      std::lock_guard lock(mutex);
      --threads;
    }
  }

  void accept_next();
  void greet(asio::ip::tcp::socket socket);
  void greeting_ended(RelayGreeting* g) {
    greetings.erase(g);
    accept_next();
  }
};

// One connection before its login, on the event loop: the handshake's one
// deadline covers the greeting, the login and the request.
struct RelayGreeting : std::enable_shared_from_this<RelayGreeting> {
  RelayGreeting(ReachRelay::State& s, asio::ip::tcp::socket c) : state(s), socket(std::move(c)), timer(s.io), opening(s.secret) {}

  void start() {
    timer.expires_after(state.limits.handshake);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->end();
    });
    read();
  }
  void read() {
    buffer.resize(std::max<std::size_t>(1, opening.need()));
    if (opening.need() == 0) return step(0);
    asio::async_read(socket, asio::buffer(buffer), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec || self->ended) return self->end();
      self->step(n);
    });
  }
  void step(std::size_t) {
    std::string out;
    const bool going = opening.take(buffer.data(), out);
    const bool done = going && opening.done();
    if (out.empty()) {
      if (!going) return end();
      if (done) return finish();
      return read();
    }
    answer = std::move(out);
    asio::async_write(socket, asio::buffer(answer), [self = shared_from_this(), going, done](std::error_code ec, std::size_t) {
      if (ec || self->ended || !going) return self->end();
      if (done) return self->finish();
      self->read();
    });
  }
  void finish() {
    if (ended) return;
    ended = true;
    timer.cancel();
    state.greeting_ended(this);
    // Its descriptor goes with it to the relaying thread.
    state.hand_over(std::move(socket), opening.account, opening.host, opening.port);
  }
  void end() {
    if (ended) return;
    ended = true;
    timer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    state.greeting_ended(this);
    state.give_descriptors(2);
  }

  ReachRelay::State& state;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  SocksOpening opening;
  std::vector<std::uint8_t> buffer;
  std::string answer;
  bool ended = false;
};

void ReachRelay::State::accept_next() {
  if (accepting || stopping || !acceptor.is_open()) return;
  // A connection's own descriptor and its target's, from its acceptance
  // on; taken up again as places come back.
  if (static_cast<int>(greetings.size()) >= limits.greeting || !take_descriptors(2)) return;
  accepting = true;
  acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    accepting = false;
    if (ec) {
      descriptors -= 2;
      if (ec == asio::error::operation_aborted || stopping) return;
      if (out_of_resources(ec.value())) {
        backoff.expires_after(std::chrono::milliseconds(250));
        backoff.async_wait([this](std::error_code waited) {
          if (!waited) accept_next();
        });
        return;
      }
      return accept_next();
    }
    greet(std::move(socket));
    accept_next();
  });
}

void ReachRelay::State::greet(asio::ip::tcp::socket socket) {
  // Another user's connection is closed before any byte is read or sent.
  auto owner = loopback_peer_owner(socket.native_handle());
  if (!owner.ok() || *owner != user) {
    // Reset rather than closed: nothing of it waits out a close here.
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    descriptors -= 2;
    return;
  }
  auto g = std::make_shared<RelayGreeting>(*this, std::move(socket));
  greetings.insert(g.get());
  g->start();
}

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

int descriptor_budget(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::max(2, std::min<int>(wanted, static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20) / 3)));
}

}  // namespace

Result<std::unique_ptr<ReachRelay>> ReachRelay::start(AddressPolicy policy, RelayLimits limits) {
  auto state = std::make_shared<State>(std::move(policy), limits);
  state->secret = random_hex(16);
  if (state->secret.empty()) return Error(std::string("no random bytes for the relay's secret"));
  raise_descriptor_limit();
  state->descriptor_budget = descriptor_budget(limits.descriptors);
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->stop.fd < 0) return Error(std::string(std::strerror(errno)));
  std::error_code ec;
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(loopback.protocol(), ec);
  if (!ec) state->acceptor.bind(loopback, ec);
  // A long queue: the tabs' connections wait in it behind strangers that
  // are closed at once, rather than be dropped and sent again seconds later.
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("relay not listening: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return Error("relay not listening: " + ec.message());
  asio::post(state->io, [s = state.get()] { s->accept_next(); });
  try {
    state->loop = std::thread([s = state.get()] {
      for (;;) {
        try {
          s->io.run();
          return;
        } catch (const std::exception&) {
          // A handler's failure ends its connection only.
        }
      }
    });
  } catch (const std::system_error& e) {
    return Error(std::string("relay without its thread: ") + e.what());
  }
  return std::unique_ptr<ReachRelay>(new ReachRelay(std::move(state)));
}

ReachRelay::ReachRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

ReachRelay::~ReachRelay() {
  const std::uint64_t one = 1;
  if (::write(state_->stop.fd, &one, sizeof one) < 0) {
    // The eventfd cannot be full here; nothing else would wake the threads.
  }
  // The loop ends once the listener, the back-off and every greeting are closed.
  asio::post(state_->io, [s = state_.get()] {
    s->stopping = true;
    std::error_code ignored;
    s->acceptor.close(ignored);
    s->backoff.cancel();
    for (RelayGreeting* g : std::vector<RelayGreeting*>(s->greetings.begin(), s->greetings.end())) g->end();
    s->running.reset();
  });
  if (state_->loop.joinable()) state_->loop.join();
  // Relaying connections see the stop too.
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
