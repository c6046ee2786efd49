// Serving the embedded page over loopback HTTP. GET serves the same asset
// table and path rules as the window's scheme handler; POST /ipc carries
// one call {"cmd", "args"} to the dispatcher and answers {"ok", "value"} or
// {"ok": false, "error"} once the command has answered. Every /ipc request
// must carry the token of this run in X-Mvd-Token: the server is reachable
// by any local process and by pages in any local browser, and the token is
// what keeps them from calling the program's commands.
#include "serve.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/asset_provider.hpp"
#include "config/asset_table.hpp"
#include "config/shell_config.hpp"
#include "dialog_stand_in.hpp"
#include "ipc/command_call.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/past_ascii.hpp"
#include "records/json/writer.hpp"
#include "stores/history_prefetch.hpp"

namespace mvd::tools {
namespace {

constexpr std::string_view kTokenHeader = "X-Mvd-Token";
constexpr std::string_view kCallIdHeader = "X-Mvd-Call-Id";
constexpr std::string_view kTokenParam = "mvd-bridge";
// A command may run long (a model's answer); the wait still has a bound.
constexpr auto kCallLimit = std::chrono::minutes(15);
// Answers from this size on are sent as ASCII, as the window sends them.
constexpr std::size_t kAsciiAnswerMin = 64 * 1024;

std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// The window's policy, except that the page may reach its own origin: that
// is where this bridge lives.
std::string serve_policy() {
  std::string policy(config::kSecurityPolicy);
  const std::string_view none = "connect-src 'none'";
  if (const auto at = policy.find(none); at != std::string::npos) policy.replace(at, none.size(), "connect-src 'self'");
  return policy;
}

// The id the page's bridge gave its call in X-Mvd-Call-Id, when it reads
// back the same as a JavaScript number (digits, no leading zero, at most
// 15 of them); else empty.
std::string call_id(const std::string& given) {
  const bool digits = !given.empty() && given.size() <= 15 && (given.size() == 1 || given[0] != '0') &&
                      std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? given : std::string();
}

// {"ok":...}, or with the call's id first, {"id":N,"ok":...}, which the
// page's bridge hands on as it came; `members` follow the value or the
// error (the reason code, the notices).
std::string answer_body(bool ok, std::string json_text, const std::string& id = {}, std::string_view members = {}) {
  if (json_text.empty()) json_text = "null";
  std::string head = id.empty() ? "{" : "{\"id\":" + id + ",";
  head += ok ? "\"ok\":true,\"value\":" : "\"ok\":false,\"error\":";
  // In place: a large answer (a long chat history) is not copied again.
  json_text.insert(0, head);
  json_text += members;
  json_text += '}';
  return json_text;
}

std::string error_body(std::string_view text) {
  std::string error;
  json::append_escaped(error, text);
  return answer_body(false, error);
}

// One pending call: the responder's sink fills it from whichever thread
// ends the call.
struct PendingAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ipc::CommandAnswer> answer;
};

class PageServer {
 public:
  PageServer(ipc::Dispatcher& dispatcher, std::string token, ServeOptions options)
      : dispatcher_(dispatcher),
        token_(std::move(token)),
        options_(std::move(options)),
        assets_(config::embedded_assets()),
        policy_(serve_policy()) {}

  httplib::Server& http() { return server_; }

