// Who holds the other end of a loopback TCP connection: the kernel's socket
// table names the user that made the peer socket (sock_diag, or
// /proc/net/tcp where sock_diag cannot be asked). A service the program
// opens on loopback for itself serves only this user with it.
#pragma once

#include <sys/types.h>

#include "platform/result.hpp"

namespace mvd::net {

// The owner of the socket at the other end of the accepted IPv4 TCP
// connection `fd`; an error when the kernel does not name one (the peer
// is gone, or it left the connection already and is waiting out its close).
Result<uid_t> loopback_peer_owner(int fd);

}  // namespace mvd::net
