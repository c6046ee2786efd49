// Page reading, page actions and capture files without a window: the
// answers' parsing and masking, the reading's bookkeeping and the checks of
// an action against a host double, and the private store of captures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "browser/annotation_captures.hpp"
#include "browser/embedded_browser.hpp"
#include "browser/page_actions.hpp"
#include "browser/page_reading.hpp"
#include "host_double.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::browser {
namespace {

std::string compact(const json::Value& v) { return json::to_compact(v); }
// A parse failure is recorded without stopping the test, and null stands in for the value so the
// caller can go on.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value(nullptr);
}
// The page answer as the view hands it over: the script's JSON text, quoted.
std::string quoted(const std::string& json_text) { return json::to_compact(json::Value(json_text)); }

// An answer that parses to a string is parsed once more, and no further: "\"twice\"" ends as the
// string "twice". "plain text" is a valid JSON string, but its content is not JSON, so it is
// unreadable.
TEST(PageAnswer, ParsedOnceOrTwiceForAString) {
  struct Case {
    std::string answer;
    std::string value;  // empty: unreadable
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", R"({"a":1})"},
      {R"("{\"a\":[1,{\"b\":null}]}")", R"({"a":[1,{"b":null}]})"},
      {R"("\"twice\"")", R"("twice")"},
      {R"("plain text")", ""},
      {"not json", ""},
      {"", ""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto got = parse_page_answer(c.answer);
    if (c.value.empty()) {
      EXPECT_EQ(got.message(), "Réponse de page illisible.") << c.answer;
    } else {
      ASSERT_TRUE(got.ok()) << c.answer;
      EXPECT_EQ(compact(*got), c.value) << c.answer;
    }
  }
}

TEST(PageAnswer, MaskingDropsTheSecretNamesAtAnyDepthCaseKept) {
  struct Case {
    std::string in, out;
  };
  // Names match exactly: Password, TOKEN and values survive beside the dropped password, token and
  // value. Only keys are matched, so the string "value" stays. Expected texts list the keys in
  // sorted order, whatever the input order.
  const std::vector<Case> cases = {
      {R"({"value":"s","token":"t","Password":"p","keep":1})", R"({"Password":"p","keep":1})"},
      {R"({"a":{"b":[{"cookie":"c","x":{"set-cookie":"y","authorization":"z","n":2}}]}})",
       R"({"a":{"b":[{"x":{"n":2}}]}})"},
      {R"([{"password":"p"},{"cookies":1,"k":"value"},[{"token":{"deep":1}}]])", R"([{},{"k":"value"},[{}]])"},
      {R"("value")", R"("value")"},
      {R"({"Value":1,"TOKEN":2,"values":3})", R"({"TOKEN":2,"Value":1,"values":3})"},
  };
  for (const auto& c : cases) {
    json::Value v = parsed(c.in);
    // Edits the value in place, so v itself is compared afterwards.
    mask_page_value(v);
    EXPECT_EQ(compact(v), c.out) << c.in;
  }
}

// Gives each test its own data folder, environment and host. The test keeps a pointer to the host
// it registers, so a new script_answer applies to the next script that is run.
struct PageOps : ::testing::Test {
  test::TempDir data;
  test::ScopedEnv env;
  std::shared_ptr<HostDouble> host = std::make_shared<HostDouble>();
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string()).set("MVD_PRIVACY_FILE", (data / "privacy.json").string());
    register_browser_app(host);
  }
  // Opens a tab and brings it to a loaded generation. A failed ASSERT here leaves this helper but
  // not the calling test.
  void open(const std::string& tab) {
    auto address = check_browser_address("http://page.test/");
    ASSERT_TRUE(address.ok());
    ASSERT_TRUE(open_browser_tab(host, tab, "p", *address).ok());
    // HostDouble stores the view's events but never fires them, so the load has to be reported by
    // hand.
    on_page_load(tab, "http://page.test/", LoadPhase::Started);  // the page's first generation
    ASSERT_GT(find_browser_tab(tab)->state.generation, 0u);
  }
  // Returns a copy made while the registry is locked, so the checks that follow run without the
  // lock. An unknown tab makes at() throw.
  std::map<std::string, ElementRef> refs(const std::string& tab) {
    auto r = lock_browser_registry();
    return r->tabs.at(tab).element_refs;
  }
  // Takes the whole log and keeps the script lines; the other requests are gone after the call.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (auto& line : host->take_log())
      if (line.rfind("script ", 0) == 0) out.push_back(line);
    return out;
  }
};

