/*
 * Judges which hosts an account's connections may reach, and checks the requests a client sends
 * over such a connection. ReachPolicy sorts a host by its addresses into public, local or mixed
 * and remembers the answer; a local host passes only for origins registered for the account.
 * RequestGate follows the client's bytes as HTTP/1, holds a request head until head_refusal
 * accepts it, and passes TLS on unread. Hosts are compared in the spelling relay_host gives. One
 * mutex guards the origins and the remembered answers, and it is not held while a name is being
 * resolved.
 */
#include "net/reach_policy.hpp"

#include <libpsl.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "net/url.hpp"
#include "platform/ascii_text.hpp"

namespace mvd::net {

// "Example.COM." becomes "example.com" and "[::1]" becomes "::1". A host made only of dots ends up
// empty, which judge() reports as a name not found.
std::string relay_host(std::string_view host) {
  std::string bare = platform::ascii_lower(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  // One spelling per address: "::FFFF:7f00:1" and "::ffff:127.0.0.1" alike.
  if (auto literal = IpAddress::parse(bare)) return literal->text();
  return bare;
}

// Gives the registrable domain: "a.b.example.co.uk" yields "example.co.uk". An address, an empty
// host or a name that is itself a public suffix has none and comes back as it is. The host should
// already be in relay_host's spelling, as libpsl expects lower case.
std::string relay_site(const std::string& host) {
  if (host.empty() || IpAddress::parse(host)) return host;
  // The newest of the list built into libpsl and the system's copy.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  if (list == nullptr) return host;
  // The result points into the characters of `host`, so it is copied before returning.
  const char* site = psl_registrable_domain(list, host.c_str());
  return site != nullptr ? std::string(site) : host;
}

std::optional<TabOrigin> tab_origin(std::string_view address) {
  auto url = parse_url(address);
  if (!url.ok() || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  const bool tls = url->scheme == "https";
  TabOrigin origin{relay_host(url->hostname()), url->port.value_or(tls ? 443 : 80), tls};
  // The URL's host was not empty, but removing trailing dots can make it so.
  if (origin.host.empty()) return std::nullopt;
  return origin;
}

namespace {

// Hosts remembered beyond the tabs' own: enough that a page cannot push out
// the answer of a host it is about to be sent to.
constexpr std::size_t kMaxJudged = 4096;

}  // namespace

ReachPolicy::ReachPolicy(AddressPolicy addresses, std::function<std::chrono::steady_clock::time_point()> now,
                         AskAgain ask_again)
    : addresses_(std::move(addresses)), now_(std::move(now)), ask_again_(ask_again) {}

// Replaces the account's whole set. Remembered answers are left alone; access still ends with the
// origin, because judge() looks the origins up again for each connection.
void ReachPolicy::set_own_origins(const std::string& account, OwnOrigins origins) {
  std::lock_guard lock(mutex_);
  if (origins.opened.empty() && origins.shown.empty())
    own_.erase(account);
  else
    own_[account] = std::move(origins);
}

// Looks up both schemes, since a host and port do not tell whether TLS or plain HTTP will follow.
// Takes the mutex itself, so it must not be called with it held.
ReachPolicy::TabPage ReachPolicy::tab_page(const std::string& account, const std::string& host,
                                           std::uint16_t port) const {
  const TabOrigin plain{host, port, false}, tls{host, port, true};
  TabPage page;
  std::lock_guard lock(mutex_);
  if (auto it = own_.find(account); it != own_.end()) {
    page.opened_plain = it->second.opened.count(plain) != 0;
    page.opened_tls = it->second.opened.count(tls) != 0;
    page.shown_plain = it->second.shown.count(plain) != 0;
    page.shown_tls = it->second.shown.count(tls) != 0;
  }
  return page;
}

bool ReachPolicy::is_tab_page(const std::string& account, const std::string& host, std::uint16_t port) const {
  return tab_page(account, host, port).any();
}

// Reads own_ without locking: the caller holds the mutex, as judge() does around forget_one().
bool ReachPolicy::is_own_host(const std::string& host) const {
  for (const auto& [account, origins] : own_)
    for (const auto* set : {&origins.opened, &origins.shown})
      for (const auto& o : *set)
        if (o.host == host) return true;
  return false;
}

// Removes the host used longest ago among those no account has as an origin. When all belong to
// origins nothing is removed, and the map may exceed its limit. Called with the mutex held.
void ReachPolicy::forget_one() {
  auto oldest = judged_.end();
  for (auto it = judged_.begin(); it != judged_.end(); ++it)
    if (!is_own_host(it->first) && (oldest == judged_.end() || it->second.used < oldest->second.used)) oldest = it;
  if (oldest != judged_.end()) judged_.erase(oldest);
}

// Judged by the addresses as this machine's network is now.
ReachPolicy::Kind ReachPolicy::kind_of(const std::vector<IpAddress>& addresses, bool local_name) const {
  // An empty list counts as local. One public address out of two gives Mixed.
  const auto publics = std::count_if(addresses.begin(), addresses.end(), addresses_.is_public);
  if (local_name || publics == 0) return Kind::Local;
  return static_cast<std::size_t>(publics) == addresses.size() ? Kind::Public : Kind::Mixed;
}

// Works on a copy of the remembered entry, so the mutex is held only for short lookups and
// updates. After each resolver call the entry is searched for again, as another thread may have
// changed or removed it meanwhile.
ReachVerdict ReachPolicy::judge(const std::string& account, std::string_view raw_host, std::uint16_t port) {
  ReachVerdict verdict;
  const std::string host = relay_host(raw_host);
  if (host.empty()) {
    verdict.failure = RelayFailure::NameNotFound;
    return verdict;
  }
  const TabPage page = tab_page(account, host, port);
  const auto& [opened_plain, opened_tls, shown_plain, shown_tls] = page;
  const bool local_name = is_local_host_name(host);
  // A local name is refused by its name, whatever it resolves to.
  if (local_name && !page.any()) {
    verdict.failure = RelayFailure::Refused;
    return verdict;
  }

  Judged judged;
  Kind now_kind = Kind::Public;
  // An address literal is judged afresh each time and not stored in judged_.
  const auto literal = IpAddress::parse(host);
  if (literal) {
    judged.addresses = {*literal};
    judged.kind = now_kind = kind_of(judged.addresses, local_name);
    judged.vouched = true;  // an address is what it says: nothing to rebind
  } else {
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = judged_.find(host); it != judged_.end()) {
        // clock_ is a counter, not a time: it only orders entries for forget_one().
        it->second.used = ++clock_;
        judged = it->second;
        known = true;
      }
    }
    const auto since = known ? now_() - judged.answered : std::chrono::steady_clock::duration::zero();
    // A remembered host is in one of three situations: a public one is asked for again after its
    // interval, a local or mixed one that was not granted after another, and a granted one that is
    // not public keeps its addresses as long as it is remembered.
    if (known && judged.kind == Kind::Public && since >= ask_again_.public_host) {
      // A public host moves between public addresses; it never turns local.
      auto found = addresses_.resolve(host, port);
      const bool all_public = found.ok() && !found->empty() &&
                              std::all_of(found->begin(), found->end(), addresses_.is_public);
      std::lock_guard lock(mutex_);
      if (auto it = judged_.find(host); it != judged_.end()) {
        // Set even when the lookup failed or gave an address that is not public. The old public
        // addresses then serve for another interval.
        it->second.answered = now_();
        if (all_public) it->second.addresses = std::move(found).value();
        judged = it->second;
      }
    } else if (known && judged.kind != Kind::Public && !judged.granted && since >= ask_again_.refused_host) {
      // Nothing went through on it, so nothing can be rebound: the next
      // answer is taken as a first one (a captive portal's before its login).
      auto found = addresses_.resolve(host, port);
      const bool answered = found.ok() && !found->empty();
      const Kind found_kind = answered ? kind_of(*found, local_name) : Kind::Local;
      std::lock_guard lock(mutex_);
      if (auto it = judged_.find(host); it != judged_.end()) {
        it->second.answered = now_();
        // Another connection may have been granted while the resolver ran; the addresses it was
        // granted on must stay.
        if (answered && !it->second.granted) {
          it->second.addresses = std::move(found).value();
          it->second.kind = found_kind;
          // The mark belonged to the addresses just replaced.
          it->second.vouched = false;
        }
        judged = it->second;
      }
    }
    if (!known) {
      auto found = addresses_.resolve(host, port);
      // A failure is not remembered, so the next connection asks again.
      if (!found.ok() || found->empty()) {
        verdict.failure = RelayFailure::NameNotFound;
        return verdict;
      }
      Judged first;
      first.answered = now_();
      first.addresses = std::move(found).value();
      first.kind = kind_of(first.addresses, local_name);
      std::lock_guard lock(mutex_);
      // Two connections judging one host at once: the first answer holds.
      auto it = judged_.try_emplace(host, std::move(first)).first;
      it->second.used = ++clock_;
      // Copied before forget_one(), which could remove this very entry when all the others belong
      // to origins.
      judged = it->second;
      if (judged_.size() > kMaxJudged) forget_one();
    }
    // Computed again even for a remembered host, because the machine's own addresses may have
    // changed since the answer.
    now_kind = kind_of(judged.addresses, local_name);
    // An address of a public host that became this machine's (or a local
    // network's) since: refused, never a local origin.
    if (judged.kind == Kind::Public && now_kind != Kind::Public) now_kind = Kind::Mixed;
  }

  switch (now_kind) {
    case Kind::Public:
      // A public host passes for any account and port, with no origin needed.
      verdict.addresses = std::move(judged.addresses);
      return verdict;
    case Kind::Mixed:
      // Never a fall-through from a public address to a local one.
      verdict.failure = RelayFailure::Refused;
      return verdict;
    case Kind::Local:
      break;
  }
  // Reached only while the host is local, so a page opened on a public host does not vouch for it.
  if ((opened_plain || opened_tls) && !judged.vouched) {
    std::lock_guard lock(mutex_);
    if (auto it = judged_.find(host); it != judged_.end()) it->second.vouched = true;
    judged.vouched = true;
  }
  // A page shown is local only when its host was so for an address the user
  // (or the agent) opened: the page came through here then. A first answer
  // only now (the host pushed out of memory) does not make it local.
  verdict.plain = opened_plain || (shown_plain && judged.vouched);
  // With a page only shown over https, TLS passes if the host is vouched for; otherwise both flags
  // stay false and the connection is refused.
  verdict.tls = opened_tls || (shown_tls && judged.vouched);
  if (!verdict.plain && !verdict.tls) {
    verdict.failure = RelayFailure::Refused;
    return verdict;
  }
  if (!literal) {
    std::lock_guard lock(mutex_);
    // From here on the refresh above leaves the host's addresses alone.
    if (auto it = judged_.find(host); it != judged_.end()) it->second.granted = true;
  }
  verdict.local = true;
  verdict.addresses = std::move(judged.addresses);
  return verdict;
}

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Eighteen digits always fit in 64 bits, so the value cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "+5", "-5" and "5, 5" are all refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Returns an empty string when the head may pass, otherwise the reason it may not. `host` must be
// in relay_host's spelling, or a matching Origin would look foreign. `framing` can be half filled
// on a refusal, so it counts only with an empty result.
std::string head_refusal(std::string_view head, const std::string& host, std::uint16_t port, HeadFraming& framing) {
  framing = {};
  // Only CRLF ends a line: a lone CR or LF could be read as one by the
  // server and hide a header from this check.
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return "NUL in the request head";
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return "bare CR in the request head";
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return "bare LF in the request head";
  }
  std::size_t end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, end);
  // Also stops the opening line of HTTP/2, "PRI * HTTP/2.0", whose framing the gate does not
  // follow.
  if (!request_line.ends_with(" HTTP/1.1") && !request_line.ends_with(" HTTP/1.0")) return "not an HTTP/1 request";
  int origins = 0, lengths = 0, encodings = 0;
  while (end != std::string_view::npos && end + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", end + 2);
    const std::string_view line = head.substr(end + 2, (next == std::string_view::npos ? head.size() : next) - end - 2);
    end = next;
    if (line.empty()) break;
    // A folded line could extend the value of a header already judged without it.
    if (line.front() == ' ' || line.front() == '\t') return "folded header line";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "header line without a colon";
    const std::string name = platform::ascii_lower(line.substr(0, colon));
    // "Origin :" is no header to this check, but a lenient server may read it as one.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return "header name with blanks";
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "origin") {
      ++origins;
      auto origin = parse_url(value);
      // "null" (a sandboxed frame) is no origin's.
      if (!origin.ok() || origin->scheme != "http" || relay_host(origin->hostname()) != host ||
          origin->port.value_or(80) != port)
        return "the request comes from another origin";
    } else if (name == "content-length") {
      ++lengths;
      auto length = decimal(value);
      if (!length) return "unreadable Content-Length";
      framing.length = *length;
    } else if (name == "transfer-encoding") {
      ++encodings;
      if (platform::ascii_lower(value) != "chunked") return "a body framing other than chunked";
      framing.chunked = true;
    } else if (name == "upgrade") {
      framing.upgrade = true;
    }
  }
  if (origins > 1) return "more than one Origin";
  // Two lengths, even equal ones, or a length beside chunked are refused: the server might end the
  // body elsewhere than the gate does, and read as a new request what was passed on as data.
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) return "an ambiguous body framing";
  if (framing.upgrade && (framing.chunked || framing.length > 0)) return "an upgrade with a body";
  return {};
}

