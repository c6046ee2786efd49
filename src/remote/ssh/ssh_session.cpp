#include "remote/ssh/ssh_session.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, a plain session call in 0.10
#include <netdb.h>
#include <linux/tcp.h>  // tcpi_bytes_received, which glibc's tcp_info lacks
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "remote/ssh/ssh_transport.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {

namespace {

constexpr std::string_view kStopped = "Opération annulée.";
constexpr std::size_t kMaxKeyFile = 1 << 20;
constexpr auto kStep = std::chrono::milliseconds(100);

void init_libssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string translated(std::string_view key) { return i18n_translate(key); }

SshConnectFailure report(bool ok, std::string stage, std::string fingerprint, std::string_view key) {
  return SshConnectFailure{ssh_stage_report(ok, std::move(stage), std::move(fingerprint), key)};
}
SshConnectFailure message(std::string text) { return SshConnectFailure{std::move(text)}; }

// A socket connected to one of the host's addresses before the deadline;
// -1 with timed_out set when the deadline passed, -1 alone for every other
// failure.
struct TcpOutcome {
  int fd = -1;
  bool timed_out = false;
  bool stopped = false;
};

// One name resolution on a thread of its own, so that a resolver that does
// not answer holds the connect no longer than its deadline. A lookup given
// up on frees its own answer when it ends.
struct Lookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  bool abandoned = false;
  addrinfo* found = nullptr;
};

struct Resolved {
  addrinfo* found = nullptr;
  bool timed_out = false;
  bool stopped = false;
};

Resolved resolve_host(const std::string& host, std::uint16_t port, SshClock::time_point deadline,
                      const std::function<bool()>& stop, const SshResolver& resolver) {
  auto lookup = std::make_shared<Lookup>();
  SshResolver resolve = resolver ? resolver : SshResolver(::getaddrinfo);
  try {
    std::thread([lookup, host, service = std::to_string(port), resolve] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      if (resolve(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
      std::lock_guard hold(lookup->lock);
      if (lookup->abandoned) {
        if (found != nullptr) ::freeaddrinfo(found);
        return;
      }
      lookup->found = found;
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock hold(lookup->lock);
  for (;;) {
    if (lookup->done) return {lookup->found, false, false};
    const bool stopped = stop && stop();
    const bool late = SshClock::now() >= deadline;
    if (stopped || late) {
      lookup->abandoned = true;
      return {nullptr, late && !stopped, stopped};
    }
    lookup->done_signal.wait_until(hold, std::min(deadline, SshClock::now() + kStep));
  }
}

TcpOutcome tcp_connect(const std::string& host, std::uint16_t port, SshClock::time_point deadline,
                       const std::function<bool()>& stop, const SshResolver& resolver) {
  const Resolved resolved = resolve_host(host, port, deadline, stop, resolver);
  if (resolved.stopped) return TcpOutcome{-1, false, true};
  if (resolved.timed_out) return TcpOutcome{-1, true, false};
  addrinfo* found = resolved.found;
  if (found == nullptr) return {};
  TcpOutcome out;
  for (addrinfo* a = found; a != nullptr && out.fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (stop && stop()) {
        ::close(fd);
        ::freeaddrinfo(found);
        return TcpOutcome{-1, false, true};
      }
      const auto now = SshClock::now();
      if (now >= deadline) {
        ::close(fd);
        ::freeaddrinfo(found);
        return TcpOutcome{-1, true, false};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStep).count()) + 1);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) connected = true;
        break;
      }
    }
    if (connected) out.fd = fd;
    else ::close(fd);
  }
  ::freeaddrinfo(found);
  return out;
}

