// mvd_net (src/net/): the HTTP client, URL parsing and address guards. Calls
// only mvd_platform.
//
// The one HTTP client of the program: every peer (model servers, catalogues,
// registries) is reached through `http_request`.
//
// A request goes out exactly as given: the URL is parsed and sent in its
// normalised form, http and https only, TLS always verified, no redirect
// followed (a 3xx is the answer), no "Expect: 100-continue", the proxies of
// the environment except for this machine. The read time-out runs from the
// start of the request until the head arrives, then again after every piece
// of data; the total time-out, when given, bounds the whole exchange from
// the start to the end of the body. A stop request from any thread ends
// the wait at once and closes the connection. An Authorization header never
// travels in clear to another machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvd::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::uint64_t> body_cap;  // bytes of the answer's body
  std::stop_token cancel;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  HttpHeaders headers;      // as received, in order
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailure : std::uint8_t {
  TimedOut,   // the connect, read or total time-out passed
  Cancelled,  // the stop token fired
  TooLarge,   // the body cap was passed
  Refused,    // refused by the client before connecting
  Transport,  // anything else, with the library's description
};

struct HttpError {
  HttpFailure kind = HttpFailure::Transport;
  std::string message;
};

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
