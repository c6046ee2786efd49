// Pulls into the Ollama stand-in (on a free port: the fixed one is only for
// the commands' own address): the reference and runtime checks, progress,
// the server's errors exactly as it wrote them, streams cut short, and
// cancels that stay cancelled while a newer job takes the slot.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/sources/ollama_acquisition.hpp"
#include "peers/model_peers.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::models {
namespace {

using namespace std::chrono_literals;

// Compared by equality, so the missing full stop at the end is part of what is checked.
constexpr std::string_view kInvalid = "Identifiant de modèle refusé";
// The detail of a stream that ended without an error line and without a success.
constexpr std::string_view kIncomplete = "Le serveur Ollama n’a pas confirmé la fin de l’installation du modèle.";

// The phases after which a job no longer moves. The empty phase from before a first job is not
// among them, so a wait on this needs a job that was started.
bool terminal(const AcquireStatus& s) {
  return s.phase == "succeeded" || s.phase == "failed" || s.phase == "cancelled";
}

// The acquisition functions take no job handle: one slot serves the whole process and outlives a
// test. The fixture therefore leaves the slot at rest for the next test, and gives each test its
// own peer on a free port.
class OllamaAcquisition : public ::testing::Test {
 protected:
  OllamaAcquisition() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    // A start reads the selected runtime from this file and goes on for "ollama", so the file must
    // be in place before a pull.
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir.path() / "runtime-selection.json").string());
    dir.write("runtime-selection.json", R"({"runtime_id":"ollama"})");
  }
  ~OllamaAcquisition() override {
    // The job is cancelled first, then its held connections get up to 2 s to close. Members are
    // destroyed after this body, so the peer is still there while the old task lets go. With holds
    // at 0 the wait ends at once.
    model_acquire_cancel();
    test::eventually([&] { return peer.client_closes() >= holds; }, 2s);
  }
  // Starts a pull of `ref` on the stand-in and waits for its end.
  AcquireStatus pull(test::OllamaPull script, const std::string& ref = "llama3.2:1b") {
    // The script is set before the start, because the request may arrive as soon as the job runs.
    test::set_ollama_pull(peer, std::move(script));
    auto started = model_acquire_start_at(peer.base_url(), ref);
    EXPECT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(test::eventually([] { return terminal(model_acquire_status()); }, 10s));
    return model_acquire_status();
  }
  test::ScopedEnv env;
  test::TempDir dir;
  test::ScriptedHttpPeer peer;
  // How many connections the test leaves held open by the peer; the destructor waits for that many
  // closes.
  std::size_t holds = 0;
};

TEST(OllamaPullBody, ReferencesAreTrimmedAndChecked) {
  auto body = ollama_pull_body("ollama", "  ns/model:tag \t");
  ASSERT_TRUE(body.ok());
  // Compared as parsed JSON, so this check does not depend on how the body is laid out as text.
  EXPECT_EQ(*body, *json::parse(R"({"model":"ns/model:tag","stream":true})"));
  // 256 characters is the longest reference accepted; 257 is in the refused list. A tag may follow
  // the last of several segments, as in a/b/c:d_e-f, but a colon before a slash, as in a/b:c/d, is
  // refused.
  for (const std::string ok : std::vector<std::string>{"llama3.2", "llama3.2:3b", std::string(256, 'a'), "a/b/c:d_e-f"})
    EXPECT_TRUE(ollama_pull_body("ollama", ok).ok()) << ok;
  for (const std::string bad : std::vector<std::string>{"", "   ", std::string(257, 'a'), "a b", "a;b", "a..b", "a:b:c", "a/b:c/d", ".hidden",
                                "a//b", "a/", "/a", "a:", "http://x/y", "a\\b", "a/.b", "a$b", "modèle"}) {
    auto got = ollama_pull_body("ollama", bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message, kInvalid) << bad;
  }
  // The reference is valid here, so the refusal comes from the runtime.
  EXPECT_EQ(ollama_pull_body("mvd-local-gguf", "llama3.2").error().message,
            "Ce runtime ne permet pas à MVD d’installer des modèles.");
}

