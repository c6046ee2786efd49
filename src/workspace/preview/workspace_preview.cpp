/*
 * Runs at most four static file servers, one per workspace root, in a table keyed by the root's
 * real path. workspace_preview_start puts the entry page through resolve_preview_request, as each
 * request is later, then reuses the root's server or detaches a new accept_loop. The loop gives
 * each connection a thread, where handle_request resolves the target, read_preview_file opens and
 * reads it, and one answer is sent. The registry mutex guards the table, and a shared atomic flag
 * tells a loop to end. Stopping raises that flag and drops the entry without waiting for the
 * thread.
 */
#include "workspace/preview/workspace_preview.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/url.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"
#include "platform/process_output.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/preview/http_head.hpp"

namespace mvd::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxServers = 4;
// Per server, since each accept_loop has its own counter. With 16 connections live, the next one
// is closed without an answer.
constexpr std::uint64_t kMaxConnections = 16;
// A file of exactly 16 MiB is served. The size is tested before the read and again after it.
constexpr std::uintmax_t kMaxFileBytes = 16u * 1024 * 1024;
constexpr auto kIdleWait = std::chrono::milliseconds(25);

// One running server. The stop pointer is also its identity: forget_entry compares it to tell this
// server from a later one for the same root.
struct Entry {
  fs::path root;
  std::shared_ptr<std::atomic<bool>> stop;
  unsigned short port = 0;
};

// workspace_preview_start holds it from the lookup to the insertion, so two starts for one root
// cannot create two servers.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, Entry>& registry() {
  static auto* table = new std::map<fs::path, Entry>();  // outlives detached threads at exit
  return *table;
}

std::mutex& seams_mutex() {
  static std::mutex m;
  return m;
}
PreviewServerSeams& seams() {
  static auto* s = new PreviewServerSeams();
  return *s;
}
// Returns a copy, so a hook runs without the lock and may be replaced meanwhile.
PreviewServerSeams current_seams() {
  std::lock_guard lock(seams_mutex());
  return seams();
}

