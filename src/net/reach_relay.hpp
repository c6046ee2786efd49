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

// What the relay and each client may hold. A connection whose other end
// belongs to another user of this machine is closed before any byte is read
// or sent. Connections before their login are served by one event loop, at
// most `greeting` at once (the next ones wait), so a program without the
// secret holds no place of the tabs and no thread; connections are counted
// once logged in, and one past a cap is closed.
struct RelayLimits {
  // The greeting, the login and the request, in all.
  std::chrono::milliseconds handshake{10000};
  int greeting = 64;
  int total = 512;
  int per_profile = 128;  // one set of tabs
  // One set of tabs to one site (relay_site), every host and port of it:
  // room for a page's own subdomains at six connections each.
  int per_site = 64;
  // Of a profile's places, those only a connection to the host and port of
  // a page its tabs show or are opening may take: a page spreading over
  // sites leaves room for a new tab.
  int kept_for_pages = 32;
  // Descriptors the relay holds at most (two a connection, its own and its
  // target's, from its acceptance on), and never more than a third of the
  // process's limit: the window, its web views and the program's files keep
  // theirs.
  int descriptors = 1200;
  AskAgain ask_again;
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
