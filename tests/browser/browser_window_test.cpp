// Browser tabs in the real window: mvd-ipc --window under Xvfb, pages served
// by scripted peers on loopback, the answers and mvd-browser events read
// back line by line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "browser/page_reading.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/another_user.hpp"
#include "support/beside_internet.hpp"
#include "support/dev_dependency.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace mvd::browser {
namespace {

using namespace std::chrono_literals;

// An X server of the window's own, on a display it chose itself.
constexpr const char* kWithXvfb = MVD_SOURCE_DIR "/tests/support/with-xvfb";
#define SKIP_WITHOUT_XVFB() \
  if (!std::filesystem::exists("/usr/bin/Xvfb")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "Xvfb is not installed"

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string html(const std::string& title, const std::string& body = "") {
  return "<!doctype html><html><head><title>" + title + "</title></head><body style=\"margin:0;background:#0a0\">" +
         body + "</body></html>";
}
test::PeerReply page(std::string body) {
  test::PeerReply r = test::PeerReply::text(std::move(body));
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

// One mvd-ipc --window session.
class Window {
 public:
  // `wrapper` runs before with-xvfb (a namespace of the test's own).
  explicit Window(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {}) {
    env_.set("MVD_DATA_DIR", (home_ / "data").string())
        .set("MVD_PRIVACY_FILE", (home_ / "privacy.json").string())
        .set("HOME", home_.path().string())
        .set("XDG_RUNTIME_DIR", home_.path().string())
        .set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    // A navigation's wait ends on its events: a loaded machine may take
    // longer than the 12 s limit to start a tab's first page; each request's
    // own bound guards against a hang.
    std::vector<std::string> argv = wrapper;
    for (const char* a : {kWithXvfb, "1600x1000x24", MVD_IPC_TOOL, "--window", "--settle-on-events"}) argv.emplace_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    tool_ = std::make_unique<test::LineProcess>(argv);
    // Its first answer once the window is up; the bound only guards against a hang.
    started_ = ask("privacy_status", "{}", 120000).is_object();
  }
  bool started() const { return started_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // The answer to one request ({"ok":..,"value"/"error"}), events seen meanwhile kept.
  json::Value ask(const std::string& cmd, const std::string& args, int timeout_ms = 40000) {
    const int id = ++next_id_;
    tool_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      auto line = tool_->read_line(timeout_ms);
      if (!line) break;
      auto parsed = json::parse(*line);
      if (!parsed) continue;
      json::Value v = std::move(parsed).value();
      if (v.get("event")) {
        events.push_back(v);
        continue;
      }
      const json::Value* got = v.get("id");
      if (got && json::to_compact(*got) == std::to_string(id)) return v;
    }
    return json::Value(nullptr);
  }
  // The value of a successful answer; a failure as {"error": text}.
  static std::string error_of(const json::Value& a) {
    const std::string* e = a.is_object() ? a.get_string("error") : nullptr;
    return e ? *e : "<no error: " + json::to_compact(a) + ">";
  }
  static const json::Value& value_of(const json::Value& a) {
    static const json::Value none(nullptr);
    const json::Value* v = a.is_object() ? a.get("value") : nullptr;
    return v ? *v : none;
  }
  std::vector<json::Value> events;

 private:
  test::TempDir home_;
  test::ScopedEnv env_;
  std::unique_ptr<test::LineProcess> tool_;
  int next_id_ = 0;
  bool started_ = false;
};

// The query of the page's `path` request, once it came (120 s at most).
// Waits for the page's report; the bound only guards against a hang (a
// loaded machine starts the web process slowly).
std::string report_of(const test::ScriptedHttpPeer& site, const std::string& path = "/report") {
  for (int i = 0; i < 1200; ++i) {
    for (const auto& r : site.requests())
      if (r.path() == path) return r.query();
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// The window's command run in a mount namespace of its own where `hosts`
// stands for /etc/hosts.
std::vector<std::string> with_hosts_file(const std::filesystem::path& hosts) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()};
}

std::string open_args(const std::string& tab, const std::string& profile, const std::string& url) {
  return R"({"tabId":")" + tab + R"(","profileId":")" + profile + R"(","url":")" + url + R"("})";
}
std::string str(const json::Value& v, const char* key) {
  const std::string* s = v.is_object() ? v.get_string(key) : nullptr;
  return s ? *s : "<none>";
}
bool flag(const json::Value& v, const char* key) {
  const json::Value* b = v.is_object() ? v.get(key) : nullptr;
  return b && b->is_bool() && b->as_bool();
}

TEST(BrowserWindow, TabsOpenFailGoBackPlaceListAndClose) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest& r) {
    if (r.path() == "/two") return page(html("Deux"));
    if (r.path() == "/auth") {
      test::PeerReply p = page(html("Refus"));
      p.status = 401;
      p.headers.emplace_back("WWW-Authenticate", "Basic realm=\"x\"");
      return p;
    }
    return page(html("Un"));
  });
  test::TempDir certs;
  const auto tls_files = test::make_test_certificates(certs.path(), {"127.0.0.1"});
  test::PeerListen tls_listen;
  tls_listen.tls_cert_file = tls_files.cert_file.string();
  tls_listen.tls_key_file = tls_files.key_file.string();
  test::ScriptedHttpPeer tls(tls_listen);
  tls.set_handler([](const test::PeerRequest&) { return page(html("TLS")); });

  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  // Refusals of the policy come first, whatever the ids.
  EXPECT_EQ(Window::error_of(w.ask("browser_open", open_args("a b", "p q", "javascript:1"))),
            "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.");
  EXPECT_EQ(Window::error_of(w.ask("browser_open", open_args("a b", "p1", site.base_url() + "/"))),
            "Identifiant d’onglet invalide.");

  const json::Value opened = Window::value_of(w.ask("browser_open", open_args("t1", "p1", site.base_url() + "/")));
  EXPECT_TRUE(flag(opened, "confirmed")) << json::to_compact(opened);
  EXPECT_GT(opened.get("generation")->as_number().u64(), 0u);
  ASSERT_FALSE(w.events.empty());
  EXPECT_EQ(str(*w.events.front().get("payload"), "kind"), "open");