// "SHA256:" and the unpadded base64 of the server key's digest; empty when
// no key was seen.
std::string server_fingerprint(ssh_session ssh) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ssh, &key) != SSH_OK || key == nullptr) return {};
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  std::string text;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen)) {
      text = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return text;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr std::string_view kKeyBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kKeyEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kKeyMagic{"openssh-key-v1\0", 15};

// The cipher name in an OpenSSH private key's header; none for a file in
// another armour or a malformed one.
std::optional<std::string> openssh_key_cipher(std::string_view text) {
  const auto begin = text.find(kKeyBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  // Nothing but white space may precede the armour.
  for (char c : text.substr(0, begin))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return std::nullopt;
  const auto body_at = begin + kKeyBegin.size();
  const auto end = text.find(kKeyEnd, body_at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  // Enough of the body for the magic, the cipher name's length and a name.
  for (char c : text.substr(body_at, end - body_at)) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
    if (bytes.size() >= 15 + 4 + 64) break;
  }
  if (bytes.size() < 19 || std::string_view(bytes).substr(0, 15) != kKeyMagic) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 15;
  const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (n == 0 || n > 64 || bytes.size() < 19 + n) return std::nullopt;
  return bytes.substr(19, n);
}

// The key file's text, at most 1 MiB; none when it cannot be read.
std::optional<std::string> read_key_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxKeyFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxKeyFile) return std::nullopt;
  text.resize(got);
  return text;
}

// The decoded key, none for every refusal (wrong armour, a pass phrase for
// a plain key, a wrong pass phrase).
ssh_key load_private_key(const std::string& path, const platform::SecretText& secret) {
  auto text = read_key_file(path);
  if (!text) return nullptr;
  platform::SecretText held(*text);  // wiped on every way out
  std::fill(text->begin(), text->end(), '\0');
  const auto cipher = openssh_key_cipher(held.view());
  if (!cipher) return nullptr;
  if (*cipher == "none" && !secret.empty()) return nullptr;
  ssh_key key = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(held.c_str(), secret.empty() ? nullptr : secret.c_str(), nullptr, nullptr, &key);
  if (rc != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    return nullptr;
  }
  return key;
}

enum class AuthOutcome { accepted, refused, not_sent, stopped };

// One attempt: sent, then awaited. A failure before anything was awaited is
// a request that could not be written; a close while awaiting is a refusal.
AuthOutcome authenticate_once(SshSessionState& state, const SshProfile& profile, const platform::SecretText& secret) {
  ssh_key key = nullptr;
  if (profile.auth == "key") {
    key = load_private_key(profile.key_path, secret);
    if (key == nullptr) return AuthOutcome::not_sent;
  }
  bool awaited = false;
  AuthOutcome outcome = AuthOutcome::refused;
  for (;;) {
    const int rc = key != nullptr ? ssh_userauth_publickey(state.ssh, nullptr, key)
                                  : ssh_userauth_password(state.ssh, nullptr, secret.c_str());
    if (rc == SSH_AUTH_SUCCESS) {
      outcome = AuthOutcome::accepted;
      break;
    }
    if (rc == SSH_AUTH_AGAIN) {
      awaited = true;
      const SshWait w = ssh_wait(state);
      if (w == SshWait::ready) continue;
      outcome = w == SshWait::stopped ? AuthOutcome::stopped : AuthOutcome::refused;
      break;
    }
    if (rc == SSH_AUTH_ERROR && !awaited) outcome = AuthOutcome::not_sent;
    else outcome = AuthOutcome::refused;
    break;
  }
  if (key != nullptr) ssh_key_free(key);
  return outcome;
}

}  // namespace

SshSessionState::~SshSessionState() {
  if (sftp.channel != nullptr) ssh_channel_free(sftp.channel);
  if (ssh != nullptr) ssh_free(ssh);
  // libssh leaves a socket handed to it through SSH_OPTIONS_FD open.
  if (fd >= 0) ::close(fd);
}

namespace {

SshClock::time_point liveness_now(const SshSessionState& state) {
  return state.options.clock ? state.options.clock() : SshClock::now();
}

// The bytes the kernel has taken on the connection so far, whoever read
// them: libssh reads the socket in its own calls too (a channel read, an
// event poll), so a keep-alive's answer may arrive and be taken without
// ever making our poll wake.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

}  // namespace

