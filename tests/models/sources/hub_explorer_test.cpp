// The hub explorer against the hub stand-in: what a search sends and which
// answers it refuses, which elements become rows, how a listing is filtered
// and sorted, and the failures that answer "… indisponible.".
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/sources/hub_explorer.hpp"
#include "peers/hub_peer.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::models {
namespace {

using namespace std::chrono_literals;

class HubExplorer : public ::testing::Test {
 protected:
  HubExplorer() { env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy"); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.request.target);
    return out;
  }
  test::ScopedEnv env;
  test::TempDir dir;
  test::HubPeer hub;
};

TEST_F(HubExplorer, QueriesAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string query;
    bool sent;
  };
  // The limit lies at 80: 80 letters pass and 81 do not. A query of blanks counts as empty. A
  // colon, a backslash, a quote and a non-ASCII letter are each enough to refuse, while slash,
  // dot, hyphen and underscore pass.
  const std::vector<Case> cases{
      {std::string(81, 'a'), false}, {std::string(80, 'a'), true}, {"   \t ", false},     {"qwen:coder", false},
      {"qwen\\coder", false},        {"qwen\"coder", false},       {"qwén", false},       {"http://x", false},
      {"org/name-1.5_b", true},      {"", false},
  };
  for (const auto& c : cases) {
    // Accepted queries add to the same log, so each case compares with the count just before it
    // rather than with zero.
    const std::size_t before = hub.requests().size();
    auto got = hf_explore(hub.base_url(), c.query);
    if (c.sent) {
      EXPECT_TRUE(got.ok()) << c.query << ": " << got.error().message;
      EXPECT_EQ(hub.requests().size(), before + 1) << c.query;
    } else {
      // Fatal, because the next line reads the error, which a successful result would not hold.
      ASSERT_FALSE(got.ok()) << c.query;
      EXPECT_EQ(got.error().message, "Recherche invalide.") << c.query;
      EXPECT_EQ(hub.requests().size(), before) << c.query;
    }
  }
}

TEST_F(HubExplorer, TheTrimmedQueryIsEscapedAndTheHubsFilterAsked) {
  hub.add_repo({"Qwen/Qwen2.5-Coder-GGUF", dir.path(), "text-generation"});
  // The base ends in a slash and the query has blanks at both ends. The expected target still
  // starts with a single slash, loses the outer blanks and keeps the inner one as %20.
  auto got = hf_explore(hub.base_url() + "/", "  qwen coder  ");
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(targets().size(), 1u);
  EXPECT_EQ(targets()[0], "/api/models?search=qwen%20coder&filter=gguf&limit=12");
  // The slash is left as it is, so an owner/name query reaches the hub readable; the blank is what
  // gets escaped here.
  EXPECT_EQ(encode_hub_query("a b/c-d.e_f"), "a%20b/c-d.e_f");
}

TEST_F(HubExplorer, ElementsBecomeRowsInTheHubsOrder) {
  // Eleven elements go in and five rows come out. The numeric id, the id without a slash, the one
  // with two slashes, the bare string, the name starting with dots and the name with a question
  // mark are skipped without failing the rest.
  ASSERT_TRUE(hub.apply_line(
      R"(search-status 200 [{"id":7},{"id":"a"},{"id":"a/b/c"},{"id":"o/vis","pipeline_tag":"image-text-to-text"},)"
      R"("text",{"id":"o/v2","pipeline_tag":"image-to-text"},{"id":"o/up","pipeline_tag":"Image-Text-To-Text"},)"
      R"({"id":"o/gen","pipeline_tag":"text-generation"},{"id":"o/none"},{"id":"o/..x"},{"id":"o/x?y=1"}])"));
  auto got = hf_explore(hub.base_url(), "o");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Tags are compared with case: "image-text-to-text" gives vision, but "Image-Text-To-Text" falls
  // back to text, as does a missing tag.
  const std::vector<HubRepository> want{{"o/vis", "vision", "Non testé"}, {"o/v2", "vision", "Non testé"},
                                        {"o/up", "text", "Non testé"},    {"o/gen", "text", "Non testé"},
                                        {"o/none", "text", "Non testé"}};
  EXPECT_EQ(*got, want);
}

