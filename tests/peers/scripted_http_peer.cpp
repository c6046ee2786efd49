/*
 * Runs a small HTTP/1.1 server whose answers are set by a test. One acceptor thread hands each
 * connection to a thread of its own, which reads a single request, records it, picks a reply and
 * plays it out with its delays, stalls or cuts before the socket closes. The script, handler,
 * observer, request list and close count are shared with the test's threads under one mutex, and a
 * condition variable wakes callers waiting on the counts. A pipe written at destruction ends the
 * threads' polls so that they can be joined.
 */
#include "peers/scripted_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace mvd::test {
namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from b as a holds. The
  // casts keep bytes above 0x7F from reaching std::tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  // Borrowed: the acceptor's lambda closes it once serve has returned.
  int fd = -1;
  // Null for plain http, which is what the send and receive helpers branch on.
  SSL* ssl = nullptr;
  ssize_t recv_some(char* buf, std::size_t n) const {
    if (!ssl) return ::recv(fd, buf, n, 0);
    const int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  // Bytes OpenSSL has already decrypted do not make the socket readable. After a 10000-byte record
  // and one 4096-byte read, 5904 bytes wait here while poll could sleep until its timeout, so
  // read_request skips the poll when this is true.
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }
};

// Elapsed can only come back when a deadline was given; without one the wait lasts until the
// client leaves or the peer stops.
enum class Wait { Elapsed, ClientClosed, Stopped };

// Waits until `until` while watching the client side of the connection
// (a hang-up or a reset) and the peer's stop pipe.
Wait wait_watching(int fd, int wake, std::optional<Clock::time_point> until) {
  for (;;) {
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Wait::Elapsed;
      // One poll lasts at most a second and the time left is computed anew on each pass, so a 2500
      // ms wait takes polls of about 1000, 1000 and 500 ms.
      timeout = static_cast<int>(std::min<long long>(left, 1000));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the client's side: if both happen together the result is Stopped, and serve
    // does not count a client close.
    if (fds[1].revents) return Wait::Stopped;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c;
      // Readable can mean data or end of stream. Peeking tells them apart without blocking: 0 is
      // an orderly close, a negative result a reset.
      const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got <= 0) return Wait::ClientClosed;
      // Extra bytes from the client: ignore them.
      char sink[512];
      (void)::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    }
  }
}

