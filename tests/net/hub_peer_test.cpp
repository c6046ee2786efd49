// The hub stand-in, endpoint by endpoint and fault by fault, through the
// real client: a wrong stand-in would hide faults in every later test.
#include "peers/hub_peer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "net/http.hpp"
#include "records/json/parse.hpp"
#include "records/sha256.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::net {
namespace {

using namespace std::chrono_literals;
using test::HubPeer;

// The body is "GGUF" and then bytes of (i * 13 + 5) modulo 256, so byte 4 is 57 and byte 5 is 70.
// Neighbouring bytes differ, so a body served one byte off cannot compare equal. A size under 4
// would cut the leading four letters short.
std::string model_bytes(std::size_t size) {
  std::string bytes = "GGUF";
  bytes.resize(size);
  for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
  return bytes;
}

// GoogleTest builds a new fixture for each test, so a fault applied in one test does not reach the
// next.
class HubPeerTest : public ::testing::Test {
 protected:
  HubPeerTest() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    std::filesystem::create_directories(dir / "repo/sub");
    // The range tests spell this length out, as in "bytes 65000-69999/70000", so a change here
    // must be made there too.
    model = model_bytes(70000);
    dir.write("repo/model.gguf", model);
    dir.write("repo/README.md", "# a model\n");
    dir.write("repo/sub/deep.gguf", model_bytes(100));
    std::filesystem::create_directories(dir / "other");
    dir.write("other/x.gguf", model_bytes(50));
    // The peer starts last, when the folders it is given exist. The search test reads its results
    // by position, in the order of this list.
    peer.emplace(std::vector<test::HubRepo>{{"Owner/Name-GGUF", dir / "repo", "text-generation"},
                                            {"someone/other", dir / "other", "image-text-to-text"}});
  }
  // No redirect policy is set, so a 302 comes back as the answer itself and the tests can read its
  // Location.
  HttpResult get(const std::string& url, HttpHeaders headers = {}, std::string method = "GET") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = url;
    r.headers = std::move(headers);
    r.read_timeout = 5000ms;
    return http_request(r);
  }
  std::string resolve(const std::string& file = "model.gguf") const {
    return peer->base_url() + "/Owner/Name-GGUF/resolve/main/" + file;
  }
  // The counterpart of resolve() on the CDN's own port. The tests compare it with Location as
  // text, so it has to match the hub's spelling exactly.
  std::string cdn_file(const std::string& file = "model.gguf") const {
    return peer->cdn_url() + "/files/Owner/Name-GGUF/" + file;
  }

  // Members are destroyed in reverse order: the peer goes before the folder it serves, and the
  // environment is released last.
  test::ScopedEnv env;
  test::TempDir dir;
  std::string model;
  // Optional because it can only be built in the constructor's body, after the files are written.
  std::optional<HubPeer> peer;
};

TEST_F(HubPeerTest, SearchesIdsIgnoringCaseUpToTheLimit) {
  auto all = get(peer->base_url() + "/api/models?search=&filter=gguf&limit=12");
  ASSERT_TRUE(all.ok()) << all.message();
  auto doc = json::parse(all->body);
  ASSERT_TRUE(doc.ok() && doc->is_array());
  ASSERT_EQ(doc->as_array().size(), 2u);
  EXPECT_EQ(*doc->as_array()[0].get_string("id"), "Owner/Name-GGUF");
  EXPECT_EQ(*doc->as_array()[1].get_string("pipeline_tag"), "image-text-to-text");
  // %2D is an encoded hyphen: the query must be decoded before it is matched, or "name%2Dgguf"
  // would find nothing in "Owner/Name-GGUF".
  auto one = json::parse(get(peer->base_url() + "/api/models?search=name%2Dgguf&filter=gguf&limit=12")->body);
  ASSERT_EQ(one->as_array().size(), 1u);
  EXPECT_EQ(*one->as_array()[0].get_string("id"), "Owner/Name-GGUF");
  // Both ids contain an "o", so the single result comes from the limit and not from the search
  // text.
  EXPECT_EQ(json::parse(get(peer->base_url() + "/api/models?search=o&filter=gguf&limit=1")->body)->as_array().size(),
            1u);
  EXPECT_TRUE(json::parse(get(peer->base_url() + "/api/models?search=zzz&limit=5")->body)->as_array().empty());
}

