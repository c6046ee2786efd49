/*
 * Decides whether a URL or a host may be contacted as a public destination, and keeps the
 * addresses on which that was decided. A host is first judged by its name, then by its addresses,
 * taken from the text when it is a literal and from the policy's resolver otherwise; one address
 * that is not public is enough to refuse. The accepted addresses become pins, and a redirect
 * target goes through the same check. The system policy joins fixed address ranges with a view of
 * this machine's interfaces, shared by all threads behind a mutex and refreshed on kernel notices.
 */
#include "net/public_url.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::net {

// inet_ntop gives one spelling per address, in lower case with zeros compressed, so relay_host can
// use it to bring different spellings of one address together.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  IpAddress a;
  // Takes four decimal parts only: "127.1" is no literal here, so callers treat it as a name and
  // judge whatever the resolver makes of it.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

socklen_t to_socket_address(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
  // Clearing the whole storage also leaves the IPv6 flow label and scope at zero.
  out = {};
  if (address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  std::memcpy(&a->sin_addr, address.bytes.data(), 4);
  return sizeof *a;
}

namespace {

bool ipv4_public(const std::uint8_t* b) {
  const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  struct Range {
    std::uint32_t net;
    int bits;
  };
  // `bits` must stay between 1 and 32: a length of 0 would shift a 32-bit value by 32, which is
  // undefined.
  static constexpr Range kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24},
  };
  for (const auto& r : kRefused)
    if ((a >> (32 - r.bits)) == (r.net >> (32 - r.bits))) return false;
  // From 224 up come multicast, the reserved block and the broadcast address.
  return b[0] < 224;
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return ipv4_public(b.data());
  // Has to be settled before the last test, which would refuse even a mapped public address
  // because its first byte is zero.
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                      b[11] == 0xFF;
  if (mapped) return ipv4_public(b.data() + 12);
  // Covers both "::" and "::1": fifteen zero bytes, then a last byte of 0 or 1.
  if (std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] <= 1) return false;
  if (b[0] == 0xFF) return false;                           // ff00::/8
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  // Refusal is the default: a first byte outside 0x20 to 0x3F is not public. The documentation
  // prefix lies inside this range, hence its own test above.
  return (b[0] & 0xE0) == 0x20;                             // inside 2000::/3
}

// Works on the text alone, without a lookup: "LOCALHOST." becomes "localhost" and matches. An
// address such as "[::1]" is not recognised here and is left to the address tests.
bool is_local_host_name(std::string_view host) {
  std::string name = std::string(trim_unicode_space(host));
  while (!name.empty() && name.front() == '[') name.erase(0, 1);
  while (!name.empty() && name.back() == ']') name.pop_back();
  while (!name.empty() && name.back() == '.') name.pop_back();
  name = platform::ascii_lower(name);
  // The shortest entry or suffix below, ".local", has six characters, so nothing shorter can
  // match.
  if (name.size() < 6) return false;
  static constexpr std::string_view kExact[] = {"0.0.0.0",   ".local", ".internal", "metadata", "localhost",
                                                "localhost.localdomain", "metadata.google.internal"};
  for (const auto exact : kExact)
    if (name == exact) return true;
  if (name.ends_with(".localhost") || name.ends_with(".local")) return true;
  return name.size() > 8 && name.ends_with(".internal");
}

Result<std::vector<IpAddress>> resolve_host_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Error(std::string("dns failed: ") + ::gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Drops repeats and keeps the resolver's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(found);
  // The list can be empty on success, when no entry was IPv4 or IPv6; host_reach and
  // check_public_http_url both turn that into an error.
  return out;
}

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
IpAddress unmapped(const IpAddress& a) {
  const bool mapped = a.v6 && std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
  if (!mapped) return a;
  IpAddress v4;
  // The remaining twelve bytes stay zero, so the result compares equal to the same address parsed
  // as IPv4.
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

// Whether `a` lies in the `bits` long prefix of `net` (same family).
bool in_prefix(const IpAddress& a, const IpAddress& net, int bits) {
  // A mapped address would miss its IPv4 network here, so contains() unmaps both sides first.
  if (a.v6 != net.v6) return false;
  const int width = a.v6 ? 128 : 32;
  // No netmask, or none that means anything: the address alone.
  if (bits <= 0 || bits > width) bits = width;
  const int whole = bits / 8, rest = bits % 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, net.bytes.begin())) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

