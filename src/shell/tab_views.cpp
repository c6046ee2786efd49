/*
 * Shows web pages as WebKit views laid over the main window, with nearly all work posted to the
 * GTK thread, where a view is looked up again by its id. Building a tab takes the web context of
 * its data folder, connects the signals and waits for a content rule before the first load. A
 * navigation passes the spec's text check, then a reach check on a separate thread, while the
 * context's proxy setting routes its connections. Address changes are published to the relay so
 * that its list follows the open tabs. Results return through event callbacks or one-shot answers.
 */
#include "shell/tab_views.hpp"

#include <arpa/inet.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/reach_relay.hpp"
#include "net/url.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "shell/gtk_thread.hpp"

namespace mvd::shell {

// The bytes of the tab filter module (tab_filter/), generated at build time.
extern const unsigned char kTabFilterModule[];
// The array above is declared without a bound, so sizeof cannot give its length and it has to come
// from here.
extern const std::size_t kTabFilterModuleSize;

namespace {

using browser::LoadPhase;
using browser::TabViewSpec;
using browser::ViewAnswer;
using browser::ViewId;

// The size a view's box starts with, so a tab that has not been placed yet still has a non-empty
// area to lay out in.
constexpr int kOpenWidth = 960;
constexpr int kOpenHeight = 640;

// Before any page script, in every frame: the page sees no bridge, and a
// handler object set on it throws when called.
constexpr const char* kInitScript = R"JS((function () {
  try {
    function block() { throw new Error("Cette page ne peut pas appeler MVD."); }
    function trap() { block(); }
    function apply(value) {
      try {
        if (value !== null && typeof value === "object") {
          value.postMessage = trap;
          var handlers = value.messageHandlers;
          if (handlers !== null && typeof handlers === "object")
            Object.keys(handlers).forEach(function (k) { try { handlers[k].postMessage = trap; } catch (e) {} });
        }
      } catch (e) {}
    }
    try { apply(window.webkit); } catch (e) {}
    try {
      Object.defineProperty(window, "webkit", { configurable: true, get: function () { return undefined; }, set: apply });
    } catch (e) {}
  } catch (e) {}
})();)JS";

// Third-party loads of loopback, private-range or "localhost" addresses are
// blocked ("localhost." and "[::]" too: they reach this machine as well);
// WebKit's URL filters have no alternation, hence one rule each.
// An IPv4-mapped address ("[::ffff:127.0.0.1]") reaches the filter in the
// URL's own form, two hexadecimal groups ("[::ffff:7f00:1]"), and is judged
// by its IPv4 address: 127/8, 0/8, 10/8, 192.168/16, 169.254/16, 172.16/12.
constexpr const char* kLocalFilter = R"JSON([
{"trigger":{"url-filter":"^[a-z]+://localhost[:/]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://[^/]*\\.localhost[:/]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://localhost\\.[:/]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://[^/]*\\.localhost\\.[:/]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::\\]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://127\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://0\\.0\\.0\\.0","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://10\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://192\\.168\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://169\\.254\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://172\\.1[6-9]\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://172\\.2[0-9]\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://172\\.3[01]\\.","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::1\\]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[f[cd]","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[fe80","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:7f[0-9a-f][0-9a-f]:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:[0-9a-f]:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:[0-9a-f][0-9a-f]:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:a[0-9a-f][0-9a-f]:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:c0a8:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:a9fe:","load-type":["third-party"]},"action":{"type":"block"}},
{"trigger":{"url-filter":"^[a-z]+://\\[::ffff:ac1[0-9a-f]:","load-type":["third-party"]},"action":{"type":"block"}}
])JSON";

// The web process module (tab_filter), carried as bytes and written once
// per run into a private folder of its own, named after its digest so that
// the folder holds that one module only.
std::optional<std::filesystem::path> tab_filter_folder() {
  // The static runs its lambda once, on the first call, even if several threads arrive together. A
  // failure is kept as well: after one unsuccessful write every later call returns nullopt without
  // trying again.
  static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
    const std::string_view bytes(reinterpret_cast<const char*>(kTabFilterModule), kTabFilterModuleSize);
    unsigned char digest[crypto_generichash_BYTES];
    // An unkeyed hash of the module. Only its first 8 bytes name the folder: 16 hexadecimal digits
    // and the closing null fill the 17 characters of hex. A changed module therefore gets another
    // folder.
    crypto_generichash(digest, sizeof digest, kTabFilterModule, kTabFilterModuleSize, nullptr, 0);
    char hex[2 * 8 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, 8);
    // The user id is part of the name, so two users who share one temporary base do not ask for
    // the same folder.
    auto own = platform::open_own_temp_folder(platform::user_temp_base(), "mirvalde-" + std::to_string(::getuid()));
    if (!own) {
      std::fprintf(stderr, "mvd: browser tab filter not written: %s\n", own.message().c_str());
      return std::nullopt;
    }
    const std::filesystem::path dir = own->path / "web-extensions" / hex;
    const std::filesystem::path file = dir / "libmvd-tab-filter.so";
    // A file that already holds the same bytes is left alone, so a later run does not replace it.
    // One that is missing, unreadable or different is replaced as a whole.
    auto present = platform::read_regular_file(file);
    if (!present || present->bytes != bytes) {
      if (auto written = platform::atomic_replace_private(file, bytes); !written) {
        std::fprintf(stderr, "mvd: browser tab filter not written: %s\n", written.message().c_str());
        return std::nullopt;
      }
    }
    // The folder is returned, not the file, because WebKit is given a directory and loads the
    // modules it finds there.
    return dir;
  }();
  return folder;
}