TEST_F(HubPeerTest, ListsTheTopLevelOfARepository) {
  auto tree = get(peer->base_url() + "/api/models/Owner/Name-GGUF/tree/main");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->status, 200);
  auto doc = json::parse(tree->body);
  ASSERT_TRUE(doc.ok() && doc->is_array()) << tree->body;
  const auto& items = doc->as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*items[0].get_string("path"), "README.md");
  EXPECT_EQ(*items[1].get_string("path"), "model.gguf");
  EXPECT_EQ(*items[1].get_string("type"), "file");
  EXPECT_EQ(items[1].get("size")->as_number().u64(), model.size());
  // 40 characters is the length of a hex SHA-1, while the linked ETag carries the 64 characters of
  // a SHA-256. A client cannot take one for the other.
  EXPECT_EQ(items[1].get_string("oid")->size(), 40u);
  EXPECT_NE(*items[0].get_string("oid"), *items[1].get_string("oid"));
  EXPECT_EQ(*items[2].get_string("type"), "directory");
  EXPECT_EQ(*items[2].get_string("path"), "sub");
  // A directory has no size key at all, rather than a size of zero.
  EXPECT_EQ(items[2].get("size"), nullptr);
  EXPECT_EQ(get(peer->base_url() + "/api/models/nobody/none/tree/main")->status, 404);
}

TEST_F(HubPeerTest, ResolveRedirectsToTheCdnWithTheLinkedHeaders) {
  auto head = get(resolve(), {}, "HEAD");
  ASSERT_TRUE(head.ok()) << head.message();
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->header("Location"), cdn_file());
  EXPECT_EQ(head->header("x-linked-size"), std::to_string(model.size()));
  EXPECT_EQ(head->header("x-linked-etag"), "\"" + sha256_hex(model) + "\"");
  ASSERT_TRUE(head->header("ETag"));
  // The redirect's own ETag must differ from the linked one, so a client that reads the wrong
  // header as the file's digest fails its test.
  EXPECT_NE(*head->header("ETag"), *head->header("x-linked-etag"));
  EXPECT_TRUE(head->body.empty());
  auto got = get(resolve());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->header("Location"), cdn_file());
  // A HEAD answer declares the length that GET would send. Here that is the redirect's short body,
  // and the model's 70000 bytes appear only in x-linked-size.
  EXPECT_EQ(head->content_length, got->body.size()) << "the redirect's own small body";
  EXPECT_FALSE(got->body.empty());
  EXPECT_EQ(get(resolve("sub/deep.gguf"))->header("Location"), cdn_file("sub/deep.gguf"));
  EXPECT_EQ(get(resolve("none.gguf"))->status, 404);
  // A file does exist on disk at repo/../other/x.gguf, so joining this path to the repository's
  // folder would find something. The 404 shows that it is not served.
  EXPECT_EQ(get(peer->base_url() + "/Owner/Name-GGUF/resolve/main/../other/x.gguf")->status, 404);
  // Nothing above followed a Location, so the CDN port has seen no request.
  EXPECT_TRUE(peer->cdn().requests().empty());
}

