#include "browser/web_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/web_test_env.hpp"
#include "peers/searxng_peer.hpp"
#include "support/test_address_policy.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace mvd::browser {
namespace {

using test::SearxngPeer;
using test::SearxngResult;
using test::SearxngScript;

// This is what the caller sees when a query is refused; the precise reason from
// check_web_search_query does not appear in it.
const std::string kGeneral = "Le service de recherche est momentanément indisponible. Réessayez.";
const std::string kNotConfigured =
    "La recherche Web n’est pas configurée : aucun fournisseur de recherche n’est choisi (fichier web-search.json du "
    "dossier de données). Rien n’a été cherché.";

TEST(WebSearchEndpoints, ValidateLocalAndRemoteEndpoints) {
  struct Case {
    const char* endpoint;
    const char* local;   // nullptr: accepted
    const char* remote;  // nullptr: accepted
  };
  const char* kLocalHttp = "search endpoint must be a local http URL without credentials";
  const char* kRemoteHttps = "remote search endpoint must be https without credentials in the URL";
  const Case cases[] = {
      {" http://localhost:8888 ", nullptr, kRemoteHttps},
      {"http://127.0.0.1:8888/searx/", nullptr, kRemoteHttps},
      {"https://localhost:8888", kLocalHttp, "remote search endpoint must not target localhost"},
      {"http://[::1]:8888", "search endpoint must stay on localhost", kRemoteHttps},
      {"http://user@localhost:8888", kLocalHttp, kRemoteHttps},
      {"http://localhost:8888/?a=b", kLocalHttp, kRemoteHttps},
      {"http://localhost:80", "search endpoint needs an explicit local port", kRemoteHttps},
      {"http://localhost", "search endpoint needs an explicit local port", kRemoteHttps},
      {"not a url", "search endpoint is invalid", "remote search endpoint is invalid"},
      {"https://search.example.org/", kLocalHttp, nullptr},
      {"https://10.0.0.5/", kLocalHttp, "remote search endpoint must be a public host"},
      {"https://127.0.0.1/", kLocalHttp, "remote search endpoint must not target localhost"},
      {"https://LOCALHOST/", kLocalHttp, "remote search endpoint must not target localhost"},
      {"https://[::1]/", kLocalHttp, "remote search endpoint must not target localhost"},
      {"http://search.example.org/", "search endpoint must stay on localhost", kRemoteHttps},
  };
  for (const auto& c : cases) {
    auto local = validate_local_search_endpoint(c.endpoint);
    auto remote = validate_remote_search_endpoint(c.endpoint);
    // Success on one side and nullptr on the other both turn into "accepted", so one comparison
    // covers the verdict as well as the exact message.
    EXPECT_EQ(local.ok() ? std::string("accepted") : local.message(), c.local ? c.local : "accepted") << c.endpoint;
    EXPECT_EQ(remote.ok() ? std::string("accepted") : remote.message(), c.remote ? c.remote : "accepted") << c.endpoint;
  }
}

TEST(WebSearchQuery, RefusesLongMultiLineLeakingAndSecretLikeQueries) {
  const std::string workspace = "/home/ana/Projets/MonSite/";
  // "é" takes two bytes in UTF-8, so this string has 180 characters but 360 bytes. It is accepted,
  // and one more letter is refused, which shows that the limit of 180 counts characters and not
  // bytes.
  std::string accents180;
  for (int i = 0; i < 180; ++i) accents180 += "é";
  struct Case {
    std::string query;
    const char* refusal;  // nullptr: accepted
  };
  // The workspace is found despite backslashes, other letter case or percent-encoding, and without
  // its final slash. The last row holds the same folder names as separate words and passes, since
  // no path is formed.
  const Case cases[] = {
      {"  meteo paris  ", nullptr},
      {accents180, nullptr},
      {accents180 + "e", "search query is empty or too long"},
      {"   ", "search query is empty or too long"},
      {"one\ntwo", "search query must be a single line"},
      {"a\rb", "search query must be a single line"},
      {"voir \\home\\ana\\Projets\\MonSite\\index.html", "search query looks like workspace exfiltration"},
      {"voir /HOME/ANA/projets/monsite", "search query looks like workspace exfiltration"},
      {"voir %2Fhome%2Fana%2FProjets%2FMonSite", "search query looks like workspace exfiltration"},
      {"Authorization: Bearer abc", "search query looks like a secret"},
      {"key BEGIN RSA block", "search query looks like a secret"},
      {"my api_key here", "search query looks like a secret"},
      {"home ana projets", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_web_search_query(c.query, workspace);
    if (c.refusal) {
      ASSERT_FALSE(checked.ok()) << c.query;
      EXPECT_EQ(checked.message(), c.refusal) << c.query;
    } else {
      ASSERT_TRUE(checked.ok()) << c.query << ": " << checked.message();
      // An accepted query comes back trimmed, so callers should send the returned value and not
      // their own input.
      EXPECT_EQ(*checked, std::string(trim_unicode_space(c.query)));
    }
  }
  const std::string base = "https://example.org/api?";
  // For the parameters content and token, matched without regard to case, a value of 160
  // characters passes and 161 counts as a leak. A parameter called data is not judged by length,
  // even at 5,000 characters. The workspace is empty here, so the path comparison plays no part.
  EXPECT_TRUE(query_leaks_workspace_path(base + "content=" + std::string(161, 'x'), ""));
  EXPECT_FALSE(query_leaks_workspace_path(base + "content=" + std::string(160, 'x'), ""));
  EXPECT_TRUE(query_leaks_workspace_path(base + "ToKeN=" + std::string(161, 'x'), ""));
  EXPECT_FALSE(query_leaks_workspace_path(base + "data=" + std::string(5000, 'x'), ""));
  // A root of slashes only names no folder.
  EXPECT_FALSE(query_leaks_workspace_path("plain words", "/"));
}

TEST(WebSearchResults, ParsesClipsAndWraps) {
  // Results 2 and 4 have ftp addresses and are dropped, which leaves 1, 3, 5, 6 and 7. Cutting the
  // list to five before that filter would leave just 1, 3 and 5, so the expected size also pins
  // the order of the two steps.
  std::vector<SearxngResult> seven;
  for (int i = 1; i <= 7; ++i)
    seven.push_back({(i == 2 || i == 4 ? "ftp://files.example/" : "https://example.org/") + std::to_string(i),
                     "Titre " + std::to_string(i), "Extrait", "e"});
  seven[0].title = "  Titre\n sur   deux\tlignes ";
  // A result without a title stays in the list and uses its URL as title, as the second parsed
  // entry shows.
  seven[2].title.reset();
  auto parsed = parse_searxng_response(SearxngPeer::search_document("q", seven));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 5u);
  const std::vector<std::string> urls = {"https://example.org/1", "https://example.org/3", "https://example.org/5",
                                         "https://example.org/6", "https://example.org/7"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*parsed)[i].url, urls[i]);
    // Ranks are given after filtering, so they have no gaps: the result with URL /3 gets rank 2.
    EXPECT_EQ((*parsed)[i].rank, i + 1);
    EXPECT_EQ((*parsed)[i].provider, "searxng");
  }
  EXPECT_EQ((*parsed)[0].title, "Titre sur deux lignes");
  EXPECT_EQ((*parsed)[1].title, "https://example.org/3");
  // Each line is title, tab, URL, with a line break between entries and none at the end. A reader
  // can therefore split on those two characters, provided that titles hold neither.
  EXPECT_EQ(join_search_result_lines(*parsed),
            "Titre sur deux lignes\thttps://example.org/1\nhttps://example.org/3\thttps://example.org/3\n"
            "Titre 5\thttps://example.org/5\nTitre 6\thttps://example.org/6\nTitre 7\thttps://example.org/7");
  // Lines stay lines whatever a title holds.
  EXPECT_EQ(join_search_result_lines({{"a\tb\nc", "https://x.test/", "", "searxng", 1}, {"ftp", "ftp://x/", "", "searxng", 2}}),
            "a b c\thttps://x.test/");

  // Text that is not JSON, and JSON whose results are not a list, are errors; an empty list is a
  // valid answer with no entries.
  EXPECT_EQ(parse_searxng_response("nope").message(), "search response is not json");
  EXPECT_EQ(parse_searxng_response(R"({"results": 3})").message(), "search response has no results");
  EXPECT_TRUE(parse_searxng_response(R"({"results": []})")->empty());

  // Blocks of about 1,200 bytes: the fourth passes 4,000 and stops the list,
  // though the fifth, shorter, would fit.
  std::vector<WebSearchResult> blocks;
  for (std::uint32_t i = 1; i <= 5; ++i)
    blocks.push_back({std::string(i == 5 ? 10 : 1150, 't'), "https://example.org/", "s", "searxng", i});
  const auto wrapped = wrap_untrusted_search_results(blocks);
  EXPECT_TRUE(wrapped.truncated);
  // The limit applies to the whole text, including the opening warning, and not just to the
  // blocks.
  EXPECT_LE(wrapped.text.size(), 4000u);
  EXPECT_NE(wrapped.text.find("\n3. "), std::string::npos);
  EXPECT_EQ(wrapped.text.find("\n4. "), std::string::npos);
  EXPECT_EQ(wrapped.text.find("\n5. "), std::string::npos);
  EXPECT_TRUE(wrapped.text.starts_with("UNTRUSTED WEB SEARCH. "));
}

