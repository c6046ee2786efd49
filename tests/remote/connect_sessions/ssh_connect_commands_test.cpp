// ssh_test and ssh_connect through mvd-ipc against a real sshd: the report
// of each outcome with its French text, what is read and offered before a
// fingerprint is trusted, the connected mark as ssh_profiles then shows it,
// refusals that reach no server, and no connection left open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "records/json/parse.hpp"
#include "remote/connect_sessions/connect_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalOnly = "Mode local uniquement : SSH est interdit.";
// Also the answer for an id that matches no stored profile.
constexpr const char* kProfileInvalid = "Le profil SSH est incomplet.";
constexpr const char* kAuthFailed = "Authentification refusée.";
constexpr const char* kRootMissing = "Le dossier distant est introuvable.";

// Adds readers for the JSON answers to the connection fixture. They record a failure or fall back
// to a default where something is missing, because the ASSERT macros return without a value and so
// can't be used in functions that return one.
class SshConnectCommands : public test::ConnectFixture {
 protected:
  // The answer's value; a failed test when the command failed.
  json::Value value_of(const std::string& answer) {
    auto parsed = json::parse(answer);
    // The order of the conditions matters: the parsed value may be looked into only once the parse
    // is known to have succeeded.
    EXPECT_TRUE(parsed.ok() && parsed->get("ok") && parsed->get("ok")->as_bool()) << answer;
    const json::Value* v = parsed.ok() ? parsed->get("value") : nullptr;
    // Returned as a copy, since `v` points into `parsed`, which ends with this function.
    return v ? *v : json::Value();
  }
  static std::string text(const json::Value& v, const char* key) {
    const std::string* s = v.is_object() ? v.get_string(key) : nullptr;
    // The marker keeps a missing field apart from an empty one. Tests that expect "" for a field
    // thus also check that it is present.
    return s ? *s : "<none>";
  }
  static bool flag(const json::Value& v, const char* key) {
    const json::Value* b = v.is_object() ? v.get(key) : nullptr;
    // A missing field or one that isn't a boolean reads as false.
    return b && b->is_bool() && b->as_bool();
  }
  // The connected flag that ssh_profiles shows for `id`.
  bool listed_connected(const std::string& id) {
    const json::Value list = value_of(ask("ssh_profiles"));
    if (!list.is_array()) return false;
    for (const json::Value& p : list.as_array())
      if (text(p, "id") == id) return flag(p, "connected");
    // An id that isn't listed is a failure of its own. Returning false alone would let it pass for
    // a profile that is not connected.
    ADD_FAILURE() << id << " is not listed";
    return false;
  }
};

TEST_F(SshConnectCommands, AnUntrustedServerIsReportedBeforeAnyCredential) {
  SshProfile p = password_profile("untrusted");
  // The password is stored all the same, so when no login attempt is seen, it is the missing trust
  // that held it back.
  p.trusted_fingerprint.clear();
  write_profiles({p});
  store_secret(p.id, sshd->password());

  // The command itself succeeds, as value_of checks. The bad outcome is told inside the value, by
  // "ok" and "stage".
  const json::Value r = value_of(ask("ssh_test", id_args(p.id)));
  EXPECT_FALSE(flag(r, "ok"));
  EXPECT_EQ(text(r, "stage"), "host");
  EXPECT_EQ(text(r, "fingerprint"), sshd->host_fingerprint());
  EXPECT_EQ(text(r, "message"), "Cette empreinte n’est pas encore approuvée.");
  EXPECT_EQ(text(r, "server"), "");
  EXPECT_EQ(text(r, "home"), "");
  EXPECT_FALSE(flag(r, "root_exists"));
  EXPECT_FALSE(flag(r, "root_writable"));
  // The login phase never began, so neither a password nor a user name was sent. The fingerprint
  // shown above comes from the key exchange that precedes it.
  EXPECT_EQ(test::count_of(sshd->log_text(), "userauth-request"), 0) << sshd->log_text();
  EXPECT_FALSE(listed_connected(p.id));
}

TEST_F(SshConnectCommands, AReadOnlyRootIsReadyAndNotWritable) {
  const fs::path root = sshd->remote_tree() / "ro";
  fs::create_directory(root);
  // Mode 0555 lets the folder be listed and entered but takes away the right to create files in
  // it.
  ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
  SshProfile p = password_profile("ro");
  p.remote_root = root.string();
  write_profiles({p});
  store_secret(p.id, sshd->password());

  const json::Value r = value_of(ask("ssh_test", id_args(p.id)));
  // A root without write access doesn't fail the test. It is told only by "root_writable".
  EXPECT_TRUE(flag(r, "ok"));
  EXPECT_EQ(text(r, "stage"), "ready");
  EXPECT_EQ(text(r, "fingerprint"), sshd->host_fingerprint());
  EXPECT_EQ(text(r, "message"), "Connexion vérifiée.");
  EXPECT_EQ(text(r, "server"), "Système distant non détecté");
  EXPECT_TRUE(flag(r, "root_exists"));
  EXPECT_FALSE(flag(r, "root_writable"));
  // The test never marks the profile connected.
  EXPECT_FALSE(listed_connected(p.id));
}