  const std::string refused = json::to_compact(
      Window::value_of(w.ask("browser_open", open_args("t2", "p1", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"))));
  EXPECT_NE(refused.find(R"("error":"La navigation a échoué : la connexion a été refusée. La page n’est pas ouverte.")"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find(R"("confirmed":false)"), std::string::npos);
  // The tabs' connections are resolved by their relay, which tells a name
  // with no address from a server that cannot be reached.
  const json::Value unnamed = Window::value_of(w.ask("browser_open", open_args("t5", "p1", "http://nowhere.invalid/")));
  EXPECT_EQ(str(unnamed, "error"), "La navigation a échoué : le nom du site est introuvable. La page n’est pas ouverte.");

  const json::Value cert = Window::value_of(w.ask("browser_open", open_args("t3", "p1", tls.base_url() + "/")));
  EXPECT_EQ(str(cert, "error"), "La navigation a échoué : le certificat du site n’est pas accepté. La page n’est pas ouverte.");
  EXPECT_EQ(tls.request_count(), 0u);

  const json::Value auth = Window::value_of(w.ask("browser_open", open_args("t4", "p1", site.base_url() + "/auth")));
  EXPECT_EQ(str(auth, "error"),
            "La navigation a échoué : le site demande une authentification que l’application ne transmet pas. La page "
            "n’est pas ouverte.");

  EXPECT_EQ(Window::error_of(w.ask("browser_back", R"({"tabId":"t1"})")), "Aucune page précédente.");
  const json::Value two = Window::value_of(w.ask("browser_open", open_args("t1", "p1", site.base_url() + "/two")));
  EXPECT_EQ(str(two, "url"), site.base_url() + "/two");
  EXPECT_TRUE(flag(two, "can_back"));
  // The title may follow the end of the load; the history step starts from the settled page.
  for (int i = 0; i < 600 && str(Window::value_of(w.ask("browser_state", R"({"tabId":"t1"})")), "title") != "Deux"; ++i)
    std::this_thread::sleep_for(100ms);
  const json::Value back = Window::value_of(w.ask("browser_back", R"({"tabId":"t1"})"));
  EXPECT_EQ(str(back, "url"), site.base_url() + "/");
  EXPECT_TRUE(flag(back, "confirmed"));
  EXPECT_TRUE(flag(back, "can_forward"));
  for (int i = 0; i < 600 && str(Window::value_of(w.ask("browser_state", R"({"tabId":"t1"})")), "title") != "Un"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(str(Window::value_of(w.ask("browser_forward", R"({"tabId":"t1"})")), "url"), site.base_url() + "/two");
  EXPECT_TRUE(flag(Window::value_of(w.ask("browser_reload", R"({"tabId":"t1"})")), "confirmed"));

  EXPECT_EQ(Window::error_of(w.ask("browser_open", open_args("t1", "other", site.base_url() + "/"))),
            "Cet onglet appartient à un autre profil.");
  EXPECT_EQ(Window::error_of(w.ask("browser_place",
                                   R"({"tabId":"t1","profileId":"other","x":0,"y":0,"width":800,"height":600,"visible":true})")),
            "Cet onglet appartient à un autre profil.");
  const std::string place = R"({"tabId":"t1","profileId":"p1","x":0,"y":0,"width":800,"height":600,"visible":true})";
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_place", place))), "null");
  // The placed view shows its page at the box's size. The new size reaches
  // the view at the window's next layout; the window's own page hides the
  // tabs again at each of their events it hears (it shows no browser pane
  // here), so a late event of a loaded machine's tabs is placed over again.
  json::Value shot;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    shot = Window::value_of(w.ask("browser:capture", R"({"tabId":"t1"})"));
    if (shot.is_object() && json::to_compact(*shot.get("width")) == "800") break;
    std::this_thread::sleep_for(100ms);
    w.ask("browser_place", place);
  }
  EXPECT_EQ(json::to_compact(*shot.get("width")), "800") << json::to_compact(shot);
  EXPECT_EQ(json::to_compact(*shot.get("height")), "600");
  EXPECT_FALSE(flag(shot, "stored"));
  const json::Value again = Window::value_of(w.ask("browser:capture", R"({"tabId":"t1"})"));
  EXPECT_EQ(str(again, "sha256"), str(shot, "sha256"));
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask(
                "browser_place", R"({"tabId":"t1","profileId":"p1","x":0,"y":0,"width":800,"height":10,"visible":true})"))),
            "null");

  const std::string listed = json::to_compact(Window::value_of(w.ask("browser_list", R"({"profileId":"p1"})")));
  for (const char* tab : {"t1", "t2", "t3", "t4"}) EXPECT_NE(listed.find(std::string(R"("tab_id":")") + tab), std::string::npos);
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_list", R"({"profileId":"other"})"))), "[]");

  w.events.clear();
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_close", R"({"tabId":"t1"})"))), "null");
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_close", R"({"tabId":"t1"})"))), "null");
  int closed = 0;
  for (const auto& e : w.events)
    if (str(*e.get("payload"), "kind") == "closed") ++closed;
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(Window::error_of(w.ask("browser_state", R"({"tabId":"t1"})")), "Onglet introuvable.");
}

// What a tab's web processes write for a site (its local storage, its
// cache) and the tabs' content rules are the user's alone: folders 0700,
// files 0600, under the umask the program runs with.
TEST(BrowserWindow, ATabsStorageIsTheUsersAlone) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) {
    test::PeerReply p = page(html("Stock", "<script>localStorage.setItem('k', 'v'.repeat(4096));</script>"));
    p.headers.emplace_back("Cache-Control", "max-age=3600");
    return p;
  });
  const mode_t was = ::umask(022);
  Window w;
  ::umask(was);
  ASSERT_TRUE(w.started()) << "the window did not start";
  const json::Value opened = Window::value_of(w.ask("browser_open", open_args("t1", "p1", site.base_url() + "/")));
  ASSERT_TRUE(flag(opened, "confirmed")) << json::to_compact(opened);
  // The site's value (4 096 characters, 8 KiB in UTF-16) on disk: its local
  // storage database and the log its writes go to first.
  const std::filesystem::path profile = w.home() / "data" / "browser-profiles" / "p1";
  const std::string stored = (profile / "data" / "localstorage" / ("http_127.0.0.1_" + std::to_string(site.port()) +
                                                                     ".localstorage")).string();
  const auto stored_bytes = [&] {
    std::uintmax_t n = 0;
    for (const std::string& f : {stored, stored + "-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(f, ec);
      if (!ec) n += size;
    }
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return stored_bytes() >= 8192; }, 120s)) << stored << ": " << stored_bytes();
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_close", R"({"tabId":"t1"})"))), "null");
  ASSERT_TRUE(std::filesystem::is_directory(profile));
  // The tabs' content rules beside the profiles too.
  ASSERT_TRUE(std::filesystem::is_directory(profile.parent_path() / ".content-rules"));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(profile.parent_path())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
    }
    if (S_ISREG(st.st_mode)) {
      ++files;
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
  }
  EXPECT_GT(files, 0u);
}