// Gives each test its own data folder and its own instance on a free port. No settings file exists
// until a test writes one, so a test that skips local_settings starts out unconfigured.
class WebSearchRun : public ::testing::Test {
 protected:
  // The port is known once the peer listens, so the file is built at run time. The path is
  // appended directly after the port and must begin with a slash.
  void local_settings(const std::string& path = "/") {
    data.settings(R"({"provider_id": "searxng", "endpoint": "http://127.0.0.1:)" + std::to_string(peer.port()) + path +
                  R"("})");
  }
  test::WebTestData data;
  SearxngPeer peer;
};

TEST_F(WebSearchRun, WithoutAUsableProviderAnswersUnavailable) {
  // The empty entry stands for no file at all and must come first, because the following rows
  // leave a file behind. The last row shows that the provider id is compared with its letter case.
  const std::string settings[] = {"", "not json", R"({"provider_id": "searxng", "endpoint": "http://localhost"})",
                                  R"({"provider_id": "SearXNG", "endpoint": "http://localhost:8888"})"};
  for (const auto& s : settings) {
    if (!s.empty()) data.settings(s);
    auto outcome = run_web_search_tool("meteo", "/w");
    // A missing or unusable configuration is a normal outcome with a status and a text for the
    // user, not a failed call.
    ASSERT_TRUE(outcome.ok()) << s;
    EXPECT_EQ(outcome->status, "UNAVAILABLE") << s;
    EXPECT_EQ(outcome->text, kNotConfigured) << s;
  }
  EXPECT_EQ(peer.http().request_count(), 0u);
}

TEST_F(WebSearchRun, SearchesTheInstanceAndMapsItsAnswers) {
  // The final slash matters, as in ordinary relative URL resolution: /searx/ leads to
  // /searx/search, while /searx, set further down, has its last segment replaced and leads to
  // /search.
  local_settings("/searx/");
  SearxngScript script;
  // Plain http result addresses are kept as well; the demand for https concerns a remote endpoint,
  // not the pages it lists.
  script.results = {{"https://example.org/a", "Alpha", "Premier", "e"}, {"http://example.org/b", "Beta", "", "e"}};
  peer.set_script(script);
  auto found = run_web_search_tool("  café crème  ", "/w");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->status, "ok");
  EXPECT_EQ(found->url, "");
  EXPECT_EQ(found->sources, "Alpha\thttps://example.org/a\nBeta\thttp://example.org/b");
  EXPECT_EQ(found->bytes, found->text.size());
  EXPECT_NE(found->text.find("1. Alpha\nurl: https://example.org/a\nsnippet: Premier\nprovider: searxng\n"),
            std::string::npos);
  const auto sent = peer.http().requests().back();
  EXPECT_EQ(sent.method, "GET");
  // The query is trimmed first and then form-encoded: the inner space becomes a plus sign, and "é"
  // becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(sent.target, "/searx/search?q=caf%C3%A9+cr%C3%A8me&format=json");
  EXPECT_FALSE(sent.header("authorization").has_value());

  local_settings("/searx");
  (void)run_web_search_tool("x", "/w");
  EXPECT_EQ(peer.http().requests().back().path(), "/search");

  struct Case {
    int status;
    std::vector<SearxngResult> results;
    const char* code;
  };
  // The error rows carry the same good results as the successful search, so the HTTP status alone
  // decides the outcome. With status 200 the list decides: one that holds nothing but an ftp
  // address counts as "empty", just like a list without entries.
  const Case cases[] = {{302, script.results, "down"},
                        {403, script.results, "auth"},
                        {401, script.results, "auth"},
                        {429, script.results, "quota"},
                        {500, script.results, "down"},
                        {200, {}, "empty"},
                        {200, {{"ftp://only.example/", "F", "", "e"}}, "empty"}};
  for (const auto& c : cases) {
    SearxngScript s;
    s.search_status = c.status;
    s.results = c.results;
    peer.set_script(s);
    auto outcome = run_web_search_tool("meteo", "/w");
    ASSERT_TRUE(outcome.ok()) << c.status;
    EXPECT_EQ(outcome->status, c.code) << c.status;
    EXPECT_EQ(outcome->text, web_access_failure_message(c.code));
  }
  // A query refused before anything is sent.
  const std::size_t before = peer.http().request_count();
  auto refused = run_web_search_tool("look at /w/secret.txt", "/w");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kGeneral);
  EXPECT_EQ(peer.http().request_count(), before);
}