// Resolves links and dots, so different spellings of one folder give the same registry key. With a
// null buffer realpath allocates the result, which must go back through free. A missing path gives
// none.
std::optional<fs::path> real_path_of(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters read as one byte value, as a radix-16 parse of them does
// (a leading "+" with one digit included).
std::optional<unsigned char> hex_pair(char a, char b) {
  const int lo = hex_digit(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return static_cast<unsigned char>(lo);
  const int hi = hex_digit(a);
  if (hi < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// A list of what may be served: none means refusal, not a generic type. Connection threads share
// the table, which is built once under the language's guard for static locals and only read
// afterwards.
std::optional<std::string_view> content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view> kTypes = {
      {"html", "text/html; charset=utf-8"},       {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},         {"json", "application/json"},
      {"wasm", "application/wasm"},               {"png", "image/png"},
      {"jpg", "image/jpeg"},                      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                       {"webp", "image/webp"},
      {"svg", "image/svg+xml"},                   {"ico", "image/x-icon"},
      {"woff", "font/woff"},                      {"woff2", "font/woff2"},
      {"mp3", "audio/mpeg"},                      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},                       {"mp4", "video/mp4"}};
  const std::string ext = file.extension().native();
  if (ext.size() < 2 || !platform::is_valid_utf8(ext)) return std::nullopt;
  const auto it = kTypes.find(ascii_lower(ext.substr(1)));
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

struct FileAnswer {
  std::string bytes;
  // Points at a literal from content_type's table, so it stays valid after the file and its path
  // are gone.
  std::string_view type;
};

// The error texts steer the status: handle_request turns "Not found" into a 404 and any other text
// into a 403.
Result<FileAnswer> read_preview_file(const fs::path& root, const fs::path& file) {
  // Binding to a member of the returned copy keeps the whole copy alive until the if statement
  // ends.
  if (const auto& hook = current_seams().before_open) hook(file);
  // Opened and checked again on the descriptor's own path: a link swapped
  // in since the resolution cannot lead out of the root.
  auto opened = open_file_within_root(root, file);
  if (!opened) return Error(opened.message() == "file is absent" ? "Not found" : "Forbidden");
  // Judged again on the opened file, because the earlier check was made on a path that may have
  // changed since.
  const auto type = content_type(opened->file.full);
  if (!type) return Error("Forbidden");
  auto fd = open_for_reading(*opened);
  if (!fd) return Error("Not found");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error("Not found");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return Error("Too large");
  auto bytes = read_at_most(fd->get(), kMaxFileBytes + 1, static_cast<std::size_t>(st.st_size));
  if (!bytes) return Error("Not found");
  // The file can grow after fstat. The read asks for one byte over the limit, so growth shows up
  // here and is refused instead of cut.
  if (bytes->size() > kMaxFileBytes) return Error("Too large");
  return FileAnswer{std::move(*bytes), *type};
}

// For a HEAD request the length still describes the body that a GET would get; only the body
// itself is left out.
std::string answer(std::string_view status, std::string_view type, std::string_view body, bool head_only) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

// The whole value must match, port included: on port 4000 "localhost:4000" passes, while a bare
// "localhost" does not. A head without a Host line is refused too.
bool host_matches(const std::vector<std::string_view>& lines, unsigned short port) {
  const std::string ours_ip = "127.0.0.1:" + std::to_string(port);
  const std::string ours_name = "localhost:" + std::to_string(port);
  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon != 4 || ascii_lower(line.substr(0, 4)) != "host") continue;
    const std::string value = ascii_lower(trim_ascii(line.substr(colon + 1)));
    if (value == ours_ip || value == ours_name) return true;
  }
  return false;
}

std::string handle_request(int fd, const fs::path& root, unsigned short port) {
  // Bounds one blocked receive or send to two seconds, because a stuck thread keeps one of the
  // server's 16 places.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const RequestHead head = read_request_head(fd, HeadLimits{});
  if (head.end == HeadEnd::Capped)
    return answer("431 Request Header Fields Too Large", "text/plain", "Headers too large", false);
  // A head that was cut short by a close, a time-out or an error gets no answer at all; the caller
  // just closes.
  if (head.end != HeadEnd::Complete) return {};
  const std::string text = platform::decode_utf8_lossy(head.bytes);
  const auto lines = head_lines(text);
  std::string method, target;
  if (!lines.empty()) {
    std::string_view first = lines.front();
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < first.size() && words.size() < 2) {
      while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
      std::size_t j = i;
      while (j < first.size() && !std::isspace(static_cast<unsigned char>(first[j]))) ++j;
      if (j > i) words.push_back(first.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) method = words[0];
    if (words.size() > 1) target = words[1];
  }
  // Settled before the refusals, so that a refused HEAD request gets no body either.
  const bool head_only = method == "HEAD";
  if (!host_matches(lines, port)) return answer("403 Forbidden", "text/plain", "Forbidden", head_only);
  if (target.empty() || target.front() != '/' || (method != "GET" && method != "HEAD"))
    return answer("403 Forbidden", "text/plain", "Forbidden", head_only);
  auto file = resolve_preview_request(root, target);
  // An error from the resolution is carried over as the read's error, so both stages end in the
  // same answer below.
  Result<FileAnswer> read = file ? read_preview_file(root, *file) : Result<FileAnswer>(file.error());
  if (read) return answer("200 OK", read->type, read->bytes, head_only);
  const std::string& why = read.message();
  return answer(why == "Not found" ? "404 Not Found" : "403 Forbidden", "text/plain", why, head_only);
}

// The thread is detached and may outlive the loop, so it takes its own copy of the root and a
// shared hold on the counter.
void serve_connection(int fd, fs::path root, unsigned short port, std::shared_ptr<std::atomic<std::uint64_t>> live) {
  const std::string out = handle_request(fd, root, port);
  if (!out.empty()) send_and_finish(fd, out);
  ::close(fd);
  // Last on purpose: the place is given back only after the descriptor is closed.
  live->fetch_sub(1);
}

// These errors pass by themselves or once descriptors and memory are free again, so the loop waits
// and tries again. Any other, such as EBADF, ends the server.
bool transient_accept_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EMFILE ||
         err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO;
}

