/*
 * Provides the socket and text steps of a small loopback HTTP server. listen_loopback gives a
 * listening socket on a port chosen by the system, read_request_head collects bytes up to the
 * blank line, the text helpers split and normalise what was read, and send_and_finish writes the
 * answer. No state is shared between calls, and descriptors passed in stay open for the caller to
 * close.
 */
#include "workspace/preview/http_head.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mvd::workspace {

namespace {

using Clock = std::chrono::steady_clock;

bool has_blank_line(std::string_view bytes) { return bytes.find("\r\n\r\n") != std::string_view::npos; }

}  // namespace

// `end` says why reading stopped, and the bytes read so far are returned in each case. Data
// arrives in chunks, so bytes after the blank line, such as the start of a body, may be included.
RequestHead read_request_head(int fd, const HeadLimits& limits) {
  RequestHead head;
  const auto deadline = Clock::now() + limits.timeout;
  std::string chunk(limits.chunk, '\0');
  for (;;) {
    auto wait = limits.timeout;
    if (limits.whole_deadline) {
      // Rounded down to milliseconds, so less than one left counts as timed out. The test below
      // also keeps a negative number from poll, which would wait without end.
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (wait.count() <= 0) {
        head.end = HeadEnd::TimedOut;
        return head;
      }
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      head.end = HeadEnd::Failed;
      return head;
    }
    if (ready == 0) {
      head.end = HeadEnd::TimedOut;
      return head;
    }
    std::size_t want = limits.chunk;
    if (!limits.overflow_fails) want = std::min(want, limits.cap - head.bytes.size());
    const ssize_t n = ::recv(fd, chunk.data(), want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      head.end = HeadEnd::Failed;
      return head;
    }
    if (n == 0) {
      head.end = HeadEnd::Closed;
      return head;
    }
    head.bytes.append(chunk.data(), static_cast<std::size_t>(n));
    // Without overflow_fails, reading stops exactly at the cap: with a cap of 100 and 90 bytes
    // held, at most 10 more are asked for, and a head ending on byte 100 is still Complete. With
    // it, 100 bytes are allowed and 101 give Capped, blank line or not.
    if (limits.overflow_fails ? head.bytes.size() > limits.cap : head.bytes.size() >= limits.cap) {
      head.end = has_blank_line(head.bytes) && !limits.overflow_fails ? HeadEnd::Complete : HeadEnd::Capped;
      return head;
    }
    if (head.bytes.size() >= 4 && has_blank_line(head.bytes)) {
      head.end = HeadEnd::Complete;
      return head;
    }
  }
}

void send_and_finish(int fd, std::string_view bytes) {
  // The answer is written whole: its last segment need not wait for an
  // acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are the peer's loss
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset that can
  // overtake the answer; read them away for a short, bounded while.
  char sink[4096];
  // One limit for the whole drain, not for each wait; reading ends after 200 ms or once 1 MiB has
  // been read, whichever comes first.
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_at_most(int fd, std::size_t cap, std::size_t size_hint) {
  std::string out;
  // The extra byte lets a file of the hinted size reach its end without growing the buffer: for a
  // hint of 100 and a larger cap, 101 bytes are set aside, and the read after the hundredth byte
  // returns 0.
  out.resize(std::min(cap, size_hint + 1));
  std::size_t have = 0;
  while (have < cap) {
    if (have == out.size()) out.resize(std::min(cap, out.size() + 65536));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// The views point into `text`, which must outlive them. "a\r\n\r\nb" gives "a", "" and "b"; a
// final line feed adds no empty line.
std::vector<std::string_view> head_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

Listener listen_loopback(bool non_blocking) {
  Listener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads it back into `addr`.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved before the close, which may change errno.
    out.err = errno;
    ::close(fd);
    return out;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    out.err = errno;
    out.failed_at = ListenStep::Port;
    ::close(fd);
    return out;
  }
  if (non_blocking) {
    // The current flags are read first, since F_SETFL replaces the whole set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      out.err = errno;
      out.failed_at = ListenStep::NonBlocking;
      ::close(fd);
      return out;
    }
  }
  out.fd = fd;
  out.port = ntohs(addr.sin_port);
  out.ok = true;
  return out;
}

}  // namespace mvd::workspace