// Each odd element tests one rule: 1 has a long text, 2 no reference, 3 a long tag, 4 and 5
// different kinds of secret, and 41 lies past the limit.
TEST_F(PageOps, AReadKeepsTheFirstFortyReferencesCutAndMasked) {
  open("tab-1");
  std::string e_acute;
  for (int i = 0; i < 5000; ++i) e_acute += "é";
  json::Array elements;
  for (int i = 1; i <= 41; ++i) {
    json::Object e;
    if (i != 2) e.set("ref", json::Value("tab-1-e" + std::to_string(i)));
    e.set("tag", json::Value(i == 3 ? std::string(50, 't') : std::string("button")));
    e.set("text", json::Value(i == 1 ? std::string(100, 'x') : std::string("ok")));
    // Element 5 carries the string "yes", which does not count as secret; the boolean true of
    // element 4 does.
    e.set("secret", i == 4 ? json::Value(true) : i == 5 ? json::Value("yes") : json::Value(false));
    e.set("value", json::Value("typed"));
    elements.push_back(json::Value(std::move(e)));
  }
  json::Object page;
  page.set("title", json::Value("T"));
  page.set("url", json::Value("http://page.test/"));
  page.set("text", json::Value(e_acute));
  page.set("elements", json::Value(std::move(elements)));
  host->script_answer = quoted(compact(json::Value(std::move(page))));

  // The spaces around the id are trimmed: the script and the returned state both hold tab-1.
  auto read = read_page(" tab-1 ");
  ASSERT_TRUE(read.ok()) << read.message();
  const auto sent = scripts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("var tab = 'tab-1';"), std::string::npos);
  // No placeholder may be left in the script once the tab id has been put in.
  EXPECT_EQ(sent[0].find("__MVD_TAB__"), std::string::npos);

  EXPECT_EQ(read->state.tab_id, "tab-1");
  const std::string text = *read->page.get_string("text");
  EXPECT_EQ(text.size(), 4000u * 2);  // 4000 characters of two bytes each
  const std::string page_json = compact(read->page);
  // Every element had a "value" of "typed"; masking removes that key from the page handed back.
  EXPECT_EQ(page_json.find("typed"), std::string::npos);
  EXPECT_NE(page_json.find(std::string(100, 'x')), std::string::npos);  // the page record keeps it whole

  auto kept = refs("tab-1");
  EXPECT_EQ(kept.size(), 39u);  // 40 looked at, one without a reference
  EXPECT_FALSE(kept.contains("tab-1-e2"));
  // Element 2 gave no reference, yet 41 does not take its place: the limit counts elements looked
  // at, not references kept.
  EXPECT_FALSE(kept.contains("tab-1-e41"));
  // References are cut harder than the page record: 80 characters of text and 40 of tag, from 100
  // and 50.
  EXPECT_EQ(kept.at("tab-1-e1").text, std::string(80, 'x'));
  EXPECT_EQ(kept.at("tab-1-e3").tag, std::string(40, 't'));
  EXPECT_TRUE(kept.at("tab-1-e4").secret);
  EXPECT_FALSE(kept.at("tab-1-e5").secret);
}

TEST_F(PageOps, AFailureInsideThePageIsAnEmptyReadingThatEmptiesTheReferences) {
  open("tab-f");
  {
    auto r = lock_browser_registry();
    // Plants a reference from an earlier read, so that the empty map below proves the new read
    // replaced it.
    r->tabs.at("tab-f").element_refs["tab-f-e1"] = ElementRef{"a", "old", false};
  }
  const std::string why(200, 'w');
  host->script_answer = quoted(R"({"title":"","url":"","text":"","elements":[],"error":")" + why + "\"}");
  auto read = read_page("tab-f");
  // An error reported by the page's own script is still a successful read, with the 200-character
  // reason passed on whole. Only an answer that cannot be parsed, as at the end of this test,
  // makes the read fail.
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read->page.get_string("error"), why);
  EXPECT_TRUE(refs("tab-f").empty());

  host->script_answer = quoted("plain words");
  EXPECT_EQ(read_page("tab-f").message(), "Réponse de page illisible.");
}

