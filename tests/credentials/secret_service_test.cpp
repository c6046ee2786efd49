// The credential store and the API key of the runtime selection against a
// real Secret Service (gnome-keyring, unlocked with a test password, in a
// private session; see tests/support/with-secret-service). What the keyring
// holds is checked with secret-tool, the command-line client of the same
// service.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>

#include "peers/model_peers.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/runtime_settings.hpp"
#include "runtime/selection_fixture.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// What `secret-tool lookup` prints for the pair; nullopt when nothing.
std::optional<std::string> keyring_lookup(const std::string& service, const std::string& account) {
  auto run = platform::run_bounded(
      platform::ProcessSpec::of("secret-tool", {"lookup", "service", service, "account", account}), 10s);
  // A tool that did not start, ran out of time or found no entry all give nullopt, so a test that
  // expects nullopt cannot tell these apart by this value alone.
  if (!run.started || run.timed_out || run.status.exit_code != 0) return std::nullopt;
  return run.out;
}
// The entry that holds the API key of the runtime selection. The same pair is written out again in
// AFailedFileWritePutsTheOldKeyBack, so both places must change together.
std::optional<std::string> stored_key() { return keyring_lookup("mirvalde", "qlljyu-psrcijefhy-shn-hvj"); }

// Writes of this process past `bytes` fail (EFBIG) while it lives.
class FileSizeLimit {
 public:
  // Applies to the whole process, not just one file: while an instance lives, any regular file
  // written here is held to the limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // code under test can handle, so this must come before the limit is lowered.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // and the destructor has to put the old values back.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Put back after the limit, so there is no moment when the low limit is in force and the
    // signal could be fatal.
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

class SecretService : public test::SelectionTest {
 protected:
  bool keyring() const override { return true; }
  // A fatal failure in SetUp keeps the test body from running. Without a session bus the tests
  // therefore fail with a hint, rather than being skipped unnoticed.
  void SetUp() override {
    test::SelectionTest::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_FAIL() << "run through tests/support/with-secret-service";
  }
};

TEST_F(SecretService, SetReadAndDeleteOneEntry) {
  // The result has two layers: the outer one says whether the read worked, the inner optional
  // whether an entry exists. value_or folds a failed read into "no entry" here, whereas the read
  // below checks each layer on its own.
  EXPECT_EQ(platform::credential_read("mvd-test", "a").value_or(std::nullopt), std::nullopt);
  ASSERT_TRUE(platform::credential_set("mvd-test", "a", platform::SecretText("s3cret")).ok());
  // A second account under the same service, which must survive the changes to "a". Finding it at
  // the end also shows that secret-tool still answers, so the nullopt before it means a missing
  // entry.
  ASSERT_TRUE(platform::credential_set("mvd-test", "b", platform::SecretText("other")).ok());
  auto read = platform::credential_read("mvd-test", "a");
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), "s3cret");
  // Read through a separate client, so the value is known to be in the service and not merely
  // remembered by this process.
  EXPECT_EQ(keyring_lookup("mvd-test", "a"), "s3cret");
  ASSERT_TRUE(platform::credential_set("mvd-test", "a", platform::SecretText("changed")).ok());
  EXPECT_EQ(keyring_lookup("mvd-test", "a"), "changed");
  ASSERT_TRUE(platform::credential_delete("mvd-test", "a").ok());
  EXPECT_EQ(keyring_lookup("mvd-test", "a"), std::nullopt);
  EXPECT_TRUE(platform::credential_delete("mvd-test", "a").ok());  // already gone
  EXPECT_EQ(keyring_lookup("mvd-test", "b"), "other");
}

TEST_F(SecretService, ALockedCollectionFailsWithinTheLimit) {
  ASSERT_TRUE(platform::credential_set("mvd-test", "a", platform::SecretText("before")).ok());
  // Locks the login collection through the service's own D-Bus interface, so the following write
  // meets a locked collection.
  auto lock = platform::run_bounded(
      platform::ProcessSpec::of("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                              "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                              "array:objpath:/org/freedesktop/secrets/collection/login"}),
      10s);
  ASSERT_EQ(lock.status.exit_code, 0) << lock.err;
  const auto start = std::chrono::steady_clock::now();
  auto stored = platform::credential_set("mvd-test", "a", platform::SecretText("sk-locked-out"), 3s);
  // The call is given 3 s and the test allows 30 s, which leaves room for a slow machine but still
  // catches a wait for an unlock prompt that nobody answers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.message().find("sk-locked-out"), std::string::npos) << stored.message();
  // Through the settings: the key is refused and the file is not written.
  EXPECT_EQ(ask("runtime_settings_save", update("openai-compatible", "m", "m", "https://api.example.com/v1",
                                                R"("api_key":"sk-locked-out")")),
            error("Clé API non enregistrée."));
  // Nothing in this test wrote the selection before, so the file's absence shows that the refused
  // key also stopped the file write.
  EXPECT_FALSE(exists(selection()));
}