TEST_F(HubPeerTest, TheCdnServesTheFileAndItsRanges) {
  auto whole = get(cdn_file());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, model);
  EXPECT_EQ(whole->content_length, model.size());
  // The end in Content-Range is inclusive: 65000 to 69999 is 5000 bytes out of 70000.
  auto part = get(cdn_file(), {{"Range", "bytes=65000-"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->header("Content-Range"), "bytes 65000-69999/70000");
  EXPECT_EQ(part->body, model.substr(65000));
  // 69999 is the last valid start and yields a single byte.
  auto last = get(cdn_file(), {{"Range", "bytes=69999-"}});
  EXPECT_EQ(last->body, model.substr(69999));
  for (const char* at : {"bytes=70000-", "bytes=80000-"}) {
    auto past = get(cdn_file(), {{"Range", at}});
    EXPECT_EQ(past->status, 416) << at;
    EXPECT_EQ(past->header("Content-Range"), "bytes */70000");
  }
}

// Each row applies one fault line, checks its effect, checks that another file is unaffected, and
// clears the fault before the next row.
TEST_F(HubPeerTest, FaultsChangeWhatTheyNameAndNothingElse) {
  const std::string key = "Owner/Name-GGUF/model.gguf";
  const std::string digest = sha256_hex(model);
  // The check runs while its fault is in force. An ASSERT that fails inside it leaves only the
  // lambda, so the loop still goes on to clear the fault.
  struct Row {
    std::string line;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"range-ignored " + key,
       [&] {
         // The server answers 200 with the whole file. A client that appended this body to its
         // first 10 bytes would corrupt the file.
         auto r = get(cdn_file(), {{"Range", "bytes=10-"}});
         EXPECT_EQ(r->status, 200);
         EXPECT_EQ(r->body, model);
       }},
      {"range-shift " + key,
       [&] {
         auto r = get(cdn_file(), {{"Range", "bytes=10-"}});
         EXPECT_EQ(r->status, 206);
         // Header and body agree with each other on 11, so the shift shows only when the header is
         // compared with the 10 that was asked for.
         EXPECT_EQ(r->header("Content-Range"), "bytes 11-69999/70000");
         EXPECT_EQ(r->body, model.substr(11));
       }},
      {"star-total " + key,
       [&] { EXPECT_EQ(get(cdn_file(), {{"Range", "bytes=10-"}})->header("Content-Range"), "bytes 10-69999/*"); }},
      {"no-linked-size " + key,
       [&] {
         auto r = get(resolve(), {}, "HEAD");
         EXPECT_FALSE(r->header("x-linked-size"));
         EXPECT_TRUE(r->header("x-linked-etag"));
       }},
      {"no-linked-etag " + key,
       [&] {
         auto r = get(resolve(), {}, "HEAD");
         EXPECT_FALSE(r->header("x-linked-etag"));
         EXPECT_TRUE(r->header("x-linked-size"));
       }},
      {"weak-etag " + key, [&] { EXPECT_EQ(get(resolve(), {}, "HEAD")->header("x-linked-etag"), "W/\"" + digest + "\""); }},
      {"upper-etag *",
       [&] {
         std::string up = digest;
         // toupper is undefined for negative values other than EOF, hence the cast through
         // unsigned char.
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         EXPECT_EQ(get(resolve(), {}, "HEAD")->header("x-linked-etag"), "\"" + up + "\"");
       }},
      {"flip-byte " + key + " 12345",
       [&] {
         auto r = get(cdn_file());
         ASSERT_EQ(r->body.size(), model.size());
         std::string expected = model;
         // Flipping the lowest bit keeps the length, and the linked ETag stays that of the intact
         // file, so only hashing the body reveals the change.
         expected[12345] ^= 0x01;
         EXPECT_EQ(r->body, expected);
         // The offset counts from the start of the file, not of the range: here the changed byte
         // is the first one sent.
         EXPECT_EQ(get(cdn_file(), {{"Range", "bytes=12345-"}})->body, expected.substr(12345));
         EXPECT_EQ(get(resolve(), {}, "HEAD")->header("x-linked-etag"), "\"" + digest + "\"");
       }},
      {"redirect-chain " + key + " 3",
       [&] {
         const auto first = get(resolve())->header("Location");
         ASSERT_TRUE(first);
         // A chain of 3 counts the hub's own redirect: hub to /hop/2, then /hop/1, then /files.
         EXPECT_EQ(*first, peer->cdn_url() + "/hop/2/" + key);
         auto second = get(*first);
         EXPECT_EQ(second->header("Location"), "/hop/1/" + key) << "a relative Location";
         EXPECT_EQ(get(peer->cdn_url() + "/hop/1/" + key)->header("Location"), "/files/" + key);
       }},
      {"redirect-to " + key + " http://localhost:9/x",
       [&] { EXPECT_EQ(get(resolve())->header("Location"), "http://localhost:9/x"); }},
      {"resolve-status " + key + " 500 <html><body>down</body></html>",
       [&] {
         // The text after the status number becomes the body. It may contain spaces, as the
         // search-status row shows.
         auto r = get(resolve());
         EXPECT_EQ(r->status, 500);
         EXPECT_EQ(r->body, "<html><body>down</body></html>");
       }},
      {"search-status 200 {\"not\":\"an array\"}",
       [&] { EXPECT_EQ(get(peer->base_url() + "/api/models?search=x")->body, "{\"not\":\"an array\"}"); }},
      {"tree-status 503 <html>busy</html>",
       [&] {
         auto r = get(peer->base_url() + "/api/models/Owner/Name-GGUF/tree/main");
         EXPECT_EQ(r->status, 503);
         EXPECT_EQ(r->body, "<html>busy</html>");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ASSERT_TRUE(peer->apply_line(row.line));
    row.check();
    // Another file of the same repository is untouched by a per-file fault.
    if (row.line.find(key) != std::string::npos) {
      // Rows whose line lacks the key, such as "upper-etag *" or "tree-status", skip this check
      // because they are not limited to that one file.
      auto head = get(resolve("sub/deep.gguf"), {}, "HEAD");
      EXPECT_EQ(head->header("Location"), cdn_file("sub/deep.gguf"));
      EXPECT_TRUE(head->header("x-linked-size") && head->header("x-linked-etag"));
      EXPECT_EQ(get(cdn_file("sub/deep.gguf"), {{"Range", "bytes=1-"}})->header("Content-Range"), "bytes 1-99/100");
    }
    ASSERT_TRUE(peer->apply_line("clear"));
    // The linked ETag is back to its plain form, so the three ETag faults cannot leak into later
    // rows.
    EXPECT_EQ(get(resolve(), {}, "HEAD")->header("x-linked-etag"), "\"" + digest + "\"");
  }
  EXPECT_FALSE(peer->apply_line("no-such-fault *"));
  // flip-byte needs an offset, so a line without one is rejected like an unknown name.
  EXPECT_FALSE(peer->apply_line("flip-byte *"));
}

TEST_F(HubPeerTest, StallAndCloseAfterSomeBytes) {
  const std::string key = "Owner/Name-GGUF/model.gguf";
  ASSERT_TRUE(peer->apply_line("stall-after " + key + " 1000"));
  HttpRequest r;
  r.url = cdn_file();
  // A short timeout, since the stalled half of the test has to wait it out in full.
  r.read_timeout = 400ms;
  std::size_t got = 0;
  // Counts the bytes as they arrive, because a failed request returns no body to measure.
  // Returning nullopt lets the transfer go on.
  r.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    got += piece.size();
    return std::nullopt;
  };
  auto stalled = http_request(r);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind, HttpFailure::TimedOut);
  EXPECT_EQ(got, 1000u);
  EXPECT_TRUE(peer->cdn().wait_for_client_closes(1, 5s)) << "the stand-in holds on until the client leaves";

  ASSERT_TRUE(peer->apply_line("clear"));
  // Both faults name the same file, so the stall is cleared first or it would cut in at 1000
  // bytes, before the close at 2500.
  ASSERT_TRUE(peer->apply_line("close-after " + key + " 2500"));
  got = 0;
  // The longer timeout leaves room for the close to be seen as a transport failure instead of a
  // timeout.
  r.read_timeout = 5000ms;
  auto closed = http_request(r);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, HttpFailure::Transport);
  // The head had arrived in full, which tells a body cut short from a connection that never
  // answered.
  EXPECT_TRUE(closed.error().after_head);
  EXPECT_EQ(got, 2500u);
}