TEST_F(HubExplorer, AnswersThatAreNotAnArrayAreUnavailable) {
  // A body that parses as an array is used even under status 500, so the one element still becomes
  // a row.
  ASSERT_TRUE(hub.apply_line(R"(search-status 500 [{"id":"o/still"}])"));
  auto rows = hf_explore(hub.base_url(), "o");
  ASSERT_TRUE(rows.ok()) << "the status is not looked at";
  EXPECT_EQ(rows->size(), 1u);

  // A page that is not JSON and a JSON object both give the bare sentence, compared whole: nothing
  // is added after it when the exchange itself worked.
  ASSERT_TRUE(hub.apply_line("search-status 200 <html><body>Hub</body></html>"));
  EXPECT_EQ(hf_explore(hub.base_url(), "o").error().message, "Recherche indisponible.");
  ASSERT_TRUE(hub.apply_line(R"(search-status 200 {"id":"o/x"})"));
  EXPECT_EQ(hf_explore(hub.base_url(), "o").error().message, "Recherche indisponible.");
  ASSERT_TRUE(hub.apply_line("tree-status 200 <html></html>"));
  EXPECT_EQ(hf_repo_files(hub.base_url(), "o/x").error().message, "Dépôt indisponible.");

  // Larger than the cap: refused rather than held.
  ASSERT_TRUE(hub.apply_line("search-status 200 [\"" + std::string(kHubAnswerCap, 'x') + "\"]"));
  // The body is a valid array of kHubAnswerCap + 4 bytes holding one string. Under the cap it
  // would give an empty list, since bare strings are skipped, so the error comes from the size.
  EXPECT_EQ(hf_explore(hub.base_url(), "o").error().message, "Recherche indisponible.");

  // A hub that does not answer, or answers with a refusal, is named after
  // the sentence, its client's words beneath it.
  const std::string down = hf_explore("http://127.0.0.1:1", "o").error().message;
  // The prefix ends in a blank, which shows that more text follows the sentence; the next check
  // finds the host in it.
  EXPECT_TRUE(down.starts_with("Recherche indisponible. ")) << down;
  EXPECT_NE(down.find("127.0.0.1"), std::string::npos) << down;
  ASSERT_TRUE(hub.apply_line("search-status 503 Service Unavailable"));
  const std::string refused = hf_explore(hub.base_url(), "o").error().message;
  EXPECT_TRUE(refused.starts_with("Recherche indisponible. ")) << refused;
  EXPECT_NE(refused.find("HTTP 503"), std::string::npos) << refused;
  ASSERT_TRUE(hub.apply_line("tree-status 503 Service Unavailable"));
  EXPECT_TRUE(hf_repo_files(hub.base_url(), "o/x").error().message.starts_with("Dépôt indisponible. "));
}