// Removes the loop's own entry, not one a later start made for the root.
void forget_entry(const fs::path& root, const std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(root);
  // After a stop and a new start, the old loop may still fail late. Its flag then differs from the
  // one in the table, and the new server's entry stays.
  if (it != registry().end() && it->second.stop == stop) registry().erase(it);
}

// Owns the listener and closes it however the loop ends. When it is stopped by the flag, the entry
// has already been removed by whoever raised it.
void accept_loop(int listener, fs::path root, unsigned short port, std::shared_ptr<std::atomic<bool>> stop) {
  auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Read once, so a seam set later affects only servers started after it.
  const auto accept_seam = current_seams().accept;
  while (!stop->load()) {
    const int fd = accept_seam ? accept_seam(listener) : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      if (transient_accept_error(err)) {
        // The idle wait ends early when a connection arrives; stop is seen
        // within one wait either way.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kIdleWait.count())) < 0) std::this_thread::sleep_for(kIdleWait);
        continue;
      }
      forget_entry(root, stop);  // a dead server is never listed as running
      break;
    }
    // The place is taken before the thread exists; fetch_add returns the earlier count, so 15 is
    // accepted as the 16th and 16 is turned away.
    if (live->fetch_add(1) >= kMaxConnections) {
      live->fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread(serve_connection, fd, root, port, live).detach();
    } catch (const std::system_error&) {
      // serve_connection never ran, so its two duties, giving back the place and closing the
      // socket, fall to the loop.
      live->fetch_sub(1);
      ::close(fd);
      forget_entry(root, stop);
      break;
    }
  }
  ::close(listener);
}

std::string root_url(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

// Decodes once, checks the text, then checks the disk. The result is a regular file of a listed
// type inside the root, with its links resolved. Unlike a lenient decoder, it refuses a broken
// escape: "/a%2" is a "Bad URL".
Result<fs::path> resolve_preview_request(const fs::path& root, std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      decoded.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return Error("Bad URL");
    const auto byte = hex_pair(target[i + 1], target[i + 2]);
    if (!byte) return Error("Bad URL");
    decoded.push_back(static_cast<char>(*byte));
    i += 2;
  }
  if (!platform::is_valid_utf8(decoded)) return Error("Bad URL");
  // The explicit length is needed because the set contains a NUL, which would otherwise end it
  // after the backslash.
  if (decoded.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) return Error("Forbidden");
  std::string_view rest = decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Tests the first character of each segment. For "a/.git/x" the second round starts at 2, finds
  // the dot and refuses. Empty segments, as in "a//b", pass. As decoding came first, "%2e%2e" is
  // caught too.
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    if (end > start && rest[start] == '.') return Error("Forbidden");  // ".", ".." and hidden names
    start = end + 1;
  }
  // rest has lost its leading slashes; joining an absolute path would replace the root instead of
  // extending it.
  fs::path joined = rest.empty() ? root / "index.html" : root / fs::path(std::string(rest));
  struct stat st {};
  if (::stat(joined.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) joined /= "index.html";
  const auto full = real_path_of(joined);
  if (!full) return Error("Not found");
  // Made on the resolved path, so a link inside the root that points outside it is refused
  // although its text looked fine.
  if (!path_within_root(root, *full) || ::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !content_type(*full))
    return Error("Forbidden");
  return *full;
}

