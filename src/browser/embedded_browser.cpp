/*
 * Holds the registry of browser tabs and carries a tab from address check through opening,
 * placing, navigating and capturing to closing. Host events enter through the on_ functions, which
 * update a page state under one mutex, copy it to the tab, wake waiting threads and emit JSON to
 * the application. View creation, placement, scripts and captures run with that mutex released,
 * and their answers return through a channel with a deadline. Commands that navigate then block in
 * wait_navigation_settled until those events show an outcome. The last part binds all this to
 * command names.
 */
#include "browser/embedded_browser.hpp"

#include "browser/annotation_captures.hpp"
#include "browser/page_actions.hpp"
#include "browser/page_reading.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>
#include <utility>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "net/public_url.hpp"
#include "net/reach_relay.hpp"
#include "platform/private_files.hpp"
#include "records/sha256.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd::browser {
namespace {

using namespace std::chrono_literals;
// Shared by page scripts and both kinds of capture.
constexpr auto kScriptWait = 8s;
constexpr auto kSettleLimit = 12s;
// A stop flag does not signal the condition variable, so this interval bounds how late a waiting
// thread notices it.
constexpr auto kSettlePoll = 120ms;
// Counted in base64 characters, so the largest PNG that still fits is 1,125,000 bytes.
constexpr std::size_t kImageChars = 1500000;
constexpr std::string_view kNoApp = "Navigateur indisponible : application non prête.";
constexpr std::string_view kBadTabId = "Identifiant d’onglet invalide.";
constexpr std::string_view kBadProfileId = "Profil navigateur invalide.";
constexpr std::string_view kNoTab = "Onglet introuvable.";
constexpr std::string_view kOtherProfile = "Cet onglet appartient à un autre profil.";

// The mutex guards both the registry and the fence. It is not recursive: code that holds it must
// not call a function here that locks it again.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;  // an event was applied
  BrowserRegistry registry;
  std::optional<bool> fence;  // the local-only state last applied to the hosts
};

Shared& shared() {
  static Shared* s = new Shared();  // outlives every thread that may still post events
  return *s;
}

// Returns the trimmed id, and callers must go on with that value rather than their input: " tab-1
// " becomes "tab-1". The limit is in bytes after trimming. Only ASCII letters, digits, '-' and '_'
// pass, so an id holds no dot or slash and can serve as a folder name.
Result<std::string> validate_id(std::string_view text, std::size_t limit, std::string_view failure) {
  const std::string_view id = trim_unicode_space(text);
  if (id.empty() || id.size() > limit) return Error(std::string(failure));
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Error(std::string(failure));
  }
  return std::string(id);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme a text starts with, as the URL parser would read it (lower case), or empty.
std::string leading_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return lower_ascii(text.substr(0, i));
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return {};
  }
  return {};
}

// The answer for a tab that left the registry while someone waited on it; the error text tells it
// apart from a page that merely failed.
BrowserTabState closed_state(std::string tab_id) {
  BrowserTabState s;
  s.tab_id = std::move(tab_id);
  s.error = "Onglet fermé pendant la navigation.";
  return s;
}

// Applies an update to the entry of a tab id and publishes it; emits the
// tab's state after the lock is released.
template <class Update>
void apply_event(const std::string& tab_id, Update update) {
  std::optional<BrowserTabState> state;
  std::shared_ptr<BrowserHost> host;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Creates the entry if needed. Events can arrive before open_browser_tab has registered the
    // tab; they are kept here and merged when it does.
    TabPageState& entry = s.registry.page_states[tab_id];
    update(entry);
    // Without a registered tab the entry is still updated, but nothing is emitted.
    if (auto it = s.registry.tabs.find(tab_id); it != s.registry.tabs.end()) {
      publish_page_state(entry, it->second);
      state = snapshot_tab_state(it->second);
      // A shared copy keeps the host alive for the emission, which runs after the lock is
      // released.
      host = it->second.app;
    }
  }
  shared().changed.notify_all();
  if (state && host) {
    json::Object payload;
    payload.set("kind", json::Value(std::string("state")));
    payload.set("state", state->to_value());
    host->emit(std::string(kBrowserEvent), json::to_compact(json::Value(std::move(payload))));
  }
}

// One answer awaited with a deadline; a late one finds nobody.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;
};

std::optional<Result<std::string>> await_answer(const std::shared_ptr<Channel>& ch,
                                                std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(ch->mutex);
  // The condition is checked before sleeping, so an answer that came in earlier is not missed, and
  // a spurious wake-up goes back to waiting until the same deadline. On timeout the returned
  // optional is empty. Moving the answer out leaves the channel's optional engaged, so a second
  // answer is still rejected.
  ch->cv.wait_until(lock, deadline, [&] { return ch->answer.has_value(); });
  return std::move(ch->answer);
}

ViewAnswer sender(const std::shared_ptr<Channel>& ch) {
  // The callback holds the channel weakly: once the waiting caller has returned, the lock fails
  // and a late answer is dropped instead of touching freed memory.
  return [weak = std::weak_ptr<Channel>(ch)](Result<std::string> r) {
    auto ch = weak.lock();
    if (!ch) return;  // the caller gave up
    {
      std::lock_guard lock(ch->mutex);
      // The first answer wins; a host that answers twice changes nothing.
      if (ch->answer) return;
      ch->answer.emplace(std::move(r));
    }
    ch->cv.notify_all();
  };
}

