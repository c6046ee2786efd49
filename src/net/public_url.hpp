// The address guard of requests to public hosts: only http and https URLs
// without credentials, whose host name does not name this machine, a local
// network or a metadata service, and whose every address is public. The
// addresses a URL was accepted with are the only ones its connection may use
// (the pins), for the first request and for each redirect target, so a name
// that resolves elsewhere a moment later is never reached.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/url.hpp"
#include "platform/result.hpp"

namespace mvd::net {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // "192.0.2.1", "2001:db8::1"
  std::string text() const;
  // An IPv4 dotted quad or an IPv6 literal (no brackets); none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The socket address of `address` at `port`, in `out`; its length.
socklen_t to_socket_address(const IpAddress& address, std::uint16_t port, sockaddr_storage& out);

// Where the guard gets its addresses and its idea of "public". The program
// uses system_address_policy() (public: is_public_address and none of this
// machine's own addresses) and nothing can change it; tests build their own
// to reach loopback stand-ins through chosen names.
struct AddressPolicy {
  std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)> resolve;
  std::function<bool(const IpAddress&)> is_public;
};
const AddressPolicy& system_address_policy();

// Not loopback, private, link-local, shared, documentation, benchmark,
// multicast or reserved; an IPv4-mapped IPv6 address is judged as IPv4.
bool is_public_address(const IpAddress& address);
bool is_local_host_name(std::string_view host);

// One interface address of this machine and the length of its on-link
// prefix (its netmask).
struct InterfacePrefix {
  IpAddress address;
  int prefix = 0;
};
using InterfaceReader = std::function<Result<std::vector<InterfacePrefix>>()>;
// The interfaces as getifaddrs gives them.
Result<std::vector<InterfacePrefix>> read_interface_prefixes();

// This machine's network: every address of its interfaces and every other
// address of their on-link prefixes (a router's or a printer's on the same
// IPv6 prefix). Read again after the kernel tells of an address added or
// removed, in the network namespace the process is in now. While the
// interfaces cannot be read (no descriptor left, say), every address counts
// as this machine's: nothing is public until a read succeeds.
class OwnNetwork {
 public:
  // `watch`: read again only after a change notice; without it, at every
  // question.
  explicit OwnNetwork(InterfaceReader read = read_interface_prefixes, bool watch = true);
  ~OwnNetwork();
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  bool contains(const IpAddress& address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The program's own network, as OwnNetwork reads it.
bool is_own_interface_address(const IpAddress& address);
// getaddrinfo; "dns failed: " and gai_strerror on failure. Ports dropped.
Result<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, std::uint16_t port);

// Whether a connection for `url` would reach this machine, a local network
// or any other address that is not public: by its host name as
// is_local_host_name reads it (a trailing dot, "*.localhost", "0.0.0.0"), by
// its address when it is one ("[::]", mapped forms judged as IPv4), else by
// any of the addresses the name resolves to. A name that does not resolve
// reaches nothing.
bool reaches_non_public_address(const Url& url, const AddressPolicy& policy = system_address_policy());

// What a connection to `host` (a name or an address literal, brackets and
// trailing dots allowed) would reach: its addresses, and whether the name
// or any of them is not public. An error when the name does not resolve.
struct HostReach {
  std::vector<IpAddress> addresses;
  bool non_public = false;
};
Result<HostReach> host_reach(std::string_view host, std::uint16_t port,
                             const AddressPolicy& policy = system_address_policy());

struct CheckedUrl {
  Url url;
  std::vector<IpAddress> addresses;
  // The pin of a host name (none for an address literal).
  std::vector<PinnedHost> pins() const;
};

// Refusals: "unsupported url", "credentials in url are rejected",
// "unsupported scheme", "host is required", "local or private destination
// is rejected", "dns failed: ...", "resolved address is not public".
Result<CheckedUrl> check_public_http_url(std::string_view text,
                                         const AddressPolicy& policy = system_address_policy());

// The redirect policy of requests to public hosts: the first and second
// redirects are followed when the target passes check_public_http_url (and
// pinned to its addresses); the third answers "redirect limit reached".
RedirectVerdict follow_public_redirect(const std::string& target, const std::vector<std::string>& visited,
                                       const AddressPolicy& policy = system_address_policy());
RedirectPolicy public_redirect_policy(const AddressPolicy& policy = system_address_policy());

}  // namespace mvd::net