TEST(OllamaPullProgress, LinesGivePhaseAndPercent) {
  struct Case {
    std::string line;
    std::string phase;
    std::optional<std::uint32_t> percent;
  };
  // The percent is rounded down and capped: 1 of 3 gives 33, 9 of 3 gives 100. A zero total or a
  // fractional or negative count gives no percent, and "pulling abc" then stays pending.
  // Installing and succeeded carry no percent even with good counts. In the last row both counts
  // are the largest 64-bit value, where a plain multiplication by 100 would overflow.
  const std::vector<Case> cases{
      {R"({"status":"pulling abc","completed":1,"total":3})", "downloading", 33},
      {R"({"status":"pulling abc","completed":9,"total":3})", "downloading", 100},
      {R"({"status":"pulling abc","completed":1,"total":0})", "pending", std::nullopt},
      {R"({"status":"pulling abc","completed":1.5,"total":3})", "pending", std::nullopt},
      {R"({"status":"pulling abc","completed":-1,"total":3})", "pending", std::nullopt},
      {R"({"status":"pulling manifest"})", "pending", std::nullopt},
      {R"({"status":"downloading"})", "downloading", std::nullopt},
      {R"({"status":"Verifying sha256 digest","completed":1,"total":2})", "installing", std::nullopt},
      {R"({"status":"writing manifest"})", "installing", std::nullopt},
      {R"({"status":"installing"})", "installing", std::nullopt},
      {R"({"status":"SUCCESS","completed":2,"total":2})", "succeeded", std::nullopt},
      {R"({"status":7})", "pending", std::nullopt},
      {R"({"completed":18446744073709551615,"total":18446744073709551615,"status":"pull"})", "downloading", 100},
  };
  for (const auto& c : cases) {
    const auto got = parse_pull_progress(*json::parse(c.line));
    EXPECT_EQ(got.phase, c.phase) << c.line;
    EXPECT_EQ(got.percent, c.percent) << c.line;
    EXPECT_EQ(got.detail, "") << c.line;
  }
  // An error member decides the phase without a status, and its text is kept word for word.
  const auto failed = parse_pull_progress(*json::parse(R"({"error":"pull model manifest: file does not exist"})"));
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.detail, "pull model manifest: file does not exist");
}

