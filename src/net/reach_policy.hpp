// Which address a browser tab may reach through the relay, and why not.
//
// A host's addresses are fixed the first time they are judged: a later
// answer never turns a host that was public local (DNS rebinding), whether
// the tab opened it, was sent there or was redirected there; a public host
// is asked again after a while, and only an answer all public is taken. The
// addresses held are judged again at every connection, so one that became
// this machine's since is refused. A host whose answer was not public and
// let no connection through (a captive portal's answer before its login)
// is asked again after a minute. An address that
// is not public (this machine, its own interface addresses included, or a
// local network) is reached only at the exact origin (scheme, host, port) of
// a page a tab of that set shows or is opening, and only when the host
// reached no public address at all: a name that mixes the two is refused.
// On such a connection every request head is read whole and checked before
// any byte of it goes on (RequestGate).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/public_url.hpp"

namespace mvd::net {

// The host as a connection reads it: lower case, without brackets or
// trailing dots, an address in one spelling.
std::string relay_host(std::string_view host);
// The site of a host in relay_host's spelling: its registrable domain by the
// public suffix list ("w1.site.example" and "site.example" are one site,
// "a.github.io" and "b.github.io" two), an address or a public suffix
// itself.
std::string relay_site(const std::string& host);

enum class RelayFailure {
  None,
  NameNotFound,  // the host has no address
  Refused,       // the host reaches this machine or a local network
};

// An origin of a tab's page, as the relay sees its connections: the host in
// relay_host's spelling, the port, and TLS or not (https and wss, or http and ws).
struct TabOrigin {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  friend auto operator<=>(const TabOrigin&, const TabOrigin&) = default;
};
// The origin of an http or https address; none for any other.
std::optional<TabOrigin> tab_origin(std::string_view address);

// What one set of tabs (one browsing profile) shows and opens.
struct OwnOrigins {
  std::set<TabOrigin> opened;  // addresses the user or the agent is opening
  std::set<TabOrigin> shown;   // pages the tabs show
};

struct ReachVerdict {
  RelayFailure failure = RelayFailure::None;
  std::vector<IpAddress> addresses;  // the only ones the connection may use
  // Reached only as a tab's own local origin: the connection may carry
  // requests in the clear (`plain`) or a TLS stream (`tls`) to that origin.
  bool local = false;
  bool plain = false, tls = false;
};

// When a held answer is asked for again.
struct AskAgain {
  std::chrono::milliseconds public_host = std::chrono::minutes(10);
  // An answer not public that no connection was let through on.
  std::chrono::milliseconds refused_host = std::chrono::minutes(1);
};

class ReachPolicy {
 public:
  explicit ReachPolicy(AddressPolicy addresses = system_address_policy(),
                       std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now,
                       AskAgain ask_again = {});

  void set_own_origins(const std::string& account, OwnOrigins origins);
  // Whether `host` (relay_host's spelling) at `port` is the origin of a
  // page a tab of `account` shows or is opening.
  bool is_tab_page(const std::string& account, const std::string& host, std::uint16_t port) const;
  // Resolves the host the first time only; thread-safe.
  ReachVerdict judge(const std::string& account, std::string_view host, std::uint16_t port);

 private:
  enum class Kind { Public, Local, Mixed };
  struct Judged {
    Kind kind = Kind::Public;  // of the answer held, when it was taken
    std::vector<IpAddress> addresses;
    bool vouched = false;  // local, for an origin the user or the agent opened
    bool granted = false;  // a local connection went through on it
    std::chrono::steady_clock::time_point answered;
    std::uint64_t used = 0;
  };
  // Which of a profile's origins `host` at `port` is: opened or shown, in
  // the clear or over TLS.
  struct TabPage {
    bool opened_plain = false, opened_tls = false, shown_plain = false, shown_tls = false;
    bool any() const { return opened_plain || opened_tls || shown_plain || shown_tls; }
  };
  TabPage tab_page(const std::string& account, const std::string& host, std::uint16_t port) const;
  Kind kind_of(const std::vector<IpAddress>& addresses, bool local_name) const;
  bool is_own_host(const std::string& host) const;
  void forget_one();

  AddressPolicy addresses_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  AskAgain ask_again_;
  mutable std::mutex mutex_;
  std::map<std::string, OwnOrigins> own_;  // account -> origins
  std::map<std::string, Judged> judged_;   // host -> its first answer
  std::uint64_t clock_ = 0;
};

// The client's side of a connection that reached a tab's own local origin:
// TLS passes only to an https origin, and in the clear each request head is
// read whole (at most 16 KiB) and passed on only when it names no origin or
// exactly that one; its body follows by its own framing, and a WebSocket
// upgrade the server accepts turns the connection into its frames. Nothing of
// a refused head goes on.
class RequestGate {
 public:
  static constexpr std::size_t kMaxHead = 16 * 1024;
  RequestGate(std::string host, std::uint16_t port, bool plain, bool tls);

  // Bytes the client sent; what may go on is appended to `out`. False once
  // the connection is refused.
  bool from_client(std::string_view bytes, std::string& out);
  // Bytes the server sent (an upgrade's answer is read here); false when
  // the connection must end.
  bool from_server(std::string_view bytes);
  bool refused() const { return state_ == State::Refused; }

 private:
  enum class State { First, Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, AwaitSwitch, Declined, Opaque, Refused };
  bool head_done(std::string& out);
  bool refuse();

  std::string host_;
  std::uint16_t port_;
  bool plain_, tls_;
  State state_ = State::First;
  std::string pending_;          // a head or a chunk line not yet whole
  std::uint64_t left_ = 0;       // bytes of the body or chunk still to pass
  bool upgrade_ = false;         // the head passed asks for an upgrade
  std::string answer_;           // the start of the server's answer to it
};

// Why a whole request head may not go to the origin http://host:port, or
// empty when it may: it names another origin (or "null"), or its body has no
// framing the gate can follow. `framing` gets the body's framing.
struct HeadFraming {
  bool chunked = false;
  std::uint64_t length = 0;
  bool upgrade = false;
};
std::string head_refusal(std::string_view head, const std::string& host, std::uint16_t port, HeadFraming& framing);

}  // namespace mvd::net