std::string encode_base64(std::string_view bytes) {
  // libsodium's length counts a terminating zero: 4 bytes need 8 characters plus 1, and the string
  // is cut back to 8 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

void emit_on(const std::shared_ptr<BrowserHost>& host, json::Object payload) {
  if (host) host->emit(std::string(kBrowserEvent), json::to_compact(json::Value(std::move(payload))));
}

}  // namespace

std::string BrowserTabState::to_json() const { return codec::to_compact(*this); }
json::Value BrowserTabState::to_value() const { return codec::to_value(*this); }

void register_browser_app(std::shared_ptr<BrowserHost> app) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.registry.app = std::move(app);
  // Forgets what the previous host was told, so the next apply_local_only_state passes the setting
  // to the new host even if it has not changed.
  s.fence.reset();
}

// The returned object owns the lock for as long as it lives. Keep it in a short scope and copy out
// what is needed before calling the host or another function that locks.
LockedRegistry lock_browser_registry() {
  Shared& s = shared();
  return LockedRegistry(std::unique_lock(s.mutex), s.registry);
}

Result<std::shared_ptr<BrowserHost>> browser_app_handle() {
  auto r = lock_browser_registry();
  if (!r->app) return Error(std::string(kNoApp));
  // Returns a shared copy, so the host stays alive after the lock is gone even if another one is
  // registered meanwhile.
  return r->app;
}

Result<std::string> validate_browser_tab_id(std::string_view text) { return validate_id(text, 64, kBadTabId); }
Result<std::string> validate_browser_profile_id(std::string_view text) {
  return validate_id(text, 80, kBadProfileId);
}

// Copies the fields callers may keep after the lock is released; for a tab in the registry, the
// lock must be held during the call.
BrowserTabState snapshot_tab_state(const BrowserTab& tab) {
  BrowserTabState s;
  s.tab_id = tab.tab_id;
  s.profile_id = tab.profile_id;
  s.url = tab.url;
  s.title = tab.title;
  s.loading = tab.loading;
  s.error = tab.error;
  s.notice = tab.notice;
  s.can_back = tab.can_back;
  s.can_forward = tab.can_forward;
  s.generation = tab.generation;
  // Confirmed means a page is really there: not loading, no failed navigation, no error and a
  // known address. A tab whose load was blocked keeps its address but is not confirmed.
  s.confirmed = !tab.loading && !tab.navigation_failed && tab.error.empty() && !tab.url.empty();
  return s;
}

Result<FoundBrowserTab> find_browser_tab(std::string_view text) {
  auto id = validate_browser_tab_id(text);
  if (!id) return Error(id.message());
  auto r = lock_browser_registry();
  auto it = r->tabs.find(*id);
  if (it == r->tabs.end()) return Error(std::string(kNoTab));
  // Handle and state are copies from one moment. The page may move on before the caller uses them,
  // which is why later steps compare generations.
  return FoundBrowserTab{it->second.webview, *id, snapshot_tab_state(it->second)};
}

Result<std::string> default_browser_tab(std::string_view profile_id) {
  auto r = lock_browser_registry();
  // The tab selected for the profile takes precedence; otherwise the first tab of that profile met
  // in the registry is used.
  if (auto it = r->selected_tabs.find(std::string(profile_id)); it != r->selected_tabs.end()) return it->second;
  for (const auto& [id, tab] : r->tabs)
    if (tab.profile_id == profile_id) return id;
  return Error(std::string("Aucun onglet. Ouvre une page d’abord."));
}

// Takes the registry by reference, so the caller must hold its lock throughout; the states
// returned are copies.
std::vector<BrowserTabState> profile_tab_states(const BrowserRegistry& r, std::string_view profile_id) {
  std::vector<BrowserTabState> out;
  for (const auto& [id, tab] : r.tabs)
    if (tab.profile_id == profile_id) out.push_back(snapshot_tab_state(tab));
  return out;
}

// Copies the handles so that the caller can drop the lock before it makes host calls on each view.
std::vector<TabWebview> all_tab_webviews(const BrowserRegistry& r) {
  std::vector<TabWebview> out;
  for (const auto& [id, tab] : r.tabs) out.push_back(tab.webview);
  return out;
}

std::vector<std::pair<std::string, TabWebview>> all_tab_webviews_by_id(const BrowserRegistry& r) {
  std::vector<std::pair<std::string, TabWebview>> out;
  for (const auto& [id, tab] : r.tabs) out.emplace_back(id, tab.webview);
  return out;
}