TEST_F(OllamaAcquisition, TheRuntimeComesFirst) {
  // Without the file no runtime that can pull is selected, so the start is refused although the
  // reference is valid.
  std::filesystem::remove(dir.path() / "runtime-selection.json");
  EXPECT_EQ(model_acquire_start_at(peer.base_url(), "llama3.2").error().message,
            "Ce runtime ne permet pas à MVD d’installer des modèles.");
  // A damaged file gets a different answer from a missing one: the message names its path and says
  // that it was left as it is.
  dir.write("runtime-selection.json", "{not json");
  EXPECT_EQ(model_acquire_start_at(peer.base_url(), "llama3.2").error().message,
            "Runtime indisponible. Le choix des modèles et des services est endommagé. Il est conservé tel quel à sa "
            "place : " + (dir.path() / "runtime-selection.json").string() + ". Rien n’y a été écrit.");
  dir.write("runtime-selection.json", R"({"runtime_id":"ollama"})");
  EXPECT_EQ(model_acquire_start_at(peer.base_url(), "a b").error().message, kInvalid);
  // The three starts were refused before a connection was made.
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(OllamaAcquisition, TheDocumentedStreamSucceeds) {
  // An empty script stands for the documented stream. The status shows the reference trimmed, as
  // it was sent.
  const auto got = pull({}, "  ns/model:tag ");
  EXPECT_EQ(got, (AcquireStatus{"succeeded", std::nullopt, "ns/model:tag", ""}));
  ASSERT_EQ(peer.request_count(), 1u);
  const auto request = peer.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/pull");
  // Compared as text this time, which also fixes the order of the members on the wire.
  EXPECT_EQ(request.body, R"({"model":"ns/model:tag","stream":true})");
}

TEST_F(OllamaAcquisition, StreamsEndAsTheirLastWordSays) {
  struct Case {
    std::string name;
    test::OllamaPull script;
    std::string phase;
    std::string detail;
  };
  test::OllamaPull error_then_more;
  // The error line ends the job: the success after it must not turn the failure around.
  error_then_more.lines = {R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})",
                           R"({"status":"success"})"};
  test::OllamaPull no_final_feed;
  // The line that is not JSON is passed over, and the last line counts although no line feed
  // closes it.
  no_final_feed.lines = {R"({"status":"pulling manifest"})", "not json", R"({"status":"success"})"};
  no_final_feed.final_line_feed = false;
  test::OllamaPull no_success;
  no_success.lines = {R"({"status":"pulling manifest"})", R"({"status":"writing manifest"})"};
  test::OllamaPull french_bytewise;
  french_bytewise.lines = {R"({"status":"pulling manifest"})"};
  french_bytewise.error = "le modèle « qwen3 » est introuvable — réessayez";
  // One byte per piece cuts through lines and through multi-byte characters such as "é", which is
  // two bytes in UTF-8. The text comes out right only if the pieces are joined before a line is
  // read.
  french_bytewise.piece = 1;
  test::OllamaPull crlf;
  // The carriage return before each line feed must not spoil the JSON, and a line holding nothing
  // else counts as empty.
  crlf.lines = {"{\"status\":\"pulling manifest\"}\r", "\r", "{\"error\":\"disque plein\"}\r"};
  test::OllamaPull long_line;
  // 2 << 20 is 2,097,152 filler characters in one line; the line must be got through for the
  // success after it to be seen.
  long_line.lines = {R"({"status":"pulling manifest","pad":")" + std::string(2 << 20, 'x') + "\"}",
                     R"({"status":"success"})"};
  test::OllamaPull status_long;
  // Of the 70,000 bytes sent, the detail keeps the first kPullErrorBodyCap after the status line.
  status_long.status = std::make_pair(502, std::string(70000, 'x'));
  test::OllamaPull status_500;
  status_500.status = std::make_pair(500, "{\"error\":\"boom é\"}");
  const std::vector<Case> cases{
      {"error line", error_then_more, "failed", "pull model manifest: file does not exist"},
      {"no final line feed", no_final_feed, "succeeded", ""},
      {"no success", no_success, "failed", std::string(kIncomplete)},
      {"one byte per piece", french_bytewise, "failed", "le modèle « qwen3 » est introuvable — réessayez"},
      {"crlf", crlf, "failed", "disque plein"},
      {"a 2 MiB line", long_line, "succeeded", ""},
      {"a long error body", status_long, "failed",
       "runtime pull HTTP 502 Bad Gateway: " + std::string(kPullErrorBodyCap, 'x')},
      {"http 500", status_500, "failed", "runtime pull HTTP 500 Internal Server Error: {\"error\":\"boom é\"}"},
  };
  // The cases share the slot and the peer. Each pull waits for a terminal phase, so the next start
  // is not answered as busy.
  for (const auto& c : cases) {
    const auto got = pull(c.script);
    EXPECT_EQ(got.phase, c.phase) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
    EXPECT_EQ(got.percent, std::nullopt) << c.name;
    EXPECT_EQ(got.model_ref, "llama3.2:1b") << c.name;
  }
}

TEST_F(OllamaAcquisition, AnUnreachableServerFails) {
  auto started = model_acquire_start_at("http://127.0.0.1:1/", "llama3.2");
  // The start itself succeeds: the connection is made by the job, so its failure shows in the
  // status and not in this result.
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(test::eventually([] { return terminal(model_acquire_status()); }));
  const auto got = model_acquire_status();
  EXPECT_EQ(got.phase, "failed");
  EXPECT_FALSE(got.detail.empty());
}

