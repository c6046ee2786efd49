// The embedded browser's core without a window: ids, the address policy, the
// registry, the page event rules, the settle wait, history steps, scripts and
// capture summaries against a host double that records what it is asked.
#include "browser/embedded_browser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_double.hpp"
#include "ipc/dispatcher.hpp"
#include "records/json/parse.hpp"
#include "records/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::browser {
namespace {

// Gives each test a temporary data folder and a fresh host double. The double is shared with the
// code under test, so a test can change its answers or read its records between calls.
struct EmbeddedBrowser : ::testing::Test {
  test::TempDir data;
  test::ScopedEnv env;
  std::shared_ptr<HostDouble> host = std::make_shared<HostDouble>();
  // The registry is the process's own: each test starts from, and leaves,
  // an empty one, so that a tab id met again is a new tab.
  void SetUp() override {
    // The paths are redirected before the host is registered or a tab opened, so profile folders
    // and the privacy file are looked up in the temporary folder. The registry guard on the next
    // line is a temporary and lets go at the end of its statement.
    env.set("MVD_DATA_DIR", data.path().string()).set("MVD_PRIVACY_FILE", (data / "privacy.json").string());
    *lock_browser_registry() = BrowserRegistry{};
    register_browser_app(host);
  }
  void TearDown() override { *lock_browser_registry() = BrowserRegistry{}; }
  BrowserTabState open(const std::string& tab, const std::string& profile, const std::string& url,
                       TabOpener opener = TabOpener::User) {
    // Goes through the address check as the command does, so the tab receives the normalised
    // address. A failed opening is reported here and yields an empty state.
    auto address = check_browser_address(url);
    EXPECT_TRUE(address.ok()) << url;
    auto st = open_browser_tab(host, tab, profile, *address, opener);
    EXPECT_TRUE(st.ok()) << st.message();
    return st.ok() ? *st : BrowserTabState{};
  }
};

TEST(BrowserIds, TheRulesOfTabAndProfileIds) {
  struct Case {
    std::string text;
    std::optional<std::string> tab;  // the accepted id, or none
  };
  // Blanks at the ends are trimmed before the check, so "  tab-1_A \n" is accepted as "tab-1_A",
  // while a blank inside, a dot or an accented letter refuses the id. 64 characters pass and 65 do
  // not.
  const Case cases[] = {
      {"  tab-1_A \n", "tab-1_A"}, {"tab 1", std::nullopt}, {"onglet-é", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt},        {std::string(64, 'a'), std::string(64, 'a')},         {std::string(65, 'a'), std::nullopt},
      {"a.b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_browser_tab_id(c.text);
    if (c.tab) EXPECT_EQ(r.value_or(""), *c.tab) << c.text;
    else EXPECT_EQ(r.message(), "Identifiant d’onglet invalide.") << c.text;
  }
  EXPECT_TRUE(validate_browser_profile_id(std::string(80, 'p')).ok());
  EXPECT_EQ(validate_browser_profile_id(std::string(81, 'p')).message(), "Profil navigateur invalide.");
  // Refusing the dot keeps a user's profile id from naming the folder of an agent: the agent of
  // "prof" browses in "prof.agent", as the opening test checks.
  EXPECT_EQ(validate_browser_profile_id("a.agent").message(), "Profil navigateur invalide.");
}

TEST(BrowserAddressPolicy, EachStepRefusesWithItsSentence) {
  const std::string need = "Entre une adresse http ou https complète.";
  const std::string schemes =
      "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.";
  const std::string ident = "L’adresse contient un identifiant. Retire-le avant d’ouvrir la page.";
  const std::string app = "Cette adresse appartient à l’application. Elle n’est pas ouverte dans le navigateur.";
  const std::string server = "Le serveur de l’application n’est pas une page du navigateur.";
  struct Case {
    std::string text;
    std::string expected;  // the normalised address, or the refusal
  };
  const Case cases[] = {
      {" \n https://Example.ORG \t", "https://example.org/"},
      {"example.org", need},
      {"recherche de pages", need},
      {"http://", need},
      {"host:8080", schemes},
      {"file:///etc/passwd", schemes},
      {"FILE:///etc/passwd", schemes},
      {"javascript:alert(1)", schemes},
      {"data:text/html,hi", schemes},
      {"ftp://example.org/", schemes},
      {"ws://example.org/", schemes},
      {"mvd://localhost/", schemes},
      {"https://user@example.org/", ident},
      {"https://user:pw@example.org/", ident},
      {"https://:pw@example.org/", ident},
      {"http://APP.LOCALHOST/", app},
      {"http://localhost:1420/", server},
      {"http://127.0.0.1:1420/x", server},
      {"http://127.1:1420/", server},
      {"http://[::1]:1420/", server},
      {"http://[::ffff:127.0.0.1]:1420/", server},  // an IPv4-mapped address is its IPv4 address
      {"http://[::ffff:7f00:1]:1420/", server},
      {"http://[::ffff:127.0.0.1]:1421/", "http://[::ffff:7f00:1]:1421/"},
      {"http://localhost:1421/", "http://localhost:1421/"},
      {"http://localhost/", "http://localhost/"},
  };
  for (const auto& c : cases) {
    auto r = check_browser_address(c.text);
    // Address and refusal are compared through one string, so a row that is accepted by mistake
    // prints the address it produced.
    EXPECT_EQ(r.ok() ? r->href() : r.message(), c.expected) << c.text;
  }
  EXPECT_EQ(browser_address_display("HTTP://EXAMPLE.org"), "http://example.org/");
  // A refused address is displayed as fixed words and its text is never echoed. The new-window
  // notice relies on this for script addresses.
  EXPECT_EQ(browser_address_display("javascript:void(0)"), "adresse refusée");
}

// What a page's own navigation may reach: this machine and local networks
// only on the tab's own host, in every spelling; public addresses anywhere.
TEST(BrowserPageReach, LocalAddressesOnlyOnTheTabsOwnHost) {
  const std::string refused =
      "Cette page a voulu aller vers une adresse de cet ordinateur ou du réseau local : seules les adresses que tu "
      "ouvres toi-même y mènent. La navigation est refusée.";
  // Hosts are compared after folding case and a trailing dot, which is why localhost:8080 may be
  // reached from LOCALHOST.:8080. Scheme and port must match as well, so the same machine on port
  // 9090 does not open port 8080.
  const struct {
    const char* target;
    const char* own;
    bool refused;
  } rows[] = {
      {"http://127.0.0.1:8080/", "https://example.com/", true},
      {"http://[::]:8080/", "https://example.com/", true},
      {"http://localhost.:8080/", "https://example.com/", true},
      {"http://sub.localhost.:8080/", "https://example.com/", true},
      {"http://[::ffff:127.0.0.1]:8080/", "https://example.com/", true},
      {"http://0.0.0.0:8080/", "https://example.com/", true},
      {"http://192.168.1.1/", "https://example.com/", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/", false},  // the tab's own origin
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:9090/", true},   // its host's other port: another service
      {"https://127.0.0.1:8080/x", "http://127.0.0.1:8080/", true},  // another scheme
      {"http://localhost:8080/x", "http://LOCALHOST.:8080/", false},
      {"http://127.0.0.1:8080/", "", true},                           // no page yet: no own host
      {"https://93.184.215.14/", "https://example.com/", false},
      {"about:blank", "https://example.com/", false},                 // no host: the address policy's
  };
  // An empty answer means the navigation may go on; any other text is the refusal to show.
  for (const auto& row : rows)
    EXPECT_EQ(page_reach_refusal(row.target, row.own), row.refused ? refused : "") << row.target << " from " << row.own;
}

TEST(BrowserTabStateJson, RecordOrderForCommandsAndByteOrderInPayloads) {
  // The values are given by position, so reordering the members of the state changes what this
  // line means. Booleans would swap without a compile error; only the two texts below would reveal
  // it.
  BrowserTabState s{"t", "p", "http://a/", "a", false, "", "", true, false, 7, true};
  EXPECT_EQ(s.to_json(),
            R"({"tab_id":"t","profile_id":"p","url":"http://a/","title":"a","loading":false,"error":"","notice":"",)"
            R"("can_back":true,"can_forward":false,"generation":7,"confirmed":true})");
  // The same state through a JSON value comes out with its keys sorted, so "can_back" leads here
  // and "tab_id" leads in the text above. Code that compares either text byte for byte depends on
  // that difference.
  EXPECT_EQ(json::to_compact(s.to_value()),
            R"({"can_back":true,"can_forward":false,"confirmed":true,"error":"","generation":7,"loading":false,)"
            R"("notice":"","profile_id":"p","tab_id":"t","title":"a","url":"http://a/"})");
}

TEST_F(EmbeddedBrowser, OpeningRegistersAnnouncesAndLabelsEachView) {
  // Before any page event the title is the host name, and the tab is loading and not confirmed.
  const BrowserTabState st = open("reg-open", "prof", "https://EXAMPLE.org");
  EXPECT_EQ(st.url, "https://example.org/");
  EXPECT_EQ(st.title, "example.org");
  EXPECT_TRUE(st.loading);
  EXPECT_FALSE(st.confirmed);
  // Stops the test if no view was created, since the first spec is read right after.
  ASSERT_EQ(host->specs.size(), 1u);
  EXPECT_EQ(host->specs[0].data_folder, data.path() / "browser-profiles" / "prof");
  // The mask keeps the permission bits only; the profile folder must be open to its owner and
  // nobody else.
  EXPECT_EQ(std::filesystem::status(host->specs[0].data_folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The first 27 characters are exactly the event name and its kind, so the rest of the payload
  // may change without touching this line.
  EXPECT_EQ(host->events.back().substr(0, 27), R"(mvd-browser {"kind":"open",)");
  // A refused creation uses its number up.
  const std::string first = host->specs[0].label;
  host->refuse_create = true;
  auto refused = open_browser_tab(host, "reg-refused", "prof", *check_browser_address("https://a.org/"));
  EXPECT_EQ(refused.message(), "Navigateur impossible à ouvrir : pas de vue");
  EXPECT_EQ(find_browser_tab("reg-refused").message(), "Onglet introuvable.");
  host->refuse_create = false;
  open("reg-after", "prof", "https://b.org/");
  // Reads the number after the fixed prefix of a label.
  const auto number = [](const std::string& label) { return std::stoull(label.substr(std::string("mvd-browser-").size())); };
  // If the first label ends in 5, the refused creation took 6 and the next view gets 7, hence plus
  // two. The double kept no spec for the refused one, so the later view is the second entry.
  EXPECT_EQ(number(host->specs[1].label), number(first) + 2);
  // The agent browses apart from the user's cookies, listed under the user's profile.
  const BrowserTabState agent = open("reg-agent", "prof", "https://c.org/", TabOpener::Agent);
  // Only the folder carries the ".agent" suffix; the state keeps the plain profile id, so lists by
  // profile still find the tab.
  EXPECT_EQ(host->specs.back().data_folder, data.path() / "browser-profiles" / "prof.agent");
  EXPECT_EQ(agent.profile_id, "prof");
}

TEST_F(EmbeddedBrowser, OpeningNeedsTheWindowAndTheDataFolder) {
  host->window = false;
  EXPECT_EQ(open_browser_tab(host, "nw", "p", *check_browser_address("https://a.org/")).message(),
            "Fenêtre principale introuvable.");
  // A missing host and a host without its window give the same refusal.
  EXPECT_EQ(open_browser_tab(nullptr, "nw", "p", *check_browser_address("https://a.org/")).message(),
            "Fenêtre principale introuvable.");
  host->window = true;
  // A plain file now stands where the profiles' folder must be created, so preparing the profile
  // fails. Only the start of the message is compared, because what follows is the reason for the
  // failure.
  data.write("browser-profiles", "not a folder");
  EXPECT_EQ(open_browser_tab(host, "nw", "p", *check_browser_address("https://a.org/")).message().rfind(
                "Profil navigateur impossible à préparer : ", 0),
            0u);
  EXPECT_EQ(find_browser_tab("nw").message(), "Onglet introuvable.");
}

// A link in the place of the profiles' folder, of a profile's or of a
// folder inside one: the tab does not open, the refusal says so, and
// nothing is written where the link leads.
TEST_F(EmbeddedBrowser, AProfileFolderReachedThroughALinkIsRefusedAndSaid) {
  // The link, and the folder the refusal names (the first one reached through it).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"browser-profiles", "lp/data"},
      {"browser-profiles/lp", "lp/data"},
      {"browser-profiles/lp/cache", "lp/cache"},
      {"browser-profiles/.content-rules", ".content-rules"},
  };
  // When the link stands high in the tree, the refusal names a folder below it: linking
  // "browser-profiles" itself is reported on "lp/data", not on the link.
  for (const auto& [linked, named] : rows) {
    SCOPED_TRACE(linked);
    test::TempDir outside;
    // Clears what the previous row left. Removing a tree deletes a link as a link and does not
    // enter it, so the outside folder is not emptied by this step.
    std::filesystem::remove_all(data / "browser-profiles");
    // Only the parents of the link are created as real folders. For "browser-profiles/lp/cache"
    // that is "browser-profiles/lp", which makes the link the one irregular step of the path.
    std::filesystem::create_directories((data / linked).parent_path());
    std::filesystem::create_directory_symlink(outside.path(), data / linked);
    auto refused = open_browser_tab(host, "linked", "lp", *check_browser_address("https://a.org/"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Profil navigateur impossible à préparer : Un lien tient la place du dossier " +
                                     (data / "browser-profiles" / named).string() +
                                     " ou d’un dossier qui le contient : Mirvalde n’écrit et ne supprime rien à "
                                     "travers un lien. Remplace ce lien par un vrai dossier.");
    // Checked after each refusal: a folder or file here would mean that the preparation wrote
    // before it noticed the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_EQ(find_browser_tab("linked").message(), "Onglet introuvable.");
  }
}

TEST_F(EmbeddedBrowser, DefaultTabFollowsSelectionThenAnyTabOfTheProfile) {
  EXPECT_EQ(default_browser_tab("def-none").message(), "Aucun onglet. Ouvre une page d’abord.");
  open("def-a", "def-prof", "https://a.org/");
  EXPECT_EQ(default_browser_tab("def-prof").value_or(""), "def-a");
  {
    // The block gives the registry lock back before the next call, which reads the same registry.
    // Tests that touch entries directly follow this pattern throughout.
    auto r = lock_browser_registry();
    r->selected_tabs["def-prof"] = "def-gone";
  }
  // The selection wins even when it names a tab that does not exist. The caller learns that only
  // when it looks the id up, so a default id is not proof of an open tab.
  EXPECT_EQ(default_browser_tab("def-prof").value_or(""), "def-gone");
  EXPECT_EQ(find_browser_tab("def-gone").message(), "Onglet introuvable.");
}

TEST_F(EmbeddedBrowser, EventRulesUpdateTheEntryAndTheTab) {
  const std::string id = "ev-tab";
  // Events before the tab exists land in its entry and emit nothing.
  on_page_load(id, "http://early.test/", LoadPhase::Started);
  // The event is kept in the id's page entry, but with no tab to describe there is nothing to
  // announce.
  EXPECT_TRUE(host->events.empty());
  BrowserTabState st = open(id, "ev", "http://first.test/");
  // The entry's address wins over the one the tab was opened with, and the one load that started
  // earlier already counts as generation 1.
  EXPECT_EQ(st.url, "http://early.test/");
  EXPECT_EQ(st.generation, 1u);
  {
    auto r = lock_browser_registry();
    // A reference planted by hand stands in for an element of the current page. The next load
    // start must drop it, since it would point into a page that is gone.
    r->tabs.at(id).element_refs["e1"] = ElementRef{"#x"};
  }
  on_page_load(id, "http://second.test/", LoadPhase::Started);
  {
    auto r = lock_browser_registry();
    EXPECT_TRUE(r->tabs.at(id).element_refs.empty());  // a new generation empties them
  }
  // Reports success, an error text, the source address, the title and the two history flags, in
  // that order. The last two become can_back and can_forward.
  on_navigation_completed(id, true, "", "http://second.test/", "Deux", true, false);
  st = find_browser_tab(id)->state;
  EXPECT_TRUE(st.confirmed);
  EXPECT_EQ(st.title, "Deux");
  EXPECT_TRUE(st.can_back);
  // Empty source and title keep what was there.
  on_navigation_completed(id, true, "", "", "", false, false);
  st = find_browser_tab(id)->state;
  EXPECT_EQ(st.url, "http://second.test/");
  EXPECT_EQ(st.title, "Deux");
  on_document_title_changed(id, "   ");
  // A title made only of blanks is ignored, but an accepted one is stored untouched: " Trois "
  // keeps its spaces, so blanks are looked at without being trimmed away.
  EXPECT_EQ(find_browser_tab(id)->state.title, "Deux");
  on_document_title_changed(id, " Trois ");
  EXPECT_EQ(find_browser_tab(id)->state.title, " Trois ");
  // A failure keeps the address and title; later titles are ignored.
  on_navigation_completed(id, false, "la connexion a été refusée", "", "", true, true);
  st = find_browser_tab(id)->state;
  EXPECT_EQ(st.error, "La navigation a échoué : la connexion a été refusée. La page n’est pas ouverte.");
  EXPECT_FALSE(st.confirmed);
  EXPECT_EQ(st.url, "http://second.test/");
  // The history flags are taken over even when the navigation failed, so the user can still go
  // back or forward from a failure.
  EXPECT_TRUE(st.can_forward);
  on_document_title_changed(id, "Erreur");
  // While the tab holds a failure its title stays frozen, so a title arriving afterwards cannot
  // replace the one of the last good page.
  EXPECT_EQ(find_browser_tab(id)->state.title, " Trois ");
  on_history_changed(id, false, false);
  EXPECT_FALSE(find_browser_tab(id)->state.can_back);
  // A page load that starts clears the failure.
  on_page_load(id, "http://third.test/", LoadPhase::Started);
  st = find_browser_tab(id)->state;
  EXPECT_TRUE(st.error.empty());
  EXPECT_TRUE(st.loading);
  // A blocked navigation stores its sentence as given, without the "La navigation a échoué"
  // wording, and ends the loading state.
  on_navigation_blocked(id, "L’adresse n’a pas d’hôte.");
  st = find_browser_tab(id)->state;
  EXPECT_EQ(st.error, "L’adresse n’a pas d’hôte.");
  EXPECT_FALSE(st.loading);
  on_new_window_requested(id, "javascript:open()");
  EXPECT_EQ(find_browser_tab(id)->state.notice,
            "Le site a demandé une nouvelle fenêtre (adresse refusée). Elle n’a pas été ouverte.");
  // A change of history alone must not clear the notice, or the message about the refused window
  // could vanish before it is read.
  on_history_changed(id, true, false);
  EXPECT_EQ(find_browser_tab(id)->state.notice,
            "Le site a demandé une nouvelle fenêtre (adresse refusée). Elle n’a pas été ouverte.");
  on_new_window_requested(id, "HTTPS://Pop.Test");
  EXPECT_EQ(find_browser_tab(id)->state.notice,
            "Le site a demandé une nouvelle fenêtre (https://pop.test/). Elle n’a pas été ouverte.");
  EXPECT_NE(host->events.back().find(R"("kind":"state")"), std::string::npos);
}

TEST_F(EmbeddedBrowser, GenerationSaturatesAndSurvivesCloseAndReopen) {
  const std::string id = "gen-tab";
  {
    auto r = lock_browser_registry();
    // One below the largest value: the first load start reaches the maximum and the second must
    // stay there. Wrapping to 0 would make a new page look older than those before it.
    r->page_states[id].generation = std::numeric_limits<std::uint64_t>::max() - 1;
  }
  on_page_load(id, "http://a.test/", LoadPhase::Started);
  on_page_load(id, "http://a.test/", LoadPhase::Started);
  EXPECT_EQ(open(id, "gen", "http://a.test/").generation, std::numeric_limits<std::uint64_t>::max());
  {
    auto r = lock_browser_registry();
    // Differs from the saturated value the open tab holds, so the 5 read after reopening can only
    // come from this entry.
    r->page_states[id].generation = 5;
  }
  // Closed and opened again: the entry's values carry over.
  {
    auto r = lock_browser_registry();
    // Removes the tab and leaves its page entry, which is what lets the generation outlive the
    // tab.
    r->tabs.erase(id);
  }
  EXPECT_EQ(open(id, "gen", "http://b.test/").generation, 5u);
}

TEST_F(EmbeddedBrowser, SettleWaitEndsOnTheEventThatSettlesIt) {
  const std::string id = "settle-tab";
  const BrowserTabState st = open(id, "settle", "http://a.test/");
  // The pause lets the wait below begin before the events arrive, so it is their arrival that ends
  // it.
  std::thread events([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_page_load(id, "http://a.test/", LoadPhase::Started);
    on_navigation_completed(id, true, "", "http://a.test/", "A", false, false);
  });
  // The generation at opening is the reference point: the state that settles the wait must belong
  // to a later one.
  const BrowserTabState settled = wait_navigation_settled(id, st.generation);
  // Joined before the expectations, because destroying a thread that is still joinable ends the
  // whole process.
  events.join();
  EXPECT_TRUE(settled.confirmed);
  EXPECT_GT(settled.generation, st.generation);
  // A stopped wait marks the tab.
  std::atomic<bool> stop{true};
  {
    auto r = lock_browser_registry();
    // Loading is switched back on by hand. The tab has just settled, and the stop flag can only
    // matter to a wait that still has something to wait for.
    r->tabs.at(id).loading = true;
  }
  EXPECT_EQ(wait_navigation_settled(id, settled.generation, &stop).error, "Tâche arrêtée. La page n’est pas confirmée.");
  // An id without a tab answers at once in the state's error, the same sentence as for a tab
  // closed during the wait.
  EXPECT_EQ(wait_navigation_settled("settle-none", 0).error, "Onglet fermé pendant la navigation.");
}

TEST_F(EmbeddedBrowser, HistoryStepsCheckTheHistoryAndRunTheScript) {
  const std::string id = "hist-tab";
  open(id, "hist", "http://a.test/");
  // Drops what opening the tab recorded, so the empty log checked below speaks for the two refused
  // steps alone.
  host->take_log();
  EXPECT_EQ(browser_history_step(id, "back").message(), "Aucune page précédente.");
  EXPECT_EQ(browser_history_step(id, "forward").message(), "Aucune page suivante.");
  EXPECT_TRUE(host->take_log().empty());  // no script ran
  EXPECT_EQ(browser_history_step("hist tab", "reload").message(), "Identifiant d’onglet invalide.");
  // A reload whose script starts nothing answers after the limit, still
  // loading. The wait's clock moves a second at each reading: the limit is
  // passed after twelve of them, without twelve real seconds.
  std::atomic<int> readings{0};
  const auto origin = std::chrono::steady_clock::now();
  // Reading number n, counted from 0, returns the origin plus n seconds. The start reads 0, the
  // polls at 1 to 12 are within the limit, and the one at 13 is past it, which makes 14 readings.
  set_settle_clock([&] { return origin + std::chrono::seconds(readings++); });
  // A step that is neither "back" nor "forward" is treated as a reload, as the script text checked
  // at the end shows.
  auto st = browser_history_step(id, "anything");
  // Taken off before the assertions. The lambda refers to locals of this test, and an assertion
  // that returned early would leave the clock pointing at variables that no longer exist.
  set_settle_clock({});
  EXPECT_EQ(readings.load(), 14) << "the start, then one reading a poll until 13 s on its clock";
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->loading);
  const auto log = host->take_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("location.reload(); 'reload'"), std::string::npos);
}

TEST_F(EmbeddedBrowser, AClosedTabEndsTheHistoryWait) {
  const std::string id = "hist-close";
  open(id, "hist", "http://a.test/");
  // Erases the tab under the registry lock while the step is waiting, with no page event to
  // announce it: the wait has to notice the missing entry by itself.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = lock_browser_registry();
    r->tabs.erase(id);
  });
  auto st = browser_history_step(id, "reload");
  // Comes before the assertion, which leaves the test on failure and would otherwise destroy a
  // running thread.
  closer.join();
  ASSERT_TRUE(st.ok()) << st.message();
  // Closing is not a failed call: the step succeeds and says so in the state's error, still
  // carrying the id of the tab.
  EXPECT_EQ(st->error, "Onglet fermé pendant la navigation.");
  EXPECT_EQ(st->tab_id, id);
}

TEST_F(EmbeddedBrowser, ScriptsAnswerOnceOrTimeOut) {
  open("script-tab", "s", "http://a.test/");
  auto found = find_browser_tab("script-tab");
  // The result is the JSON text of the script's value, so the string ok arrives with its quotes.
  EXPECT_EQ(run_page_script(found->webview, "1").value_or(""), "\"ok\"");
  host->script_answer.reset();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run_page_script(found->webview, "1").message(), "La page n’a pas répondu.");
  // Really waits: the replaced clock of the settle wait plays no part here, so this test takes at
  // least eight seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
}

TEST_F(EmbeddedBrowser, CaptureSummaries) {
  open("cap-tab", "c", "http://a.test/");
  auto found = find_browser_tab("cap-tab");
  // The double has no image yet, and empty bytes are refused instead of being summarised.
  EXPECT_EQ(capture_tab_summary(found->webview, false).message(), "Capture vide. Aucune image n’est conservée.");
  // The length 28 is explicit because the bytes contain zeros, at which a plain C string would
  // end. After 16 bytes of signature and chunk header, 00 00 03 c0 is the width 960 and 00 00 02
  // 80 the height 640, both most significant byte first.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x03\xc0\0\0\x02\x80rest", 28);
  host->png = png;
  auto s = capture_tab_summary(found->webview, true);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(json::to_compact(*s), R"({"height":640,"image":")" + std::string("iVBORw0KGgoAAAANSUhEUgAAA8AAAAKAcmVzdA==") +
                                      R"(","sha256":")" + sha256_hex(png) + R"(","stored":false,"width":960})");
  // Too short for a header: still summarised.
  EXPECT_EQ(json::to_compact(png_summary("abc", false)),
            R"({"height":0,"sha256":")" + sha256_hex("abc") + R"(","stored":false,"width":0})");
  // 1,125,001 bytes are 1,500,004 base64 characters: the image is left out.
  const json::Value big = png_summary(std::string(1125001, 'x'), true);
  EXPECT_EQ(big.as_object().find("image"), nullptr);
  // One byte less gives 375,000 full groups and exactly 1,500,000 characters, which are kept, so
  // the limit is inclusive. The pointer is compared within the statement, while the temporary
  // value it points into still lives.
  EXPECT_NE(png_summary(std::string(1125000, 'x'), true).as_object().find("image"), nullptr);
}