// The paths are appended to the base: a base with a query or a fragment
// would send them inside it, so nothing is asked.
TEST_F(HubExplorer, ABaseWithAQueryOrAFragmentIsRefused) {
  hub.add_repo({"Qwen/Qwen2.5-Coder-GGUF", dir.path(), "text-generation"});
  const std::size_t before = hub.requests().size();
  // A query, a lone question mark and a fragment: the mark alone is enough to refuse the base.
  for (const std::string& base : {hub.base_url() + "/?mirror=1", hub.base_url() + "?", hub.base_url() + "/#x"}) {
    // The message shows the address without the part that caused the refusal, so the same text is
    // expected for the three bases.
    const std::string refused = "L’adresse du hub de modèles " + hub.base_url() +
                                " est refusée : seuls Hugging Face en https et un hub local en http://127.0.0.1 sont acceptés.";
    EXPECT_EQ(hf_explore(base, "qwen").error().message, refused) << base;
    EXPECT_EQ(hf_repo_files(base, "Qwen/Qwen2.5-Coder-GGUF").error().message, refused) << base;
  }
  EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(HubExplorer, ASilentHubTimesOut) {
  hub.hub().push(test::PeerReply::silence());
  const auto start = std::chrono::steady_clock::now();
  // The time-out is written in seconds with a decimal comma: 300 ms becomes "0,3 s".
  EXPECT_EQ(hf_explore(hub.base_url(), "o", 300ms).error().message, "Recherche indisponible. Échange non terminé après 0,3 s.");
  // The bound is loose so that a slow machine does not fail the test; it still catches a call that
  // ignores its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the time-out was not kept";
}

TEST_F(HubExplorer, ListingsKeepGgufFilesSmallestFirst) {
  // Dropped are the README, the path with a backslash (the doubled one is a JSON escape), the URL,
  // the numeric path and the bare string.
  ASSERT_TRUE(hub.apply_line(
      R"(tree-status 200 [{"type":"file","path":"MODEL.Q4_K_M.GGUF","size":300},{"path":"README.md","size":1},)"
      R"({"path":"sub\\x.gguf","size":2},{"path":"b.gguf","size":200},{"path":"a.gguf","size":200},)"
      R"({"path":"nosize.gguf"},{"path":"neg.gguf","size":-5},{"path":"frac.gguf","size":1.5},)"
      R"({"path":"text.gguf","size":"9"},{"path":"http://x/y.gguf","size":3},{"path":5},"z.gguf"])"));
  auto got = hf_repo_files(hub.base_url(), "  o/x  ");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // A missing, negative, fractional or textual size counts as 0 and so sorts first. Equal sizes
  // keep the hub's order: b.gguf stays before a.gguf at 200. The extension matches in either case.
  const std::vector<HubFile> want{{"nosize.gguf", 0}, {"neg.gguf", 0},   {"frac.gguf", 0},
                                  {"text.gguf", 0},   {"b.gguf", 200},   {"a.gguf", 200},
                                  {"MODEL.Q4_K_M.GGUF", 300}};
  EXPECT_EQ(*got, want);
  ASSERT_EQ(targets().size(), 1u);
  EXPECT_EQ(targets()[0], "/api/models/o/x/tree/main");
}

TEST_F(HubExplorer, RepositoriesThatWouldChangeTheRequestAreRefused) {
  for (const std::string repo : {"owner/..", "a/b?x=1", "a/b#y", "a/b c", "a/b/c", "/b", "a/", "a", "a/.b",
                                 "a/b%2F..", "", "https://x/y"}) {
    auto got = hf_repo_files(hub.base_url(), repo);
    ASSERT_FALSE(got.ok()) << repo;
    EXPECT_EQ(got.error().message, "Dépôt invalide.") << repo;
  }
  // Checked once after the loop: an empty log shows that no entry of the list led to a request.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubExplorer, ARenamedRepositoryStillLists) {
  std::filesystem::create_directories(dir.path() / "repo");
  dir.write("repo/m.Q8_0.gguf", "GGUF1234");
  hub.add_repo({"new/name", dir.path() / "repo"});
  test::PeerReply moved;
  moved.status = 307;
  moved.headers = {{"Location", "/api/models/new/name/tree/main"}};
  // The pushed reply answers the first request; the client then follows the relative Location to
  // the repository registered under its new name.
  hub.hub().push(moved);
  auto got = hf_repo_files(hub.base_url(), "old/name");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (std::vector<HubFile>{{"m.Q8_0.gguf", 8}}));

  test::PeerReply away;
  away.status = 302;
  // This redirect leads to another host and port, and the listing fails with the bare sentence
  // instead of rows from there.
  away.headers = {{"Location", "http://localhost:1/api/models/x/y/tree/main"}};
  hub.hub().push(away);
  EXPECT_EQ(hf_repo_files(hub.base_url(), "old/name").error().message, "Dépôt indisponible.");
}

TEST(HubRecommended, TheFixedPairTheSecondForVision) {
  const std::vector<HubRepository> want{{"Qwen/Qwen2.5-0.5B-Instruct-GGUF", "text", "Non testé"},
                                        {"ggml-org/Qwen2.5-VL-3B-Instruct-GGUF", "vision", "Non testé"}};
  EXPECT_EQ(hf_recommended(), want);
  // Asked twice, as the list must not change or grow between calls.
  EXPECT_EQ(hf_recommended(), want);
}

TEST(HubPair, TheFileMustBeGgufAndBothAreTrimmed) {
  // Blanks are trimmed from both parts and the extension matches in capitals, but the file name
  // keeps its case.
  auto ok = check_hub_pair(" o/r ", " M.GGUF ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->repository, "o/r");
  EXPECT_EQ(ok->file, "M.GGUF");
  EXPECT_FALSE(check_hub_pair("o/r", "readme.md").ok());
  EXPECT_FALSE(check_hub_pair("o/r", "").ok());
  // The ending is right here, so it is the URL form that gets refused.
  EXPECT_FALSE(check_hub_pair("o/r", "http://x.gguf").ok());
}

}  // namespace
}  // namespace mvd::models