TEST_F(OllamaAcquisition, ABusySlotAnswersItsPullAndACancelStays) {
  test::OllamaPull held;
  // 500 of 1000 gives the 50 percent expected below; the hold then keeps the stream open, so the
  // job stays in that state.
  held.lines = {R"({"status":"pulling manifest"})",
                R"({"status":"pulling 6a07","digest":"sha256:6a07","total":1000,"completed":500})"};
  held.hold = true;
  test::set_ollama_pull(peer, held);
  // Set before the start, so the destructor waits for the close even when an assertion leaves the
  // test early.
  holds = 1;
  ASSERT_TRUE(model_acquire_start_at(peer.base_url(), "first:1b").ok());
  const AcquireStatus downloading{"downloading", 50, "first:1b", ""};
  // Waiting for the whole status makes sure the second line was read before the slot is tried
  // again.
  ASSERT_TRUE(test::eventually([&] { return model_acquire_status() == downloading; }));

  auto busy = model_acquire_start_at(peer.base_url(), "second:1b");
  ASSERT_TRUE(busy.ok());
  // A busy slot is not an error: the caller gets the running job's status, and second:1b is
  // neither queued nor sent.
  EXPECT_EQ(*busy, downloading);
  EXPECT_EQ(model_acquire_start_at(peer.base_url(), "a;b").error().message, kInvalid) << "checked even while busy";
  EXPECT_EQ(peer.request_count(), 1u);

  const auto start = std::chrono::steady_clock::now();
  // The cancelled status is there in the answer itself, with the percent cleared and the reference
  // kept.
  EXPECT_EQ(model_acquire_cancel(), (AcquireStatus{"cancelled", std::nullopt, "first:1b", ""}));
  ASSERT_TRUE(peer.wait_for_client_closes(1, 30s)) << "the connection is closed at once";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Leaves the ending task time to write a late status, which the next check would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model_acquire_status(), (AcquireStatus{"cancelled", std::nullopt, "first:1b", ""}));
  EXPECT_EQ(model_acquire_cancel().phase, "cancelled");
}

TEST_F(OllamaAcquisition, AStartRightAfterACancelIsNotOverwrittenByTheOldTask) {
  test::OllamaPull held;
  held.lines = {R"({"status":"pulling manifest"})"};
  held.hold = true;
  // Queued first, so the old pull takes the held reply and the new one gets the slow stream.
  peer.push(test::ollama_pull_reply(held));
  holds = 1;
  test::OllamaPull slow;  // the documented stream, slowly, so the old task ends first
  slow.piece = 40;
  slow.pause = 5ms;
  test::set_ollama_pull(peer, slow);
  ASSERT_TRUE(model_acquire_start_at(peer.base_url(), "old:1b").ok());
  // The old request must have taken the held reply before the cancel; otherwise the new pull could
  // receive it and hang.
  ASSERT_TRUE(peer.wait_for_requests(1, 5s));
  model_acquire_cancel();
  // A cancel frees the slot at once: this start gets a job of its own without waiting for the old
  // task to end.
  auto again = model_acquire_start_at(peer.base_url(), "new:1b");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->model_ref, "new:1b");
  EXPECT_EQ(again->phase, "pending");
  ASSERT_TRUE(test::eventually([] { return terminal(model_acquire_status()); }));
  EXPECT_EQ(model_acquire_status(), (AcquireStatus{"succeeded", std::nullopt, "new:1b", ""}));
  ASSERT_TRUE(peer.wait_for_client_closes(1, 2s));
  // The old connection is closed by now; the pause lets its task try to write its end over the new
  // job's.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(model_acquire_status().phase, "succeeded");
  EXPECT_EQ(model_acquire_cancel().phase, "succeeded") << "a cancel after the end changes nothing";
}

}  // namespace
}  // namespace mvd::models