SshWait ssh_wait(SshSessionState& state, std::optional<SshClock::time_point> deadline) {
  const int fd = ssh_get_fd(state.ssh);
  if (fd < 0) return SshWait::failed;
  auto now = SshClock::now();
  auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kStep);
  if (deadline) {
    if (now >= *deadline) return SshWait::timed_out;
    step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                              std::chrono::milliseconds(1));
  }
  short events = POLLIN;
  if (ssh_get_poll_flags(state.ssh) & SSH_WRITE_PENDING) events |= POLLOUT;
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, static_cast<int>(step.count()));
  now = SshClock::now();
  const auto live = liveness_now(state);
  if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) state.last_received = live;
  if (const auto got = bytes_received(fd); got && *got != state.bytes_received) {
    state.bytes_received = *got;
    state.last_received = live;
  }
  if (state.options.stop && state.options.stop()) return SshWait::stopped;
  if (deadline && now >= *deadline) return SshWait::timed_out;
  if (live - state.last_received >= state.options.inactivity_limit) return SshWait::inactive;
  if (state.authenticated && live - state.last_keepalive >= state.options.keepalive_interval) {
    // Any answer, a refusal too, is traffic; a quiet long step survives.
    ssh_send_keepalive(state.ssh);
    state.last_keepalive = live;
  }
  return SshWait::ready;
}

std::string ssh_wait_message(SshWait outcome) {
  switch (outcome) {
    case SshWait::stopped: return std::string(kStopped);
    case SshWait::timed_out: return translated("ssh.timeout");
    default: return translated("ssh.unreachable");
  }
}

SshSession::SshSession(std::unique_ptr<SshSessionState> state) : state_(std::move(state)) {}
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;
const std::string& SshSession::fingerprint() const { return state_->fingerprint; }
const std::string& SshSession::home() const { return state_->home; }
bool SshSession::root_exists() const { return state_->root_exists; }
bool SshSession::root_writable() const { return state_->root_writable; }

SshConnectionTest ssh_stage_report(bool ok, std::string stage, std::string fingerprint, std::string_view message_key) {
  SshConnectionTest r;
  r.ok = ok;
  r.stage = std::move(stage);
  r.fingerprint = std::move(fingerprint);
  r.message = translated(message_key);
  return r;
}

bool check_server_key(std::string_view trusted, std::string_view observed) {
  return !trusted.empty() && trusted == observed;
}

namespace {

void disconnect_state(SshSessionState& state) {
  if (state.ssh == nullptr) return;
  if (state.sftp.channel != nullptr) {
    ssh_channel_free(state.sftp.channel);
    state.sftp.channel = nullptr;
  }
  // libssh sends SSH_MSG_DISCONNECT with reason 11 (by application), but
  // writes it at once only when its poll has seen the socket writable since
  // the last write; otherwise the message is queued and dropped with the
  // session. One poll of the session first lets it leave.
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, state.ssh) == SSH_OK) {
      ssh_event_dopoll(event, 50);
      ssh_event_remove_session(event, state.ssh);
    }
    ssh_event_free(event);
  }
  ssh_disconnect(state.ssh);
}

}  // namespace

void disconnect_ssh_session(SshSession& session) { disconnect_state(session.state()); }

