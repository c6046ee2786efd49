/*
 * Finds the user behind the far end of an accepted connection. It reads both addresses of the
 * descriptor, swaps them so that they name the peer's own socket, and looks that socket up in the
 * kernel. Netlink is asked first. An empty optional from it means "cannot be asked" and leads on
 * to the text table, while an error inside the optional is final.
 */
#include "net/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace mvd::net {
namespace {

std::string system_text(int error) { return std::strerror(error); }

struct Ends {
  sockaddr_in here{}, peer{};
};

// Both addresses stay in network byte order, as the two lookups below expect. An IPv6 socket shows
// its family here and is refused.
Result<Ends> ends_of(int fd) {
  Ends e;
  socklen_t length = sizeof e.here;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.here), &length) != 0) return Error(system_text(errno));
  // The first call overwrote the length with the size it filled in, so it is set again.
  length = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &length) != 0) return Error(system_text(errno));
  if (e.here.sin_family != AF_INET || e.peer.sin_family != AF_INET) return Error(std::string("not an IPv4 connection"));
  return e;
}

// The answer of sock_diag for the peer's socket; none when sock_diag
// cannot be asked at all.
std::optional<Result<uid_t>> ask_sock_diag(const Ends& e) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) {
    // Running out of descriptors or memory is reported as an error, not as "cannot be asked", so
    // the table is not tried.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return Result<uid_t>(Error(system_text(errno)));
    return std::nullopt;
  }
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up exactly one socket, the one with these ports and
  // addresses.
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The peer's socket: its own end is our peer, its other end is us.
  ask.request.id.idiag_sport = e.peer.sin_port;
  ask.request.id.idiag_dport = e.here.sin_port;
  ask.request.id.idiag_src[0] = e.peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = e.here.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so the lookup goes by addresses and ports alone.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<Result<uid_t>> answer;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(nl);
    if (error == EOPNOTSUPP || error == EPROTONOSUPPORT || error == EACCES || error == EPERM) return std::nullopt;
    return Result<uid_t>(Error(system_text(error)));
  }
  alignas(nlmsghdr) char buffer[8192];
  pollfd wait{nl, POLLIN, 0};
  int ready = 0;
  // A signal restarts the wait with its full two seconds. A timeout leaves ready at 0 and becomes
  // ETIMEDOUT below.
  do ready = ::poll(&wait, 1, 2000);
  while (ready < 0 && errno == EINTR);
  const ssize_t got = ready > 0 ? ::recv(nl, buffer, sizeof buffer, 0) : -1;
  const int error = ready > 0 ? errno : ETIMEDOUT;
  ::close(nl);
  if (got < 0) return Result<uid_t>(Error(system_text(error)));
  auto length = static_cast<unsigned int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Netlink carries the error as a negative errno: -2 becomes 2, ENOENT.
      const int code = -failure->error;
      // No sock_diag for this family here: the socket table is asked instead.
      if (code == EOPNOTSUPP || code == EPROTONOSUPPORT || code == EINVAL) return std::nullopt;
      return Result<uid_t>(Error(code == ENOENT ? std::string("the peer's socket is not in the kernel's table")
                                                : system_text(code)));
    }
    // The length is checked before the payload is read as an inet_diag_msg.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket waiting out its close has no owner of its own any more.
    if (found->idiag_state == TCP_TIME_WAIT) return Result<uid_t>(Error(std::string("the peer has closed")));
    return Result<uid_t>(static_cast<uid_t>(found->idiag_uid));
  }
  return Result<uid_t>(Error(std::string("no answer from sock_diag")));
}

// The same read from /proc/net/tcp: the line whose own end is our peer and
// whose other end is us.
Result<uid_t> ask_socket_table(const Ends& e) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return Error(std::string("/proc/net/tcp unreadable"));
  const auto end_text = [](const sockaddr_in& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(text);
  };
  const std::string own = end_text(e.peer), other = end_text(e.here);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The uid is the eighth column, so the seven before it are read just to step over them. A line
    // that does not parse is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != own || remote != other) continue;
    if (state == "06") return Error(std::string("the peer has closed"));  // TIME_WAIT
    return uid;
  }
  return Error(std::string("the peer's socket is not in the kernel's table"));
}

}  // namespace

Result<uid_t> loopback_peer_owner(int fd) {
  const Ends e = TRY(ends_of(fd));
  // A value here, be it a uid or an error, ends the search.
  if (auto asked = ask_sock_diag(e)) return std::move(*asked);
  return ask_socket_table(e);
}

}  // namespace mvd::net