TEST_F(SecretService, ALegacyKeyMovesOutOfTheFile) {
  write_file(selection(), R"({"runtime_id":"openai-compatible","base_url":"https://api.example.com/v1","api_key":"sk-legacy-123"})");
  // Reading the settings is what triggers the move: the checks below find the key in the keyring
  // and the file rewritten, although nothing was saved explicitly.
  const std::string answer = ask("runtime_settings_get");
  EXPECT_NE(answer.find("\"api_key_configured\":true"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("sk-legacy-123"), std::string::npos);
  const std::string file = read_file(selection());
  EXPECT_EQ(file.find("sk-legacy-123"), std::string::npos) << file;
  // The closing quote and colon matter: this pattern does not match "api_key_configured", which
  // must be in the file.
  EXPECT_EQ(file.find("\"api_key\":"), std::string::npos) << file;
  // The file is written with a space after the colon, while the answers are compact, so the two
  // patterns differ.
  EXPECT_NE(file.find("\"api_key_configured\": true"), std::string::npos) << file;
  EXPECT_EQ(stored_key(), "sk-legacy-123");
  // Loaded again, the key comes from the Secret Service.
  EXPECT_NE(ask("runtime_settings_get").find("\"api_key_configured\":true"), std::string::npos);
}

TEST_F(SecretService, ASavedKeyLivesOnlyInTheSecretServiceAndCanBeCleared) {
  const std::string base = "https://api.example.com/v1";
  // The blanks around the key are trimmed: "  sk-first  " is stored as "sk-first".
  std::string answer = ask("runtime_settings_save", update("openai-compatible", "m", "m", base, R"("api_key":"  sk-first  ")"));
  EXPECT_NE(answer.find("\"api_key_configured\":true"), std::string::npos) << answer;
  EXPECT_EQ(stored_key(), "sk-first");
  EXPECT_EQ(read_file(selection()).find("sk-first"), std::string::npos);
  // Stars or spaces keep the stored key.
  for (const char* kept : {R"("api_key":"*****")", R"("api_key":"   ")", R"("api_key":null)"}) {
    answer = ask("runtime_settings_save", update("openai-compatible", "m", "m", base, kept));
    EXPECT_NE(answer.find("\"api_key_configured\":true"), std::string::npos) << kept << answer;
    EXPECT_EQ(stored_key(), "sk-first") << kept;
  }
  // Clearing wins over a new key.
  answer = ask("runtime_settings_save", update("openai-compatible", "m", "m", base, R"("api_key":"sk-x","clear_api_key":true)"));
  EXPECT_NE(answer.find("\"api_key_configured\":false"), std::string::npos) << answer;
  // Neither the old key nor the "sk-x" sent along with the clear request remains.
  EXPECT_EQ(stored_key(), std::nullopt);
}

TEST_F(SecretService, RefusedSavesKeepTheOldKey) {
  ASSERT_NE(ask("runtime_settings_save", update("openai-compatible", "m", "m", "https://api.example.com/v1",
                                                R"("api_key":"sk-old")"))
                .find("\"api_key_configured\":true"),
            std::string::npos);
  // The file's exact text, so that each refusal can be shown to leave it untouched and not merely
  // equivalent.
  const std::string saved = read_file(selection());
  struct Case {
    std::string update;
    std::string answer;
  };
  // The first case hides the new key in a model name, which would put it in the file. The second
  // sends a new key to a remote http address. The third sends none, but the stored key would
  // travel in clear. In the last the key sits in the address itself and the answer is the general
  // configuration message.
  const Case cases[] = {
      {update("openai-compatible", "model-sk-new", "m", "https://api.example.com/v1", R"("api_key":"sk-new")"),
       "La clé API ne doit pas être écrite sur le disque."},
      {update("openai-compatible", "m", "m", "http://api.example.com/v1", R"("api_key":"sk-new")"),
       "Clé API refusée : une adresse distante doit utiliser https."},
      {update("openai-compatible", "m", "m", "http://api.example.com/v1"),
       "Clé API refusée : une adresse distante doit utiliser https."},
      {update("openai-compatible", "m", "m", "https://api.example.com/v1?k=sk-new", R"("api_key":"sk-new")"),
       "Configuration requise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask("runtime_settings_save", c.update), error(c.answer)) << c.update;
    // Checked after every case, so that a refusal cannot leave the new key behind for the next one
    // to find.
    EXPECT_EQ(stored_key(), "sk-old") << c.update;
    EXPECT_EQ(read_file(selection()), saved) << c.update;
  }
  ASSERT_EQ(ask("privacy_set", R"({"enabled":true})"), ok(R"({"local_only":true})"));
  // The same https address was accepted at the start of the test; only the local-only setting
  // turns it away now.
  EXPECT_EQ(ask("runtime_settings_save",
                update("openai-compatible", "m", "m", "https://api.example.com/v1", R"("api_key":"sk-new")")),
            error("Mode local uniquement : un fournisseur distant est interdit."));
  EXPECT_EQ(stored_key(), "sk-old");
  EXPECT_EQ(read_file(selection()), saved);
  // A key sent in clear to this machine is fine.
  ASSERT_EQ(ask("privacy_set", R"({"enabled":false})"), ok(R"({"local_only":false})"));
  EXPECT_NE(ask("runtime_settings_save", update("openai-compatible", "m", "m", "http://localhost:8080/v1", R"("api_key":"sk-local")"))
                .find("\"api_key_configured\":true"),
            std::string::npos);
  EXPECT_EQ(stored_key(), "sk-local");
}

TEST_F(SecretService, AFailedFileWritePutsTheOldKeyBack) {
  ASSERT_NE(ask("runtime_settings_save", update("openai-compatible", "m", "m", "https://api.example.com/v1",
                                                R"("api_key":"sk-old")"))
                .find("\"ok\":true"),
            std::string::npos);
  const std::string saved = read_file(selection());
  // Files of this process may not grow past 64 bytes, so the write fails
  // after every check passed.
  FileSizeLimit limit(64);
  // The limit binds this process and not the keyring service, which runs on its own, so the new
  // key can be stored while the settings file cannot be written. The settings save is called
  // directly, and u serves both attempts.
  RuntimeSettingsUpdate u;
  u.runtime_id = "openai-compatible";
  u.front_model = u.coding_model = "m2";
  u.base_url = "https://api.example.com/v1";
  u.api_key = platform::SecretText("sk-new");
  auto result = runtime_settings_save_body(u);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message().find("sk-new"), std::string::npos) << result.message();
  // Key and file have to stay a pair: a file that still describes the old settings must not be
  // left with the new key.
  EXPECT_EQ(stored_key(), "sk-old");
  EXPECT_EQ(read_file(selection()), saved);
  // With no key before, a failed write leaves none.
  ASSERT_TRUE(platform::credential_delete("mirvalde", "qlljyu-psrcijefhy-shn-hvj").ok());
  EXPECT_FALSE(runtime_settings_save_body(u).ok());
  // Here there is no old key to restore, so undoing the save means removing the new one.
  EXPECT_EQ(stored_key(), std::nullopt);
}

// A key that the Secret Service holds never shows in what the listing or
// the capability probe report, even when the endpoint quotes it back.
TEST_F(SecretService, AQuotedKeyComesBackRedactedFromTheListingAndTheProbe) {
  auto peer = test::start_openai_peer();
  const std::string base = peer->base_url() + "/v1";
  ASSERT_NE(ask("runtime_settings_save", update("openai-compatible", "m", "m", base, R"("api_key":"sk-quoted-5150")"))
                .find("\"api_key_configured\":true"),
            std::string::npos);
  // One reply is queued ahead of each call. The body quotes the key, as an endpoint may do when it
  // refuses one.
  peer->push(test::PeerReply::text("key \"sk-quoted-5150\" refused", 401));
  std::string answer = ask("runtime_connection_test");
  // The answer is JSON, so the quotes around the replaced key appear with backslashes.
  EXPECT_NE(answer.find(R"(key \"[redacted]\" refused)"), std::string::npos) << answer;
  peer->push(test::PeerReply::text("key \"sk-quoted-5150\" refused", 401));
  answer = ask("model_capability_probe", R"({"role":"front"})");
  EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(key \"[redacted]\" refused)"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("sk-quoted-5150"), std::string::npos) << answer;
  const auto seen = peer->requests();
  // Exactly one request per call: saving the settings sent none, and the 401 was not retried.
  ASSERT_EQ(seen.size(), 2u);
  // Shows that the real key was sent, so the redaction above had something to hide.
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer sk-quoted-5150");
}

}  // namespace
}  // namespace mvd