TEST_F(EmbeddedBrowser, PlacingShowsOneViewAndHidesTheRest) {
  open("place-a", "pl", "http://a.test/");
  open("place-b", "pl-other", "http://b.test/");
  auto a = find_browser_tab("place-a")->webview;
  // Empties the log so that the exact comparisons below hold only what placing does.
  host->take_log();
  ASSERT_TRUE(place_browser_webview(a, 10, 20, 800, 600, true).ok());
  // Only the placed view appears at this level. Hiding the views of other tabs shows up in the
  // test of the browser_place command.
  EXPECT_EQ(host->take_log(), (std::vector<std::string>{"place " + std::to_string(a.view) + " 10,20 800x600",
                                                        "show " + std::to_string(a.view)}));
  // A view 19.5 wide is hidden even though visible is true, and its position is not updated.
  ASSERT_TRUE(place_browser_webview(a, 10, 20, 19.5, 600, true).ok());
  EXPECT_EQ(host->take_log(), (std::vector<std::string>{"unshow " + std::to_string(a.view), "hide " + std::to_string(a.view)}));
}

// The commands through the real dispatcher, against the host double.
struct Commands {
  // Declared before the dispatcher that is built on both, and so destroyed after it.
  ipc::CommandRegistry registry;
  RunTime run_time;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  Commands() {
    // Commands are bound before the dispatcher is created over the registry.
    ipc::bind_browser_commands(registry, run_time);
    dispatcher = std::make_unique<ipc::Dispatcher>(registry, run_time);
  }
  ~Commands() {
    // The dispatcher goes before the run time is shut down, while the registry it was given still
    // exists.
    dispatcher.reset();
    run_time.shutdown();
  }
  // "ok <json>" or "error <json>"
  std::string call(const std::string& name, const std::string& args) {
    auto parsed = json::parse(args);
    json::Value value = std::move(parsed).value();
    ipc::CommandCall c = ipc::command_call_from_json(name, &value);
    c.app = std::make_shared<ipc::AppHandle>();
    std::promise<std::string> answer;
    // The future is taken before the promise is moved; it stays tied to the same shared state
    // afterwards.
    auto got = answer.get_future();
    // A promise cannot be copied, so the responder holds it through a shared pointer. That also
    // keeps it alive if the answer comes after this call gave up waiting.
    auto shared = std::make_shared<std::promise<std::string>>(std::move(answer));
    c.responder = ipc::CommandResponder(
        [shared](ipc::CommandAnswer a) { shared->set_value((a.ok ? "ok " : "error ") + a.json); });
    dispatcher->dispatch_or_reject(std::move(c));
    // A command that does not answer within 30 seconds yields a text matching no expected answer,
    // so the test fails and does not hang.
    return got.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? got.get() : "<no answer>";
  }
};