TEST_F(HubPeerTest, RecordsEveryRequestOnBothPorts) {
  // Recording starts before the first request so that both end up in the file.
  peer->record_to(dir / "requests.jsonl");
  (void)get(resolve(), {{"X-Probe", "1"}}, "HEAD");
  (void)get(cdn_file(), {{"Range", "bytes=5-"}});
  // One list covers both ports in order of arrival, and the server field tells them apart.
  const auto seen = peer->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].server, "hub");
  EXPECT_EQ(seen[0].request.method, "HEAD");
  EXPECT_EQ(seen[0].request.target, "/Owner/Name-GGUF/resolve/main/model.gguf");
  EXPECT_EQ(seen[0].request.header("X-Probe"), "1");
  EXPECT_EQ(seen[1].server, "cdn");
  EXPECT_EQ(seen[1].request.header("Range"), "bytes=5-");
  const std::string lines = dir.read("requests.jsonl");
  const auto first = json::parse(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(first.ok()) << lines;
  EXPECT_EQ(*first->get_string("server"), "hub");
  EXPECT_EQ(*first->get_string("method"), "HEAD");
  // Headers are logged as pairs of name and value, so the pair is searched for as it stands in the
  // JSON text.
  EXPECT_NE(lines.find("\"Range\",\"bytes=5-\""), std::string::npos) << lines;
}

