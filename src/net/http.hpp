// mvd_net (src/net/): the HTTP client, URL parsing and address guards. Calls
// mvd_records and mvd_platform.
//
// The one HTTP client of the program: every peer (model servers, catalogues,
// registries) is reached through `http_request`.
//
// A request goes out exactly as given: the URL is parsed and sent in its
// normalised form, http and https only, TLS always verified, no redirect
// followed (a 3xx is the answer), no "Expect: 100-continue", the proxies of
// the environment except for this machine. A request may instead go
// through no proxy at all, be pinned to checked addresses, trust one CA
// file, cut its body at the cap instead of failing, follow redirects
// through a policy that judges every hop, and hand its head and body to
// sinks instead of holding the body. The read time-out runs from the
// start of the request until the head arrives, then again after every piece
// of data; the total time-out, when given, bounds the whole exchange from
// the start to the end of the body. A stop request from any thread ends
// the wait at once and closes the connection. An Authorization header never
// travels in clear to another machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace mvd::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The addresses a host:port may be connected to (libcurl's CURLOPT_RESOLVE):
// the connection goes to one of them and to nothing the resolver says later.
struct PinnedHost {
  std::string host;  // as in the URL, without brackets
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // "192.0.2.1", "2001:db8::1"
};

// A redirect policy's answer for one hop: follow (pinned to the addresses it
// checked, when it gives some), or stop with a text and a code that the
// request then fails with, unchanged.
struct RedirectVerdict {
  std::optional<std::string> stop;
  std::vector<PinnedHost> pins;
  std::string code;

  static RedirectVerdict follow(std::vector<PinnedHost> pins = {}) { return RedirectVerdict{std::nullopt, std::move(pins), {}}; }
  static RedirectVerdict refuse(std::string text, std::string code = {}) {
    return RedirectVerdict{std::move(text), {}, std::move(code)};
  }
};

// Called before each hop with the target URL (resolved against the current
// one) and the URLs already visited, the first one included.
using RedirectPolicy =
    std::function<RedirectVerdict(const std::string& target, const std::vector<std::string>& visited)>;

struct HttpResponse;
// Sees the final answer's status and headers before any byte of its body;
// false ends the exchange there: the answer comes back without its body,
// which is never read.
using HeadSink = std::function<bool(const HttpResponse& head)>;
// Takes each piece of the final answer's body, which is then never held in
// the answer; a text stops the exchange and the request fails with it.
using BodySink = std::function<std::optional<std::string>(std::string_view piece)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::uint64_t> body_cap;  // bytes of the answer's body
  // With body_cap: reading stops at the cap and the answer is marked
  // truncated, instead of failing as too large.
  bool truncate_at_cap = false;
  // No proxy at all, not even the environment's.
  bool no_proxy = false;
  std::vector<PinnedHost> pinned;
  // The only CA certificates trusted for this request (PEM); empty: the
  // system's.
  std::string ca_file;
  // Without a policy no redirect is followed and a 3xx is the answer. With
  // one, 301, 302, 303, 307 and 308 with a Location are followed by the
  // client (303 as GET), each hop pinned as the policy answered, the whole
  // chain inside the total time-out.
  RedirectPolicy redirect_policy;
  std::stop_token cancel;
  // The socket's receive buffer (SO_RCVBUF) in bytes, for long downloads.
  std::optional<int> receive_buffer;
  HeadSink on_head;
  BodySink on_body;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  HttpHeaders headers;      // as received, in order
  std::string body;
  bool truncated = false;  // reading stopped at the body cap
  std::string url;         // the URL that gave this answer, after redirects
  // The body's length as the library reports it; none when unknown.
  std::optional<std::uint64_t> content_length;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure : std::uint8_t {
  TimedOut,   // the connect, read or total time-out passed
  Cancelled,  // the stop token fired
  TooLarge,   // the body cap was passed
  Refused,    // refused by the client before connecting
  Redirect,   // a redirect policy stopped the request (its text unchanged)
  Transport,  // anything else, with the library's description
  Sink,       // the body sink stopped the exchange (its text unchanged)
};

struct HttpError {
  HttpFailure kind = HttpFailure::Transport;
  std::string message;
  bool after_head = false;  // the answer's head had arrived: reading the body failed
  std::string detail;       // a transport failure: the client library's own description
  // What went wrong, for whoever decides on it (the text is only shown): a
  // failed exchange's http_failure_code, kSilentExchange, a redirect
  // policy's own code; empty for a stop, a cap or a refused request.
  std::string code;
};

// The kinds of failed exchange the user is told about in words of their own.
enum class HttpFailureClass : std::uint8_t {
  Name,        // the host name did not resolve
  Connection,  // nothing accepted the connection
  Tls,         // the secure connection failed (certificate, handshake)
  TimedOut,    // the library's own time-out
  Status,      // the server answered with a status the caller refuses
  Other,
};
// The code of a failure of `kind` beside its text: the key of that text in
// the message catalog ("net.connection"...).
std::string_view http_failure_code(HttpFailureClass kind);
// The code of an exchange that stopped sending: nothing came within the read
// time-out, or the whole exchange outlasted its total time-out.
inline constexpr std::string_view kSilentExchange = "net.silent";

// The text of a failure of `kind` with `host`; `detail` is the technical
// description, which the text keeps.
using HttpFailureTexts =
    std::function<std::string(HttpFailureClass kind, std::string_view host, std::string_view detail)>;
// Installed once at start-up, before any request (the product's binder puts
// the catalog's texts here); until then a failure's text is its detail.
void install_http_failure_texts(HttpFailureTexts texts);
// The installed text of a failure, or `detail` itself when none is installed.
std::string http_failure_text(HttpFailureClass kind, std::string_view host, std::string_view detail);
// The text of an answer whose status the caller refuses, naming the host of
// `url`; `detail` (the status and what the server said) stays in it.
std::string http_status_failure_text(std::string_view url, std::string_view detail);
// The same as an Error with the code of HttpFailureClass::Status.
Error http_status_failure(std::string_view url, std::string_view detail);

class [[nodiscard]] HttpResult {
 public:
  HttpResult(HttpResponse response) : response_(std::move(response)) {}  // NOLINT
  HttpResult(HttpError error) : error_(std::move(error)) {}             // NOLINT
  bool ok() const { return response_.has_value(); }
  explicit operator bool() const { return ok(); }
  HttpResponse& value() & { return *response_; }
  const HttpResponse& value() const& { return *response_; }
  HttpResponse&& value() && { return std::move(*response_); }
  const HttpResponse* operator->() const { return &*response_; }
  const HttpError& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  std::optional<HttpResponse> response_;
  HttpError error_;
};

// A failed exchange as an Error: its text and its code.
inline Error http_error(const HttpError& error) { return Error(error.message, error.code); }

HttpResult http_request(const HttpRequest& request);

// The same exchanges on one kept connection: a caller that sends many small
// requests to one peer in a row keeps its client, and each request reuses
// the connection the last one left open (a new one when the peer closed it
// or the host differs). Same rules and time-outs as http_request; one
// request at a time.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // False when the client could not be built; its requests then fail.
  bool ok() const { return handles_ != nullptr; }
  HttpResult request(const HttpRequest& request);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view http_reason_phrase(int status);
// "<code> <reason phrase>".
std::string http_status_text(int status);

// "Réponse du serveur trop volumineuse (limite : N Mio)."
std::string http_too_large_text(std::uint64_t cap);
inline constexpr std::string_view kClearTextKeyRefused =
    "Clé API refusée : une adresse distante doit utiliser https.";

}  // namespace mvd::net