  void route() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_payload_max_length(64u << 20);
    // One request a connection: a connection kept open would be closed by
    // its idle limit just as Chromium sends the next call on it, and a call
    // (a POST) is not sent again.
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
    server_.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) { serve_call(req, res); });
  }

  void stop() {
    stopping_ = true;
    server_.stop();
  }

 private:
  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    // The raw path, so the asset rules decode it exactly as the window does.
    std::string_view path = req.target;
    if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    std::optional<config::ServedAsset> served = config::serve_request_path(assets_, path);
    if (!served) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (served->html) {
      // A page starts: its history is read while it loads, as the window
      // reads it while it opens.
      prefetch_history();
      res.set_header("Content-Security-Policy",
                     config::content_security_policy(policy_, assets_.script_hashes(served->key)));
    }
    res.set_header("Cache-Control", "no-store");
    // Given with its length, httplib sends the asset as it is: its brotli,
    // at the highest quality on every request, held the page's script back
    // for a second or more over loopback, which the window's own scheme
    // never spends.
    auto bytes = std::make_shared<const std::string>(std::move(served->bytes));
    res.set_content_provider(bytes->size(), std::string(served->mime_type),
                             [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(bytes->data() + offset, length);
                             });
  }

  void serve_call(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!same_token(req.get_header_value(std::string(kTokenHeader)), token_)) {
      res.status = 403;
      res.set_content(error_body("bridge token required"), "application/json");
      return;
    }
    Result<json::Value> parsed = json::parse(req.body);
    const std::string* cmd = parsed.ok() && parsed.value().is_object() ? parsed.value().get_string("cmd") : nullptr;
    if (cmd == nullptr) {
      res.status = 400;
      res.set_content(error_body("a call is a JSON object with a string \"cmd\""), "application/json");
      return;
    }
    // The window shell's own version query; the other shell operations
    // (dialogs, window control) have no window here.
    const std::string id = call_id(req.get_header_value(std::string(kCallIdHeader)));
    if (*cmd == "app:version") {
      std::string version;
      json::append_escaped(version, config::kVersionText);
      res.set_content(answer_body(true, version, id), "application/json");
      return;
    }
    if (auto chosen = answer_file_dialog(*cmd, parsed.value(), options_.dialog_answer)) {
      res.set_content(answer_body(true, *chosen, id), "application/json; charset=utf-8");
      return;
    }
    ipc::CommandCall call = ipc::command_call_from_json(*cmd, parsed.value().as_object().find("args"));
    auto pending = std::make_shared<PendingAnswer>();
    call.responder = ipc::CommandResponder([pending](ipc::CommandAnswer answer) {
      {
        std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
      }
      pending->cv.notify_all();
    });
    {
      std::lock_guard lock(dispatch_mutex_);
      dispatcher_.dispatch_or_reject(std::move(call));
    }
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    std::unique_lock lock(pending->mutex);
    while (!pending->answer && !stopping_) {
      if (pending->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    if (!pending->answer) {
      res.status = 504;
      res.set_content(error_body("the command did not answer in time"), "application/json");
      return;
    }
    // With the charset named, httplib leaves the answer uncompressed: over
    // loopback, brotli on a large answer (a long chat history) costs seconds
    // that the window's own scheme never spends.
    // The body is moved in (set_content would copy it).
    res.body = answer_body(pending->answer->ok, std::move(pending->answer->json), id, ipc::envelope_members(*pending->answer));
    // A large answer past ASCII goes as the window sends it: as ASCII, which
    // the page's engine keeps one byte a character.
    if (res.body.size() >= kAsciiAnswerMin && platform::is_valid_utf8(res.body)) {
      const auto high = std::find_if(res.body.begin(), res.body.end(), [](char b) { return (b & 0x80) != 0; });
      if (high != res.body.end())
        res.body = json::escaped_past_ascii(res.body, static_cast<std::size_t>(high - res.body.begin()));
    }
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json; charset=utf-8");
  }

  ipc::Dispatcher& dispatcher_;
  const std::string token_;
  const ServeOptions options_;
  config::AssetProvider assets_;
  const std::string policy_;
  httplib::Server server_;
  std::mutex dispatch_mutex_;
  std::atomic<bool> stopping_{false};
};

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int serve_page(ipc::Dispatcher& dispatcher, std::FILE* out, const ServeOptions& options) {
  // The signals go to one waiting thread, which stops the server; every
  // thread started from here on inherits the mask.
  block_stop_signals();
  const sigset_t signals = stop_signals();

  std::optional<std::string> token = random_token();
  if (!token) {
    std::fputs("mvd-ipc: no random bytes for the bridge token\n", stderr);
    return 1;
  }
  PageServer server(dispatcher, *token, options);
  server.route();
  const int port = server.http().bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("mvd-ipc: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::fprintf(out, "http://127.0.0.1:%d/#%s=%s\n", port, std::string(kTokenParam).c_str(), token->c_str());
  std::fflush(out);

  std::atomic<bool> listening{true};
  std::atomic<bool> signalled{false};
  std::thread waiter([&server, &listening, &signalled, signals] {
    int received = 0;
    sigwait(&signals, &received);
    if (!listening) return;
    signalled = true;
    server.stop();
  });
  const bool served = server.http().listen_after_bind();
  listening = false;
  // listen ended without a signal (a socket failure): wake the waiter.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served || signalled ? 0 : 1;
}

}  // namespace mvd::tools