TEST(BrowserWindow, TabPagesCannotReachTheApplication) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer other;  // a second loopback service the page should not reach
  test::ScriptedHttpPeer site;
  const std::string other_url = other.base_url() + "/x";
  site.set_handler([&](const test::PeerRequest& r) {
    if (r.path() == "/probe") {
      // The probe runs at the load event, once the page's own image was
      // asked for: a navigation before it would cancel that request.
      return page(html("Sonde", R"(<img src="/own.png"><script>
window.addEventListener("load", () => {
const out = {};
try { out.webkit = typeof window.webkit; } catch (e) { out.webkit = "throws"; }
try { window.webkit.messageHandlers.mvd.postMessage({}); out.post = "sent"; } catch (e) { out.post = "refused"; }
window.dispatchEvent(new CustomEvent("mvd-bridge-call", {detail: {cmd: "privacy_set", args: {enabled: true}}}));
fetch("mvd://localhost/").then(() => "ok", () => "failed").then(m => {
  out.mvd = m;
  return fetch(")" + other_url + R"(").then(() => "ok", () => "failed");
}).then(m => { out.other = m; location.replace("/report?" + encodeURIComponent(JSON.stringify(out))); });
});
</script>)"));
    }
    if (r.path() == "/set") {
      test::PeerReply p = page(html("Cookie"));
      p.headers.emplace_back("Set-Cookie", "mvdtest=1; Path=/");
      return p;
    }
    if (r.path() == "/dl") {
      test::PeerReply p = test::PeerReply::text("secret download");
      p.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"mvd-dl.bin\""}};
      return p;
    }
    if (r.path() == "/popup") return page(html("Pop", "<script>window.open('https://pop.test/');</script>"));
    if (r.path() == "/geo")
      return page(html("Geo", "<script>Notification.requestPermission().then(p => { document.title = p; });</script>"));
    return page(html("Page"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  const std::string local = "http://localhost:" + std::to_string(site.port());
  const std::string before = json::to_compact(Window::value_of(w.ask("privacy_status", "{}")));
  w.ask("browser_open", open_args("probe", "p1", local + "/probe"));
  const auto paths = [&] {
    std::string all;
    for (const auto& r : site.requests()) all += r.path() + "?" + r.query() + " ";
    return all;
  };
  ASSERT_TRUE(site.wait_for_requests(3, 20s)) << paths();
  std::string report;
  for (int i = 0; i < 1200 && report.empty(); ++i) {
    for (const auto& r : site.requests())
      if (r.path() == "/report") report = r.query();
    if (report.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(report, "%7B%22webkit%22%3A%22undefined%22%2C%22post%22%3A%22refused%22%2C%22mvd%22%3A%22failed%22%2C%22"
                    "other%22%3A%22failed%22%7D");
  bool own = false;
  for (const auto& r : site.requests()) own = own || r.path() == "/own.png";
  EXPECT_TRUE(own);                        // the page's own resources load
  EXPECT_EQ(other.request_count(), 0u);    // a third-party loopback service sees nothing
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("privacy_status", "{}"))), before);

  // Cookies: one profile shares them, another profile sees none.
  w.ask("browser_open", open_args("c1", "p1", site.base_url() + "/set"));
  w.ask("browser_open", open_args("c2", "p1", site.base_url() + "/check"));
  w.ask("browser_open", open_args("c3", "p2", site.base_url() + "/check"));
  // The agent's tab of the same profile browses apart from the user's cookies.
  const json::Value agent = Window::value_of(w.ask("browser:agent_open", open_args("c4", "p1", site.base_url() + "/check")));
  EXPECT_EQ(str(agent, "profile_id"), "p1");
  std::vector<std::string> cookies;
  for (const auto& r : site.requests())
    if (r.path() == "/check") cookies.push_back(r.header("Cookie").value_or(""));
  EXPECT_EQ(cookies, (std::vector<std::string>{"mvdtest=1", "", ""}));
  EXPECT_TRUE(std::filesystem::is_directory(w.home() / "data" / "browser-profiles" / "p1.agent"));

  // No download, no pop-up, no position. The download's answer is over
  // once the tab is no longer loading.
  w.ask("browser_open", open_args("d1", "p1", site.base_url() + "/dl"));
  ASSERT_TRUE(test::eventually(
      [&] {
        if (!flag(Window::value_of(w.ask("browser_state", R"({"tabId":"d1"})")), "loading")) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      120s));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(w.home()))
    EXPECT_EQ(entry.path().filename().string().find("mvd-dl"), std::string::npos) << entry.path();
  const json::Value pop = Window::value_of(w.ask("browser_open", open_args("w1", "p1", site.base_url() + "/popup")));
  std::string notice;
  for (int i = 0; i < 600 && notice.empty(); ++i) {
    notice = str(Window::value_of(w.ask("browser_state", R"({"tabId":"w1"})")), "notice");
    if (notice.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(notice, "Le site a demandé une nouvelle fenêtre (https://pop.test/). Elle n’a pas été ouverte.");
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser_list", R"({"profileId":"p1"})"))).find("pop.test/\",\"title"),
            std::string::npos);
  w.ask("browser_open", open_args("g1", "p1", site.base_url() + "/geo"));
  std::string title;
  for (int i = 0; i < 600 && title != "denied"; ++i) {
    title = str(Window::value_of(w.ask("browser_state", R"({"tabId":"g1"})")), "title");
    if (title != "denied") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(title, "denied");
}

// The local filter reads an IPv4-mapped address as the IPv4 address it
// carries; a sub-frame of the page may show a blob: address, the tab's own
// page never does.
TEST(BrowserWindow, MappedLocalAddressesAndBlobsInTheTabsOwnPage) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer other;  // a loopback service the page should not reach
  test::ScriptedHttpPeer site;
  const std::string mapped = "http://[::ffff:127.0.0.1]:" + std::to_string(other.port()) + "/x";
  site.set_handler([&](const test::PeerRequest& r) {
    if (r.path() == "/probe")
      return page(html("Sonde", R"(<script>
window.addEventListener("load", () => {
  fetch(")" + mapped + R"(", {mode: "no-cors"}).then(() => "ok", () => "failed").then(m => {
    const frame = document.createElement("iframe");
    frame.onload = () => location.replace("/report?" + m + "-" + frame.contentDocument.title);
    frame.src = URL.createObjectURL(new Blob(["<title>cadre</title>"], {type: "text/html"}));
    document.body.appendChild(frame);
  });
});
</script>)"));
    return page(html("Page"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("m1", "p1", "http://localhost:" + std::to_string(site.port()) + "/probe"));
  const std::string report = report_of(site);
  EXPECT_EQ(report, "failed-cadre");
  EXPECT_EQ(other.request_count(), 0u);
  // The report page loaded first: a navigation still on its way would be
  // cancelled by the next one and say so instead.
  std::string shown;
  for (int i = 0; i < 600 && shown.find("/report?") == std::string::npos; ++i) {
    const json::Value now = Window::value_of(w.ask("browser_state", R"({"tabId":"m1"})"));
    if (str(now, "title") == "Page") shown = str(now, "url");
    if (shown.find("/report?") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(shown.find("/report?"), std::string::npos) << "the report page never showed";

  // The page sends its own tab to a blob: address: refused, with the policy's text.
  w.ask("browser:script",
        R"j({"tabId":"m1","script":"location.href = URL.createObjectURL(new Blob(['<title>blob</title>'], {type: 'text/html'})); 1"})j");
  std::string error;
  for (int i = 0; i < 600 && error.empty(); ++i) {
    error = str(Window::value_of(w.ask("browser_state", R"({"tabId":"m1"})")), "error");
    if (error.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error, "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.");
  const json::Value state = Window::value_of(w.ask("browser_state", R"({"tabId":"m1"})"));
  EXPECT_EQ(str(state, "url").rfind("blob:", 0), std::string::npos) << json::to_compact(state);
  EXPECT_NE(str(state, "title"), "blob");
}

// A host name is judged by the addresses it resolves to: a page's request to
// another name that resolves to loopback is refused like 127.0.0.1 itself,
// while the page, on a name of its own that resolves there too, loads.
TEST(BrowserWindow, AHostNameThatResolvesToLoopbackIsALocalAddress) {
  SKIP_WITHOUT_XVFB();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace for /etc/hosts";
  test::TempDir etc;
  test::write_file(etc / "hosts", "127.0.0.1 localhost\n127.0.0.1 site.mvd-test.example\n127.0.0.1 svc.mvd-test.example\n");
  test::ScriptedHttpPeer other;  // a loopback service the page should not reach
  test::ScriptedHttpPeer site;
  const std::string named = "http://svc.mvd-test.example:" + std::to_string(other.port()) + "/x";
  site.set_handler([&](const test::PeerRequest& r) {
    if (r.path() == "/probe")
      return page(html("Sonde", R"(<img src="/own.png"><script>
window.addEventListener("load", () => {
  fetch(")" + named + R"(", {mode: "no-cors"}).then(() => "ok", () => "failed")
    .then(m => location.replace("/report?" + m));
});
</script>)"));
    return page(html("Page"));
  });
  Window w({}, with_hosts_file(etc / "hosts"));
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("n1", "p1", "http://site.mvd-test.example:" + std::to_string(site.port()) + "/probe"));
  const std::string report = report_of(site);
  EXPECT_EQ(report, "failed");
  bool own = false;
  for (const auto& r : site.requests()) own = own || r.path() == "/own.png";
  EXPECT_TRUE(own);                      // the page's own resources load
  EXPECT_EQ(other.request_count(), 0u);  // the named loopback service sees nothing
}

// A local service on 127.0.0.1 and ::1, one port for both: counts every
// connection made to it, whatever is asked there.
class LoopbackTrap {
 public:
  LoopbackTrap() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
      const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int only = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 b{};
      b.sin6_family = AF_INET6;
      b.sin6_addr = in6addr_loopback;
      b.sin6_port = a.sin_port;
      if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(v4, 16) == 0 && ::listen(v6, 16) == 0) {
        fds_[0] = v4;
        fds_[1] = v6;
        port_ = ntohs(a.sin_port);
      } else {
        ::close(v4);
        ::close(v6);
      }
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (const auto& one : p) {
          if ((one.revents & POLLIN) == 0) continue;
          const int c = ::accept(one.fd, nullptr, nullptr);
          if (c >= 0) {
            ++connections_;
            // What was asked, to name it when it should not have come.
            pollfd in{c, POLLIN, 0};
            char head[512];
            const ssize_t n = ::poll(&in, 1, 200) > 0 ? ::read(c, head, sizeof head) : 0;
            {
              std::lock_guard lock(mutex_);
              if (n > 0) asked_ += std::string(head, static_cast<std::size_t>(n)).substr(0, 160) + "\n";
            }
            ::close(c);
          }
        }
      }
    });
  }
  ~LoopbackTrap() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::string asked_;
  int fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A page on a name of its own (site.mvd-test.example) beside a local service
// (the trap) that another name and every spelling of this machine reach:
// the window in a mount namespace of its own with these names, and the
// site's pages for each case. Addresses travel in queries with "~~" for
// "://", which the peer would read as an absolute request target.
class NamedSite {
 public:
  NamedSite() {
    test::write_file(etc_ / "hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 site.mvd-test.example\n"
                                     "127.0.0.1 svc.mvd-test.example\n");
    site.set_handler([this](const test::PeerRequest& r) { return answer(r); });
  }
  std::vector<std::string> wrapper() const { return with_hosts_file(etc_ / "hosts"); }
  std::string origin() const { return "http://site.mvd-test.example:" + std::to_string(site.port()); }
  std::string trap_port() const { return std::to_string(trap.port()); }
  static std::string masked(const std::string& url) { return url.substr(0, 4) + "~~" + url.substr(7); }
  std::string report(const std::string& path) const { return report_of(site, path); }
  bool asked(const std::string& path) const {
    for (const auto& r : site.requests())
      if (r.path() == path) return true;
    return false;
  }

  LoopbackTrap trap;
  test::ScriptedHttpPeer site;
  const std::vector<std::string> hosts = {"[::]", "localhost.", "sub.localhost.", "svc.mvd-test.example"};

 private:
  static std::string unmask(std::string q) {
    for (auto at = q.find("~~"); at != std::string::npos; at = q.find("~~")) q.replace(at, 2, "://");
    return q;
  }
  test::PeerReply answer(const test::PeerRequest& r) const {
    const std::string p = trap_port();
    if (r.path() == "/redirect") {
      test::PeerReply moved = test::PeerReply::text("", 302);
      moved.headers.emplace_back("Location", unmask(r.query()));
      return moved;
    }
    if (r.path() == "/probe") {
      std::string targets = "[";
      for (const auto& h : hosts) targets += "\"" + h + "\",";
      targets.back() = ']';
      // Each try ends on its own outcome: the test's bound guards a hang.
      return page(html("Sonde", R"(<img src="/own.png"><script>
const socket = (url) => new Promise(done => {
  try {
    const ws = new WebSocket(url);
    ws.onopen = () => done("ok");
    ws.onerror = () => done("failed");
    ws.onclose = () => done("failed");
  } catch (e) { done("failed"); }
});
window.addEventListener("load", () => {
  const tries = [];
  for (const h of )" + targets + R"() {
    tries.push(fetch("http://" + h + ":)" + p + R"(/x", {mode: "no-cors"}).then(() => "ok", () => "failed"));
    tries.push(fetch("/redirect?http~~" + h + ":)" + p + R"(/r", {mode: "no-cors"}).then(() => "ok", () => "failed"));
    tries.push(socket("ws://" + h + ":)" + p + R"(/ws"));
  }
  // Its own host's WebSocket goes through (this one is refused by the site).
  tries.push(socket("ws://" + location.host + "/own-ws"));
  Promise.all(tries).then(all => location.replace("/report?" + all.join("-")));
});
</script>)"));
    }
    if (r.path() == "/cross") {
      // A WebSocket to the local page another tab of the profile shows.
      return page(html("Voisin", R"(<script>
new Promise(done => {
  const ws = new WebSocket("ws://svc.mvd-test.example:)" + r.query() + R"(/ws-cross");
  ws.onopen = () => done("ok");
  ws.onerror = () => done("failed");
  ws.onclose = () => done("failed");
}).then(m => location.replace("/cross-report?" + m));
</script>)"));
    }
    if (r.path() == "/go") {
      // The page's own ways of leaving for a local address, each on its load.
      const std::string to = unmask(r.query());
      const std::string kind = to.substr(0, to.find('-'));
      const std::string target = to.substr(to.find('-') + 1);
      std::string body;
      if (kind == "href") body = "<script>location.href = '" + target + "';</script>";
      if (kind == "replace") body = "<script>location.replace('" + target + "');</script>";
      if (kind == "post") body = "<form method=post action='" + target + "'><input name=a value=1></form>"
                                 "<script>document.forms[0].submit();</script>";
      if (kind == "get") body = "<form action='" + target + "'><input name=a value=1></form>"
                                "<script>document.forms[0].submit();</script>";
      if (kind == "meta") body = "<meta http-equiv=refresh content='0;url=" + target + "'>";
      if (kind == "redirect") body = "<script>location.href = '/redirect?" + r.query().substr(r.query().find('-') + 1) + "';</script>";
      return page(html("Départ", body));
    }
    return page(html("Page"));
  }

  test::TempDir etc_;
};

#define SKIP_WITHOUT_ROOT_FOR_NAMES() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace for /etc/hosts"

// A page on a name of its own reaches no local service on another host:
// requests and redirects to every spelling of this machine and to a name
// that resolves to it, and WebSockets to every spelling; its own resources
// and its own host's WebSocket go through.
TEST(BrowserWindow, APageOnANameReachesNoLocalServiceInAnySpelling) {
  SKIP_WITHOUT_XVFB();
  SKIP_WITHOUT_ROOT_FOR_NAMES();
  NamedSite named;
  ASSERT_NE(named.trap.port(), 0);
  Window w({}, named.wrapper());
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("n1", "p1", named.origin() + "/probe"));
  // The trap answers nothing: every try fails; what counts is whether it was reached.
  ASSERT_FALSE(named.report("/report").empty()) << "the probe never ended";
  EXPECT_TRUE(named.asked("/own.png"));  // the page's own resources load
  bool own_socket = false;
  for (const auto& r : named.site.requests())
    own_socket = own_socket || (r.path() == "/own-ws" && r.header("Upgrade").value_or("") == "websocket");
  EXPECT_TRUE(own_socket);  // WebSockets are relayed, to the page's own host at least
  EXPECT_EQ(named.trap.connections(), 0) << "no request, redirect or WebSocket reached the local service: "
                                         << named.trap.asked();
}

// The page's own ways of going to this machine, and a redirect of its own
// host there, each case in a window of its own: refused, the local service
// unreached.
struct Leaving {
  const char* name;
  const char* kind;
  const char* host;  // "{named}" for the name that resolves here
};
void PrintTo(const Leaving& row, std::ostream* out) { *out << row.name; }
class APageLeavingForThisMachine : public ::testing::TestWithParam<Leaving> {};

TEST_P(APageLeavingForThisMachine, IsRefusedAndReachesNothing) {
  SKIP_WITHOUT_XVFB();
  SKIP_WITHOUT_ROOT_FOR_NAMES();
  NamedSite named;
  ASSERT_NE(named.trap.port(), 0);
  const Leaving& row = GetParam();
  std::string host = row.host;
  if (host == "{named}") host = "svc.mvd-test.example";
  const std::string target = "http://" + host + ":" + named.trap_port() + "/n";
  Window w({}, named.wrapper());
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("g1", "p1", named.origin() + "/go?" + row.kind + "-" + NamedSite::masked(target)));
  // The page's own navigation is refused: a loaded machine may take its
  // web process many seconds to get there; the bound only guards a hang.
  std::string error;
  for (const auto until = std::chrono::steady_clock::now() + 120s; error.empty() && std::chrono::steady_clock::now() < until;) {
    error = str(Window::value_of(w.ask("browser_state", R"({"tabId":"g1"})")), "error");
    if (error.empty()) std::this_thread::sleep_for(100ms);
  }
  SCOPED_TRACE(json::to_compact(Window::value_of(w.ask("browser_state", R"({"tabId":"g1"})"))));
  if (std::string(row.kind) == "redirect")
    EXPECT_NE(error, "") << "the redirect is cancelled";
  else
    EXPECT_EQ(error,
              "Cette page a voulu aller vers une adresse de cet ordinateur ou du réseau local : seules les adresses "
              "que tu ouvres toi-même y mènent. La navigation est refusée.");
  EXPECT_EQ(named.trap.connections(), 0) << named.trap.asked();
}

INSTANTIATE_TEST_SUITE_P(BrowserWindow, APageLeavingForThisMachine,
                         ::testing::Values(Leaving{"Href", "href", "127.0.0.1"}, Leaving{"Replace", "replace", "{named}"},
                                           Leaving{"Post", "post", "127.0.0.1"}, Leaving{"Get", "get", "{named}"},
                                           Leaving{"Meta", "meta", "127.0.0.1"},
                                           Leaving{"RedirectToTheName", "redirect", "{named}"},
                                           Leaving{"RedirectToAny", "redirect", "[::]"},
                                           Leaving{"RedirectToLocalhostDot", "redirect", "localhost."},
                                           Leaving{"RedirectToASubdomainOfLocalhost", "redirect", "sub.localhost."}),
                         [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

// The user's own address on this machine still opens in a tab (the trap
// answers nothing, but it is reached).
TEST(BrowserWindow, TheUsersOwnAddressOnThisMachineOpens) {
  SKIP_WITHOUT_XVFB();
  LoopbackTrap trap;
  ASSERT_NE(trap.port(), 0);
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("u1", "p1", "http://127.0.0.1:" + std::to_string(trap.port()) + "/mine"));
  ASSERT_TRUE(test::eventually([&] { return trap.connections() > 0; }, 120s)) << "the user's own address was not reached";
}

// Another tab of the profile shows a local page of its own, on a name: a
// page of another host still reaches it by no WebSocket.
TEST(BrowserWindow, AnotherTabsLocalPageIsReachedByNoWebSocket) {
  SKIP_WITHOUT_XVFB();
  SKIP_WITHOUT_ROOT_FOR_NAMES();
  NamedSite named;
  test::ScriptedHttpPeer neighbour;
  neighbour.set_handler([](const test::PeerRequest&) { return page(html("Service")); });
  const std::string at = std::to_string(neighbour.port());
  Window w({}, named.wrapper());
  ASSERT_TRUE(w.started()) << "the window did not start";
  const json::Value shown =
      Window::value_of(w.ask("browser_open", open_args("v1", "p1", "http://svc.mvd-test.example:" + at + "/")));
  ASSERT_TRUE(flag(shown, "confirmed")) << json::to_compact(shown);
  w.ask("browser_open", open_args("v2", "p1", named.origin() + "/cross?" + at));
  EXPECT_EQ(named.report("/cross-report"), "failed");
  for (const auto& r : neighbour.requests()) EXPECT_NE(r.path(), "/ws-cross") << "the WebSocket reached the other tab's service";
}

// A page on this machine (the workspace preview on http://127.0.0.1:PORT,
// say) is one origin: its host's other ports are other services, the
// local model servers among them, and it reaches none of them.
TEST(BrowserWindow, APageOnThisMachineReachesNoOtherPortOfIt) {
  SKIP_WITHOUT_XVFB();
  LoopbackTrap trap;
  ASSERT_NE(trap.port(), 0);
  const std::string other = "127.0.0.1:" + std::to_string(trap.port());
  test::ScriptedHttpPeer site;
  site.set_handler([&](const test::PeerRequest& r) {
    if (r.path() == "/probe")
      return page(html("Sonde", R"(<img src="/own.png"><script>
window.addEventListener("load", () => {
  const tries = [
    fetch("http://)" + other + R"(/x", {mode: "no-cors"}).then(() => "ok", () => "failed"),
    fetch("http://)" + other + R"(/x", {method: "POST", body: "a"}).then(() => "ok", () => "failed"),
    new Promise(done => {
      const ws = new WebSocket("ws://)" + other + R"(/ws");
      ws.onopen = () => done("ok");
      ws.onerror = () => done("failed");
      ws.onclose = () => done("failed");
    }),
    new Promise(done => {
      const img = new Image();
      img.onload = () => done("ok");
      img.onerror = () => done("failed");
      img.src = "http://)" + other + R"(/i.png";
    }),
  ];
  Promise.all(tries).then(all => location.replace("/report?" + all.join("-")));
});
</script>)"));
    if (r.path() == "/leave") return page(html("Départ", "<script>location.href = 'http://" + other + "/n';</script>"));
    return page(html("Page"));
  });
  Window w;
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
  w.ask("browser_open", open_args("o1", "p1", origin + "/probe"));
  EXPECT_EQ(report_of(site), "failed-failed-failed-failed");
  bool own = false;
  for (const auto& r : site.requests()) own = own || r.path() == "/own.png";
  EXPECT_TRUE(own);  // the page's own origin loads
  w.ask("browser_open", open_args("o2", "p1", origin + "/leave"));
  std::string error;
  for (int i = 0; i < 600 && error.empty(); ++i) {
    error = str(Window::value_of(w.ask("browser_state", R"({"tabId":"o2"})")), "error");
    if (error.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error,
            "Cette page a voulu aller vers une adresse de cet ordinateur ou du réseau local : seules les adresses que tu "
            "ouvres toi-même y mènent. La navigation est refusée.");
  EXPECT_EQ(trap.connections(), 0) << trap.asked();
}

// The window's own process (mvd-ipc --window) in this test's network
// namespace, as the kernel lists it.
pid_t window_process() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return -1;
  std::error_code ec;
  const auto tool = std::filesystem::canonical(MVD_IPC_TOOL, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "exe", gone) != tool || gone) continue;
    struct stat ns {};
    if (::stat((entry.path() / "ns" / "net").c_str(), &ns) == 0 && ns.st_ino == own.st_ino) return std::stoi(name);
  }
  return -1;
}

// What a process holds: its threads and its descriptors.
struct Holding {
  int threads = 0;
  int descriptors = 0;
};
Holding holding(pid_t pid) {
  Holding h;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) h.threads = std::stoi(line.substr(8));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++h.descriptors;
  return h;
}

// The loopback ports the process listens on (its sockets' inodes in the
// namespace's TCP table).
std::vector<std::uint16_t> loopback_listeners(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    if (!gone && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode) != 0)
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// Another user of this machine (a real second uid, in a network namespace
// of the test's own) floods every loopback port the window listens on, the
// tabs' relay among them, reopening each connection the window closes:
// meanwhile a new tab opens and a save works, and the window's threads and
// descriptors stay near their level before the flood.
TEST(BrowserWindow, AnotherUsersFloodLeavesTheWindowAsItWas) {
  SKIP_WITHOUT_XVFB();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user and a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("/usr/sbin/ip link set lo up"), 0);
  test::AnotherUser stranger(MVD_SOCKET_STRANGER);
  ASSERT_TRUE(stranger.ready());
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest& r) { return page(html(r.path() == "/new" ? "Nouvel onglet" : "Site")); });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  const json::Value first = Window::value_of(w.ask("browser_open", open_args("t0", "p1", site.base_url() + "/")));
  ASSERT_TRUE(flag(first, "confirmed")) << json::to_compact(first);
  const pid_t window = window_process();
  ASSERT_GT(window, 0) << "the window's process was not found";
  const std::vector<std::uint16_t> ports = loopback_listeners(window);
  ASSERT_FALSE(ports.empty()) << "the window listens on no loopback port";
  const Holding before = holding(window);

  std::vector<std::unique_ptr<test::LineProcess>> floods;
  for (const std::uint16_t port : ports) {
    floods.push_back(std::make_unique<test::LineProcess>(stranger.argv({std::to_string(port), "6000", "05", "--reopen"})));
    ASSERT_EQ(floods.back()->read_line(60000).value_or("no word").rfind("holding ", 0), 0u);
  }
  Holding most = before;
  const auto sample = [&] {
    const Holding now = holding(window);
    most.threads = std::max(most.threads, now.threads);
    most.descriptors = std::max(most.descriptors, now.descriptors);
  };
  // Until each flood has made `count` connections in all.
  const auto opened_at_least = [](test::LineProcess& flood, long count) {
    while (auto line = flood.read_line(120000))
      if (line->rfind("opened ", 0) == 0 && std::stol(line->substr(7)) >= count) return true;
    return false;
  };
  // The flood goes on (each flood's connections opened again and again)
  // while the window works.
  for (auto& flood : floods) {
    ASSERT_TRUE(opened_at_least(*flood, 10000));
    sample();
  }
  const json::Value opened = Window::value_of(w.ask("browser_open", open_args("t1", "p1", site.base_url() + "/new")));
  sample();
  EXPECT_TRUE(flag(opened, "confirmed")) << json::to_compact(opened);
  const json::Value saved =
      w.ask("saved_memory_save", R"({"id":null,"scope":"personal","workspace":"","text":"Une note pendant le flot."})");
  sample();
  EXPECT_TRUE(flag(saved, "ok")) << json::to_compact(saved);
  for (auto& flood : floods) {
    ASSERT_TRUE(opened_at_least(*flood, 20000));
    sample();
  }
  for (auto& flood : floods) {
    flood->close_input();
    std::string last = "no word";
    while (auto line = flood->read_line(60000)) {
      last = *line;
      if (last.find(" closed ") != std::string::npos) break;
    }
    EXPECT_NE(last.find(" received 0 "), std::string::npos) << "the window answered another user: " << last;
  }
  // The new tab's view and the note's write take their share; the flood none.
  EXPECT_LE(most.threads, before.threads + 30) << before.threads << " threads before the flood";
  EXPECT_LE(most.descriptors, before.descriptors + 100) << before.descriptors << " descriptors before the flood";
}

