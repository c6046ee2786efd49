// The update check and status through mvd-ipc against the update host
// stand-in, with keys and signatures made for the test: the settings, the
// transport rule, the manifest's answers and every refusal with its text;
// then, in process, what the check leaves in the PendingUpdate slot.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ipc/run_time.hpp"
#include "net/url.hpp"
#include "peers/update_endpoint.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/minisign_tools.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_settings.hpp"
#include "update_answers.hpp"

namespace mvd::updater {
namespace {

namespace fs = std::filesystem;

// The leading slash fits both uses of the path: it is appended to the host's base address, and
// substr(1) drops it to name the file under the served folder.
constexpr const char* kManifestPath = "/updates/mvd/beta/latest.json";
constexpr const char* kPackagePath = "/updates/mvd/beta/mirvalde-0.3.11.tar";

// A folder and the HTTP peer that serves it. Rewriting the manifest file changes the next answer
// without a restart, so one running tool can be led through many manifests.
class UpdateHost {
 public:
  UpdateHost() : peer(test::start_update_endpoint(root.path())) {}
  std::string url(const std::string& path) const { return peer->base_url() + path; }

  // The manifest of `version` for `platform` with that signature text.
  void publish(const std::string& version, const std::string& platform, const std::string& signature,
               std::string package_url = "") const {
    // An empty address means the package path on this same host. A caller passes another one to
    // put the transport rule to work on the package's address.
    if (package_url.empty()) package_url = url(kPackagePath);
    json::Object entry{{"url", json::Value(package_url)}, {"signature", json::Value(signature)}};
    json::Object platforms;
    // The platform is the key of the entry, so publishing under a foreign name gives a well-formed
    // manifest that has nothing for this machine.
    platforms.set(platform, json::Value(std::move(entry)));
    json::Object manifest{{"version", json::Value(version)},
                          {"notes", json::Value("Notes de version")},
                          {"pub_date", json::Value("2026-12-01T00:00:00Z")},
                          {"platforms", json::Value(std::move(platforms))}};
    test::write_file(root / std::string(kManifestPath).substr(1), json::to_compact(json::Value(std::move(manifest))));
  }
  // Writes the text as it is, for manifests that publish cannot build, such as "<html>" or one
  // without platforms.
  void publish_text(const std::string& text) const { test::write_file(root / std::string(kManifestPath).substr(1), text); }

  // Must stay declared before the peer: members are built in this order and the peer takes the
  // folder's path, and on destruction the peer goes first.
  test::TempDir root;
  std::unique_ptr<test::ScriptedHttpPeer> peer;
};

// The signed bytes are only "package " and the version, because a check downloads no package. What
// it can judge is the trusted comment, which carries the version and the platform.
std::string signed_by(const test::MinisignKey& key, const std::string& version, const std::string& platform) {
  return test::minisign_sign(key, "package " + version, test::release_comment(version, platform));
}

// Googletest builds a new fixture for each test, so each has its own host, key and request count
// starting at zero.
class UpdateCheck : public ::testing::Test {
 protected:
  // Starts the tool as a process of its own. The start is checked with EXPECT because the ASSERT
  // macros cannot be used in a function that returns a value.
  std::unique_ptr<test::LineProcess> tool(const std::vector<std::string>& options) {
    std::vector<std::string> argv{MVD_IPC_TOOL};
    argv.insert(argv.end(), options.begin(), options.end());
    auto p = std::make_unique<test::LineProcess>(argv);
    EXPECT_TRUE(p->running());
    return p;
  }
  std::vector<std::string> configured() const {
    return {"--updater-endpoint", host.url(kManifestPath), "--updater-pubkey", key.key_line()};
  }
  // The command is pasted into the JSON unescaped, so it must be a plain name. When no line comes
  // in time the result is "<no answer>", which matches no expected text and shows up in the
  // failure.
  static std::string ask(test::LineProcess& p, const std::string& cmd, int timeout_ms = 15000) {
    return p.ask(R"({"id":1,"cmd":")" + cmd + R"("})", timeout_ms).value_or("<no answer>");
  }
  // Pastes the value in as given. Answers are compared as whole text, so the order of the fields
  // and the spacing count too.
  static std::string answered(std::string_view json) { return R"({"id":1,"ok":true,"value":)" + std::string(json) + "}"; }