std::optional<std::string> ipv4_of_mapped(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return std::nullopt;
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr a{};
  // In a mapped address the last four of the sixteen bytes, from index 12, are the IPv4 address.
  if (::inet_pton(AF_INET6, inner.c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// The single address policy for typed addresses, agent calls and page navigations. The tests run
// from parsing to scheme, credentials, host and finally the application's own addresses; the first
// that fails supplies the message. The parsed URL is returned, and callers load its href() rather
// than the original text.
Result<net::Url> check_browser_address(std::string_view text) {
  static const std::string kSchemes =
      "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.";
  const std::string_view trimmed = trim_unicode_space(text);
  auto parsed = net::parse_url(trimmed);
  if (!parsed) {
    // The parser here reads no file URL; a browser would, and refuse it at the scheme.
    if (leading_scheme(trimmed) == "file") return Error(kSchemes);
    return Error(std::string("Entre une adresse http ou https complète."));
  }
  net::Url url = std::move(parsed).value();
  if (url.scheme != "http" && url.scheme != "https") return Error(kSchemes);
  if (url.has_credentials())
    return Error(std::string("L’adresse contient un identifiant. Retire-le avant d’ouvrir la page."));
  if (url.host.empty()) return Error(std::string("L’adresse n’a pas d’hôte."));
  const std::string host = lower_ascii(url.host);
  // Matches names below localhost, such as "app.localhost", on any port. Plain "localhost" does
  // not match and is judged with its port further down.
  if (host.ends_with(".localhost"))
    return Error(std::string("Cette adresse appartient à l’application. Elle n’est pas ouverte dans le navigateur."));
  // A URL without a port gets its scheme's default, so the comparison with the application's port
  // works on a definite number.
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  // An IPv4-mapped address is the IPv4 address it carries.
  const std::string plain = ipv4_of_mapped(host).value_or(host);
  if (port == kAppPagePort && (plain == "localhost" || plain == "127.0.0.1" || plain == "[::1]"))
    return Error(std::string("Le serveur de l’application n’est pas une page du navigateur."));
  return url;
}

std::string browser_address_display(std::string_view text) {
  auto url = check_browser_address(text);
  return url ? url->href() : std::string("adresse refusée");
}

// The two about: addresses must match exactly, while the data and blob schemes match in any letter
// case because leading_scheme lowers them.
bool is_inert_frame_address(std::string_view url) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  const std::string scheme = leading_scheme(url);
  return scheme == "data" || scheme == "blob";
}

std::string navigation_failure_message(std::string_view reason) {
  return "La navigation a échoué : " + std::string(reason) + ". La page n’est pas ouverte.";
}

// Copies event state to the tab; the lock must be held. An empty address, title or notice means
// nothing new and keeps the tab's value, whereas the error is always copied, so a new load clears
// the old message.
void publish_page_state(const TabPageState& entry, BrowserTab& tab) {
  if (!entry.url.empty()) tab.url = entry.url;
  if (!entry.title.empty()) tab.title = entry.title;
  // A command sets awaiting_load before the page has reacted. With the tab at generation 3, a late
  // event of the old page still carries 3 and the tab stays loading; the start of the new page
  // brings 4 and clears the mark. A failed navigation clears it too, as no new generation may
  // follow. This must run before the tab's generation is overwritten below.
  if (tab.awaiting_load && (entry.generation != tab.generation || entry.navigation_failed)) tab.awaiting_load = false;
  tab.loading = tab.awaiting_load || entry.loading;
  tab.navigation_failed = entry.navigation_failed;
  tab.error = entry.error;
  if (!entry.notice.empty()) tab.notice = entry.notice;
  tab.can_back = entry.can_back;
  tab.can_forward = entry.can_forward;
  // Element references belong to one page. A new generation drops them, so that an old reference
  // cannot act on a different page.
  if (entry.generation != tab.generation) tab.element_refs.clear();
  tab.generation = entry.generation;
}

void on_page_load(const std::string& tab_id, std::string url, LoadPhase phase) {
  apply_event(tab_id, [&](TabPageState& e) {
    if (phase == LoadPhase::Started) {
      e.loading = true;
      e.navigation_failed = false;
      e.error.clear();
      // Each page start gets a new number, which is how stale references and finished navigations
      // are recognised. At the maximum it stays put rather than wrapping to 0, the value
      // browser_capture refuses.
      if (e.generation != std::numeric_limits<std::uint64_t>::max()) ++e.generation;
    }
    // Taken in every phase, so a redirected page ends with its final address. The loading flag is
    // not cleared here; on_navigation_completed and on_navigation_blocked do that.
    e.url = std::move(url);
  });
}

// The generation stays the same because no page started. The failure flag and message are what end
// a wait in this case.
void on_navigation_blocked(const std::string& tab_id, std::string message) {
  apply_event(tab_id, [&](TabPageState& e) {
    e.loading = false;
    e.navigation_failed = true;
    e.error = std::move(message);
  });
}

void on_new_window_requested(const std::string& tab_id, std::string_view url) {
  // The requested address goes through the display form, so an address the policy refuses is not
  // repeated in the notice.
  std::string notice =
      "Le site a demandé une nouvelle fenêtre (" + browser_address_display(url) + "). Elle n’a pas été ouverte.";
  apply_event(tab_id, [&](TabPageState& e) { e.notice = std::move(notice); });
}

void on_document_title_changed(const std::string& tab_id, std::string title) {
  apply_event(tab_id, [&](TabPageState& e) {
    // After a failure the title may belong to an error page, and a blank one says nothing; in both
    // cases the previous title stays.
    if (!e.navigation_failed && !is_blank(title)) e.title = std::move(title);
  });
}

void on_navigation_completed(const std::string& tab_id, bool success, std::string_view reason, std::string source,
                             std::string title, bool can_back, bool can_forward) {
  apply_event(tab_id, [&](TabPageState& e) {
    e.loading = false;
    // Success replaces address and title only when the host supplies them. Failure leaves both
    // alone, so the user still sees which page was meant. The history flags are taken in either
    // case.
    if (success) {
      e.navigation_failed = false;
      e.error.clear();
      if (!source.empty()) e.url = std::move(source);
      if (!title.empty()) e.title = std::move(title);
    } else {
      e.navigation_failed = true;
      e.error = navigation_failure_message(reason);
    }
    e.can_back = can_back;
    e.can_forward = can_forward;
  });
}

void on_history_changed(const std::string& tab_id, bool can_back, bool can_forward) {
  apply_event(tab_id, [&](TabPageState& e) {
    e.can_back = can_back;
    e.can_forward = can_forward;
  });
}

// An empty answer lets the request go; any other text is the refusal to show.
std::string page_reach_refusal(std::string_view target, std::string_view own_address) {
  auto url = net::parse_url(trim_unicode_space(target));
  if (!url || url->host.empty()) return {};  // no host: the address policy's to refuse
  // The tab's own origin (scheme, host and port), not its host: another
  // port of this machine is another service.
  const auto own = net::tab_origin(own_address);
  if (own && own == net::tab_origin(url->href())) return {};
  if (!net::reaches_non_public_address(*url)) return {};
  return i18n_translate("browser.reach_refused");
}

// Brings the hosts in line with the local-only setting and returns it. The setting is read anew on
// each call, so callers act on the present value; hosts are told only when it differs from the
// last one applied.
bool apply_local_only_state() {
  const bool on = privacy_status();
  std::vector<std::shared_ptr<BrowserHost>> hosts;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // An empty fence equals neither true nor false, so the first call after a host is registered
    // always goes through.
    if (s.fence == on) return on;
    s.fence = on;
    if (s.registry.app) hosts.push_back(s.registry.app);
  }
  // Called after the lock is released, so a host that reports back to the registry from here does
  // not deadlock.
  for (auto& h : hosts) h->set_local_only(on);
  return on;
}

// An empty answer allows the navigation; other text blocks it and is shown as the reason.
std::string decide_page_navigation(const std::string& tab_id, const std::string& url, bool main_frame) {
  (void)tab_id;
  // Sub-frames of the page itself: no address to check and no state to change.
  if (!main_frame && is_inert_frame_address(url)) return {};
  // A main frame does not get the exemption above: a top-level "data:" address reaches this check
  // and is refused for its scheme.
  auto checked = check_browser_address(url);
  if (!checked) return checked.message();
  // The setting is consulted for each navigation, so turning local-only mode on also stops links
  // followed in tabs that are already open.
  if (apply_local_only_state() && !is_local_url(checked->href())) return std::string(kLocalOnlyBrowserRefusal);
  return {};
}

// Creates the view, registers the tab and emits "open", returning the state at that moment without
// waiting for the page. The tab id is used as given, so callers must have validated it. A failure
// before registration leaves no tab behind.
Result<BrowserTabState> open_browser_tab(const std::shared_ptr<BrowserHost>& app, std::string_view tab_id,
                                         std::string_view profile_id, const net::Url& address, TabOpener opener) {
  if (!app || !app->has_main_window()) return Error(std::string("Fenêtre principale introuvable."));
  auto profile = validate_browser_profile_id(profile_id);
  if (!profile) return Error(profile.message());
  const auto data = app_data_dir();
  if (!data) return Error(std::string("Dossier de données MVD introuvable."));
  // "." never occurs in a profile id, so the agent's folder meets no user profile.
  const std::string folder_name = opener == TabOpener::Agent ? *profile + ".agent" : *profile;
  const auto profiles = *data / "browser-profiles";
  const auto folder = profiles / folder_name;
  // Real folders of the data folder, reached through no link: the web
  // processes write their caches, stores and rules there by path.
  for (const auto& own : {folder / "data", folder / "cache", profiles / ".content-rules"})
    if (auto opened = open_state_folder(own, true); !opened)
      return Error("Profil navigateur impossible à préparer : " + opened.message());
  std::string label;
  {
    auto r = lock_browser_registry();
    // The counter is raised under the lock, so two tabs opened at once get different labels.
    label = "mvd-browser-" + std::to_string(++r->webview_counter);
  }
  // Done before the view exists, so the host already knows the local-only state when the first
  // page starts to load.
  apply_local_only_state();
  const std::string id(tab_id);
  TabViewSpec spec;
  spec.label = label;
  spec.url = address.href();
  spec.data_folder = folder;
  // The callbacks keep their own copy of the tab id, because they run long after this call has
  // returned, and look the tab up again by that id.
  spec.events.page_load = [id](std::string url, LoadPhase phase) { on_page_load(id, std::move(url), phase); };
  spec.events.check_navigation = [id](const std::string& url, bool main_frame) {
    return decide_page_navigation(id, url, main_frame);
  };
  spec.events.check_reach = [](const std::string& url, const std::string& own) { return page_reach_refusal(url, own); };
  spec.events.navigation_blocked = [id](std::string m) { on_navigation_blocked(id, std::move(m)); };
  spec.events.new_window = [id](std::string url) { on_new_window_requested(id, url); };
  spec.events.title_changed = [id](std::string t) { on_document_title_changed(id, std::move(t)); };
  spec.events.navigation_completed = [id](bool ok, std::string reason, std::string source, std::string title,
                                          bool back, bool forward) {
    on_navigation_completed(id, ok, reason, std::move(source), std::move(title), back, forward);
  };
  spec.events.history_changed = [id](bool back, bool forward) { on_history_changed(id, back, forward); };
  // The registry lock is not held here: events of the new view need it, and they may arrive before
  // this call returns.
  auto view = app->create_view(std::move(spec));
  if (!view) return Error("Navigateur impossible à ouvrir : " + view.message());
  TabWebview webview{app, *view};
  // A new view stays hidden until browser_place gives it a position, otherwise it could appear
  // over the application at an arbitrary place.
  hide_browser_webview(webview);

  BrowserTab tab;
  tab.webview = webview;
  tab.app = app;
  tab.tab_id = id;
  tab.profile_id = *profile;
  tab.url = address.href();
  tab.title = address.host.empty() ? std::string("Navigateur") : address.hostname();
  tab.agent = opener == TabOpener::Agent;
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  // Merges what events reported before the tab was registered. The values set above are only first
  // guesses: a redirect or title already received replaces them, and a failure already seen is
  // kept.
  if (auto it = s.registry.page_states.find(id); it != s.registry.page_states.end()) {
    const TabPageState& e = it->second;
    if (!e.url.empty()) tab.url = e.url;
    if (!e.title.empty()) tab.title = e.title;
    tab.loading = e.loading;
    tab.navigation_failed = e.navigation_failed;
    if (!e.error.empty()) tab.error = e.error;
    if (!e.notice.empty()) tab.notice = e.notice;
    tab.can_back = e.can_back;
    tab.can_forward = e.can_forward;
    if (e.generation != 0) tab.generation = e.generation;
  }
  // Taken before the tab is moved into the registry, since the moved-from object could no longer
  // be read.
  BrowserTabState result = snapshot_tab_state(tab);
  std::optional<BrowserTab> replaced;
  if (auto it = s.registry.tabs.find(id); it != s.registry.tabs.end()) {
    // The id can be taken by now if another call opened the same tab while this one was creating
    // its view. The newer view wins, and the old one is kept aside to be closed once the lock is
    // free.
    replaced = std::move(it->second);
    it->second = std::move(tab);
  } else {
    s.registry.tabs.emplace(id, std::move(tab));
  }
  json::Object payload;
  payload.set("kind", json::Value(std::string("open")));
  payload.set("state", result.to_value());
  if (replaced) {
    lock.unlock();
    hide_browser_webview(replaced->webview);
    replaced->webview.host->close(replaced->webview.view);
    emit_on(app, std::move(payload));
  } else {
    // Held through the emission: the page hears "open" before any "state" of the tab.
    emit_on(app, std::move(payload));
    lock.unlock();
  }
  return result;
}

void hide_browser_webview(const TabWebview& webview) {
  if (!webview.host) return;
  // Visibility goes off before the host hides the view. A handle without a host is ignored, so
  // callers need not check.
  webview_set_visible(webview, false);
  webview.host->hide(webview.view);
}

Result<void> place_browser_webview(const TabWebview& webview, double x, double y, double width, double height,
                                   bool visible) {
  // A view asked to be invisible, or with a side under 20, is hidden and the call succeeds: a
  // layout collapsed to 300 by 10 is no error.
  if (height < 20 || width < 20 || !visible) {
    hide_browser_webview(webview);
    return {};
  }
  if (!webview.host) return Error(std::string("Navigateur indisponible."));
  if (auto placed = webview.host->place(webview.view, x, y, width, height); !placed) return placed;
  // Shown only after placing succeeded, so the view does not appear at its former position.
  webview_set_visible(webview, true);
  return {};
}

void webview_set_visible(const TabWebview& webview, bool visible) {
  if (webview.host) webview.host->set_visible(webview.view, visible);
}

// Blocks for up to 8 seconds, so do not call it with the registry lock held: every tab event would
// wait behind it. A timeout means only that no answer came; the script is not cancelled and may
// still have acted on the page.
Result<std::string> run_page_script(const TabWebview& webview, std::string script) {
  if (!webview.host) return Error(std::string(kNoApp));
  auto ch = std::make_shared<Channel>();
  // The deadline is fixed before the request, so time the host spends accepting it counts as well.
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  webview.host->run_script(webview.view, std::move(script), sender(ch));
  auto answer = await_answer(ch, deadline);
  if (!answer) return Error(std::string("La page n’a pas répondu."));
  return std::move(*answer);
}

// Works like run_page_script, with one more failure: a successful answer without bytes is an
// error, so callers can count on a non-empty image.
Result<std::string> capture_webview_png(const TabWebview& webview) {
  if (!webview.host) return Error(std::string(kNoApp));
  auto ch = std::make_shared<Channel>();
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  webview.host->snapshot(webview.view, sender(ch));
  auto answer = await_answer(ch, deadline);
  if (!answer) return Error(std::string("Capture sans réponse."));
  if (!*answer) return std::move(*answer);
  if ((*answer)->empty()) return Error(std::string("Capture vide. Aucune image n’est conservée."));
  return std::move(*answer);
}

Result<std::string> capture_main_view_png(const std::shared_ptr<BrowserHost>& app, double x, double y, double width,
                                          double height) {
  // The zone is passed on unchecked; capture_annotation_view tests its range beforehand.
  if (!app) return Error(std::string(kNoApp));
  auto ch = std::make_shared<Channel>();
  const auto deadline = std::chrono::steady_clock::now() + kScriptWait;
  app->snapshot_main_view(x, y, width, height, sender(ch));
  auto answer = await_answer(ch, deadline);
  if (!answer) return Error(std::string("Capture sans réponse."));
  if (!*answer) return std::move(*answer);
  if ((*answer)->empty()) return Error(std::string("Capture vide. Aucune image n’est conservée."));
  return std::move(*answer);
}

// Describes an image without keeping it. Data too short for a PNG header, or with another
// signature, gives width and height 0, yet still gets its hash.
json::Value png_summary(std::string_view png, bool with_image) {
  static constexpr unsigned char kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::uint64_t width = 0, height = 0;
  if (png.size() >= 24 && std::equal(kSig, kSig + 8, reinterpret_cast<const unsigned char*>(png.data()))) {
    auto be32 = [&](std::size_t at) {
      std::uint64_t v = 0;
      // PNG stores sizes with the highest byte first, width at offset 16 and height at 20. The
      // bytes 00 00 05 00 give 5 * 256 = 1280. The cast keeps a byte above 127 from being read as
      // negative.
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    width = be32(16);
    height = be32(20);
  }
  json::Object o;
  o.set("width", json::Value(width));
  o.set("height", json::Value(height));
  o.set("sha256", json::Value(sha256_hex(png)));
  o.set("stored", json::Value(false));
  if (with_image) {
    std::string image = encode_base64(png);
    // An image that is too large is left out without an error; the reader still gets size and
    // hash, and must expect the "image" key to be absent.
    if (image.size() <= kImageChars) o.set("image", json::Value(std::move(image)));
  }
  return json::Value(std::move(o));
}

Result<json::Value> capture_tab_summary(const TabWebview& webview, bool with_image) {
  auto png = capture_webview_png(webview);
  if (!png) return Error(png.message());
  return png_summary(*png, with_image);
}

namespace {

std::mutex settle_clock_mutex;
// Allocated once and not destroyed, so a thread still waiting during shutdown can read it.
std::function<std::chrono::steady_clock::time_point()>& settle_clock() {
  static auto* clock = new std::function<std::chrono::steady_clock::time_point()>();
  return *clock;
}

std::chrono::steady_clock::time_point settle_now() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(settle_clock_mutex);
    // The clock is copied under its mutex and called after release, so it may take its time or
    // even replace itself. It can run while the registry lock is held, though, so it must not
    // touch the registry.
    clock = settle_clock();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

// An empty function brings back the steady clock.
void set_settle_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(settle_clock_mutex);
  settle_clock() = std::move(clock);
}

// Blocks until the tab shows an outcome, the stop flag is set, the tab disappears or the time
// limit passes. The caller passes the generation seen before it navigated. The return alone is no
// sign of success: check confirmed and error.
BrowserTabState wait_navigation_settled(std::string_view tab_id, std::uint64_t start_generation,
                                        const std::atomic<bool>* stop) {
  const auto start = settle_now();
  const std::string id(tab_id);
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  for (;;) {
    // The tab is marked as failed, so that later readers do not take a half-loaded page for a
    // confirmed one. Setting the flag gives no wake-up; the poll below picks it up.
    if (stop && stop->load()) {
      if (auto it = s.registry.tabs.find(id); it != s.registry.tabs.end()) {
        it->second.loading = false;
        it->second.awaiting_load = false;
        it->second.navigation_failed = true;
        it->second.error = "Tâche arrêtée. La page n’est pas confirmée.";
        return snapshot_tab_state(it->second);
      }
    }
    // Looked up again in each round, because the wait below releases the lock and the tab may be
    // closed or replaced meanwhile.
    auto it = s.registry.tabs.find(id);
    if (it == s.registry.tabs.end()) return closed_state(id);
    BrowserTabState state = snapshot_tab_state(it->second);
    // Once loading has ended, any of three signs is enough. Started at generation 4, the wait ends
    // at 5 (a new page), on an error such as a blocked address while still at 4, or when the page
    // is confirmed already. The last covers a page that finished before the wait began.
    if (!state.loading && (state.generation > start_generation || !state.error.empty() || state.confirmed))
      return state;
    // At the limit the state is returned as it stands, possibly still loading, and is not turned
    // into an error.
    if (settle_now() - start > kSettleLimit) return state;
    // Wakes on the tab's next event, and looks again at least every poll.
    s.changed.wait_for(lock, kSettlePoll);
  }
}

Result<BrowserTabState> browser_history_step(std::string_view tab_id, std::string_view action) {
  auto found = find_browser_tab(tab_id);
  if (!found) return Error(found.message());
  const BrowserTabState& st = found->state;
  // Checked first because history.back() without an earlier page does nothing, and the wait would
  // then run to its limit for an event that does not come.
  if (action == "forward" && !st.can_forward) return Error(std::string("Aucune page suivante."));
  if (action == "back" && !st.can_back) return Error(std::string("Aucune page précédente."));
  // Anything other than "forward" or "back" reloads. The trailing literal is the script's value,
  // which gives the host a plain string to answer with.
  std::string script = action == "forward" ? "history.forward(); 'forward'"
                       : action == "back"  ? "history.back(); 'back'"
                                           : "location.reload(); 'reload'";
  {
    auto r = lock_browser_registry();
    if (auto it = r->tabs.find(found->tab_id); it != r->tabs.end()) {
      // Marked before the script runs. Otherwise the page still on display would look confirmed,
      // and the wait would return it at once as the result.
      it->second.loading = true;
      it->second.awaiting_load = true;
      it->second.error.clear();
    }
  }
  if (auto ran = run_page_script(found->webview, std::move(script)); !ran) return Error(ran.message());
  // The generation comes from the snapshot taken before the step, so a page that started while the
  // script ran counts as new.
  return wait_navigation_settled(found->tab_id, st.generation);
}

}  // namespace mvd::browser

namespace mvd::ipc {
namespace {

using browser::BrowserTabState;

// Opens the tab when the id is unknown, otherwise loads the address in the existing view. Address,
// local-only mode and both ids are checked before any view is created or touched.
Result<BrowserTabState> browser_open(std::string tab_id, std::string profile_id, std::string url) {
  auto address = browser::check_browser_address(url);
  if (!address) return Error(address.message());
  // Nothing is to leave the machine in local-only mode, tabs included.
  if (browser::apply_local_only_state() && !is_local_url(address->href()))
    return Error(std::string(browser::kLocalOnlyBrowserRefusal));
  auto profile = browser::validate_browser_profile_id(profile_id);
  if (!profile) return Error(profile.message());
  auto id = browser::validate_browser_tab_id(tab_id);
  if (!id) return Error(id.message());
  std::optional<browser::TabWebview> webview;
  std::string owner;
  std::uint64_t generation = 0;
  std::shared_ptr<browser::BrowserHost> app;
  {
    auto r = browser::lock_browser_registry();
    app = r->app;
    if (auto it = r->tabs.find(*id); it != r->tabs.end()) {
      // Everything needed later is copied here, because creating or loading a view must happen
      // without the lock.
      webview = it->second.webview;
      owner = it->second.profile_id;
      generation = it->second.generation;
    }
  }
  if (!webview) {
    auto opened = browser::open_browser_tab(app, *id, *profile, *address);
    if (!opened) return Error(opened.message());
    return browser::wait_navigation_settled(*id, opened->generation);
  }
  // A tab stays with the profile it was opened for; loading from another profile would use the
  // wrong cookies and storage.
  if (owner != *profile) return Error(std::string("Cet onglet appartient à un autre profil."));
  if (auto loaded = webview->host->load(webview->view, address->href()); !loaded)
    return Error("Navigation impossible : " + loaded.message());
  {
    auto r = browser::lock_browser_registry();
    if (auto it = r->tabs.find(*id); it != r->tabs.end()) {
      it->second.loading = true;
      it->second.awaiting_load = true;
      it->second.navigation_failed = false;
      it->second.error.clear();
    }
  }
  // The generation was read before the load, so it serves as the baseline for spotting the new
  // page.
  return browser::wait_navigation_settled(*id, generation);
}

// Shows one tab and hides all others, those of other profiles included, so at most one view covers
// the page. With visible false it hides them all. The tab must belong to the given profile, or
// nothing is moved.
Result<void> browser_place(std::string tab_id, std::string profile_id, double x, double y, double width,
                           double height, bool visible) {
  auto id = browser::validate_browser_tab_id(tab_id);
  if (!id) return Error(id.message());
  auto profile = browser::validate_browser_profile_id(profile_id);
  if (!profile) return Error(profile.message());
  std::vector<std::pair<std::string, browser::TabWebview>> views;
  {
    auto r = browser::lock_browser_registry();
    auto it = r->tabs.find(*id);
    if (it == r->tabs.end()) return Error(std::string("Onglet introuvable."));
    if (it->second.profile_id != *profile) return Error(std::string("Cet onglet appartient à un autre profil."));
    views = browser::all_tab_webviews_by_id(*r);
  }
  for (const auto& [vid, view] : views) {
    if (visible && vid == *id) {
      if (auto placed = browser::place_browser_webview(view, x, y, width, height, visible); !placed) return placed;
    } else {
      browser::hide_browser_webview(view);
    }
  }
  return {};
}

// Works across profiles on a copy of the handles, so a tab opened after the copy is not affected.
void browser_hide_all() {
  std::vector<browser::TabWebview> views;
  {
    auto r = browser::lock_browser_registry();
    views = browser::all_tab_webviews(*r);
  }
  for (const auto& v : views) browser::hide_browser_webview(v);
}

// Closing an id that is not open succeeds and emits nothing, so a repeated close does no harm.
Result<void> browser_close(std::string tab_id) {
  auto id = browser::validate_browser_tab_id(tab_id);
  if (!id) return Error(id.message());
  std::optional<browser::BrowserTab> removed;
  {
    auto r = browser::lock_browser_registry();
    if (auto it = r->tabs.find(*id); it != r->tabs.end()) {
      // The tab leaves the registry before its view is closed, so events fired by the closing find
      // no tab and emit no "state" after "closed". A thread waiting on this tab finds it gone at
      // its next look.
      removed = std::move(it->second);
      r->tabs.erase(it);
    }
  }
  if (removed) {
    browser::hide_browser_webview(removed->webview);
    if (removed->webview.host) removed->webview.host->close(removed->webview.view);
    json::Object payload;
    payload.set("kind", json::Value(std::string("closed")));
    payload.set("tab_id", json::Value(*id));
    if (removed->app)
      removed->app->emit(std::string(browser::kBrowserEvent), json::to_compact(json::Value(std::move(payload))));
  }
  return {};
}

Result<std::vector<BrowserTabState>> browser_list(std::string profile_id) {
  auto profile = browser::validate_browser_profile_id(profile_id);
  if (!profile) return Error(profile.message());
  auto r = browser::lock_browser_registry();
  // The states are copied while the lock is held, so the list shows one moment for all tabs.
  return browser::profile_tab_states(*r, *profile);
}

Result<BrowserTabState> browser_state(std::string tab_id) {
  auto found = browser::find_browser_tab(tab_id);
  if (!found) return Error(found.message());
  return found->state;
}

}  // namespace

// Blocking binding is used because handlers may wait for scripts, captures or navigation. The arg
// entries are matched to the handler's parameters by position, so both lists must change together.
void bind_browser_commands(CommandRegistry& r, RunTime& run_time) {
  // The application handle travels with the call; the views are reached
  // through the host the start-up registered for that window.
  r.bind_blocking(
      "browser_open", run_time,
      [](std::reference_wrapper<AppHandle>, std::string tab, std::string profile, std::string url) {
        return browser_open(std::move(tab), std::move(profile), std::move(url));
      },
      app_arg, arg<std::string>("tabId"), arg<std::string>("profileId"), arg<std::string>("url"));
  r.bind_blocking("browser_place", run_time, browser_place, arg<std::string>("tabId"), arg<std::string>("profileId"),
                  arg<double>("x"), arg<double>("y"), arg<double>("width"), arg<double>("height"),
                  arg<bool>("visible"));
  r.bind_blocking("browser_hide_all", run_time, [] { browser_hide_all(); });
  r.bind_blocking("browser_close", run_time, browser_close, arg<std::string>("tabId"));
  r.bind_blocking("browser_list", run_time, browser_list, arg<std::string>("profileId"));
  r.bind_blocking("browser_state", run_time, browser_state, arg<std::string>("tabId"));
  r.bind_blocking(
      "browser_back", run_time, [](std::string tab) { return browser::browser_history_step(tab, "back"); },
      arg<std::string>("tabId"));
  r.bind_blocking(
      "browser_forward", run_time, [](std::string tab) { return browser::browser_history_step(tab, "forward"); },
      arg<std::string>("tabId"));
  r.bind_blocking(
      "browser_reload", run_time, [](std::string tab) { return browser::browser_history_step(tab, "reload"); },
      arg<std::string>("tabId"));

  r.bind_blocking(
      "browser_read", run_time,
      [](std::string tab) -> Result<json::Value> {
        auto read = browser::read_page(tab);
        if (!read) return Error(read.message());
        json::Value page = std::move(read->page);
        // The page's own "generation" or "untrusted" entry, if it had one, is overwritten here, so
        // these two values come from the application. A page that is not an object is passed on
        // without them.
        if (page.is_object()) {
          page.as_object().set("generation", json::Value(read->state.generation));
          page.as_object().set("untrusted", json::Value(true));
        }
        json::Object o;
        o.set("page", std::move(page));
        o.set("state", read->state.to_value());
        return json::Value(std::move(o));
      },
      arg<std::string>("tabId"));
  r.bind_blocking(
      "browser_act", run_time,
      [](std::string tab, std::uint64_t generation, std::string action, std::optional<std::string> reference,
         std::optional<std::string> text, std::optional<std::int64_t> delta_y) {
        // Absent optional arguments become an empty reference, empty text and a scroll of 0.
        return browser::act_on_page(tab, generation, action, reference.value_or(""), text.value_or(""),
                                    delta_y.value_or(0), false);
      },
      arg<std::string>("tabId"), arg<std::uint64_t>("generation"), arg<std::string>("action"),
      arg<std::optional<std::string>>("reference"), arg<std::optional<std::string>>("text"),
      arg<std::optional<std::int64_t>>("deltaY"));
  r.bind_blocking("browser_annotate", run_time, [](std::string tab, bool on) { return browser::browser_annotate(tab, on); },
                  arg<std::string>("tabId"), arg<bool>("enabled"));
  r.bind_blocking("browser_annotation", run_time, [](std::string tab) { return browser::browser_annotation(tab); },
                  arg<std::string>("tabId"));
  r.bind_blocking(
      "browser_capture", run_time,
      [](std::string tab, std::uint64_t generation, std::optional<bool> image) {
        // The image is sent only when asked for; by default the caller gets size and hash alone.
        return browser::browser_capture(tab, generation, image.value_or(false));
      },
      arg<std::string>("tabId"), arg<std::uint64_t>("generation"), arg<std::optional<bool>>("includeImage"));
  r.bind_blocking("capture_annotation_view", run_time, browser::capture_annotation_view, arg<double>("x"),
                  arg<double>("y"), arg<double>("width"), arg<double>("height"));
  r.bind_blocking(
      "save_annotation_png", run_time, [](std::string image) { return browser::save_annotation_png(image); },
      arg<std::string>("image"));
}

}  // namespace mvd::ipc