// 16 random bytes written as 32 hexadecimal digits; the 33rd character is the terminator that
// sodium_bin2hex adds.
std::string random_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// A loopback port bound and never listened on: a connection there is refused at once.
struct DeadPort {
  // Kept open for the life of the object: while it is bound, the port is not handed to a program
  // that could listen there. -1 means that no socket was made.
  int fd = -1;
  std::uint16_t port = 0;
  DeadPort() {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy
    // would hold the port after the destructor has closed this one.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
    // which. If any of the steps fails, port stays 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~DeadPort() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr const char* kNameNotFound = "le nom du site est introuvable";
constexpr const char* kReachesLocal = "l’adresse du site mène à cet ordinateur ou au réseau local";

// `relayed`: why the relay failed the page's connection, if it did (it
// answers a name it cannot resolve as an unreachable host).
std::string failure_reason(const GError* error, bool tls_failed, bool auth_cancelled,
                           net::RelayFailure relayed) {
  // Tested first, so a certificate problem is named whatever error follows it. The TLS signal
  // handler only sets the flag; the sentence is made here when load-failed arrives.
  if (tls_failed || (error != nullptr && error->domain == G_TLS_ERROR)) return "le certificat du site n’est pas accepté";
  if (error == nullptr) return "la page n’a pas pu être chargée";
  if (error->domain == G_RESOLVER_ERROR) return kNameNotFound;
  // The relay's own account is more exact than the error code, so it is consulted before the
  // switch below. HOST_UNREACHABLE with NameNotFound gives the unknown-name sentence; the same
  // code with no relay failure falls through to the unreachable-server one. PROXY_NOT_ALLOWED
  // means a local address unless the relay says the name was not found, and PROXY_FAILED with
  // nothing from the relay ends in the general sentence.
  if (error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_HOST_UNREACHABLE || error->code == G_IO_ERROR_PROXY_NOT_ALLOWED ||
       error->code == G_IO_ERROR_PROXY_FAILED)) {
    if (relayed == net::RelayFailure::NameNotFound) return kNameNotFound;
    if (relayed == net::RelayFailure::Refused || error->code == G_IO_ERROR_PROXY_NOT_ALLOWED) return kReachesLocal;
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return "la connexion a été refusée";
      case G_IO_ERROR_TIMED_OUT: return "la connexion a expiré";
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return "le serveur est injoignable";
      case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
        return "la connexion a été interrompue";
      default: break;
    }
  }
  if (error->domain == SOUP_SESSION_ERROR) {
    switch (error->code) {
      case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
      case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
      case SOUP_SESSION_ERROR_REDIRECT_BAD_URI: return "une redirection a échoué";
      case SOUP_SESSION_ERROR_PARSING:
      case SOUP_SESSION_ERROR_ENCODING: return "la réponse du serveur est invalide";
      default: break;
    }
  }
  // Cancelling an authentication request can end the load with the same code as an ordinary
  // cancellation; the flag tells the two apart.
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
    return auth_cancelled ? "le site demande une authentification que l’application ne transmet pas"
                          : "la navigation a été annulée";
  return "la page n’a pas pu être chargée";
}

class TabViews;

// The state of one tab. Its address is the user data of the tab's signal handlers, so it must
// neither move nor be freed while they are connected; TabViews holds it by unique_ptr and
// disconnects them before letting it go.
struct View {
  TabViews* owner = nullptr;
  ViewId id = 0;
  GtkWidget* widget = nullptr;
  browser::TabViewEvents events;
  // This flag and the next two are cleared when a load starts; auth_cancelled is cleared when one
  // finishes.
  bool failed = false;          // this load has failed
  bool refused = false;         // our policy refused the navigation
  bool tls_failed = false;
  bool auth_cancelled = false;
  // The address the user (or the agent) is opening, until its page commits,
  // and the address of the page the tab shows: the one host a navigation
  // the page starts may reach when it is this machine or a local network.
  std::string user_address;
  // Replaced only when another page commits. A failed load leaves it alone, since the tab goes on
  // showing the earlier page.
  std::string page_address;
  std::string account;  // the relay's name for the tab's web context
  GdkRectangle box{0, 0, kOpenWidth, kOpenHeight};  // where the overlay puts it, in logical pixels
};

// One web context per browsing data folder.
struct Context {
  // Plain pointers: copying a Context takes no new reference, so copies stand for the same WebKit
  // objects.
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  std::string account;
};