int prefix_bits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

Result<std::vector<InterfacePrefix>> read_interface_prefixes() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<InterfacePrefix> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address still has an entry in the list.
    if (i->ifa_addr == nullptr) continue;
    InterfacePrefix p;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(p.address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      p.address.v6 = true;
      std::memcpy(p.address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    p.prefix = prefix_bits(i->ifa_netmask);
    out.push_back(p);
  }
  ::freeifaddrs(list);
  return out;
}

struct OwnNetwork::State {
  InterfaceReader read;
  bool watch = true;
  std::mutex mutex;
  // No namespace seen yet, so the first question that can read the namespace's inode subscribes to
  // notices.
  ino_t netns = 0;
  int changes = -1;  // none: read every time
  bool stale = true;
  bool known = false;  // the last read succeeded
  std::vector<InterfacePrefix> prefixes;

  // Notices of addresses added and removed, subscribed before they are read.
  void listen() {
    // A netlink socket reports on the namespace it was created in, so a move to another one needs
    // a new socket.
    if (changes >= 0) ::close(changes);
    changes = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (changes >= 0 && ::bind(changes, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(changes);
      // An unbound socket would stay silent and the old list would be kept for good; without a
      // socket, changed() answers true and the interfaces are read at every question.
      changes = -1;
    }
  }
  bool changed() {
    if (changes < 0) return true;
    bool any = false;
    // The notices are drained, not parsed: that one arrived is enough, so one cut by the buffer
    // does no harm.
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::recv(changes, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == ENOBUFS)) {  // ENOBUFS: notices were lost
        any = true;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return any;
    }
  }
};

OwnNetwork::OwnNetwork(InterfaceReader read, bool watch) : state_(std::make_unique<State>()) {
  state_->read = std::move(read);
  state_->watch = watch;
}

OwnNetwork::~OwnNetwork() {
  if (state_->changes >= 0) ::close(state_->changes);
}

bool OwnNetwork::contains(const IpAddress& address) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.watch) {
    // The interfaces are those of the network namespace the process is in now.
    struct stat ns {};
    // Asked for the calling thread, since threads of one process can be in different namespaces.
    if (::stat("/proc/thread-self/ns/net", &ns) == 0 && ns.st_ino != s.netns) {
      s.netns = ns.st_ino;
      s.listen();
      s.stale = true;
    }
  }
  // Notices are drained before the interfaces are read. A change that happens during the read
  // stays queued and causes another read at the next question; draining afterwards would lose it.
  if (!s.watch || s.changed()) s.stale = true;
  if (s.stale) {
    auto read = s.read();
    // A failed read is tried again at the next question; until one
    // succeeds the list may be wrong, so no address counts as outside.
    s.known = read.ok();
    if (read.ok()) {
      s.prefixes = std::move(read).value();
      for (auto& p : s.prefixes) p.address = unmapped(p.address);
      s.stale = false;
    }
  }
  if (!s.known) return true;
  const IpAddress a = unmapped(address);
  return std::any_of(s.prefixes.begin(), s.prefixes.end(),
                     [&](const InterfacePrefix& p) { return in_prefix(a, p.address, p.prefix); });
}

bool is_own_interface_address(const IpAddress& address) {
  // One instance for the process, built at the first call; contains() does the locking between
  // threads.
  static OwnNetwork own;
  return own.contains(address);
}

const AddressPolicy& system_address_policy() {
  // This machine is not public on any of its own addresses.
  static const AddressPolicy policy{resolve_host_addresses, [](const IpAddress& a) {
                                      // The interfaces are consulted only for an address that
                                      // passed the fixed ranges.
                                      return is_public_address(a) && !is_own_interface_address(a);
                                    }};
  return policy;
}