// A page opens 300 WebSockets spread over 24 subdomains of its site (on an
// internet of the test's own; WebKit holds six connections a host, so
// eight would not fill the profile): its site gets its own share of the
// profile's places and no more, so a new tab of the same profile still
// opens.
TEST(BrowserWindow, APageSpreadOverSubdomainsLeavesRoomForANewTab) {
  SKIP_WITHOUT_XVFB();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: network and mount namespaces";
  test::BesideInternet net;
  ASSERT_TRUE(net.ready()) << net.failure();
  ASSERT_TRUE(net.add_address("203.0.115.20") && net.add_address("203.0.115.21")) << net.failure();
  test::TempDir etc;
  std::string names = "127.0.0.1 localhost\n203.0.115.20 site.example";
  for (int i = 1; i <= 24; ++i) names += " w" + std::to_string(i) + ".site.example";
  test::write_file(etc / "hosts", names + "\n203.0.115.21 other.example\n");
  auto hostile = net.on_internet([] { return std::make_unique<test::ScriptedHttpPeer>(test::PeerListen{"203.0.115.20"}); });
  auto other = net.on_internet([] { return std::make_unique<test::ScriptedHttpPeer>(test::PeerListen{"203.0.115.21"}); });
  ASSERT_TRUE(hostile && other);
  hostile->set_handler([](const test::PeerRequest& r) {
    if (r.path() == "/ws") return test::PeerReply::silence();  // held open, never answered
    // Every socket either held by the site or refused: the title counts the refused ones.
    return page(html("Flot", R"(<script>
let refused = 0;
for (let i = 0; i < 300; ++i) {
  const ws = new WebSocket("ws://w" + (i % 24 + 1) + ".site.example:" + location.port + "/ws");
  ws.onerror = () => { document.title = "refused " + (++refused); };
}
</script>)"));
  });
  other->set_handler([](const test::PeerRequest&) { return page(html("Autre")); });
  Window w({}, with_hosts_file(etc / "hosts"));
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("f1", "p1", "http://site.example:" + std::to_string(hostile->port()) + "/flood"));
  const auto held = [&] {
    int n = 0;
    for (const auto& r : hostile->requests()) n += r.path() == "/ws" ? 1 : 0;
    return n;
  };
  // Every one of the 300 sockets has had its answer, held by the site or
  // refused (or, were the site not capped, the profile's places are full).
  int refused = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string title = str(Window::value_of(w.ask("browser_state", R"({"tabId":"f1"})")), "title");
        refused = title.rfind("refused ", 0) == 0 ? std::stoi(title.substr(8)) : 0;
        if (refused + held() >= 300 || held() >= 120) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      180s))
      << refused << " refused, " << held() << " held";
  EXPECT_LE(held(), 64) << "the site took more than its share of the profile's places";
  const json::Value opened =
      Window::value_of(w.ask("browser_open", open_args("t2", "p1", "http://other.example:" + std::to_string(other->port()) + "/")));
  EXPECT_TRUE(flag(opened, "confirmed")) << json::to_compact(opened);
  // The title may follow the end of the load.
  EXPECT_TRUE(test::eventually(
      [&] {
        if (str(Window::value_of(w.ask("browser_state", R"({"tabId":"t2"})")), "title") == "Autre") return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      60s));
}

