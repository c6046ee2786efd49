// A SOCKS5 relay on loopback through which the browser tabs make every
// connection: requests, navigations, form posts and WebSockets alike. Each
// connection is judged by the address it will reach (ReachPolicy), then made
// to exactly the addresses judged, so neither a WebSocket (which the web
// process never shows us) nor a name that resolves again later reaches this
// machine or a local network, except at the exact origin of a tab's own page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/public_url.hpp"
#include "net/reach_policy.hpp"
#include "platform/result.hpp"

namespace mvd::net {

// What one client may hold. Connections are counted once logged in, so a
// program without the secret holds none; one past a cap is closed.
struct RelayLimits {
  // The greeting, the login and the request, in all.
  std::chrono::milliseconds handshake{10000};
  int total = 512;
  int per_profile = 128;     // one set of tabs
  int per_destination = 32;  // one set of tabs to one host and port
};

class ReachRelay {
 public:
  // Listens on 127.0.0.1, on a port of its own.
  static Result<std::unique_ptr<ReachRelay>> start(AddressPolicy policy = system_address_policy(),
                                                   RelayLimits limits = {});
  ~ReachRelay();
  ReachRelay(const ReachRelay&) = delete;
  ReachRelay& operator=(const ReachRelay&) = delete;

  // The proxy address one set of tabs uses: "socks5://<account>:<secret>@127.0.0.1:<port>".
  // The secret keeps other programs and users of this machine from relaying
  // through it. `account` is letters, digits and "-".
  std::string proxy_uri(const std::string& account) const;
  std::uint16_t port() const;
  // The origins the tabs of `account` open and show as their own pages.
  void set_own_origins(const std::string& account, OwnOrigins origins);
  // Why the last connection of `account` to `host` failed here, if it did.
  RelayFailure last_failure(const std::string& account, const std::string& host) const;

  struct State;

 private:
  explicit ReachRelay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mvd::net