TEST_F(EmbeddedBrowser, CommandsCheckInOrderPlaceOneViewAndClose) {
  Commands c;
  // All three arguments are wrong here, and each following call repairs one. The refusals
  // therefore show the order of the checks: the address, then the profile id, then the tab id.
  EXPECT_EQ(c.call("browser_open", R"({"tabId":"a b","profileId":"c d","url":"ftp://x/"})"),
            R"(error "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.")");
  EXPECT_EQ(c.call("browser_open", R"({"tabId":"a b","profileId":"c d","url":"http://x.test/"})"),
            R"(error "Profil navigateur invalide.")");
  EXPECT_EQ(c.call("browser_open", R"({"tabId":"a b","profileId":"cmd","url":"http://x.test/"})"),
            R"(error "Identifiant d’onglet invalide.")");
  // A missing argument is refused while the arguments are read, with a message that names it.
  EXPECT_EQ(c.call("browser_open", R"({"tabId":"cmd-a","profileId":"cmd"})").rfind("error \"invalid args `url`", 0), 0u);
  open("cmd-a", "cmd", "http://a.test/");
  open("cmd-b", "cmd-other", "http://b.test/");
  const auto a = find_browser_tab("cmd-a")->webview.view;
  const auto b = find_browser_tab("cmd-b")->webview.view;
  // The tab exists but was opened under "cmd-other", so knowing a tab's id is not enough to place
  // it.
  EXPECT_EQ(c.call("browser_place", R"({"tabId":"cmd-b","profileId":"cmd","x":0,"y":0,"width":800,"height":600,"visible":true})"),
            R"(error "Cet onglet appartient à un autre profil.")");
  EXPECT_EQ(c.call("browser_place", R"({"tabId":"cmd-none","profileId":"cmd","x":0,"y":0,"width":800,"height":600,"visible":true})"),
            R"(error "Onglet introuvable.")");
  host->take_log();
  EXPECT_EQ(c.call("browser_place", R"({"tabId":"cmd-a","profileId":"cmd","x":5,"y":6,"width":800,"height":600,"visible":true})"),
            "ok null");
  auto log = host->take_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "place " + std::to_string(a) + " 5,6 800x600"), log.end());
  // The other view is hidden although it belongs to another profile: one view is shown across all
  // profiles, not one for each.
  EXPECT_NE(std::find(log.begin(), log.end(), "hide " + std::to_string(b)), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "hide " + std::to_string(a)), log.end());
  // With a height of 10 the call still answers ok, but the view is hidden in spite of visible
  // being true.
  EXPECT_EQ(c.call("browser_place", R"({"tabId":"cmd-a","profileId":"cmd","x":5,"y":6,"width":800,"height":10,"visible":true})"),
            "ok null");
  log = host->take_log();
  EXPECT_NE(std::find(log.begin(), log.end(), "hide " + std::to_string(a)), log.end());
  EXPECT_EQ(c.call("browser_list", R"({"profileId":"cmd-none"})"), "ok []");
  EXPECT_NE(c.call("browser_list", R"({"profileId":"cmd"})").find(R"("tab_id":"cmd-a")"), std::string::npos);
  EXPECT_EQ(c.call("browser_list", R"({"profileId":"cmd"})").find(R"("tab_id":"cmd-b")"), std::string::npos);
  EXPECT_EQ(c.call("browser_hide_all", "{}"), "ok null");
  // Clears earlier announcements, so the exact list below proves that two closings of one tab
  // produce a single closed event.
  host->events.clear();
  EXPECT_EQ(c.call("browser_close", R"({"tabId":"cmd-a"})"), "ok null");
  EXPECT_EQ(c.call("browser_close", R"({"tabId":"cmd-a"})"), "ok null");
  EXPECT_EQ(host->events, (std::vector<std::string>{R"(mvd-browser {"kind":"closed","tab_id":"cmd-a"})"}));
  EXPECT_EQ(c.call("browser_state", R"({"tabId":"cmd-a"})"), R"(error "Onglet introuvable.")");
  // Closing an absent tab succeeds quietly, but a malformed id is still refused.
  EXPECT_EQ(c.call("browser_close", R"({"tabId":"cmd a"})"), R"(error "Identifiant d’onglet invalide.")");
}