TEST_F(SshConnectCommands, AMissingRootFailsTheConnectAndClearsTheMark) {
  const fs::path root = sshd->remote_tree() / "app";
  fs::create_directory(root);
  SshProfile p = password_profile("gone");
  p.remote_root = root.string();
  write_profiles({p});
  store_secret(p.id, sshd->password());
  // Fatal on purpose in effect: without a mark that is set first, the later checks that it is kept
  // and then cleared would prove nothing.
  ASSERT_TRUE(flag(value_of(ask("ssh_connect", id_args(p.id))), "connected"));
  ASSERT_TRUE(listed_connected(p.id));

  fs::remove(root);
  const json::Value r = value_of(ask("ssh_test", id_args(p.id)));
  EXPECT_FALSE(flag(r, "ok"));
  // The stage says how far the connection got, not whether the test passed. Here it is "ready"
  // with "ok" false, so both have to be read.
  EXPECT_EQ(text(r, "stage"), "ready");
  EXPECT_EQ(text(r, "message"), kRootMissing);
  EXPECT_TRUE(listed_connected(p.id)) << "ssh_test changed the mark";
  // The same missing folder gives a plain command error here, where ssh_test gave a value. This
  // failed connect is also what clears the mark set earlier.
  EXPECT_EQ(ask("ssh_connect", id_args(p.id)), error(kRootMissing));
  EXPECT_FALSE(listed_connected(p.id));
}

TEST_F(SshConnectCommands, AKeyWithoutPassPhraseConnectsAndNoConnectionStays) {
  const SshProfile p = key_profile("key-1");
  write_profiles({p});

  const json::Value view = value_of(ask("ssh_connect", id_args(p.id)));
  EXPECT_EQ(text(view, "id"), p.id);
  EXPECT_EQ(text(view, "label"), sshd->key_user() + "@127.0.0.1:" + std::to_string(sshd->port()));
  EXPECT_TRUE(flag(view, "trusted"));
  EXPECT_TRUE(flag(view, "connected"));
  EXPECT_TRUE(listed_connected(p.id));
  // Counted after the profiles were listed, so the single login shows that reading the connected
  // flag doesn't open a connection.
  EXPECT_EQ(test::count_of(sshd->log_text(), "Accepted publickey"), 1) << sshd->log_text();
  // The mark stays set while no TCP connection does: it records that a connect succeeded, not that
  // a session is open.
  EXPECT_EQ(established_to_fixture(), 0);
}

// Refusals decided before any connection: the sshd sees nobody.
TEST_F(SshConnectCommands, RefusalsReachNoServer) {
  // No secret is stored for this profile, which is what the first row relies on.
  const SshProfile stored = password_profile("id");
  write_profiles({stored, key_profile("key-2")});
  struct Row {
    const char* what;
    bool local_only;
    std::string id;
    std::string test_answer;  // empty: not asked
    std::string connect_answer;
  };
  // Ids are matched exactly: a leading space or another case finds no profile. In local-only mode
  // the mode is judged before the id, so even "nobody" gets the local-only answer and not the one
  // for an unknown profile.
  const Row rows[] = {
      {"no stored password", false, "id", "", error(kAuthFailed)},
      {"a leading space", false, " id", error(kProfileInvalid), error(kProfileInvalid)},
      {"another case", false, "ID", error(kProfileInvalid), error(kProfileInvalid)},
      {"local-only, known id", true, "id", error(kLocalOnly), error(kLocalOnly)},
      {"local-only, key profile", true, "key-2", error(kLocalOnly), error(kLocalOnly)},
      {"local-only, unknown id", true, "nobody", error(kLocalOnly), error(kLocalOnly)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    local_only(row.local_only);
    if (!row.test_answer.empty()) EXPECT_EQ(ask("ssh_test", id_args(row.id)), row.test_answer);
    EXPECT_EQ(ask("ssh_connect", id_args(row.id)), row.connect_answer);
  }
  // sshd logs this text for each client it accepts. One look after the loop covers all the rows,
  // since the log is never cut in between.
  EXPECT_EQ(sshd->log_text().find("Connection from"), std::string::npos) << sshd->log_text();
  // The last rows leave the mode on, so it is turned off before the profiles are listed.
  local_only(false);
  EXPECT_FALSE(listed_connected("id"));
  EXPECT_FALSE(listed_connected("key-2"));
}

}  // namespace
}  // namespace mvd