TEST_F(PageOps, AFailedNavigationIsNotRead) {
  open("tab-n");
  on_navigation_completed("tab-n", false, "la connexion a été refusée", "", "", false, false);
  // Drops what opening the tab logged, so a script line found below could come only from
  // read_page.
  host->take_log();
  auto read = read_page("tab-n");
  EXPECT_EQ(read.message(), find_browser_tab("tab-n")->state.error);
  // Without this, two empty strings would satisfy the comparison above.
  EXPECT_FALSE(read.message().empty());
  EXPECT_TRUE(scripts().empty());
}

TEST_F(PageOps, ActionsAreCheckedInOrderBeforeAnyScript) {
  open("tab-1");
  const std::uint64_t gen = find_browser_tab("tab-1")->state.generation;
  {
    auto r = lock_browser_registry();
    r->tabs.at("tab-1").element_refs["tab-1-e1"] = ElementRef{"button", "Go", false};
    r->tabs.at("tab-1").element_refs["tab-1-e2"] = ElementRef{"input", "", true};
  }
  const std::string other = "Cette référence appartient à un autre onglet. Relis l’onglet visé avant d’agir.";
  const std::string stale = "La référence est périmée. Relis la page avant d’agir.";
  struct Case {
    std::string tab, action, ref;
    std::uint64_t generation;
    bool stop;
    std::string message;
  };
  // Some rows carry two faults to fix the order. "tab 1" and "nope" also use another tab's
  // reference, so the tab is checked first. The stopped row also has a wrong generation, so the
  // stop wins over staleness. References without a number or with trailing letters get the same
  // message as those of another tab. Scroll needs no reference but does need the current
  // generation.
  const std::vector<Case> cases = {
      {"tab 1", "click", "tab-1-e1", gen, false, "Identifiant d’onglet invalide."},
      {"nope", "click", "tab-1-e1", gen, false, "Onglet introuvable."},
      {"tab-1", "Click", "tab-1-e1", gen, false, "Action navigateur inconnue."},
      {"tab-1", "click", "tab-2-e1", gen, false, other},
      {"tab-1", "click", "tab-1-e", gen, false, other},
      {"tab-1", "type", "tab-1-e3x", gen, false, other},
      {"tab-1", "click", "", gen, false, other},
      {"tab-1", "click", "tab-1-e1", gen + 1, true, "Tâche arrêtée. Aucune action navigateur n’a été exécutée."},
      {"tab-1", "click", "tab-1-e1", 0, false, stale},
      {"tab-1", "scroll", "", 0, false, stale},
      {"tab-1", "click", "tab-1-e1", gen + 1, false, stale},
      {"tab-1", "click", "tab-1-e9", gen, false, "Relis la page avant d’agir."},
      {"tab-1", "type", "tab-1-e2", gen, false, "Champ secret. Aucune saisie. L’utilisateur le remplit lui-même."},
  };
  // Clears the requests made by open, so the final check covers the refused actions alone.
  host->take_log();
  for (const auto& c : cases) {
    auto got = act_on_page(c.tab, c.generation, c.action, c.ref, "x", 0, c.stop);
    EXPECT_EQ(got.message(), c.message) << c.action << " " << c.ref;
  }
  EXPECT_TRUE(scripts().empty());
}