  UpdateHost host;
  test::MinisignKey key = test::make_minisign_key();
  // Taken from the updater itself, so that the entries published under it match whatever machine
  // runs the test.
  std::string platform = update_platform();
};

TEST_F(UpdateCheck, SettingsDecideWhetherAnythingIsAsked) {
  // A valid newer offer is in place from the start, so a row that is refused owes it to its
  // settings and not to an empty host.
  host.publish("0.3.11", platform, signed_by(key, "0.3.11", platform));
  const std::string unconfigured = failed("Impossible de vérifier les mises à jour");
  // "configured" needs both halves: an endpoint without a key gives false, as does a key without
  // an endpoint, and the last tool below, which has both, gives true.
  const std::string status_without_key =
      answered(R"({"configured":false,"currentVersion":"0.3.10","endpointConfigured":true,)"
               R"("publicKeyConfigured":false,"startupUnhealthy":false})");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string status;  // empty: not looked at
    std::string check;
  } rows[] = {
      {"the placeholder key in spaces",
       {"--updater-endpoint", host.url(kManifestPath), "--updater-pubkey", "  RUNTIME_CONFIGURED_AT_BUILD_TIME \t"},
       status_without_key, unconfigured},
      {"no key", {"--updater-endpoint", host.url(kManifestPath)}, status_without_key, unconfigured},
      {"no endpoint", {"--updater-pubkey", key.key_line()},
       answered(R"({"configured":false,"currentVersion":"0.3.10","endpointConfigured":false,)"
                R"("publicKeyConfigured":true,"startupUnhealthy":false})"),
       unconfigured},
      {"only blank and non-text endpoints", {"--updater-endpoint", " ", "--updater-endpoint", "5", "--updater-pubkey",
                                             key.key_line()}, "", unconfigured},
      {"a first endpoint that is not a URL",
       {"--updater-endpoint", "not a url", "--updater-endpoint", host.url(kManifestPath), "--updater-pubkey",
        key.key_line()},
       "", failed("Endpoint de mise à jour invalide: " + net::parse_url("not a url").message())},
      {"http to another machine", {"--updater-endpoint", "http://updates.example.com/latest.json", "--updater-pubkey",
                                   key.key_line()}, "", failed(kHttpsOnly)},
      {"a key that is not a minisign key", {"--updater-endpoint", host.url(kManifestPath), "--updater-pubkey",
                                            "c2VjcmV0"}, "", failed(kBadPublicKey)},
  };
  // Each row starts its own tool because the settings are given as command-line options.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = tool(row.options);
    if (!row.status.empty()) {
      EXPECT_EQ(ask(*p, "updater_status"), row.status);
    }
    EXPECT_EQ(ask(*p, "check_for_update"), row.check);
  }
  EXPECT_EQ(host.peer->request_count(), 0u) << "no refused setting reaches the network";

  // Blank and non-text items are skipped: the one address left is used.
  auto p = tool({"--updater-endpoint", " ", "--updater-endpoint", "5", "--updater-endpoint", host.url(kManifestPath),
                 "--updater-pubkey", " " + key.key_line() + " "});
  EXPECT_EQ(ask(*p, "updater_status"),
            answered(R"({"configured":true,"currentVersion":"0.3.10","endpointConfigured":true,)"
                     R"("publicKeyConfigured":true,"startupUnhealthy":false})"));
  EXPECT_EQ(ask(*p, "check_for_update"), answered(R"({"version":"0.3.11","currentVersion":"0.3.10"})"));
  // A status and a check were asked but one request is expected, so the status must stay off the
  // network. ASSERT stops here on a wrong count, before requests()[0] is read from a list that may
  // be empty.
  ASSERT_EQ(host.peer->request_count(), 1u);
  EXPECT_EQ(host.peer->requests()[0].method, "GET");
  EXPECT_EQ(host.peer->requests()[0].path(), kManifestPath);
}