// The work posted to the GTK thread captures a shared_ptr to this object, which keeps it alive
// until that work has run. An instance must therefore be owned by a shared_ptr before its methods
// are called, or shared_from_this throws.
class TabViews final : public browser::BrowserHost, public std::enable_shared_from_this<TabViews> {
 public:
  TabViews(AppHandle app, TabViewsOptions options) : app_(std::move(app)), options_(std::move(options)) {
    // The name of the script world in which run_script evaluates: it shares the page's DOM but not
    // its JavaScript globals. The random part makes it differ for each TabViews.
    world_ = "mvd-page-" + random_token();
    // Without the relay the tabs reach nothing (its dead end), never everything.
    auto relay = net::ReachRelay::start();
    if (relay)
      relay_ = std::move(relay).value();
    else
      std::fprintf(stderr, "mvd: browser tabs have no connection relay: %s\n", relay.message().c_str());
  }

  bool has_main_window() const override { return app_.alive(); }

  // Turns the asynchronous build into a blocking call: the view is made on the GTK thread while
  // the caller waits for the id or the error, for at most 20 seconds.
  Result<ViewId> create_view(TabViewSpec spec) override {
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Result<ViewId>> r;
    };
    // Shared by the caller and the posted work, because the caller may give up first; the late
    // work then still writes into a live object rather than into a stack frame that is gone.
    auto wait = std::make_shared<Wait>();
    on_gtk_thread([self = shared_from_this(), spec = std::move(spec), wait]() mutable {
      // Built before the lock is taken, so the mutex is held only to hand over the result and a
      // slow build does not keep the waiting thread from timing out.
      auto r = self->build(std::move(spec));
      std::lock_guard l(wait->m);
      wait->r.emplace(std::move(r));
      wait->cv.notify_all();
    });
    std::unique_lock l(wait->m);
    // The predicate covers a result stored before the wait begins, whose notification nobody
    // heard, as well as spurious wake-ups.
    if (!wait->cv.wait_for(l, std::chrono::seconds(20), [&] { return wait->r.has_value(); }))
      return Error(std::string("la fenêtre ne répond pas"));
    return std::move(*wait->r);
  }

  // Success here means only that the request was posted. An id that is no longer known is ignored,
  // and the outcome of the load is told through the view's events.
  Result<void> load(ViewId id, std::string url) override {
    on_gtk_thread([self = shared_from_this(), id, url = std::move(url)] {
      if (View* v = self->find(id)) {
        // Recorded and published before the load begins, so the relay already knows this origin as
        // one being opened when the first connection reaches it.
        v->user_address = url;
        self->publish_own_hosts(v->account);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v->widget), url.c_str());
      }
    });
    return {};
  }

  Result<void> place(ViewId id, double x, double y, double width, double height) override {
    on_gtk_thread([self = shared_from_this(), id, x, y, width, height] {
      View* v = self->find(id);
      if (v == nullptr) return;
      // The view is not moved here: the box is stored, and the resize queued below makes the
      // overlay ask for it through get-child-position. The casts drop the fraction, so 10.9
      // becomes 10.
      v->box = GdkRectangle{static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
      gtk_widget_show(v->widget);
      gtk_widget_queue_resize(v->widget);
    });
    return {};
  }

  void hide(ViewId id) override {
    // The view keeps its last size, so a hidden page still lays out for reads.
    on_gtk_thread([self = shared_from_this(), id] {
      if (View* v = self->find(id)) gtk_widget_hide(v->widget);
    });
  }

  // Changes only whether the tab shows; its stored box is kept, so it returns to the same place.
  void set_visible(ViewId id, bool visible) override {
    on_gtk_thread([self = shared_from_this(), id, visible] {
      if (View* v = self->find(id)) gtk_widget_set_visible(v->widget, visible);
    });
  }

  void close(ViewId id) override {
    on_gtk_thread([self = shared_from_this(), id] {
      auto it = self->views_.find(id);
      if (it == self->views_.end()) return;
      // The View leaves the map but lives on in this local until the lambda ends, so its widget,
      // account and handler data stay valid through the steps below while find() already treats
      // the tab as gone.
      std::unique_ptr<View> v = std::move(it->second);
      self->views_.erase(it);
      // Must follow the erase: the origins are gathered from the views still in the map, and this
      // tab's addresses would otherwise be published again.
      self->publish_own_hosts(v->account);
      // Disconnected before the widget is destroyed, so that nothing emitted during destruction
      // reaches a View about to be freed. The back-forward list is a separate object with its own
      // handler, hence the second call.
      g_signal_handlers_disconnect_by_data(v->widget, v.get());
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(v->widget)), v.get());
      gtk_widget_destroy(v->widget);
    });
  }

  // The answer receives the script's result as JSON text, and an undefined result as "null". A tab
  // that is gone or a script that fails gives an error instead.
  void run_script(ViewId id, std::string script, ViewAnswer answer) override {
    on_gtk_thread([self = shared_from_this(), id, script = std::move(script), answer = std::move(answer)]() mutable {
      View* v = self->find(id);
      if (v == nullptr) return answer(Error(std::string("Onglet introuvable.")));
      // The C callback receives a single pointer, so the answer travels on the heap. The callback
      // puts it back in a unique_ptr first, which frees it on each return path.
      auto* cb = new ViewAnswer(std::move(answer));
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(v->widget), script.c_str(), -1, self->world_.c_str(), nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ViewAnswer> done(static_cast<ViewAnswer*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              if (error != nullptr) g_error_free(error);
              return (*done)(Error(std::string("Script de page refusé.")));
            }
            std::string text = "null";
            // The text stays "null" both for undefined, which JSON cannot express, and for a value
            // that jsc_value_to_json returns no string for. The string it does return belongs to
            // this code and is released with g_free.
            if (!jsc_value_is_undefined(value)) {
              if (char* json = jsc_value_to_json(value, 0)) {
                text = json;
                g_free(json);
              }
            }
            g_object_unref(value);
            (*done)(std::move(text));
          },
          cb);
    });
  }

  // Captures the visible part of the page and answers with the bytes of a PNG file held in a
  // string, not with a path.
  void snapshot(ViewId id, ViewAnswer answer) override {
    on_gtk_thread([self = shared_from_this(), id, answer = std::move(answer)]() mutable {
      View* v = self->find(id);
      if (v == nullptr) return answer(Error(std::string("Onglet introuvable.")));
      auto* cb = new ViewAnswer(std::move(answer));
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(v->widget), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ViewAnswer> done(static_cast<ViewAnswer*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
              if (error != nullptr) g_error_free(error);
              return (*done)(Error(std::string("Capture impossible.")));
            }
            std::string png;
            // cairo hands over the PNG in pieces, each appended to the string that the closure
            // points to. The writer reports success each time, so a bad status comes from cairo's
            // own work.
            const auto status = cairo_surface_write_to_png_stream(
                surface,
                [](void* closure, const unsigned char* bytes, unsigned int n) {
                  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
                  return CAIRO_STATUS_SUCCESS;
                },
                &png);
            const bool empty = cairo_image_surface_get_width(surface) == 0 || cairo_image_surface_get_height(surface) == 0;
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS) return (*done)(Error(std::string("Capture impossible.")));
            if (empty) png.clear();
            (*done)(std::move(png));
          },
          cb);
    });
  }

  // The rectangle is in logical pixels of the main view. WebKit can only capture the whole visible
  // region, so the shot is taken first and the wanted part is cut out in the callback.
  void snapshot_main_view(double x, double y, double width, double height, ViewAnswer answer) override {
    on_gtk_thread([self = shared_from_this(), x, y, width, height, answer = std::move(answer)]() mutable {
      auto* view = static_cast<GtkWidget*>(self->app_.native_view());
      if (view == nullptr)
        return answer(Error(std::string("Fenêtre principale introuvable. Aucune pièce jointe n’est créée.")));
      struct Ask {
        ViewAnswer answer;
        double x, y, width, height;
        int scale;
      };
      // The scale is read now, with the rectangle, because the capture completes later. All that
      // the callback needs travels in this one object, which it then owns.
      auto* ask = new Ask{std::move(answer), x, y, width, height, std::max(1, gtk_widget_get_scale_factor(view))};
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
            GError* error = nullptr;
            cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (shot == nullptr) {
              if (error != nullptr) g_error_free(error);
              return ask->answer(Error(std::string("Capture impossible.")));
            }
            // The crop in device pixels: the rectangle times the window's scale.
            const int w = std::max(1, static_cast<int>(std::lround(ask->width * ask->scale)));
            // Rounded, then raised to at least one pixel: a height of 100.4 at scale 2 gives
            // 200.8, hence 201 rows, and a height of 0 still gives a valid one-row image.
            const int h = std::max(1, static_cast<int>(std::lround(ask->height * ask->scale)));
            double sx = 1, sy = 1;
            // Read before the scale is set to 1 below, since the offsets of the rectangle need the
            // shot's real scale.
            cairo_surface_get_device_scale(shot, &sx, &sy);
            cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            // Read the shot in its own device pixels.
            cairo_surface_set_device_scale(shot, 1, 1);
            cairo_t* cr = cairo_create(crop);
            // The shot is shifted left and up so that the rectangle's corner lands on the crop's
            // origin: x = 30 at a device scale of 2 gives an offset of -60. Where the rectangle
            // reaches beyond the shot, the crop stays transparent, as a new ARGB surface starts
            // out.
            cairo_set_source_surface(cr, shot, -ask->x * sx, -ask->y * sy);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_destroy(shot);
            std::string png;
            const auto status = cairo_surface_write_to_png_stream(
                crop,
                [](void* closure, const unsigned char* bytes, unsigned int n) {
                  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
                  return CAIRO_STATUS_SUCCESS;
                },
                &png);
            cairo_surface_destroy(crop);
            if (status != CAIRO_STATUS_SUCCESS) return ask->answer(Error(std::string("Capture impossible.")));
            ask->answer(std::move(png));
          },
          ask);
    });
  }

  void emit(std::string event, std::string payload_json) override { app_.emit(std::move(event), std::move(payload_json)); }

  // Reapplies the proxy settings to the contexts that exist already; those made later read the
  // flag when context_for builds them.
  void set_local_only(bool on) override {
    on_gtk_thread([self = shared_from_this(), on] {
      self->local_only_ = on;
      for (auto& [folder, ctx] : self->contexts_) self->apply_fence(ctx);
    });
  }

 private:
  // Returns null once a tab is closed. Posted work calls it again when it runs, since the tab may
  // have gone in the meantime; the pointer must not be kept past the current callback.
  View* find(ViewId id) {
    auto it = views_.find(id);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // Every connection of the tabs goes through the relay, which judges it by
  // the addresses it reaches (no host is let past it); in local-only mode
  // this machine is reached directly and everything else meets a dead end.
  void apply_fence(const Context& ctx) {
    // A proxy address where nothing listens: a connection sent there fails instead of going out
    // directly.
    const std::string dead_end = "http://127.0.0.1:" + std::to_string(dead_port_.port);
    std::string proxy;
    std::vector<const char*> ignore;
    if (local_only_) {
      // A fence proxy given in the options takes the place of the dead end here.
      proxy = options_.fence_proxy.value_or(dead_end);
      ignore = {"localhost", "127.0.0.0/8", "::1"};
    } else {
      // The account is part of the request for the proxy address, which lets the relay tell the
      // tabs' contexts apart. The bypass list stays empty in this branch, so connections to this
      // machine pass through the relay too.
      proxy = relay_ ? relay_->proxy_uri(ctx.account) : dead_end;
    }
    // WebKit reads the list up to a null pointer, so the terminator is needed even when no host is
    // listed.
    ignore.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), ignore.data());
    webkit_website_data_manager_set_network_proxy_settings(ctx.data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }

  // Tabs with the same data folder share one context, and with it cookies, storage and proxy. The
  // key is the path's text as given. The returned reference stays valid when other contexts are
  // added, because a std::map does not move its elements.
  Context& context_for(const std::filesystem::path& folder) {
    auto it = contexts_.find(folder.string());
    if (it != contexts_.end()) return it->second;
    Context ctx;
    // Numbered by the contexts made so far: the first is "tabs-1", the third "tabs-3". Contexts
    // are not removed from the map, so a number is not given twice.
    ctx.account = "tabs-" + std::to_string(contexts_.size() + 1);
    const std::string data = (folder / "data").string();
    const std::string cache = (folder / "cache").string();
    // As the main window's: what the web processes write stays the user's.
    for (const auto& own : {data, cache})
      if (auto made = platform::make_private_tree(own); !made)
        g_warning("cannot prepare the tab's folder %s: %s", own.c_str(), made.message().c_str());
    ctx.data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    ctx.context = webkit_web_context_new_with_website_data_manager(ctx.data);
    // Set while the context has no view yet, because WebKit uses the directory when it starts a
    // web process. If the module could not be written, the context works without it.
    if (auto filter = tab_filter_folder())
      webkit_web_context_set_web_extensions_directory(ctx.context, filter->c_str());
    // A download is cancelled as soon as the context announces it, whichever of its tabs it came
    // from.
    g_signal_connect(ctx.context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                       webkit_download_cancel(download);
                     }),
                     nullptr);
    // Applied before the context is handed out, so a view made with it has its proxy from the
    // first load on.
    apply_fence(ctx);
    return contexts_.emplace(folder.string(), ctx).first->second;
  }

  // The caller owns the returned manager and releases it once the view holds its own reference.
  WebKitUserContentManager* content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The second injection covers the top frame as well, so the script runs twice there. The
    // second run finds window.webkit already undefined and may define the property again because
    // the first left it configurable.
    for (auto frames : {WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES}) {
      WebKitUserScript* script =
          webkit_user_script_new(kInitScript, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    return content;
  }

  // The content rule compiles once, asynchronously; views made before it is
  // ready wait for it before their first load.
  void with_filter(const std::filesystem::path& dir, std::function<void()> next) {
    // Once the compilation has ended, well or badly, the continuation runs at once. Before that it
    // is queued, and only the first in the queue starts the work: of three tabs opened together,
    // the first finds a queue of one and goes on, while the other two return. The folder of that
    // first call is the one used.
    if (filter_ != nullptr || filter_failed_) return next();
    pending_.push_back(std::move(next));
    if (pending_.size() > 1) return;
    // Private like the profiles beside it; what the store writes there later
    // stays the user's too.
    if (auto made = platform::make_private_tree(dir); !made)
      g_warning("cannot prepare the content rules' folder %s: %s", dir.c_str(), made.message().c_str());
    store_ = webkit_user_content_filter_store_new(dir.c_str());
    // Wraps the literal without copying it, which is sound because a string literal lives as long
    // as the program.
    GBytes* rules = g_bytes_new_static(kLocalFilter, std::strlen(kLocalFilter));
    webkit_user_content_filter_store_save(
        store_, "mvd-local-block", rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<TabViews*>(data);
          GError* error = nullptr;
          self->filter_ =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
          if (self->filter_ == nullptr) {
            // Distinguishes a rule that was refused from one still compiling, as filter_ is null
            // in both cases. Later calls then stop queueing, and the waiting tabs are released
            // below after a failure too.
            self->filter_failed_ = true;
            std::fprintf(stderr, "mvd: browser content rule refused: %s\n", error ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          // By now filter_ or filter_failed_ is set, so a with_filter call made from one of these
          // continuations runs directly. Moving the queue out first leaves the member empty and
          // this loop undisturbed.
          auto pending = std::move(self->pending_);
          for (auto& p : pending) p();
        },
        this);
    g_bytes_unref(rules);
  }

  // Runs on the GTK thread. The window and its overlay are checked before anything is made, so an
  // error return leaves no half-built tab. The id is returned without waiting for the page, whose
  // first load may still be waiting for the content rule.
  Result<ViewId> build(TabViewSpec spec) {
    auto* window = static_cast<GtkWidget*>(app_.native_window());
    if (window == nullptr) return Error(std::string("Fenêtre principale introuvable."));
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
    if (overlay == nullptr || !GTK_IS_OVERLAY(overlay)) return Error(std::string("la fenêtre n’a pas de calque"));
    Context& ctx = context_for(spec.data_folder);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A page's window.open reaches "create", which refuses every window and
    // records the notice; no window is ever made.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    WebKitUserContentManager* content = content_manager();
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.context, "settings", settings,
                                                "user-content-manager", content, nullptr));
    // The view holds its own references to both objects, so the ones taken here are given back.
    g_object_unref(settings);
    g_object_unref(content);
    auto view = std::make_unique<View>();
    view->owner = this;
    // Incremented before use: the first tab gets 1, and 0 remains the value of a View not yet
    // numbered. A closed tab's id is not used again.
    view->id = ++next_id_;
    view->widget = widget;
    view->events = std::move(spec.events);
    view->account = ctx.account;
    gtk_widget_set_name(widget, spec.label.c_str());
    // Keeps a show_all on the window from revealing the tab; it appears only through place() or
    // set_visible().
    gtk_widget_set_no_show_all(widget, TRUE);
    // One handler on the overlay serves all the tabs, so it is connected with the first one only.
    // It finds the child among the views and hands back its box; for any other child it returns
    // FALSE and GtkOverlay uses its normal placement.
    if (!overlay_connected_) {
      overlay_connected_ = true;
      g_signal_connect(overlay, "get-child-position",
                       G_CALLBACK(+[](GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer self) -> gboolean {
                         for (auto& [id, v] : static_cast<TabViews*>(self)->views_)
                           if (v->widget == child) {
                             *out = v->box;
                             return TRUE;
                           }
                         return FALSE;
                       }),
                       this);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    // The handlers receive the raw View pointer. Moving the unique_ptr into the map below does not
    // change that address.
    connect(view.get());
    // Copied now because view is empty once it has been moved into the map.
    const ViewId id = view->id;
    views_.emplace(id, std::move(view));
    // Beside the profiles' folders: a "." never begins a profile id.
    with_filter(spec.data_folder.parent_path() / ".content-rules", [self = shared_from_this(), id, url = spec.url] {
      // The tab may have been closed while the rule was compiling; there is then nothing left to
      // load.
      View* v = self->find(id);
      if (v == nullptr) return;
      if (self->filter_ != nullptr)
        webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(v->widget)),
                                               self->filter_);
      v->user_address = url;
      self->publish_own_hosts(v->account);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v->widget), url.c_str());
    });
    return id;
  }

  // Connects each signal with the View as its data, except where the handler needs none. The
  // lambdas capture nothing, since only then can they become the C function pointers GTK expects;
  // they reach the rest through the View and its owner.
  static void connect(View* v) {
    auto* wv = WEBKIT_WEB_VIEW(v->widget);
    g_signal_connect(wv, "load-changed", G_CALLBACK(+[](WebKitWebView* wv, WebKitLoadEvent e, gpointer d) {
                       auto* v = static_cast<View*>(d);
                       const char* uri = webkit_web_view_get_uri(wv);
                       const std::string url = uri ? uri : "";
                       if (e == WEBKIT_LOAD_COMMITTED) {
                         // From here the tab shows this page: its address moves from being opened
                         // to being shown, and the relay is told of both changes in one
                         // publication.
                         v->page_address = url;
                         v->user_address.clear();
                         v->owner->publish_own_hosts(v->account);
                       } else if (e == WEBKIT_LOAD_STARTED) {
                         // The site's authentication request comes from the network
                         // process, the start from the web process: on a loaded
                         // machine the request may be told first. It belongs to
                         // this load, so it is forgotten at the load's end instead.
                         v->failed = v->refused = v->tls_failed = false;
                         if (v->events.page_load) v->events.page_load(url, LoadPhase::Started);
                       } else if (e == WEBKIT_LOAD_FINISHED) {
                         // Read and cleared in one step, so that the flag does not colour the next
                         // load.
                         const bool auth_cancelled = std::exchange(v->auth_cancelled, false);
                         if (v->events.page_load) v->events.page_load(url, LoadPhase::Finished);
                         // WebKit also announces the end of a load that failed. The load-failed
                         // handler has already reported that outcome, so only the phase event
                         // above is repeated here.
                         if (v->failed) return;
                         const char* title = webkit_web_view_get_title(wv);
                         const bool back = webkit_web_view_can_go_back(wv);
                         const bool forward = webkit_web_view_can_go_forward(wv);
                         // A cancelled authentication shows the server's refusal: not a page of the site.
                         if (auth_cancelled) {
                           if (v->events.navigation_completed)
                             v->events.navigation_completed(
                                 false, "le site demande une authentification que l’application ne transmet pas", url,
                                 "", back, forward);
                           return;
                         }
                         if (v->events.navigation_completed)
                           v->events.navigation_completed(true, "", url, title ? title : "", back, forward);
                       }
                     }),
                     v);
    g_signal_connect(wv, "load-failed",
                     G_CALLBACK(+[](WebKitWebView* wv, WebKitLoadEvent, gchar* failing, GError* error, gpointer d) -> gboolean {
                       auto* v = static_cast<View*>(d);
                       v->failed = true;
                       // The address is no longer being opened, so its origin is withdrawn from
                       // the relay unless another address of these tabs still has it.
                       v->user_address.clear();
                       v->owner->publish_own_hosts(v->account);
                       // Our own refusal already said why.
                       if (v->refused && error != nullptr && error->domain == WEBKIT_POLICY_ERROR) return TRUE;
                       // Asked by the host of the failing address, so that failure_reason can name
                       // what the relay met rather than a general proxy error.
                       const net::RelayFailure relayed = v->owner->relay_failure(v->account, failing);
                       if (v->events.navigation_completed)
                         v->events.navigation_completed(false, failure_reason(error, v->tls_failed, v->auth_cancelled, relayed),
                                                        "", "", webkit_web_view_can_go_back(wv),
                                                        webkit_web_view_can_go_forward(wv));
                       return TRUE;  // no error page: it would be a load of its own
                     }),
                     v);
    g_signal_connect(wv, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer d) -> gboolean {
                       // Returning FALSE leaves the signal unhandled, so WebKit goes on to
                       // load-failed, where the flag chooses the sentence.
                       static_cast<View*>(d)->tls_failed = true;
                       return FALSE;
                     }),
                     v);
    g_signal_connect(wv, "authenticate", G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* r, gpointer d) -> gboolean {
                       // No credentials are ever sent, and no dialog opens.
                       static_cast<View*>(d)->auth_cancelled = true;
                       webkit_authentication_request_cancel(r);
                       return TRUE;
                     }),
                     v);
    g_signal_connect(wv, "notify::title", G_CALLBACK(+[](WebKitWebView* wv, GParamSpec*, gpointer d) {
                       auto* v = static_cast<View*>(d);
                       // The title is null while the page has none; listeners then get an empty
                       // string.
                       const char* t = webkit_web_view_get_title(wv);
                       if (v->events.title_changed) v->events.title_changed(t ? t : "");
                     }),
                     v);
    g_signal_connect(webkit_web_view_get_back_forward_list(wv), "changed",
                     G_CALLBACK(+[](WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer d) {
                       auto* v = static_cast<View*>(d);
                       auto* w = WEBKIT_WEB_VIEW(v->widget);
                       if (v->events.history_changed)
                         v->events.history_changed(webkit_web_view_can_go_back(w), webkit_web_view_can_go_forward(w));
                     }),
                     v);
    g_signal_connect(wv, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* a, gpointer d) -> GtkWidget* {
                       auto* v = static_cast<View*>(d);
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                       if (v->events.new_window) v->events.new_window(uri ? uri : "");
                       // Without a widget in return, WebKit opens no window; the wanted address
                       // has been passed on by the event.
                       return nullptr;
                     }),
                     v);
    g_signal_connect(wv, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                       // Each request is denied at once, whatever it asks for, and TRUE keeps
                       // WebKit's default handling from running after it.
                       webkit_permission_request_deny(r);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(wv, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer d) -> gboolean {
                       auto* v = static_cast<View*>(d);
                       // WebKit asks at several moments: for a new window, for a navigation before
                       // it is sent, and for a response once its headers are in. Returning FALSE
                       // leaves the choice to WebKit's default; TRUE means the decision has been
                       // answered, or will be.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                         auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                         // What the view cannot show is not downloaded either.
                         if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                           // The refused flag is left alone here because no refusal event is sent,
                           // so if load-failed follows it still reports that the page could not be
                           // loaded.
                           webkit_policy_decision_ignore(decision);
                           return TRUE;
                         }
                         // A navigation's target frame is not known before its
                         // response: data: and blob: pass for sub-frames there, and
                         // the tab's own page is judged again here.
                         if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
                         const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                         // An empty string means allowed, and so does a missing callback. The
                         // second argument is true here, where the response is known to be the
                         // tab's own page, and false for the earlier check of a navigation.
                         std::string refusal = v->events.check_navigation ? v->events.check_navigation(raw ? raw : "", true) : "";
                         if (refusal.empty()) return FALSE;
                         v->refused = true;
                         webkit_policy_decision_ignore(decision);
                         if (v->events.navigation_blocked) v->events.navigation_blocked(std::move(refusal));
                         return TRUE;
                       }
                       WebKitNavigationAction* action =
                           webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       const std::string uri = raw ? raw : "";
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         // A link that asks for a new window is dropped in this tab too; the
                         // listener gets its address through the same event that window.open uses.
                         webkit_policy_decision_ignore(decision);
                         if (v->events.new_window) v->events.new_window(uri);
                         return TRUE;
                       }
                       std::string refusal = v->events.check_navigation ? v->events.check_navigation(uri, false) : "";
                       if (refusal.empty()) {
                         const auto kind = webkit_navigation_action_get_navigation_type(action);
                         // History steps and reloads go back to pages the tab has shown.
                         if (!v->events.check_reach || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                             kind == WEBKIT_NAVIGATION_TYPE_RELOAD)
                           return FALSE;
                         // The decision stays open past this return: TRUE tells WebKit to wait,
                         // and judge_reach answers it once the address has been judged.
                         v->owner->judge_reach(v, decision, uri);
                         return TRUE;
                       }
                       v->refused = true;
                       webkit_policy_decision_ignore(decision);
                       if (v->events.navigation_blocked) v->events.navigation_blocked(std::move(refusal));
                       return TRUE;
                     }),
                     v);
  }

  // The relay lets the origins of the tabs' own pages be local: those of the
  // addresses being opened and of the pages shown.
  void publish_own_hosts(const std::string& account) {
    // The set is rebuilt from all views of the account rather than edited in place. If two tabs
    // show the same local origin and one closes, the other still contributes it, so it stays
    // allowed. This must be called after each change to the views or their addresses.
    if (!relay_) return;
    net::OwnOrigins origins;
    for (const auto& [id, v] : views_) {
      if (v->account != account) continue;
      // An address that yields no origin adds nothing. Opened and shown origins are kept in
      // separate sets for the relay.
      if (auto o = net::tab_origin(v->user_address)) origins.opened.insert(*o);
      if (auto o = net::tab_origin(v->page_address)) origins.shown.insert(*o);
    }
    relay_->set_own_origins(account, std::move(origins));
  }

  net::RelayFailure relay_failure(const std::string& account, const char* address) const {
    // None stands for "the relay has nothing to say": no relay, no address, or one that does not
    // parse. failure_reason then goes by the error code alone.
    if (!relay_ || address == nullptr) return net::RelayFailure::None;
    auto url = net::parse_url(address);
    return url.ok() ? relay_->last_failure(account, url->hostname()) : net::RelayFailure::None;
  }

  // The address a navigation (or its redirect) will reach is judged off the
  // window thread, since a host name is judged by what it resolves to; the
  // navigation waits for the answer.
  void judge_reach(View* v, WebKitPolicyDecision* decision, std::string uri) {
    // The address being opened comes before the page on show, because until it commits it is what
    // the navigation belongs to. Both strings are copied here, on the GTK thread, so the worker
    // never reads the View.
    std::string own = !v->user_address.empty() ? v->user_address : v->page_address;
    // WebKit may drop its reference once the signal handler returns, long before the answer is
    // ready. This one keeps the decision alive, and each way out below releases it once.
    g_object_ref(decision);
    // An exception must not cross GTK's C callback: with no thread to be
    // had the navigation is not judged, so it does not go.
    try {
      // The worker takes the tab's id, not its pointer, as the tab may close while a name is being
      // resolved. The callback is copied for the same reason, and self keeps the TabViews alive
      // for the detached thread.
      std::thread([self = shared_from_this(), id = v->id, decision, check = v->events.check_reach, uri = std::move(uri),
                   own = std::move(own)] {
        std::string refusal = check(uri, own);
        on_gtk_thread([self, id, decision, refusal = std::move(refusal)]() mutable {
          // Back on the GTK thread the tab is looked up afresh. If it has closed, the decision is
          // ignored whatever the check said, and no event is sent.
          View* v = self->find(id);
          if (v != nullptr && refusal.empty()) {
            webkit_policy_decision_use(decision);
          } else {
            webkit_policy_decision_ignore(decision);
            if (v != nullptr) {
              // Tells the load-failed handler that the reason was given through
              // navigation_blocked, so the policy error that may follow is not reported a second
              // time.
              v->refused = true;
              if (v->events.navigation_blocked) v->events.navigation_blocked(std::move(refusal));
            }
          }
          g_object_unref(decision);
        });
      }).detach();
    } catch (const std::system_error&) {
      webkit_policy_decision_ignore(decision);
      g_object_unref(decision);
    }
  }

  AppHandle app_;
  TabViewsOptions options_;
  std::string world_;
  // Holds its port as long as the tabs exist, as the proxy settings given to the contexts may
  // point at it.
  DeadPort dead_port_;
  // Null when the relay could not start; apply_fence then uses the dead end and the publishing and
  // failure lookups do nothing.
  std::unique_ptr<net::ReachRelay> relay_;
  bool local_only_ = false;
  bool overlay_connected_ = false;
  // The last id handed out, not the next one, since build increments it before use.
  ViewId next_id_ = 0;
  std::map<ViewId, std::unique_ptr<View>> views_;  // GTK thread only
  // Keyed by the data folder's path; apply_fence goes through it when the local-only mode changes.
  std::map<std::string, Context> contexts_;
  WebKitUserContentFilterStore* store_ = nullptr;
  // Null until the rule has compiled, and still null if it was refused. Once set, it is added to
  // the content manager of each new tab.
  WebKitUserContentFilter* filter_ = nullptr;
  bool filter_failed_ = false;
  // First loads waiting for the rule. Each closure holds a shared_ptr to this object, so it stays
  // alive at least until the queue has run.
  std::vector<std::function<void()>> pending_;
};

}  // namespace

// make_shared sets up the ownership that shared_from_this relies on; callers see only the host
// interface.
std::shared_ptr<browser::BrowserHost> make_tab_views(AppHandle app, TabViewsOptions options) {
  return std::make_shared<TabViews>(std::move(app), std::move(options));
}

}  // namespace mvd::shell
