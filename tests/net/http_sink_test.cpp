// The client's head and body sinks and its reported content length, against
// the hub stand-in: a head refused ends the exchange before the body, a
// body sink takes every byte (the answer holds none) and may stop it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http.hpp"
#include "peers/hub_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::net {
namespace {

using namespace std::chrono_literals;

class HttpSinks : public ::testing::Test {
 protected:
  HttpSinks() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    std::filesystem::create_directories(dir / "repo");
    model.resize(300000);
    // Each byte differs from the one before by 7 modulo 256: 3, 10, 17 and so on, with 255 at
    // index 36 and 6 at index 37. A piece that is lost, doubled or moved by a few bytes thus
    // breaks the comparison with model.
    for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 7 + 3);
    dir.write("repo/m.gguf", model);
    hub.add_repo({"o/r", dir / "repo"});
  }
  std::string url() const { return hub.cdn_url() + "/files/o/r/m.gguf"; }

  // Members are destroyed in reverse order, so the hub goes before the directory that holds the
  // file it serves.
  test::ScopedEnv env;
  test::TempDir dir;
  std::string model;
  test::HubPeer hub;
};

TEST_F(HttpSinks, TheBodySinkTakesEveryByteAndTheAnswerHoldsNone) {
  HttpRequest r;
  r.url = url();
  r.receive_buffer = 1 << 20;
  r.read_timeout = 5000ms;
  std::string received;
  int heads = 0;
  // Returning true lets the body follow. The count shows that the sink is called once, and the
  // empty received that it is called first.
  r.on_head = [&](const HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_length, model.size());
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(received.empty()) << "the head comes before any body byte";
    return true;
  };
  // Returning nullopt asks for the next piece; returning a text ends the request, as the test of
  // the stopped sink shows.
  r.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    received.append(piece);
    return std::nullopt;
  };
  auto got = http_request(r);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, model);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(got->content_length, model.size());
}

TEST_F(HttpSinks, AHeadRefusedEndsTheExchangeUnread) {
  ASSERT_TRUE(hub.apply_line("range-shift o/r/m.gguf"));
  // The body stops after a few bytes and the stand-in waits: only the
  // client leaving ends that connection.
  ASSERT_TRUE(hub.apply_line("stall-after o/r/m.gguf 1000"));
  HttpRequest r;
  r.url = url();
  r.headers = {{"Range", "bytes=100-"}};
  r.read_timeout = 5000ms;
  std::optional<std::string> seen_range;
  r.on_head = [&](const HttpResponse& head) {
    seen_range = head.header("Content-Range");
    // The shifted range does not start with "bytes 100-", so the sink returns false and the
    // exchange ends here.
    return seen_range && seen_range->starts_with("bytes 100-");
  };
  bool body_seen = false;
  r.on_body = [&](std::string_view) -> std::optional<std::string> {
    body_seen = true;
    return std::nullopt;
  };
  auto got = http_request(r);
  // A refused head is not a failure: the caller gets the status and headers with an empty body,
  // and must look at its own sink's verdict to know that the body was left unread.
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 206);
  EXPECT_EQ(seen_range, "bytes 101-299999/300000");
  EXPECT_EQ(got->header("Content-Range"), seen_range);
  EXPECT_TRUE(got->body.empty());
  EXPECT_FALSE(body_seen);
  EXPECT_TRUE(hub.cdn().wait_for_client_closes(1, 5s)) << "the stand-in saw the client leave";
}

TEST_F(HttpSinks, ABodySinkStopsTheRequestWithItsText) {
  HttpRequest r;
  r.url = url();
  r.read_timeout = 5000ms;
  std::size_t taken = 0;
  r.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    taken += piece.size();
    // Piece sizes are up to the transfer, so the sink stops at the first total of 4096 or more.
    // The checks below therefore give bounds and not an exact count.
    if (taken >= 4096) return std::string("disque plein");
    return std::nullopt;
  };
  auto got = http_request(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, HttpFailure::Sink);
  EXPECT_EQ(got.message(), "disque plein");
  // after_head separates a failure in the body from one where no head was accepted.
  EXPECT_TRUE(got.error().after_head);
  EXPECT_GE(taken, 4096u);
  EXPECT_LT(taken, model.size());
}

TEST_F(HttpSinks, FollowedRedirectsReachTheSinksOnlyWithTheFinalAnswer) {
  HttpRequest r;
  r.url = hub.base_url() + "/o/r/resolve/main/m.gguf";
  r.read_timeout = 5000ms;
  // The verdict is to follow whatever the target; the client follows a redirect here because a
  // policy is set.
  r.redirect_policy = [](const std::string&, const std::vector<std::string>&) { return RedirectVerdict::follow(); };
  std::vector<int> heads;
  std::string received;
  r.on_head = [&](const HttpResponse& head) {
    heads.push_back(head.status);
    return true;
  };
  r.on_body = [&](std::string_view piece) -> std::optional<std::string> {
    received.append(piece);
    return std::nullopt;
  };
  auto got = http_request(r);
  ASSERT_TRUE(got.ok()) << got.message();
  // Only the final 200 reaches on_head; the 302 is consumed on the way.
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(received, model) << "the 302's own body is not part of it";
  // The answer's url is the address that finally served the file, not the one asked for.
  EXPECT_EQ(got->url, url());
}

}  // namespace
}  // namespace mvd::net