bool reaches_non_public_address(const Url& url, const AddressPolicy& policy) {
  if (url.host.empty()) return false;
  // Comes before the lookup, so a local name counts even when it does not resolve.
  if (is_local_host_name(url.host)) return true;
  auto reach = host_reach(url.hostname(), url.port.value_or(url.scheme == "https" || url.scheme == "wss" ? 443 : 80), policy);
  return reach.ok() && reach->non_public;
}

Result<HostReach> host_reach(std::string_view host, std::uint16_t port, const AddressPolicy& policy) {
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  HostReach reach;
  if (auto literal = IpAddress::parse(bare)) {
    reach.addresses.push_back(*literal);
  } else {
    auto found = policy.resolve(bare, port);
    if (!found.ok()) return Error(found.message());
    reach.addresses = std::move(found).value();
    // all_of is true for an empty list, so without this a name with no address would count as
    // public.
    if (reach.addresses.empty()) return Error(std::string("dns failed: no address"));
  }
  // The name is judged as well as the addresses: a local name stays non-public even if the
  // resolver gives it public ones.
  reach.non_public = is_local_host_name(bare) ||
                     !std::all_of(reach.addresses.begin(), reach.addresses.end(), policy.is_public);
  return reach;
}

std::vector<PinnedHost> CheckedUrl::pins() const {
  // An address literal involves no lookup whose answer could change.
  if (url.host_kind != HostKind::Domain) return {};
  PinnedHost pin;
  pin.host = url.host;
  // Must be the port the connection will use, default included, because a pin applies to one host
  // and port.
  pin.port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  for (const auto& a : addresses) pin.addresses.push_back(a.text());
  return {pin};
}

// Tests that need only the text come first, so a URL refused for its scheme, credentials or host
// name causes no lookup.
Result<CheckedUrl> check_public_http_url(std::string_view text, const AddressPolicy& policy) {
  const std::string_view trimmed = trim_unicode_space(text);
  auto parsed = parse_url(trimmed);
  // The URL reader has no file scheme; such an address is a scheme refusal.
  if (!parsed.ok() && platform::ascii_lower(trimmed.substr(0, 5)) == "file:") return Error("unsupported scheme");
  if (!parsed.ok()) return Error("unsupported url");
  CheckedUrl checked{std::move(parsed).value(), {}};
  const Url& url = checked.url;
  if (url.has_credentials()) return Error("credentials in url are rejected");
  if (url.scheme != "http" && url.scheme != "https") return Error("unsupported scheme");
  if (url.host_kind == HostKind::None || url.host_kind == HostKind::Empty || url.host.empty())
    return Error("host is required");
  if (is_local_host_name(url.host)) return Error("local or private destination is rejected");
  const std::string bare = url.hostname();
  if (auto literal = IpAddress::parse(bare)) {
    checked.addresses.push_back(*literal);
  } else {
    auto found = policy.resolve(bare, url.port.value_or(url.scheme == "https" ? 443 : 80));
    if (!found.ok()) return Error(found.message());
    checked.addresses = std::move(found).value();
  }
  if (checked.addresses.empty() ||
      !std::all_of(checked.addresses.begin(), checked.addresses.end(), policy.is_public))
    return Error("resolved address is not public");
  return checked;
}

RedirectVerdict follow_public_redirect(const std::string& target, const std::vector<std::string>& visited,
                                       const AddressPolicy& policy) {
  // `visited` holds the first URL too: its size is 1 at the first redirect, 2 at the second and 3
  // at the third, which is refused.
  if (visited.size() >= 3) return RedirectVerdict::refuse("redirect limit reached");
  auto checked = check_public_http_url(target, policy);
  if (!checked.ok()) return RedirectVerdict::refuse(checked.message());
  return RedirectVerdict::follow(checked->pins());
}

RedirectPolicy public_redirect_policy(const AddressPolicy& policy) {
  // The policy is captured by copy, so the returned function does not depend on the argument's
  // lifetime.
  return [policy](const std::string& target, const std::vector<std::string>& visited) {
    return follow_public_redirect(target, visited, policy);
  };
}

}  // namespace mvd::net