TEST(BrowserWindow, ScriptsRunInTheirOwnWorldWithinTheirTime) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest& r) {
    // Busy for 12 s from the beacon on: a script sent within 4 s of it
    // outlasts its 8 s wait, and the next one is answered once the page is
    // free again, 4 s at most after it was sent.
    if (r.path() == "/busy")
      return page(html("Busy", "<script>setTimeout(() => { navigator.sendBeacon('/busy-started'); "
                               "const end = Date.now() + 12000; while (Date.now() < end) {} }, 300);</script>"));
    if (r.path() == "/busy-started") return test::PeerReply::text("");
    return page(html("Hostile", R"(<p class="a">x</p><script>
JSON.stringify = () => "\"pris\"";
Element.prototype.querySelectorAll = () => [];
document.querySelectorAll = () => [];
</script>)"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("s1", "p1", site.base_url() + "/"));
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser:script", R"({"tabId":"s1","script":"'bonjour'"})"))),
            R"("\"bonjour\"")");
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask(
                "browser:script",
                R"j({"tabId":"s1","script":"JSON.stringify({n: document.querySelectorAll('p.a').length})"})j"))),
            R"("\"{\\\"n\\\":1}\"")");
  EXPECT_EQ(Window::error_of(w.ask("browser:script", R"j({"tabId":"s1","script":"throw new Error('x')"})j")),
            "Script de page refusé.");
  // A navigation the page starts itself meets the same policy, and its refusal stays the tab's error.
  w.ask("browser:script", R"j({"tabId":"s1","script":"location.href = 'http://localhost:1420/'; 1"})j");
  std::string error;
  for (int i = 0; i < 600 && error.empty(); ++i) {
    error = str(Window::value_of(w.ask("browser_state", R"({"tabId":"s1"})")), "error");
    if (error.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(error, "Le serveur de l’application n’est pas une page du navigateur.");
  w.ask("browser_open", open_args("s2", "p1", site.base_url() + "/busy"));
  const auto busy = [&] {
    for (const auto& r : site.requests())
      if (r.path() == "/busy-started") return true;
    return false;
  };
  for (int i = 0; i < 3000 && !busy(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(busy()) << "the page never started its busy loop";
  EXPECT_EQ(Window::error_of(w.ask("browser:script", R"({"tabId":"s2","script":"1"})", 20000)), "La page n’a pas répondu.");
  // The late answer is dropped: the next answer is the next script's.
  EXPECT_EQ(json::to_compact(Window::value_of(w.ask("browser:script", R"({"tabId":"s2","script":"2"})", 20000))),
            R"("2")");
}

TEST(BrowserWindow, LocalOnlyModeKeepsTabsOnTheMachine) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer fence;  // stands in for the fence's dead end, and records what reaches it
  fence.set_handler([](const test::PeerRequest&) { return test::PeerReply::text("", 404); });
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) { return page(html("Local", R"(<img src="http://site.test/x.png">)")); });
  Window w({"--browser-fence", fence.base_url()});
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("privacy_set", R"({"enabled":true})");
  ASSERT_NE(json::to_compact(Window::value_of(w.ask("privacy_status", "{}"))).find("true"), std::string::npos);
  EXPECT_EQ(Window::error_of(w.ask("browser_open", open_args("l1", "p1", "http://site.test/"))),
            "Mode local uniquement : Web est interdit.");
  const json::Value local = Window::value_of(w.ask("browser_open", open_args("l2", "p1", site.base_url() + "/")));
  EXPECT_TRUE(flag(local, "confirmed")) << json::to_compact(local);
  ASSERT_TRUE(fence.wait_for_requests(1, 10s));
  std::vector<std::string> targets;
  for (const auto& r : fence.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET http://site.test/x.png"}));
  EXPECT_EQ(site.request_count(), 1u);
}

TEST(BrowserWindow, WithoutTheSeamTheFenceRefusesAtOnce) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) {
    return page(html("Local", R"(<script>const t0 = Date.now();
fetch("http://site.test/x").then(() => { document.title = "passed"; },
                                 () => { document.title = "refused " + (Date.now() - t0); });</script>)"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("privacy_set", R"({"enabled":true})");
  EXPECT_TRUE(flag(Window::value_of(w.ask("browser_open", open_args("f1", "p1", site.base_url() + "/"))), "confirmed"));
  std::string title;
  for (int i = 0; i < 600 && title.rfind("refused ", 0) != 0; ++i) {
    title = str(Window::value_of(w.ask("browser_state", R"({"tabId":"f1"})")), "title");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(title.rfind("refused ", 0), 0u) << title;
  // A dead end refuses at once; a fence that let the connection hang would
  // answer only at the network's time-out, half a minute or more.
  EXPECT_LT(std::stoi(title.substr(8)), 15000);
}


// Arguments as JSON text from a built object.
std::string args_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return json::to_compact(json::Value(std::move(o)));
}
// The completion value of a script run in the tab (our own world).
json::Value eval(Window& w, const std::string& tab, const std::string& script) {
  const json::Value reply = w.ask("browser:script", args_of({{"tabId", tab}, {"script", script}}));
  const json::Value& answer = Window::value_of(reply);
  if (!answer.is_string()) {
    ADD_FAILURE() << script << " -> " << json::to_compact(reply);
    return json::Value(nullptr);
  }
  auto v = json::parse(answer.as_string());
  return v.ok() ? std::move(v).value() : json::Value(nullptr);
}
std::uint64_t num(const json::Value& v, const char* key) {
  const json::Value* n = v.is_object() ? v.get(key) : nullptr;
  return n && n->is_number() ? n->as_number().u64() : 0;
}

TEST(BrowserWindow, APageReadsAsABoundedMaskedRecord) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) {
    std::string body = R"(<input type="password" name="pw"><input name="cur" autocomplete="current-password">)";
    body += R"(<button style="display:none">cachée</button><button style="visibility:hidden">cachée</button>)";
    body += "<button>" + std::string(100, 'L') + "</button>";
    for (int i = 0; i < 60; ++i) body += "<button>b" + std::to_string(i) + "</button>";
    body += "<p>" + std::string(5000, 'x') + "</p>";
    // Values the page itself holds, and overrides that must not reach our reading.
    body += R"(<script>
document.querySelector('[name=pw]').value = 'hunter2-pw';
document.querySelector('[name=cur]').value = 'hunter2-cur';
JSON.stringify = () => '{"title":"pris"}';
Element.prototype.getAttribute = () => 'password';
</script>)";
    return page(html("Lecture", body));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("tab-1", "p1", site.base_url() + "/"));
  const json::Value read = Window::value_of(w.ask("browser_read", R"({"tabId":" tab-1 "})"));
  const json::Value* pg = read.get("page");
  ASSERT_TRUE(pg && pg->is_object()) << json::to_compact(read);
  EXPECT_EQ(str(*pg, "title"), "Lecture");
  // The record has the page record's shape, every key of its type.
  auto record = codec::from_value<PageSnapshot>(*pg);
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_FALSE(record->error.has_value());
  EXPECT_EQ(record->elements.at(2).tag, "button");
  EXPECT_EQ(record->elements.at(0).name, "pw");
  EXPECT_TRUE(flag(*pg, "untrusted"));
  EXPECT_EQ(num(*pg, "generation"), num(*read.get("state"), "generation"));
  EXPECT_GT(num(*pg, "generation"), 0u);
  EXPECT_EQ(str(*pg, "text").size(), 4000u);
  const json::Array& elements = pg->get("elements")->as_array();
  ASSERT_EQ(elements.size(), 40u);
  for (std::size_t i = 0; i < elements.size(); ++i)
    EXPECT_EQ(str(elements[i], "ref"), "tab-1-e" + std::to_string(i + 1));
  EXPECT_TRUE(flag(elements[0], "secret"));
  EXPECT_EQ(str(elements[0], "type"), "password");
  EXPECT_TRUE(flag(elements[1], "secret"));
  EXPECT_EQ(str(elements[1], "text"), "");
  EXPECT_FALSE(flag(elements[2], "secret"));
  EXPECT_EQ(str(elements[2], "text"), std::string(100, 'L'));  // hidden buttons used no number
  EXPECT_EQ(str(elements[3], "text"), "b0");
  EXPECT_EQ(str(elements[39], "text"), "b36");
  const std::string whole = json::to_compact(read);
  EXPECT_EQ(whole.find("hunter2"), std::string::npos);
  EXPECT_EQ(whole.find("pris"), std::string::npos);
  // The references stay on the page's elements.
  EXPECT_EQ(json::to_compact(eval(w, "tab-1", "document.querySelector('[data-mvd-ref=\"tab-1-e4\"]').innerText")),
            R"("b0")");

  // A tab whose navigation failed gives its error, not a reading.
  const json::Value failed = Window::value_of(
      w.ask("browser_open", open_args("t2", "p1", "http://127.0.0.1:" + std::to_string(closed_port()) + "/")));
  EXPECT_EQ(Window::error_of(w.ask("browser_read", R"({"tabId":"t2"})")), str(failed, "error"));
  EXPECT_EQ(Window::error_of(w.ask("browser_read", R"({"tabId":"nope"})")), "Onglet introuvable.");
}

TEST(BrowserWindow, ActionsHitTheElementThePageReadListed) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest& r) {
    if (r.path() == "/next") return page(html("Suite", "<p>suite</p>"));
    return page(html("Actions", R"(<input name="q" oninput="window.kept = this.value; document.title = 'q=' + window.kept">
<input name="later"><textarea name="note"></textarea><a href="/next">suivant</a>
<button onclick="document.title = 'clic'">Envoyer</button><div style="height:20000px"></div>)"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  // An id that starts with a digit: the reference is looked up as a quoted string.
  w.ask("browser_open", open_args("1a", "p1", site.base_url() + "/"));
  const json::Value read = Window::value_of(w.ask("browser_read", R"({"tabId":"1a"})"));
  const std::uint64_t gen = num(*read.get("page"), "generation");
  ASSERT_GT(gen, 0u) << json::to_compact(read);
  auto act = [&](const std::string& action, const std::string& ref, const std::string& text, std::int64_t dy,
                 std::uint64_t generation) {
    return w.ask("browser_act", args_of({{"tabId", "1a"}, {"generation", generation}, {"action", action},
                                          {"reference", ref}, {"text", text}, {"deltaY", dy}}));
  };
  const json::Value typed = Window::value_of(act("type", "1a-e1", "é", 0, gen));
  EXPECT_EQ(json::to_compact(*typed.get("result")), R"({"count":1,"ok":true,"tag":"input"})") << json::to_compact(typed);
  EXPECT_EQ(json::to_compact(eval(w, "1a", "document.title")), R"("q=é")");  // the page's own state followed
  EXPECT_EQ(json::to_compact(*Window::value_of(act("type", "1a-e3", "deux\nlignes", 0, gen)).get("result")),
            R"({"count":11,"ok":true,"tag":"textarea"})");
  // Turned into a password field after the read: the page refuses.
  eval(w, "1a", "document.querySelector('[name=later]').setAttribute('type', 'password'); 1");
  EXPECT_EQ(Window::error_of(act("type", "1a-e2", "x", 0, gen)),
            "Champ secret. Aucune saisie. L’utilisateur le remplit lui-même.");
  EXPECT_EQ(json::to_compact(eval(w, "1a", "document.querySelector('[name=later]').value")), R"("")");
  const json::Value down = Window::value_of(act("scroll", "", "", 10000, gen));
  EXPECT_EQ(json::to_compact(*down.get("result")), R"({"after":2000,"before":0,"ok":true})");
  const json::Value up = Window::value_of(act("scroll", "", "", -10000, gen));
  EXPECT_EQ(json::to_compact(*up.get("result")), R"({"after":0,"before":2000,"ok":true})");
  const json::Value clicked = Window::value_of(act("click", "1a-e5", "", 0, gen));
  EXPECT_EQ(json::to_compact(*clicked.get("result")), R"({"label":"Envoyer","ok":true,"tag":"button"})")
      << json::to_compact(clicked);
  EXPECT_EQ(json::to_compact(eval(w, "1a", "document.title")), R"("clic")");
  // A removed element is missing, not clicked.
  eval(w, "1a", "document.querySelector('button').remove(); 1");
  EXPECT_EQ(Window::error_of(act("click", "1a-e5", "", 0, gen)),
            "L’élément n’est plus sur la page. Relis-la avant d’agir.");
  // A click that navigates: the old generation is stale afterwards.
  EXPECT_TRUE(Window::value_of(act("click", "1a-e4", "", 0, gen)).is_object());
  for (int i = 0; i < 600 && str(Window::value_of(w.ask("browser_state", R"({"tabId":"1a"})")), "title") != "Suite"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Window::error_of(act("click", "1a-e4", "", 0, gen)), "La référence est périmée. Relis la page avant d’agir.");
}

TEST(BrowserWindow, TheAnnotatorPicksWhatTheUserClicked) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest& r) {
    if (r.path() == "/next") return page(html("Suite", "<p>suite</p>"));
    std::string deep = "<span id=\"deepest\">fond</span>";
    for (int i = 0; i < 10; ++i) deep = "<div>" + deep + "</div>";
    return page(html("Annoter", R"(<a id="link" href="/next">lien</a><button id="send" style="outline: 1px dotted red">Envoyer</button>
<div><p>un</p><p>deux <b>gras</b></p></div>)" + deep + R"(<script>window.__mvdPick = {selector: 'forgé'};</script>)"));
  });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  w.ask("browser_open", open_args("an", "p1", site.base_url() + "/"));
  auto pick = [&] { return *Window::value_of(w.ask("browser_annotation", R"({"tabId":"an"})")).get("pick"); };
  auto annotate = [&](bool on) {
    return w.ask("browser_annotate", args_of({{"tabId", "an"}, {"enabled", on}}));
  };
  auto click = [&](const std::string& selector) {
    eval(w, "an", "document.querySelector(" + json::to_compact(json::Value(selector)) + ").click(); 1");
  };
  EXPECT_TRUE(pick().is_null());  // the page's own global is not our pick
  EXPECT_TRUE(Window::value_of(annotate(true)).is_null());
  EXPECT_TRUE(Window::value_of(annotate(false)).is_null());
  EXPECT_TRUE(Window::value_of(annotate(true)).is_null());
  click("#send");
  const json::Value first = pick();
  EXPECT_EQ(str(first, "selector"), "button#send");
  EXPECT_EQ(str(first, "text"), "Envoyer");
  EXPECT_EQ(json::to_compact(eval(w, "an", "document.querySelector('#send').style.outline")), R"("rgb(96, 165, 250) solid 2px")");
  click("p:nth-of-type(2) b");
  EXPECT_EQ(str(pick(), "selector"), "html > body > div:nth-of-type(1) > p:nth-of-type(2) > b");
  // The first element has its own outline back.
  EXPECT_EQ(json::to_compact(eval(w, "an", "document.querySelector('#send').style.outline")), R"("red dotted 1px")");
  eval(w, "an", "document.querySelector('#deepest').removeAttribute('id'); 1");
  click("span");
  const std::string deep = str(pick(), "selector");
  EXPECT_EQ(std::count(deep.begin(), deep.end(), '>'), 7) << deep;
  // While on, a link is not followed; off, it is.
  click("#link");
  EXPECT_EQ(str(pick(), "selector"), "a#link");
  EXPECT_EQ(str(Window::value_of(w.ask("browser_state", R"({"tabId":"an"})")), "title"), "Annoter");
  annotate(false);
  click("#link");
  for (int i = 0; i < 600 && str(Window::value_of(w.ask("browser_state", R"({"tabId":"an"})")), "title") != "Suite"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(str(Window::value_of(w.ask("browser_state", R"({"tabId":"an"})")), "title"), "Suite");
  EXPECT_TRUE(pick().is_null());
}

TEST(BrowserWindow, CapturesComeBackAsPngSummariesAndFiles) {
  SKIP_WITHOUT_XVFB();
  test::ScriptedHttpPeer site;
  site.set_handler([](const test::PeerRequest&) { return page(html("Capture", "<p>x</p>")); });
  Window w;
  ASSERT_TRUE(w.started()) << "the window did not start";
  const json::Value opened = Window::value_of(w.ask("browser_open", open_args("c1", "p1", site.base_url() + "/")));
  const std::uint64_t gen = num(opened, "generation");
  const std::string stale = "La référence est périmée. Relis la page avant d’agir.";
  EXPECT_EQ(Window::error_of(w.ask("browser_capture", args_of({{"tabId", "c1"}, {"generation", 0}}))), stale);
  EXPECT_EQ(Window::error_of(w.ask("browser_capture", args_of({{"tabId", "c1"}, {"generation", gen + 1}}))), stale);
  const json::Value plain = Window::value_of(w.ask("browser_capture", args_of({{"tabId", "c1"}, {"generation", gen}})));
  EXPECT_EQ(plain.get("image"), nullptr);
  EXPECT_EQ(str(plain, "tab_id"), "c1");
  EXPECT_EQ(str(plain, "url"), site.base_url() + "/");
  const json::Value with = Window::value_of(
      w.ask("browser_capture", args_of({{"tabId", "c1"}, {"generation", gen}, {"includeImage", true}})));
  const json::Value size = eval(w, "c1", "JSON.stringify([Math.round(innerWidth * devicePixelRatio), Math.round(innerHeight * devicePixelRatio)])");
  EXPECT_EQ("[" + std::to_string(num(with, "width")) + "," + std::to_string(num(with, "height")) + "]",
            size.is_string() ? size.as_string() : "?");
  ASSERT_NE(with.get("image"), nullptr);
  EXPECT_EQ(str(with, "image").substr(0, 8), "iVBORw0K");  // the PNG signature in base64

  const json::Value path = Window::value_of(w.ask("capture_annotation_view", R"({"x":0,"y":0,"width":2,"height":2})"));
  ASSERT_TRUE(path.is_string()) << json::to_compact(path);
  EXPECT_EQ(std::filesystem::path(path.as_string()).parent_path(), w.home() / "mvd-annotation-captures");
  std::ifstream in(path.as_string(), std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 2u);
  EXPECT_EQ(be32(20), 2u);
  EXPECT_EQ(Window::error_of(w.ask("capture_annotation_view", R"({"x":-1,"y":0,"width":2,"height":2})")),
            "Zone de capture invalide. Aucune pièce jointe n’est créée.");
}

}  // namespace
}  // namespace mvd::browser