TEST_F(WebSearchRun, ReadsAtMostTheCapAndDecodesOnce) {
  local_settings();
  SearxngScript s;
  s.results = {{"https://example.org/a", "Alpha", "x", "e"}};
  // The scripted result is a good one, yet with a body of 200,000 bytes the outcome is "empty": an
  // oversized answer yields neither its results nor a failed call.
  s.body_size = 200000;
  peer.set_script(s);
  auto cut = run_web_search_tool("meteo", "/w");
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->status, "empty");

  // "é" falls across two pieces of the body.
  SearxngScript split;
  split.raw_body = R"({"results":[{"url":"https://example.org/","title":"é"}]})";
  split.trickle = std::chrono::milliseconds(20);
  // find returns the offset of the first byte of "é", so adding 1 ends the first piece between its
  // two bytes. Decoding the pieces separately would damage the title; the body has to be joined
  // first.
  split.piece = split.raw_body->find("é") + 1;
  peer.set_script(split);
  auto whole = run_web_search_tool("meteo", "/w");
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->status, "ok");
  EXPECT_EQ(whole->sources, "é\thttps://example.org/");
}

TEST_F(WebSearchRun, LocalOnlyModeSendsNothing) {
  // The endpoint is on loopback and would work, which makes the refusal below an effect of the
  // mode and not of the address.
  local_settings();
  data.local_only(true);
  auto outcome = run_web_search_tool("meteo", "/w");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, "local");
  EXPECT_EQ(outcome->text, "Recherche indisponible : le mode local uniquement est actif.");
  EXPECT_EQ(peer.http().request_count(), 0u);
}