SshConnectResult connect_ssh_session(const SshProfile& profile, const platform::SecretText& secret, bool authenticate,
                                     const SshConnectOptions& options) {
  // Every remote operation comes through here: none reaches a server under
  // the lock.
  if (privacy_status()) return message(std::string(kSshLocalOnlyRefusal));
  init_libssh();
  const auto deadline = SshClock::now() + options.connect_deadline;
  const std::string& trusted = profile.trusted_fingerprint;

  auto tcp = tcp_connect(profile.host, profile.port, deadline, options.stop, options.resolver);
  if (tcp.stopped) return message(std::string(kStopped));
  if (tcp.timed_out) return report(false, "timeout", "", "ssh.timeout");
  if (tcp.fd < 0) return report(false, "tcp", "", "ssh.unreachable");

  auto state = std::make_unique<SshSessionState>();
  state->fd = tcp.fd;
  state->options = options;
  state->last_received = state->last_keepalive = liveness_now(*state);
  state->ssh = ssh_new();
  if (state->ssh == nullptr) return report(false, "tcp", "", "ssh.unreachable");
  ssh_session ssh = state->ssh;
  // Nothing outside the profile decides where we connect or what we trust:
  // no configuration files, no known_hosts, no agent.
  int no = 0;
  const unsigned int port = profile.port;
  const char* devnull = "/dev/null";
  bool set = ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_HOST, profile.host.c_str()) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_PORT, &port) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_USER, profile.username.c_str()) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, devnull) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, devnull) == 0 &&
             ssh_options_set(ssh, SSH_OPTIONS_SSH_DIR, devnull) == 0;
  if (set && !options.ciphers.empty())
    set = ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, options.ciphers.c_str()) == 0 &&
          ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, options.ciphers.c_str()) == 0;
  if (ssh_options_set(ssh, SSH_OPTIONS_FD, &tcp.fd) != 0 || !set) return report(false, "tcp", "", "ssh.unreachable");
  ssh_set_blocking(ssh, 0);

  // The key exchange, polled to the same deadline.
  for (;;) {
    const int rc = ssh_connect(ssh);
    if (rc == SSH_OK) break;
    if (rc == SSH_AGAIN) {
      const SshWait w = ssh_wait(*state, deadline);
      if (w == SshWait::ready) continue;
      if (w == SshWait::stopped) {
        ssh_disconnect(ssh);
        return message(std::string(kStopped));
      }
      if (w == SshWait::timed_out) return report(false, "timeout", "", "ssh.timeout");
    }
    const std::string observed = server_fingerprint(ssh);
    if (!trusted.empty() && !observed.empty() && trusted != observed)
      return report(false, "host", observed, "ssh.host_changed");
    return report(false, "tcp", observed, "ssh.unreachable");
  }

  // The host key, before any credential: libssh has no hook inside the key
  // exchange, so this is where an unknown or changed key ends the attempt.
  state->fingerprint = server_fingerprint(ssh);
  const std::string observed = state->fingerprint;
  if (trusted.empty()) {
    disconnect_state(*state);
    return report(false, "host", observed, "ssh.host_untrusted");
  }
  if (!check_server_key(trusted, observed)) {
    disconnect_state(*state);
    return report(false, "host", observed, "ssh.host_changed");
  }
  if (!authenticate) {
    disconnect_state(*state);
    return report(true, "host", observed, "ssh.host_ok");
  }

  switch (authenticate_once(*state, profile, secret)) {
    case AuthOutcome::accepted: state->authenticated = true; break;
    case AuthOutcome::refused:
      disconnect_state(*state);
      return report(false, "auth", observed, "ssh.auth_failed");
    case AuthOutcome::not_sent: return message(translated("ssh.auth_failed"));
    case AuthOutcome::stopped: disconnect_state(*state); return message(std::string(kStopped));
  }

  if (auto started = sftp_start(*state); !started) {
    if (started.message() == kStopped) disconnect_state(*state);
    return message(started.message());
  }
  if (auto home = sftp_realpath(*state, "."); home) state->home = *home;
  else if (home.message() == kStopped) {
    disconnect_state(*state);
    return message(home.message());
  }
  if (auto attrs = sftp_stat(*state, profile.remote_root); attrs) {
    state->root_exists = true;
    state->root_writable = attrs->permissions && (*attrs->permissions & 0200) != 0;
  } else if (attrs.message() == kStopped) {
    disconnect_state(*state);
    return message(attrs.message());
  }
  return SshSession(std::move(state));
}

Result<SshConnectionTest> probe_ssh_connection(const SshProfile& profile, const platform::SecretText& secret,
                                               bool authenticate, const SshConnectOptions& options) {
  auto outcome = connect_ssh_session(profile, secret, authenticate, options);
  if (auto* failure = std::get_if<SshConnectFailure>(&outcome)) {
    if (failure->is_report()) return failure->report();
    return fail(failure->message());
  }
  auto& session = std::get<SshSession>(outcome);
  disconnect_ssh_session(session);
  SshConnectionTest r;
  r.ok = session.root_exists();
  r.stage = "ready";
  r.fingerprint = session.fingerprint();
  r.message = translated(session.root_exists() ? "ssh.ready" : "ssh.root_missing");
  r.server = translated("ssh.os_unknown");
  r.home = session.home();
  r.root_exists = session.root_exists();
  r.root_writable = session.root_writable();
  return r;
}

Result<platform::SecretText> ssh_auth_error_disconnect(Result<platform::SecretText> lookup, std::string_view id) {
  if (lookup) return std::move(lookup).value();
  set_ssh_connected(id, false);
  return fail(translated("ssh.auth_failed"));
}

}  // namespace mvd
