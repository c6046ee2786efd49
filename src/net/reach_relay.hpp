// A SOCKS5 relay on loopback through which the browser tabs make every
// connection: requests, navigations, form posts and WebSockets alike. Each
// connection is judged by the addresses its host resolves to here, then made
// to exactly those addresses, so neither a WebSocket (which the web process
// never shows us) nor a name that resolves again later reaches this machine
// or a local network. The tabs' own pages are the exception the user makes:
// a host a tab shows as its own page may be local, provided it already was
// the first time the relay judged it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "net/public_url.hpp"
#include "platform/result.hpp"

namespace mvd::net {

enum class RelayFailure {
  None,
  NameNotFound,  // the host has no address
  Refused,       // the host reaches this machine or a local network
};

class ReachRelay {
 public:
  // Listens on 127.0.0.1, on a port of its own.
  static Result<std::unique_ptr<ReachRelay>> start(AddressPolicy policy = system_address_policy());
  ~ReachRelay();
  ReachRelay(const ReachRelay&) = delete;
  ReachRelay& operator=(const ReachRelay&) = delete;

  // The proxy address one set of tabs uses: "socks5://<account>:<secret>@127.0.0.1:<port>".
  // The secret keeps other programs and users of this machine from relaying
  // through it. `account` is letters, digits and "-".
  std::string proxy_uri(const std::string& account) const;
  std::uint16_t port() const;
  // The hosts the tabs of `account` show or open as their own pages. A host
  // that stays in the set keeps what the relay learnt of it.
  void set_own_hosts(const std::string& account, const std::set<std::string>& hosts);
  // Why the last connection of `account` to `host` failed here, if it did.
  RelayFailure last_failure(const std::string& account, const std::string& host) const;

  struct State;

 private:
  explicit ReachRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The host as a connection reads it: lower case, without brackets or
// trailing dots.
std::string relay_host(std::string_view host);

}  // namespace mvd::net