// Starting a root that already runs adds no server: the answer carries the running port and the
// URL of the page asked for now.
Result<PreviewStatus> workspace_preview_start(std::string_view workspace, std::string_view entry) {
  const auto root = real_path_of(fs::path(std::string(workspace)));
  if (workspace.empty() || !root) return Error("Dossier de démo introuvable.");
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("Choisis un dossier.");
  std::string page = "index.html";
  if (!trim_ascii(entry).empty()) {
    std::string_view e = entry;
    while (!e.empty() && e.front() == '/') e.remove_prefix(1);
    page = std::string(e);
  }
  const auto file = resolve_preview_request(*root, "/" + page);
  if (!file) return Error("La page HTML demandée n’est pas lisible dans ce projet.");
  const std::string ext = file->extension().native();
  if (ext != ".html" && ext != ".htm") return Error("Choisis une page HTML.");

  // Taken after the page checks, which keeps that disk work outside the lock, and held to the end
  // so that the iterator stays valid.
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(*root);
  if (it == registry().end()) {
    // Tested only for a new root, so reusing a server still works when four are running.
    if (registry().size() >= kMaxServers) return Error("Arrête une démo avant d’en ouvrir une autre.");
    const Listener l = listen_loopback(true);
    if (!l.ok) {
      switch (l.failed_at) {
        case ListenStep::Bind: return Error("Port local indisponible.");
        case ListenStep::Port: return Error("Port indisponible.");
        case ListenStep::NonBlocking: return Error("Serveur indisponible.");
      }
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread(accept_loop, l.fd, *root, l.port, stop).detach();
    } catch (const std::system_error&) {
      ::close(l.fd);
      return Error("Serveur indisponible.");
    }
    // A loop that fails at once waits in forget_entry for the lock held here, so it finds this
    // entry and removes it.
    it = registry().emplace(*root, Entry{*root, stop, l.port}).first;
  }
  const unsigned short port = it->second.port;
  if (!path_within_root(*root, *file)) return Error("Page hors du projet.");
  std::string relative = workspace_relative_display(*root, *file);
  for (char& c : relative)
    if (c == '\\') c = '/';
  return PreviewStatus{path_text(*root), root_url(port) + net::percent_encode_url_path(relative), true};
}

// A root without a running server counts as success, so stopping twice does no harm while the
// folder exists.
Result<void> workspace_preview_stop(std::string_view workspace) {
  const auto root = real_path_of(fs::path(std::string(workspace)));
  if (workspace.empty() || !root) return Error("Dossier introuvable.");
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(*root);
  if (it != registry().end()) {
    // The loop sees the flag within one idle wait; connections already being served run to their
    // end.
    it->second.stop->store(true);
    registry().erase(it);
  }
  return {};
}

Result<std::vector<PreviewStatus>> workspace_preview_list() {
  std::lock_guard lock(registry_mutex());
  std::vector<PreviewStatus> out;
  for (const auto& [root, entry] : registry()) out.push_back({path_text(root), root_url(entry.port), true});
  return out;
}

json::Value preview_status_to_json(const PreviewStatus& status) { return codec::to_value(status); }

// Raises every flag before the table is cleared, since the entries are the way to reach them. It
// does not wait for the threads.
void stop_all_previews() {
  std::lock_guard lock(registry_mutex());
  for (auto& [root, entry] : registry()) entry.stop->store(true);
  registry().clear();
}

void set_preview_server_seams(PreviewServerSeams s) {
  std::lock_guard lock(seams_mutex());
  seams() = std::move(s);
}

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_workspace_preview_commands(CommandRegistry& r) {
  using namespace mvd::workspace;
  r.bind("workspace_preview_start",
         [](std::string workspace, std::string entry) { return workspace_preview_start(workspace, entry); },
         arg<std::string>("workspace"), arg<std::string>("entry"));
  r.bind("workspace_preview_stop", [](std::string workspace) { return workspace_preview_stop(workspace); },
         arg<std::string>("workspace"));
  r.bind("workspace_preview_list", [] { return workspace_preview_list(); });
}

}  // namespace mvd::ipc