RequestGate::RequestGate(std::string host, std::uint16_t port, bool plain, bool tls)
    : host_(std::move(host)), port_(port), plain_(plain), tls_(tls) {}

// Refusal is final: the held bytes are dropped, and further bytes from either side are answered
// with false.
bool RequestGate::refuse() {
  state_ = State::Refused;
  pending_.clear();
  return false;
}

// Expects pending_ to hold exactly one head with its blank line. It is passed on unchanged once
// accepted, and its framing decides how the following bytes are read.
bool RequestGate::head_done(std::string& out) {
  HeadFraming framing;
  if (!head_refusal(pending_, host_, port_, framing).empty()) return refuse();
  out += pending_;
  pending_.clear();
  if (framing.upgrade) {
    state_ = State::AwaitSwitch;
    answer_.clear();
  } else if (framing.chunked) {
    state_ = State::ChunkSize;
  } else if (framing.length > 0) {
    left_ = framing.length;
    state_ = State::Body;
  } else {
    state_ = State::Head;
  }
  return true;
}

// Can be called with pieces of any size, as the state and unfinished parts are kept between calls.
// `out` receives what may be sent on; false means the connection must end.
bool RequestGate::from_client(std::string_view bytes, std::string& out) {
  // Declared outside the loop because `bytes` points into it after a head.
  std::string carry;  // what followed a head in the same read
  while (!bytes.empty()) {
    switch (state_) {
      case State::First:
        // A TLS connection opens with a handshake record, whose first byte is 0x16; no HTTP method
        // begins with it. The byte is not consumed here, so the next state still sees it.
        if (static_cast<unsigned char>(bytes.front()) == 0x16) {
          if (!tls_) return refuse();
          state_ = State::Opaque;
        } else {
          if (!plain_) return refuse();
          state_ = State::Head;
        }
        break;
      case State::Head: {
        const std::size_t before = pending_.size();
        // Fills pending_ to at most one byte over the limit, which is enough to detect an overlong
        // head. With a limit of 100 and 90 bytes held, up to 11 are taken.
        pending_.append(bytes.substr(0, RequestGate::kMaxHead + 1 - std::min(before, RequestGate::kMaxHead)));
        const std::size_t taken = pending_.size() - before;
        // Starts three bytes back, as the blank line may be split between reads: "\r\n\r" before
        // and "\n" now.
        const std::size_t at = pending_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (at == std::string::npos) {
          if (pending_.size() > kMaxHead) return refuse();  // never passed on unread
          bytes.remove_prefix(taken);
          break;
        }
        const std::size_t length = at + 4;
        if (length > kMaxHead) return refuse();
        // Joins what was taken beyond the head with what was not taken yet. The new string is
        // complete before it replaces the old one, which `bytes` may still point into.
        carry = pending_.substr(length) + std::string(bytes.substr(taken));
        pending_.resize(length);
        if (!head_done(out)) return false;
        bytes = carry;
        break;
      }
      case State::Body:
      case State::ChunkData: {
        // Compared in 64 bits, so a large length is not cut where size_t is narrower.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        // After a body the next request on the same connection is checked in its turn.
        if (left_ == 0) state_ = state_ == State::Body ? State::Head : State::ChunkEnd;
        break;
      }
      case State::ChunkSize: {
        // One byte at a time, so that no chunk data ends up in pending_.
        pending_.append(bytes.substr(0, 1));
        bytes.remove_prefix(1);
        if (!pending_.ends_with("\r\n")) {
          if (pending_.size() > 1024) return refuse();
          break;
        }
        std::string_view line(pending_);
        line.remove_suffix(2);
        // An extension does not count for the size but is passed on with the line: "1A;x=1" is 26
        // bytes.
        line = line.substr(0, line.find(';'));
        line = trimmed(line);
        std::uint64_t size = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // Fifteen hex digits stay below 2^60, so the size cannot overflow. "0x1A" is refused,
        // because parsing stops at the "x".
        if (line.empty() || line.size() > 15 || error != std::errc() || end != line.data() + line.size())
          return refuse();
        out += pending_;
        pending_.clear();
        left_ = size;
        state_ = size == 0 ? State::Trailer : State::ChunkData;
        break;
      }
      case State::ChunkEnd:
        pending_.append(bytes.substr(0, 1));
        bytes.remove_prefix(1);
        if (pending_.size() < 2) break;
        // Anything but CRLF here means the data did not have the announced size.
        if (pending_ != "\r\n") return refuse();
        out += pending_;
        pending_.clear();
        state_ = State::ChunkSize;
        break;
      case State::Trailer:
        pending_.append(bytes.substr(0, 1));
        bytes.remove_prefix(1);
        if (pending_.size() > kMaxHead) return refuse();
        // Either the blank line comes at once, without trailer fields, or it follows the last of
        // them.
        if (pending_ != "\r\n" && !pending_.ends_with("\r\n\r\n")) break;
        out += pending_;
        pending_.clear();
        state_ = State::Head;
        break;
      case State::AwaitSwitch:  // a WebSocket client waits for the server's answer
      case State::Declined:     // a declined upgrade carried its one request
      case State::Refused:
        // Until the server has answered an upgrade, it is unknown whether more bytes would be a
        // new request or the new protocol, so none are accepted, not even those read together with
        // the head.
        return refuse();
      case State::Opaque:
        out.append(bytes);
        return true;
    }
  }
  return true;
}

// Looks only at the start of the answer to an upgrade; in other states the server's bytes are not
// examined.
bool RequestGate::from_server(std::string_view bytes) {
  if (state_ != State::AwaitSwitch) return state_ != State::Refused;
  static constexpr std::string_view kSwitched[] = {"HTTP/1.1 101", "HTTP/1.0 101"};
  // Collects the first 12 bytes, over several reads if needed. The subtraction cannot wrap, as the
  // state changes once all 12 are there.
  answer_.append(bytes.substr(0, kSwitched[0].size() - answer_.size()));
  if (answer_.size() < kSwitched[0].size()) return true;
  // With status 101 both sides leave HTTP and the client's bytes pass unread. With any other
  // answer the client may send nothing more on this connection.
  state_ = answer_ == kSwitched[0] || answer_ == kSwitched[1] ? State::Opaque : State::Declined;
  return true;
}

}  // namespace mvd::net