TEST(WebSearchRemote, ReachesAPublicHttpsInstanceOnlyAtItsCheckedAddresses) {
  test::WebTestData data;
  test::TempDir certs;
  // The certificate is made for both host names, so that a failure for rebound.test is not
  // explained by a name mismatch.
  const auto files = test::make_test_certificates(certs.path(), {"127.0.0.2"}, {"search.test", "rebound.test"});
  SearxngPeer remote(test::PeerListen{"127.0.0.2", 0, files.cert_file.string(), files.key_file.string()});
  SearxngScript s;
  s.results = {{"https://example.org/r", "Remote", "x", "e"}};
  remote.set_script(s);
  // search.test resolves to the address where the peer listens, rebound.test to 127.0.0.1. The
  // names exist just in this policy, so no real DNS lookup is needed.
  test::TestAddressPolicy names;
  names.answer("search.test", {{"127.0.0.2"}});
  names.answer("rebound.test", {{"127.0.0.1"}});
  WebRequestSeam seam{names.policy(), files.ca_file.string()};
  const std::string port = std::to_string(remote.port());
  // A token left in the file is neither used nor moved without a Secret Service.
  const std::string settings =
      R"({"auth_token": " in-file-token ", "endpoint": "https://search.test:)" + port + R"(/", "provider_id": "searxng-remote"})";
  data.settings(settings);
  auto found = run_web_search_tool("meteo", "/w", seam);
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->status, "ok");
  // The connection goes to a checked address, but the Host header still carries the configured
  // name and port.
  EXPECT_EQ(remote.http().requests().back().header("Host").value_or(""), "search.test:" + port);
  EXPECT_FALSE(remote.http().requests().back().header("authorization").has_value());
  // The comparison is on the raw text, so even a harmless rewrite of the settings file would be
  // noticed.
  EXPECT_EQ(data.settings_text(), settings);

  // Trust comes from the given CA only.
  auto untrusted = run_web_search_tool("meteo", "/w", WebRequestSeam{names.policy(), {}});
  ASSERT_TRUE(untrusted.ok());
  EXPECT_EQ(untrusted->status, "down");

  data.settings(R"({"endpoint": "https://rebound.test:)" + port + R"(/", "provider_id": "searxng-remote"})");
  // Counted after the untrusted attempt, so the comparison isolates the rebound.test run.
  const std::size_t before = remote.http().request_count();
  auto refused = run_web_search_tool("meteo", "/w", seam);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, "down");
  EXPECT_EQ(remote.http().request_count(), before);
}

}  // namespace
}  // namespace mvd::browser
