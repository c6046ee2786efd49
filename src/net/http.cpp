/*
 * Runs HTTP and HTTPS exchanges on libcurl, either one-shot or through a client that keeps its
 * connections, and turns the outcome into a response or a classed error. Both entry points check
 * the URL, then pass their handles to exchange, which runs transfer once per hop and consults the
 * caller's redirect policy between hops. During a hop curl calls on_header and on_body, which note
 * in one shared Transfer what arrived and why they ended the exchange; transfer reads those notes
 * afterwards to tell a wanted stop from a failure. Wording for network failures comes from a
 * process-wide hook kept under a mutex, with the plain detail text as the fallback.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/url.hpp"
#include "platform/ascii_text.hpp"
#include "platform/result.hpp"
#include "records/french_figures.hpp"

namespace mvd::net {
namespace {

using Clock = std::chrono::steady_clock;

// Has to run before the first curl handle is made. call_once makes threads that arrive together
// wait until the one initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// This machine never goes through a proxy; the environment's own list is
// kept after ours.
std::string no_proxy_list() {
  std::string list = "127.0.0.0/8,localhost,::1";
  const char* env = std::getenv("NO_PROXY");
  // An empty NO_PROXY counts as unset, so the lower-case name gets its turn.
  if (!env || !*env) env = std::getenv("no_proxy");
  if (env && *env) {
    // curl reads "*" as "every host" when it is the whole list, not when it is one entry among
    // others, so it replaces the list instead of being appended.
    if (std::string_view(env) == "*") return "*";
    list += ",";
    list += env;
  }
  return list;
}

// The statuses exchange follows when they carry a Location. Others in the 3xx range, such as 300
// or 304, go back to the caller as ordinary answers.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The length the server announced, not the bytes received. curl gives -1 when there was none,
// which becomes nullopt, so an announced 0 stays distinct from an unknown length.
std::optional<std::uint64_t> reported_length(CURL* h) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// State of one hop, shared by the wait loop and curl's callbacks. curl reports the same write
// error whatever made a callback stop, so the flags here are what tells the reasons apart. request
// and href are borrowed and must outlive the hop.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  const std::string* href = nullptr;
  HttpResponse response;
  // Moved forward by each header line and body chunk; the read timeout is measured from here.
  Clock::time_point last_data;
  bool too_large = false;
  bool head_seen = false;
  bool cut_at_cap = false;
  // This hop's answer is followed when it is a redirect: its head and body
  // are the client's, not the sinks'.
  bool follows = false;
  // Set once the head is complete: this answer really is a redirect to follow, where follows only
  // says that one would be followed.
  bool passing = false;
  bool head_stopped = false;
  std::optional<std::string> sink_error;
};

// The end of a head: the sinks see only the final answer's.
bool head_complete(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer; the real head follows
  const auto location = t->response.header("Location");
  // This test must match the one in exchange. If they disagreed, a sink could receive the body of
  // a redirect that is then followed, or miss the body of an answer that is returned.
  t->passing = t->follows && is_followed_redirect(static_cast<int>(status)) && location && !location->empty();
  if (t->passing || !t->request->on_head) return true;
  // The sink gets its own copy, because the status, URL and length of t->response are filled in
  // only after the transfer has ended.
  HttpResponse head;
  head.status = static_cast<int>(status);
  head.status_text = http_status_text(head.status);
  head.headers = t->response.headers;
  head.url = *t->href;
  head.content_length = reported_length(t->easy);
  if (t->request->on_head(head)) return true;
  t->head_stopped = true;
  return false;
}

// curl calls this between creating the socket and connecting it, early enough for the buffer size
// to count in the TCP window negotiation. A refused size is ignored and the connection goes ahead
// with the system's own.
int set_receive_buffer(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int size = *static_cast<const int*>(user);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return CURL_SOCKOPT_OK;
}

// curl hands over one complete header line per call, line ending included. Returning anything but
// n aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_data = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer) replaces the headers read so far.
    t->response.headers.clear();
    return n;
  }
  if (line.empty()) {
    t->head_seen = true;
    return head_complete(t) ? n : 0;  // 0 ends the exchange before the body
  }
  const auto colon = line.find(':');
  // A line without a colon is no header field; it is skipped and the exchange goes on.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated names stay as separate entries in arrival order; HttpResponse::header finds the
  // first.
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Takes a body chunk in one of three ways: to the sink, which leaves response.body empty; into the
// body up to the cap, then cut; or into the body with an overrun treated as an error. Returning 0
// for a non-empty chunk makes curl end with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_data = Clock::now();
  if (t->passing) return n;  // a followed redirect's own body
  if (t->request->on_body) {
    if (auto stop = t->request->on_body(std::string_view(data, n))) {
      t->sink_error = std::move(*stop);
      return 0;  // ends the transfer
    }
    return n;
  }
  const auto& cap = t->request->body_cap;
  if (cap && t->request->truncate_at_cap) {
    // The min keeps the unsigned subtraction from wrapping. With a cap of 10 and 8 bytes held,
    // room is 2: a chunk of 5 adds 2 bytes and ends the transfer. A chunk of exactly 2 fits, and
    // the answer counts as cut only if more bytes follow.
    const std::uint64_t room = *cap - std::min<std::uint64_t>(*cap, t->response.body.size());
    if (n > room) {
      t->response.body.append(data, static_cast<std::size_t>(room));
      t->cut_at_cap = true;
      return 0;  // ends the transfer: the rest is never read
    }
    t->response.body.append(data, n);
    return n;
  }
  // Checks the total before appending, so an overrunning chunk is not stored. A body of exactly
  // the cap is accepted. This also catches answers that announced no length.
  if (cap && t->response.body.size() + n > *cap) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Wakes the transfer's wait from whichever thread requests the stop.
struct Waker {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};
struct MultiHandle {
  CURLM* h = curl_multi_init();
  ~MultiHandle() {
    if (h) curl_multi_cleanup(h);
  }
};
// Owns a curl string list. curl copies each line into it but keeps only a pointer to the list, so
// the object must live until the transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Builds an error without a detail; a caller that knows whether the head had arrived sets
// after_head itself.
HttpError error(HttpFailure kind, std::string text, std::string_view code = {}) {
  return HttpError{kind, std::move(text), false, {}, std::string(code)};
}

// Methods for which even an empty body is declared, so that the request carries a length of 0. The
// comparison is case-sensitive.
bool method_sends_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

std::string_view http_reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// 404 gives "404 Not Found"; a status missing from the table, such as 306, gives "306 <unknown
// status code>".
std::string http_status_text(int status) { return std::to_string(status) + " " + std::string(http_reason_phrase(status)); }

namespace {

// The lock and the hook are function-local statics, created on first use, so callers do not depend
// on the initialisation order of other source files.
std::mutex& failure_texts_lock() {
  static std::mutex lock;
  return lock;
}
HttpFailureTexts& failure_texts() {
  static HttpFailureTexts texts;
  return texts;
}

// Sorts curl's codes into the classes that choose the wording and the error code. A proxy name
// that does not resolve counts as a connection failure, since the name at fault is not the
// requested host.
HttpFailureClass failure_class_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return HttpFailureClass::Name;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpFailureClass::Connection;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailureClass::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpFailureClass::Tls;
    default: return HttpFailureClass::Other;
  }
}

}  // namespace

std::string_view http_failure_code(HttpFailureClass kind) {
  switch (kind) {
    case HttpFailureClass::Name: return "net.name";
    case HttpFailureClass::Connection: return "net.connection";
    case HttpFailureClass::Tls: return "net.tls";
    case HttpFailureClass::TimedOut: return "net.timeout";
    case HttpFailureClass::Status: return "net.status";
    case HttpFailureClass::Other: break;
  }
  return "net.other";
}

void install_http_failure_texts(HttpFailureTexts texts) {
  std::lock_guard hold(failure_texts_lock());
  failure_texts() = std::move(texts);
}

// The hook is copied under the lock and called outside it. Called with the lock held, a hook that
// came back to this function or to install_http_failure_texts would deadlock. With no hook
// installed, the detail is returned as it is.
std::string http_failure_text(HttpFailureClass kind, std::string_view host, std::string_view detail) {
  HttpFailureTexts texts;
  {
    std::lock_guard hold(failure_texts_lock());
    texts = failure_texts();
  }
  return texts ? texts(kind, host, detail) : std::string(detail);
}

// A URL that does not parse still yields a text, with an empty host passed to the hook.
std::string http_status_failure_text(std::string_view url, std::string_view detail) {
  const auto parsed = parse_url(url);
  return http_failure_text(HttpFailureClass::Status, parsed.ok() ? parsed->host : std::string(), detail);
}

Error http_status_failure(std::string_view url, std::string_view detail) {
  return Error(http_status_failure_text(url, detail), std::string(http_failure_code(HttpFailureClass::Status)));
}

std::string http_too_large_text(std::uint64_t cap) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::string limit;
  // Whole mebibytes print without decimals: 10485760 gives "10". Other caps go through
  // decimal_comma with one decimal, as 1572864 does with the value 1.5.
  if (cap % kMiB == 0) {
    limit = std::to_string(cap / kMiB);
  } else {
    limit = decimal_comma(static_cast<double>(cap) / kMiB, 1);
  }
  return "Réponse du serveur trop volumineuse (limite : " + limit + " Mio).";
}

namespace {

// The refusals that come before any connection; the URL in its sent form.
Result<std::string> checked_url(const HttpRequest& request) {
  auto url = parse_url(request.url);
  if (!url.ok()) return Error("URL invalide : " + url.message());
  if (url->scheme != "http" && url->scheme != "https")
    return Error("URL refusée : seules les adresses http et https sont acceptées.");
  if (url->host_kind == HostKind::None || url->host_kind == HostKind::Empty)
    return Error("URL refusée : l'adresse n'a pas d'hôte.");
  // An Authorization header over plain http is accepted only towards a loopback host; elsewhere
  // the key would cross the network readable.
  const bool has_key = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& h) { return platform::ascii_iequal(h.first, "Authorization"); });
  if (has_key && url->scheme == "http" && !is_loopback_host(*url)) return Error(std::string(kClearTextKeyRefused));
  return url->href();
}

// One exchange on the given handles. keep_connection leaves the connection
// in the multi handle's pool for the next exchange on the same handles.
HttpResult transfer(CURL* h, CURLM* multi_h, const HttpRequest& request, const std::string& href,
                    bool keep_connection, const std::vector<PinnedHost>& pins,
                    std::optional<Clock::time_point> deadline, bool follows) {
  // Declared before the options that point at them.
  Transfer t;
  t.request = &request;
  t.easy = h;
  t.href = &href;
  t.follows = follows;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_URL, href.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to exchange, so that the policy sees each target before anything is sent to
  // it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.no_proxy) {
    // An empty proxy string also makes curl ignore the proxy variables of the environment. In the
    // other branch those variables still apply, except to the hosts in the list.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  // Keeps curl from using signals for its timeouts, which would disturb the other threads of the
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (request.receive_buffer) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, set_receive_buffer);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &*request.receive_buffer);
  }
  // A pinned exchange never rides a connection made to another address.
  const bool pinned = !pins.empty();
  // Reuse is barred both ways for a pinned exchange: its connection is closed afterwards here, and
  // FRESH_CONNECT keeps it from taking one out of the pool.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, keep_connection && !pinned ? 0L : 1L);
  if (pinned) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  HeaderList resolve;
  for (const auto& pin : pins) {
    // curl expects host:port:address,address. IPv6 addresses are put in brackets, so ::1 becomes
    // [::1], because their colons would otherwise blend with the separators.
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      if (i) entry += ",";
      const bool v6 = pin.addresses[i].find(':') != std::string::npos;
      entry += v6 ? "[" + pin.addresses[i] + "]" : pin.addresses[i];
    }
    resolve.add(entry);
  }
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    // Clears curl's default certificate directory, so that the authorities it holds are not
    // accepted beside those in the given file.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Lets curl refuse an announced length above the cap before reading the body. Left out when
  // truncating, since the same announcement would then fail an answer that should only be cut.
  if (request.body_cap && !request.truncate_at_cap) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_cap));
  // At least 1 ms, because curl takes 0 as "use the default timeout".
  if (request.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout->count())));

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.body.empty()) {
    // POST needs no override: setting POSTFIELDS already selects it. Other methods keep their own
    // name even when they carry a body.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method_sends_body(method) || !request.body.empty()) {
      // The explicit size lets the body hold zero bytes. curl does not copy the data given through
      // POSTFIELDS, so request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  HeaderList headers;
  // In curl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove the
  // header.
  for (const auto& [name, value] : request.headers) headers.add(value.empty() ? name + ";" : name + ": " + value);
  // Removes the "Expect: 100-continue" that curl may add to larger bodies, and with it the pause
  // for the server's go-ahead.
  headers.add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  curl_multi_add_handle(multi_h, h);
  std::optional<HttpError> failure;
  CURLcode done = CURLE_OK;
  bool finished = false;
  // The silence clock starts before the connection is made, so the read timeout covers connecting
  // too. It restarts at each hop, unlike the deadline.
  t.last_data = Clock::now();
  {
    // Scoped to the loop: its destructor waits for a callback running on another thread, so no
    // wake-up can reach the multi handle after this block. A stop requested earlier fires at once
    // and is seen by the check inside the loop.
    std::stop_callback wake(request.cancel, Waker{multi_h});
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(multi_h, &running) != CURLM_OK) {
        failure = error(HttpFailure::Transport, "Client HTTP indisponible.");
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_h, &queued))
        if (msg->msg == CURLMSG_DONE) {
          done = msg->data.result;
          finished = true;
        }
      // Tested before cancellation and the timeouts, so an exchange that has just completed keeps
      // its result.
      if (finished) break;
      if (request.cancel.stop_requested()) {
        failure = error(HttpFailure::Cancelled, "cancelled");
        break;
      }
      int wait_ms = 60000;
      if (request.read_timeout) {
        // The cast drops fractions, so less than 1 ms left counts as expired. With a 30 s limit
        // and the last data 12 s ago, left is 18000 and shortens the 60000 ms wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            t.last_data + *request.read_timeout - Clock::now());
        if (left.count() <= 0) {
          failure = error(HttpFailure::TimedOut,
                          "Aucune donnée reçue depuis " + seconds_text(request.read_timeout->count()) + ".",
                          kSilentExchange);
          break;
        }
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
      }
      // A deadline exists only when total_timeout is set, which is why the error text can read
      // that option without a test.
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          failure = error(HttpFailure::TimedOut,
                          "Échange non terminé après " + seconds_text(request.total_timeout->count()) + ".",
                          kSilentExchange);
          break;
        }
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
      }
      curl_multi_poll(multi_h, nullptr, 0, wait_ms, nullptr);
    }
  }
  // An exchange cut short leaves its connection mid-answer: it is closed
  // with the handle's removal rather than kept.
  curl_multi_remove_handle(multi_h, h);
  // The reasons are tested from the most specific to the least: the loop's own failure, the sink's
  // refusal, the wanted stops, the cap, then curl's code. Testing curl's code first would report a
  // deliberate stop as a transport error.
  if (failure) {
    failure->after_head = t.head_seen;
    return std::move(*failure);
  }
  if (t.sink_error) {
    HttpError e = error(HttpFailure::Sink, std::move(*t.sink_error));
    e.after_head = true;
    return e;
  }
  // The head sink ended the exchange: the answer stands without its body.
  if (t.head_stopped && done == CURLE_WRITE_ERROR) done = CURLE_OK;
  // Reaching the cap is a success here; truncated tells the caller that the body is incomplete.
  if (t.cut_at_cap && done == CURLE_WRITE_ERROR) {
    done = CURLE_OK;
    t.response.truncated = true;
  }
  if (t.too_large || done == CURLE_FILESIZE_EXCEEDED)
    return error(HttpFailure::TooLarge, http_too_large_text(request.body_cap.value_or(0)));
  if (done != CURLE_OK) {
    // errbuf usually says more than the generic text, but curl may leave it empty.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done));
    const auto url = parse_url(href);
    const std::string host = url.ok() ? url->host : std::string();
    const HttpFailureClass kind = failure_class_of(done);
    HttpError e = error(done == CURLE_OPERATION_TIMEDOUT ? HttpFailure::TimedOut : HttpFailure::Transport,
                        http_failure_text(kind, host, detail), http_failure_code(kind));
    e.detail = std::move(detail);
    e.after_head = t.head_seen;
    return e;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  t.response.status_text = http_status_text(t.response.status);
  t.response.url = href;
  t.response.content_length = reported_length(h);
  // The list is freed on return while the handle lives on, so the handle must not keep pointing at
  // it.
  if (resolve.list) curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  return std::move(t.response);
}

// The scheme counts: going from http to https on the same host is already another origin.
bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

// One request with its redirects, each hop on the same handles after a
// reset. Without a policy this is one exchange.
HttpResult exchange(CURL* h, CURLM* multi_h, const HttpRequest& request, bool keep_connection) {
  auto href = checked_url(request);
  if (!href.ok()) return error(HttpFailure::Refused, href.message());
  // Taken once, before the first hop, so the total timeout covers the whole redirect chain.
  const std::optional<Clock::time_point> deadline =
      request.total_timeout ? std::optional<Clock::time_point>(Clock::now() + *request.total_timeout) : std::nullopt;
  if (!request.redirect_policy)
    return transfer(h, multi_h, request, *href, keep_connection, request.pinned, deadline, false);

  // A working copy, since redirects change the method, body, headers and URL while the caller's
  // request stays as it was.
  HttpRequest hop = request;
  hop.redirect_policy = nullptr;
  std::vector<PinnedHost> pins = request.pinned;
  std::vector<std::string> visited{*href};
  std::string current = *href;
  for (;;) {
    HttpResult result = transfer(h, multi_h, hop, current, keep_connection, pins, deadline, true);
    if (!result.ok()) return result;
    const auto location = result->header("Location");
    // Without a usable Location a redirect status is a final answer, and the sinks have already
    // received it as one.
    if (!is_followed_redirect(result->status) || !location || location->empty()) return result;
    auto here = parse_url(current);
    auto next = here.ok() ? resolve_url(*here, *location) : Result<Url>(Error(here.message()));
    if (!next.ok()) {
      const std::string host = here.ok() ? here->host : std::string();
      return error(HttpFailure::Transport,
                   http_failure_text(HttpFailureClass::Other, host, "redirect location is not a valid URL: " + next.message()),
                   http_failure_code(HttpFailureClass::Other));
    }
    // A fragment is not sent to servers; without it, "/a#x" and "/a" are the same target in the
    // visited list.
    next->fragment.reset();
    const std::string target = next->href();
    // The loop has no hop limit of its own. The policy receives the URLs already requested, the
    // first one included, so that it can stop cycles and long chains.
    RedirectVerdict verdict = request.redirect_policy(target, visited);
    if (verdict.stop) return error(HttpFailure::Redirect, std::move(*verdict.stop), verdict.code);
    // After a 303 a POST continues as a GET without a body. The other statuses, 301 and 302
    // included, repeat the method and the body.
    if (result->status == 303 && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    // Credentials stay with the origin they were given for.
    if (!same_origin(*here, *next))
      std::erase_if(hop.headers, [](const auto& header) {
        return platform::ascii_iequal(header.first, "Authorization") || platform::ascii_iequal(header.first, "Cookie");
      });
    hop.url = target;
    // Runs after the credentials were dropped, so a redirect from https to plain http is not
    // refused over a key that is no longer sent. A refusal here is reported as a redirect failure.
    auto checked = checked_url(hop);
    if (!checked.ok()) return error(HttpFailure::Redirect, checked.message());
    visited.push_back(target);
    current = *checked;
    // The next hop uses only the pins the policy gave for it; those of the previous hop do not
    // carry over.
    pins = std::move(verdict.pins);
    // Clears the options of this hop, such as the method override and the body, before the next
    // one sets its own. Connections survive the reset.
    curl_easy_reset(h);
  }
}

}  // namespace

// One-shot form: both handles end with the call, so no connection is kept for a later request.
HttpResult http_request(const HttpRequest& request) {
  if (request.cancel.stop_requested()) return error(HttpFailure::Cancelled, "cancelled");
  if (auto href = checked_url(request); !href.ok()) return error(HttpFailure::Refused, href.message());
  global_init();
  EasyHandle easy;
  MultiHandle multi;
  if (!easy.h || !multi.h) return error(HttpFailure::Transport, "Client HTTP indisponible.");
  return exchange(easy.h, multi.h, request, false);
}

// The easy handle goes before the multi handle that holds its connections.
struct HttpClient::Handles {
  MultiHandle multi;
  EasyHandle easy;
};

HttpClient::HttpClient() {
  global_init();
  auto handles = std::make_unique<Handles>();
  // handles_ stays null when either handle could not be made; request then reports the client as
  // unavailable.
  if (handles->easy.h && handles->multi.h) handles_ = std::move(handles);
}

// Defaulted here because destroying or moving handles_ needs the complete Handles type, which only
// this source file defines.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Reuses the handles from call to call, so a later request to the same server can skip connecting
// again. A client that was moved from has no handles and gets the transport error.
HttpResult HttpClient::request(const HttpRequest& request) {
  if (request.cancel.stop_requested()) return error(HttpFailure::Cancelled, "cancelled");
  if (auto href = checked_url(request); !href.ok()) return error(HttpFailure::Refused, href.message());
  if (!handles_) return error(HttpFailure::Transport, "Client HTTP indisponible.");
  // The options of the last exchange go; its connection stays in the pool.
  curl_easy_reset(handles_->easy.h);
  return exchange(handles_->easy.h, handles_->multi.h, request, true);
}

}  // namespace mvd::net