bool send_all(const Conn& conn, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = conn.ssl ? SSL_write(conn.ssl, data.data(), static_cast<int>(data.size()))
                               : ::send(conn.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the data, so the loop goes on with the rest. True means the
    // bytes were handed over locally, not that the client has read them.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends `length` bytes of the file from `offset`; false when the client
// went away or the file could not be read.
bool send_file(const Conn& conn, int file, std::uint64_t offset, std::uint64_t length) {
  off_t at = static_cast<off_t>(offset);
  while (length > 0) {
    if (conn.ssl) {
      char buf[16384];
      // TLS data has to be encrypted in user space, so the file is read in blocks here instead of
      // going through sendfile. pread leaves the file's own position alone, hence the manual
      // advance of `at`.
      const ssize_t n = ::pread(file, buf, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf)), at);
      if (n <= 0 || !send_all(conn, std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      at += n;
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    // sendfile moves `at` forward itself; only the remaining length is adjusted below.
    const ssize_t n = ::sendfile(conn.fd, file, &at, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads one request (head and Content-Length body); false when the client
// went away or sent something that is not HTTP.
bool read_request(const Conn& conn, int wake, PeerRequest& out) {
  const int fd = conn.fd;
  std::string data;
  std::size_t head_end = std::string::npos;
  // One deadline for head and body together: a client sending a byte at a time does not get a
  // fresh 30 seconds with each read.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto read_more = [&]() -> bool {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (!conn.pending() && (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents)) return false;
    char buf[4096];
    const ssize_t n = conn.recv_some(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // The search covers all the data again after each read, so a separator split between two reads
  // is still found. Body bytes that came along with the head stay in `data`.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return false;
  // The views taken from here on point into `data`, which a further read may reallocate. They must
  // be copied into `out` before the body loop reads more.
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // The target runs from the first space to the last, so "GET /a b HTTP/1.1" gives "/a b". With a
  // single space both positions are equal and the request is refused.
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (iequal(line.substr(0, colon), "Content-Length")) length = std::stoul(std::string(value));
  }
  const std::size_t body_start = head_end + 4;
  // body_start never exceeds data.size(), so the subtraction cannot wrap. With body_start 64, 70
  // bytes read and a length of 10, 6 body bytes are there and another read follows.
  while (data.size() - body_start < length)
    if (!read_more()) return false;
  out.body = data.substr(body_start, length);
  return true;
}

}  // namespace

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

std::string PeerRequest::query() const {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string PeerRequest::path() const {
  std::string_view t = target;
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
    const auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

PeerReply PeerReply::json(std::string body, int status) {
  PeerReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}
PeerReply PeerReply::text(std::string body, int status) {
  PeerReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}
PeerReply PeerReply::silence() {
  PeerReply r;
  // serve acts on this before it looks at the status, headers, body or delay, so those can keep
  // their defaults.
  r.action = Action::Silence;
  return r;
}
PeerReply PeerReply::close() {
  PeerReply r;
  r.action = Action::Close;
  return r;
}

ScriptedHttpPeer::ScriptedHttpPeer() : ScriptedHttpPeer(0) {}

ScriptedHttpPeer::ScriptedHttpPeer(std::uint16_t port) : ScriptedHttpPeer(PeerListen{"127.0.0.1", port, {}, {}}) {}

ScriptedHttpPeer::ScriptedHttpPeer(const PeerListen& listen) : address_(listen.address) {
  const std::uint16_t port = listen.port;
  if (!listen.tls_cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, listen.tls_cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, listen.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("scripted peer: TLS certificate or key not usable");
    }
    // Set before the acceptor starts and not changed afterwards, so the threads read it without
    // the mutex.
    tls_ = ctx;
  }
  // SSL_write and sendfile have no MSG_NOSIGNAL: a client that left must
  // not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("scripted peer: not an IPv4 address: " + address_);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // A fixed port may still hold the previous test's closed connections.
  const int reuse = 1;
  if (listen_fd_ >= 0 && port != 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // The order matters: getsockname runs last and overwrites `addr` with the bound address, which
  // is how port 0 becomes the real port.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before the closes below, which may change errno.
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error("scripted peer: " + why);
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses the socket and the pipe at once, and an exception leaving the
  // constructor with a joinable thread would terminate the program.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpPeer::~ScriptedHttpPeer() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake-up, so an acceptor that has just taken a connection closes it instead of
    // starting another thread.
    stopping_ = true;
  }
  // Nobody reads this byte, so the pipe stays readable and one write wakes all the threads,
  // including those that poll later.
  const char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  // Joined before the list is taken, since only the acceptor adds to connections_.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the joins run without the mutex: connection threads lock it to record
    // requests and closes, and would deadlock otherwise.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string ScriptedHttpPeer::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

void ScriptedHttpPeer::push(PeerReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ScriptedHttpPeer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<PeerRequest> ScriptedHttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::size_t ScriptedHttpPeer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}
std::size_t ScriptedHttpPeer::client_closes() const {
  std::lock_guard lock(mutex_);
  return client_closes_;
}

bool ScriptedHttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns at once; false
  // means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}
bool ScriptedHttpPeer::wait_for_client_closes(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return client_closes_ >= n; });
}

bool ScriptedHttpPeer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ScriptedHttpPeer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished threads stay in the list until the destructor joins them. The socket is closed only
    // after serve returns, so the TLS shutdown in its guard still has an open socket.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ScriptedHttpPeer::set_observer(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

PeerReply ScriptedHttpPeer::next_reply(const PeerRequest& request) {
  Handler handler;
  std::function<void()> observer;
  std::optional<PeerReply> scripted;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    // Observer and handler are copied under the lock and called after its release, so they may
    // call requests() or push() without deadlock. The scripted reply is taken before the observer
    // runs: one pushed by the observer goes to a later request.
    observer = observer_;
    if (!script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    } else {
      handler = handler_;
    }
  }
  if (observer) observer();
  if (scripted) return std::move(*scripted);
  // Runs on the connection's thread, so simultaneous requests can call the handler concurrently.
  if (handler) return handler(request);
  return PeerReply::text("not scripted", 404);
}

void ScriptedHttpPeer::serve(int fd) {
  Conn conn{fd, nullptr};
  struct SslGuard {
    SSL* ssl;
    ~SslGuard() {
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
    }
  } guard{nullptr};
  if (tls_) {
    conn.ssl = guard.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(conn.ssl, fd);
    // SSL_accept does not watch the stop pipe; the receive timeout keeps a client that sends
    // nothing from holding this thread, and the destructor's join, indefinitely.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      return;
    }
  }
  PeerRequest request;
  // A request that could not be read is neither recorded nor counted as a client close.
  if (!read_request(conn, wake_[0], request)) return;
  const PeerReply reply = next_reply(request);
  auto client_left = [&] {
    std::lock_guard lock(mutex_);
    ++client_closes_;
    changed_.notify_all();
  };
  if (reply.action == PeerReply::Action::Close) return;
  if (reply.action == PeerReply::Action::Silence) {
    if (wait_watching(fd, wake_[0], std::nullopt) == Wait::ClientClosed) client_left();
    return;
  }
  if (reply.delay.count() > 0) {
    const Wait w = wait_watching(fd, wake_[0], Clock::now() + reply.delay);
    if (w == Wait::ClientClosed) client_left();
    if (w != Wait::Elapsed) return;
  }
  struct FileGuard {
    int fd = -1;
    ~FileGuard() {
      if (fd >= 0) ::close(fd);
    }
  } file;
  if (reply.file) {
    file.fd = ::open(reply.file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return;  // a missing file ends the connection unanswered
  }
  const std::uint64_t body_size = reply.file ? reply.file->length : reply.body.size();
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? std::string(reason_for(reply.status)) : reply.reason) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // An override changes only the announced size: a 5-byte body with content_length 10 still sends
  // 5 bytes before the connection closes.
  head += "Content-Length: " + std::to_string(reply.content_length.value_or(body_size)) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (reply.head_pause.count() > 0) {
    // For "HTTP/1.1 200 OK" the line break is at 15, so 17 bytes go out before the pause and are
    // then erased, leaving the headers for the send below.
    const std::size_t line_end = head.find("\r\n") + 2;
    if (!send_all(conn, std::string_view(head).substr(0, line_end))) return client_left();
    const Wait w = wait_watching(fd, wake_[0], Clock::now() + reply.head_pause);
    if (w == Wait::ClientClosed) return client_left();
    if (w != Wait::Elapsed) return;
    head.erase(0, line_end);
  }
  if (!send_all(conn, head)) return client_left();
  if (request.method == "HEAD") return;
  if (reply.file || reply.stall_after || reply.close_after) {
    std::uint64_t count = body_size;
    if (reply.stall_after) count = std::min(count, *reply.stall_after);
    if (reply.close_after) count = std::min(count, *reply.close_after);
    const bool sent = reply.file ? send_file(conn, file.fd, reply.file->offset, count)
                                 : send_all(conn, std::string_view(reply.body).substr(0, count));
    if (!sent) return client_left();
    // The smaller limit wins. For a 100-byte body, stall 40 and close 60 send 40 bytes and hold;
    // stall 40 and close 30 send 30 and close. A stall at or past the body's size has no effect.
    if (reply.stall_after && count == *reply.stall_after && count < body_size) {
      if (wait_watching(fd, wake_[0], std::nullopt) == Wait::ClientClosed) client_left();
    }
    return;  // done, or closed after the bytes asked
  }
  if (reply.trickle.count() == 0) {
    if (!send_all(conn, reply.body)) client_left();
    return;
  }
  std::string_view body = reply.body;
  // A piece of 0 would never shrink the body and the loop would not end.
  const std::size_t piece = std::max<std::size_t>(1, reply.piece);
  while (!body.empty()) {
    // The pause comes before each piece, the first included: 10 bytes in pieces of 4 go out as 4,
    // 4 and 2 after three waits.
    const Wait w = wait_watching(fd, wake_[0], Clock::now() + reply.trickle);
    if (w == Wait::ClientClosed) return client_left();
    if (w == Wait::Stopped) return;
    const auto part = body.substr(0, piece);
    if (!send_all(conn, part)) return client_left();
    body.remove_prefix(part.size());
  }
}

}  // namespace mvd::test