TEST_F(PageOps, ThePageAnswerDecidesWhetherAnActionIsDone) {
  open("1a");
  const std::uint64_t gen = find_browser_tab("1a")->state.generation;
  {
    auto r = lock_browser_registry();
    r->tabs.at("1a").element_refs["1a-e1"] = ElementRef{"input", "", true};
  }
  struct Case {
    std::string answer, outcome;
  };
  // Only a boolean true confirms an action; the string "true" does not. The reasons missing and
  // secret have their own sentences, others are quoted as they come, and an absent reason gets a
  // default phrase. The confirmed result loses its "value" key through masking.
  const std::vector<Case> cases = {
      {R"({"ok":true,"tag":"input","label":"","value":"v"})",
       R"({"action":"click","generation":)" + std::to_string(gen) +
           R"(,"result":{"label":"","ok":true,"tag":"input"},"tab_id":"1a"})"},
      {R"({"ok":false,"reason":"missing"})", "L’élément n’est plus sur la page. Relis-la avant d’agir."},
      {R"({"ok":false,"reason":"secret"})", "Champ secret. Aucune saisie. L’utilisateur le remplit lui-même."},
      {R"({"ok":false,"reason":"gone"})", "Action non confirmée : gone."},
      {R"({"ok":"true"})", "Action non confirmée : action non confirmée."},
  };
  for (const auto& c : cases) {
    host->script_answer = quoted(c.answer);
    auto got = act_on_page("1a", gen, "click", "1a-e1", "", 0, false);  // a secret element may be clicked
    // Holds either the result or the message, so one column of expected text serves both outcomes.
    EXPECT_EQ(got.ok() ? compact(*got) : got.message(), c.outcome) << c.answer;
  }
  host->take_log();
  host->script_answer = quoted(R"({"ok":true})");
  // Scrolling is limited to 2,000 either way: 10000 is sent as 2000 and -10000 as -2000.
  ASSERT_TRUE(act_on_page("1a", gen, "scroll", "", "", 10000, false).ok());
  ASSERT_TRUE(act_on_page("1a", gen, "scroll", "", "", -10000, false).ok());
  const auto sent = scripts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("var dy = 2000;"), std::string::npos);
  EXPECT_NE(sent[1].find("var dy = -2000;"), std::string::npos);
}

TEST_F(PageOps, TheCaptureRectangleIsCheckedBeforeTheView) {
  // The eight-byte PNG signature and some filler. The explicit lengths matter, because the filler
  // is made of zero bytes.
  host->png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  test::TempDir tmp;
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  const std::string bad = "Zone de capture invalide. Aucune pièce jointe n’est créée.";
  struct Case {
    double x, y, w, h;
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sides from 2 to 8000 are accepted, both ends included, so 1.5 and 8000.5 fail. NaN needs its
  // own row because ordered comparisons with it are false, and a plain "x < 0" test would let it
  // through.
  const std::vector<Case> cases = {{0, 0, 1.5, 10, false}, {0, 0, 10, 8000.5, false}, {-1, 0, 10, 10, false},
                                   {nan, 0, 10, 10, false}, {0, 0, 2, 2, true},       {3.5, 4, 8000, 8000, true}};
  for (const auto& c : cases) {
    host->take_log();
    auto got = capture_annotation_view(c.x, c.y, c.w, c.h);
    EXPECT_EQ(got.ok(), c.ok) << c.x << " " << c.w << " " << c.h << " " << got.message();
    if (!c.ok) EXPECT_EQ(got.message(), bad);
    // A good rectangle makes exactly one request, the main view snapshot. A bad one must not reach
    // the host at all.
    EXPECT_EQ(host->take_log().size(), c.ok ? 1u : 0u);
  }
  host->window = false;
  EXPECT_EQ(capture_annotation_view(0, 0, 2, 2).message(),
            "Fenêtre principale introuvable. Aucune pièce jointe n’est créée.");
}

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CaptureStore, TwoStoresInOneMillisecondMakeTwoFiles) {
  test::TempDir base;
  // The two images differ only in their filler, so a second store that overwrote the first would
  // show when the files are read back.
  const std::string a = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'a');
  const std::string b = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'b');
  // A clock that stands still makes both stores ask for the same name. The second moves on by one
  // millisecond, from 123 to 124, instead of replacing the first file.
  auto fixed = [] { return std::int64_t{1700000000123}; };
  auto first = store_annotation_png(a, fixed, base.path());
  auto second = store_annotation_png(b, fixed, base.path());
  ASSERT_TRUE(first.ok() && second.ok()) << first.message() << second.message();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(*first, (base / "mvd-annotation-captures" / ("annotation-1700000000123-" + pid + ".png")).string());
  EXPECT_EQ(*second, (base / "mvd-annotation-captures" / ("annotation-1700000000124-" + pid + ".png")).string());
  EXPECT_EQ(read_file(*first), a);
  EXPECT_EQ(read_file(*second), b);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the file, and enter the folder checked below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((base / "mvd-annotation-captures").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace mvd::browser