TEST(HubPeerProgram, ServesFoldersAndTakesFaultLines) {
  test::ScopedEnv env;
  env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
  test::TempDir dir;
  std::filesystem::create_directories(dir / "repo");
  const std::string model = model_bytes(3000);
  dir.write("repo/m.gguf", model);
  test::LineProcess hub({MVD_HUB_PEER, "--repo", "o/r=" + (dir / "repo").string(), "--record",
                         (dir / "log.jsonl").string(), "--fault", "no-linked-size *"});
  ASSERT_TRUE(hub.running());
  // The program's first output line is its base URL. Reading it gives the port and also shows that
  // the server is up.
  const auto base = hub.read_line(10000);
  ASSERT_TRUE(base && base->starts_with("http://127.0.0.1:")) << base.value_or("<nothing>");
  HttpRequest head;
  head.method = "HEAD";
  head.url = *base + "/o/r/resolve/main/m.gguf";
  auto first = http_request(head);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first->status, 302);
  EXPECT_FALSE(first->header("x-linked-size"));
  ASSERT_TRUE(hub.send("clear"));
  ASSERT_TRUE(hub.send("weak-etag o/r/m.gguf"));
  // Lines are applied in order before the next request is answered.
  bool applied = false;
  // send() brings back no word that a line was applied, so the test polls, with at most 50 pauses
  // of 20 ms, about one second. The weak ETag proves the second line, and the size of 3000 proves
  // that "clear" removed the first fault.
  for (int i = 0; i < 50 && !applied; ++i) {
    auto again = http_request(head);
    applied = again.ok() && again->header("x-linked-etag") == "W/\"" + sha256_hex(model) + "\"" &&
              again->header("x-linked-size") == "3000";
    if (!applied) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(applied);
  HttpRequest get;
  // The Location from the first answer still holds, as none of the faults used here touches it.
  get.url = *first->header("Location");
  EXPECT_EQ(http_request(get)->body, model);
  EXPECT_NE(dir.read("log.jsonl").find("\"server\":\"cdn\""), std::string::npos);

}

}  // namespace
}  // namespace mvd::net