TEST_F(EmbeddedBrowser, LocalOnlyRefusesOutsideAddressesBeforeTheIds) {
  // This is the file that SetUp named in MVD_PRIVACY_FILE, written before the first command runs.
  data.write("privacy.json", R"({"local_only":true})");
  Commands c;
  // The tab id "a b" is invalid too, so getting the privacy sentence shows that this check comes
  // first.
  EXPECT_EQ(c.call("browser_open", R"({"tabId":"a b","profileId":"p","url":"http://site.test/"})"),
            R"(error "Mode local uniquement : Web est interdit.")");
  EXPECT_EQ(decide_page_navigation("lo-tab", "https://site.test/"), "Mode local uniquement : Web est interdit.");
  // Loopback addresses stay reachable in local-only mode; an empty answer lets the navigation
  // proceed.
  EXPECT_EQ(decide_page_navigation("lo-tab", "http://127.0.0.1:5000/"), "");
  EXPECT_EQ(decide_page_navigation("lo-tab", "about:srcdoc"), "");
  // data: and blob: only ever fill a sub-frame, never the tab itself.
  const std::string schemes =
      "Seules les adresses http et https sont ouvertes. file, mvd, javascript et data sont refusés.";
  for (const char* inert : {"blob:http://127.0.0.1:5000/0b6c", "data:text/html,<p>x</p>"}) {
    // The last argument tells whether the tab's own page would navigate: false for a sub-frame,
    // which may hold such content, true for the tab itself, which gets the scheme refusal.
    EXPECT_EQ(decide_page_navigation("lo-tab", inert, false), "") << inert;
    EXPECT_EQ(decide_page_navigation("lo-tab", inert, true), schemes) << inert;
  }
  // The same machine on port 5000 was let through above, but local-only mode does not lift the
  // refusal of the application's own server.
  EXPECT_EQ(decide_page_navigation("lo-tab", "http://127.0.0.1:1420/"),
            "Le serveur de l’application n’est pas une page du navigateur.");
}

}  // namespace
}  // namespace mvd::browser