TEST_F(UpdateCheck, OffersOnlyANewerVersionNamedInTextSignedByOurKey) {
  const auto other = test::make_minisign_key();
  const std::string good = signed_by(key, "0.3.11", platform);
  // Changes the version in the trusted comment after signing; "version:0.3.11" is 14 characters
  // long. Its row publishes 0.3.12 as well, so manifest and comment agree and only the signature
  // over the comment can give the change away. Were the text not found, replace would throw on
  // npos instead of leaving the signature unedited.
  const std::string edited = [&] {
    std::string s = good;
    const std::size_t at = s.find("version:0.3.11");
    s.replace(at, 14, "version:0.3.12");
    return s;
  }();
  std::string base64_good = test::base64_encode(good);
  // The publish functions capture the test's locals by reference and run just before their row's
  // check. The 9.9.9 and v0.3.11 rows fix that the manifest's version must equal the signed one as
  // text: even a leading "v" is a mismatch.
  const struct {
    const char* name;
    std::function<void()> publish;
    std::string answer;
  } rows[] = {
      {"signed 0.3.11", [&] { host.publish("0.3.11", platform, good); },
       answered(R"({"version":"0.3.11","currentVersion":"0.3.10"})")},
      {"the signature as base64", [&] { host.publish("0.3.11", platform, base64_good); },
       answered(R"({"version":"0.3.11","currentVersion":"0.3.10"})")},
      {"signed 0.3.9", [&] { host.publish("0.3.9", platform, signed_by(key, "0.3.9", platform)); }, answered("null")},
      {"signed 0.3.10, the running one", [&] { host.publish("0.3.10", platform, signed_by(key, "0.3.10", platform)); },
       answered("null")},
      {"manifest 9.9.9 over a signature of 0.3.11", [&] { host.publish("9.9.9", platform, good); },
       refused_signature(kSignedVersionMismatch)},
      {"manifest v0.3.11 over a signature of 0.3.11", [&] { host.publish("v0.3.11", platform, good); },
       refused_signature(kSignedVersionMismatch)},
      {"another key", [&] { host.publish("0.3.11", platform, signed_by(other, "0.3.11", platform)); },
       refused_signature(kSignatureOtherKey)},
      {"an edited trusted comment", [&] { host.publish("0.3.12", platform, edited); }, refused_signature(kTrustedCommentAltered)},
      {"signed for another platform",
       [&] { host.publish("0.3.11", platform, signed_by(key, "0.3.11", "linux-riscv64")); },
       refused_signature(kSignedForOtherPlatform)},
      {"an unreadable signature", [&] { host.publish("0.3.11", platform, "RWQ="); }, refused_signature(kSignatureUnreadable)},
      {"no entry for this platform", [&] { host.publish("0.3.11", "linux-riscv64", good); }, answered("null")},
      {"a package over http elsewhere",
       [&] { host.publish("0.3.11", platform, good, "http://updates.example.com/mirvalde.tar"); }, failed(kHttpsOnly)},
      {"a manifest that is not JSON", [&] { host.publish_text("<html>"); }, failed(kManifestUnreadable)},
      {"a manifest without platforms", [&] { host.publish_text(R"({"version":"0.3.11"})"); },
       failed(kManifestUnreadable)},
      {"a version that does not parse", [&] { host.publish("0.3", platform, good); }, failed(kManifestUnreadable)},
      {"an entry without a signature",
       [&] { host.publish_text(R"({"version":"0.3.11","platforms":{")" + platform + R"(":{"url":"https://x/"}}})"); },
       failed(kManifestUnreadable)},
  };
  // One tool serves all the rows, so a refused check must not affect the one after it.
  auto p = tool(configured());
  std::size_t requests = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.publish();
    EXPECT_EQ(ask(*p, "check_for_update"), row.answer);
    // The count rises by exactly one per row, so neither the package nor a second try of the
    // manifest is fetched, whatever the outcome.
    EXPECT_EQ(host.peer->request_count(), ++requests) << "one request per check";
  }
}

TEST_F(UpdateCheck, AnswersOfTheHostThatAreNoManifest) {
  host.publish("0.3.11", platform, signed_by(key, "0.3.11", platform));
  auto p = tool(configured());
  // The Location points at this same host, so that a client following it would leave a second path
  // among the recorded requests.
  test::PeerReply moved = test::PeerReply::text("", 302);
  moved.headers.emplace_back("Location", host.url("/updates/elsewhere.json"));
  // An empty answer means that only the beginning is compared. The oversized body is 70 * 1024
  // spaces and "{}", 71682 bytes against a limit of 65536; leading spaces are legal JSON, so it is
  // the size that stops it and not the syntax.
  const struct {
    const char* name;
    test::PeerReply reply;
    std::string answer;
  } rows[] = {
      {"a redirect", moved, failed(std::string(kCheckAnsweredStatus) + "302 Found")},
      {"a server error", test::PeerReply::text("oops", 500),
       failed(std::string(kCheckAnsweredStatus) + "500 Internal Server Error")},
      {"no content", test::PeerReply::text("", 204), answered("null")},
      {"a body past 64 KiB", test::PeerReply::json(std::string(70 * 1024, ' ') + "{}"), ""},
      {"a closed connection", test::PeerReply::close(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A pushed reply answers the next request in place of the manifest file and is used up by it,
    // so each row pushes one and asks once.
    host.peer->push(row.reply);
    const std::string answer = ask(*p, "check_for_update");
    if (!row.answer.empty()) {
      EXPECT_EQ(answer, row.answer);
    } else {
      // The client's own text follows; it is not a status the host gave.
      const std::string unreachable = failed(kCheckUnreachable);
      // Dropping the last 2 characters, the closing quote and brace, leaves the beginning of an
      // error text that may go on.
      EXPECT_TRUE(answer.starts_with(unreachable.substr(0, unreachable.size() - 2))) << answer;
      EXPECT_EQ(answer.find("le serveur a répondu"), std::string::npos) << answer;
    }
  }
  for (const auto& r : host.peer->requests()) EXPECT_EQ(r.path(), kManifestPath) << "the Location is never asked";
  // One request for each of the rows: the closed connection is not tried again either.
  EXPECT_EQ(host.peer->request_count(), std::size(rows));
}

TEST_F(UpdateCheck, ASilentHostTimesOutAfterTwentySeconds) {
  host.publish("0.3.11", platform, signed_by(key, "0.3.11", platform));
  host.peer->push(test::PeerReply::silence());
  auto p = tool(configured());
  // The wait has to be longer than the check's own 20 seconds. With the default of 15000 ms the
  // test would read "<no answer>" before the tool gave up.
  EXPECT_EQ(ask(*p, "check_for_update", 40000), failed(kCheckTimedOut));
  EXPECT_TRUE(host.peer->wait_for_client_closes(1, std::chrono::seconds(5))) << "the request is abandoned";
}

// Puts the build's settings back whatever way the test ends.
struct SettingsSource {
  explicit SettingsSource(std::function<json::Value()> source) { set_updater_settings_source(std::move(source)); }
  // An empty function restores the build's own source. The test's source refers to its locals, so
  // it must not stay set once they are gone.
  ~SettingsSource() { set_updater_settings_source({}); }
};

// In process: what each outcome leaves in the slot the install reads.
TEST_F(UpdateCheck, TheSlotHoldsOnlyTheLastCheckOffer) {
  const std::string good = signed_by(key, "0.3.11", platform);
  // Not const on purpose: the source below reads it by reference, so assigning to it changes the
  // settings of the next check.
  std::string pubkey = key.key_line();
  const SettingsSource settings([&] {
    return json::Value(json::Object{{"endpoints", json::Value(json::Array{json::Value(host.url(kManifestPath))})},
                                    {"pubkey", json::Value(pubkey)}});
  });
  RunTime run_time;
  auto pending = std::make_shared<PendingUpdate>();
  // Turns the callback into a blocking call. The callback refers to the promise on this stack
  // frame, so the frame must last until the answer; f.get() waits for it even after the 10-second
  // expectation has failed. The future may be taken after the check has begun, since the promise
  // keeps an answer that is already there.
  auto run = [&](std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::promise<Result<std::optional<UpdateOffer>>> answer;
    check_for_update(run_time, pending, [&](Result<std::optional<UpdateOffer>> r) { answer.set_value(std::move(r)); },
                     limit);
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  };
  // Returns a copy made while the slot's mutex is held, so the comparisons work on a value that a
  // running check cannot change.
  auto held = [&] {
    std::lock_guard lock(pending->mutex);
    return pending->update;
  };

  host.publish("0.3.11", platform, good);
  auto offer = run();
  ASSERT_TRUE(offer.ok()) << offer.message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.3.11");
  // Holds its own copy of the key, so the later change of pubkey does not alter what the slot is
  // compared with.
  const AvailableUpdate expected{"0.3.11", "0.3.10", host.url(kPackagePath), good, {"0.3.11", platform}, pubkey};
  EXPECT_EQ(held(), expected);

  host.peer->push(test::PeerReply::silence());
  auto late = run(std::chrono::milliseconds(300));
  // An unexpected success turns into the word "answered", which then shows in the failure instead
  // of an empty message.
  EXPECT_EQ(late.ok() ? "answered" : late.message(), kCheckTimedOut);
  EXPECT_EQ(held(), std::nullopt) << "a check that timed out leaves the slot empty";

  // Fills the slot again after the timeout emptied it; otherwise the refusal below would have
  // nothing to leave alone.
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(held(), expected);
  pubkey = "RUNTIME_CONFIGURED_AT_BUILD_TIME";
  EXPECT_FALSE(run().ok());
  EXPECT_EQ(held(), expected) << "a check refused by its settings leaves the slot alone";
  pubkey = key.key_line();

  host.publish("0.3.10", platform, signed_by(key, "0.3.10", platform));
  auto none = run();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(held(), std::nullopt) << "nothing newer empties the slot";

  // The slot is already empty here, so this step shows that a mismatched manifest puts nothing
  // into it.
  host.publish("9.9.9", platform, good);
  const auto mismatch = run();
  EXPECT_EQ(mismatch.ok() ? "answered" : mismatch.message(), kSignedVersionMismatch);
  EXPECT_EQ(held(), std::nullopt);
  // Stops the run time while the slot, the settings and the locals they refer to are still alive.
  run_time.shutdown();
}

}  // namespace
}  // namespace mvd::updater
