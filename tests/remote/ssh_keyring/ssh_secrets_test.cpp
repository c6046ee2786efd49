// SSH profile secrets against a real Secret Service (gnome-keyring in a
// private session, see tests/support/with-secret-service): what the store
// holds is read back with the platform's own client, what the file and the
// answers hold is searched for the secret.
#include <gtest/gtest.h>

#include <regex>

#include "platform/credential_store.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "remote/ssh_fixture.hpp"

namespace mvd {
namespace {

using platform::SecretText;
using test::read_file;
using test::write_file;

constexpr const char* kInvalid = "Le profil SSH est incomplet.";
constexpr const char* kPath = "Ce chemin sort du dossier distant.";

class SshSecrets : public test::SshFixture {
 protected:
  bool keyring() const override { return true; }
  void SetUp() override {
    test::SshFixture::SetUp();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_FAIL() << "run through tests/support/with-secret-service";
  }
  // The store's entry for the account; "<failed>" when the store fails.
  static std::optional<std::string> entry(const std::string& account) {
    auto read = platform::credential_read("Mirvalde", account);
    if (!read) return "<failed>";
    if (!read->has_value()) return std::nullopt;
    return std::string((*read)->view());
  }
  static std::optional<std::string> text_of(const std::optional<SecretText>& s) {
    if (!s) return std::nullopt;
    return std::string(s->view());
  }
  static SshDraft make_draft(const std::string& id, const std::string& secret) {
    SshDraft d;
    d.id = id;
    d.name = "Box";
    d.host = "box.lan";
    d.port = 22;
    d.username = "me";
    d.auth = "password";
    d.remote_root = "/srv/app";
    d.secret = SecretText(secret);
    return d;
  }
};

TEST_F(SshSecrets, DraftChecksStoreNothingOnRefusal) {
  const std::string name80(80, 'n');
  std::string three_byte;
  for (int i = 0; i < 27; ++i) three_byte += "\xe2\x82\xac";  // U+20AC, 81 bytes in all
  struct Case {
    const char* what;
    std::map<std::string, std::string> overrides;
    std::string answer;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"name of 80 bytes", {{"name", "\"" + name80 + "\""}}, ""},
      {"name of 81 bytes", {{"name", "\"" + name80 + "n\""}}, kInvalid},
      {"name of 27 three-byte characters", {{"name", "\"" + three_byte + "\""}}, kInvalid},
      {"blank name", {{"name", R"("   ")"}}, kInvalid},
      {"host with blanks around", {{"host", R"(" h ")"}}, ""},
      {"user at host", {{"host", R"("a@b")"}}, kInvalid},
      {"IPv6 literal", {{"host", R"("fe80::1")"}}, kInvalid},
      {"host with a slash", {{"host", R"("a/b")"}}, kInvalid},
      {"host with a backslash", {{"host", R"("a\\b")"}}, kInvalid},
      {"host of 254 bytes", {{"host", "\"" + std::string(254, 'h') + "\""}}, kInvalid},
      {"user name with a blank", {{"username", R"("a b")"}}, kInvalid},
      {"user name of 65 bytes", {{"username", "\"" + std::string(65, 'u') + "\""}}, kInvalid},
      {"port 0", {{"port", "0"}}, kInvalid},
      {"auth Key", {{"auth", R"("Key")"}, {"key_path", R"("/k")"}}, kInvalid},
      {"auth with a blank", {{"auth", R"("key ")"}, {"key_path", R"("/k")"}}, kInvalid},
      {"key with a blank key path", {{"auth", R"("key")"}, {"key_path", R"("  ")"}}, kInvalid},
      {"key path with NUL", {{"auth", R"("key")"}, {"key_path", R"("/k\u0000x")"}}, kInvalid},
      {"password with a blank key path", {{"key_path", R"("  ")"}}, ""},
      {"relative root", {{"remote_root", R"("srv")"}}, kPath},
      {"root with ..", {{"remote_root", R"("/srv/../etc")"}}, kPath},
      {"root /", {{"remote_root", R"("/")"}}, ""},
      {"root with .", {{"remote_root", R"("/srv/./app")"}}, ""},
      {"root with NUL", {{"remote_root", R"("/srv\u0000")"}}, kPath},
      {"blank root", {{"remote_root", R"(" ")"}}, kPath},
      {"port refused before the root", {{"port", "0"}, {"remote_root", R"("srv")"}}, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto overrides = c.overrides;
    overrides["id"] = R"("v1")";
    overrides["secret"] = R"("pw-v1")";
    const std::string answer = ask("ssh_profile_save", draft(overrides));
    EXPECT_EQ(answer.find("pw-v1"), std::string::npos) << answer;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, error(c.answer));
      EXPECT_FALSE(std::filesystem::exists(profiles()));
      EXPECT_EQ(entry("ssh-v1"), std::nullopt);
      continue;
    }
    EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
    EXPECT_EQ(entry("ssh-v1"), "pw-v1");
    const std::vector<SshProfile> saved = load_ssh_profiles(profiles());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].host, c.overrides.contains("host") ? "h" : "box.lan");
    ASSERT_EQ(ask("ssh_profile_delete", R"({"id":"v1"})"), ok("null"));
    std::filesystem::remove(profiles());
  }

  // The array form, and a form without host that the reader refuses.
  EXPECT_EQ(ask("ssh_profile_save", R"({"draft":["a1","Box","box.lan",22,"me","password","","/srv/app","pw-a1"]})"),
            ok(R"({"id":"a1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password",)"
               R"("remote_root":"/srv/app","trusted":false,"connected":false,"label":"me@box.lan:22"})"));
  EXPECT_EQ(entry("ssh-a1"), "pw-a1");
  const std::string before = read_file(profiles());
  const std::string missing = ask("ssh_profile_save", draft({{"id", R"("a2")"}, {"host", "-"}, {"secret", R"("pw-a2")"}}));
  EXPECT_NE(missing.find("invalid args `draft` for command `ssh_profile_save`"), std::string::npos) << missing;
  EXPECT_NE(missing.find("`host`"), std::string::npos) << missing;
  EXPECT_EQ(entry("ssh-a2"), std::nullopt);
  EXPECT_EQ(read_file(profiles()), before);
}

TEST_F(SshSecrets, TheSecretLivesOnlyInTheStore) {
  const std::string secret = "  p@ss wörd  ";  // kept exactly, blanks included
  const std::string saved = ask("ssh_profile_save", draft({{"auth", R"("key")"}, {"key_path", R"("/home/me/.ssh/id_box")"},
                                                           {"secret", "\"" + secret + "\""}}));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(saved, m, std::regex(R"re(\{"id":1,"ok":true,"value":\{"id":"(ssh-[0-9]{13})".*)re")))
      << saved;
  const std::string id = m[1];
  EXPECT_EQ(entry("ssh-" + id), secret);
  EXPECT_EQ(read_file(profiles()).find("wörd"), std::string::npos);
  ASSERT_NE(read_file(profiles()).find("/home/me/.ssh/id_box"), std::string::npos);

  // Trusted, then saved again with an empty secret and a new host.
  ASSERT_NE(ask("ssh_trust", R"({"id":")" + id + R"(","fingerprint":"SHA256:fp1","replace":false})").find("\"ok\":true"),
            std::string::npos);
  const std::string again = ask("ssh_profile_save", draft({{"id", "\"" + id + "\""}, {"host", R"("new.lan")"},
                                                           {"auth", R"("key")"}, {"key_path", R"("/home/me/.ssh/id_box")"}}));
  EXPECT_NE(again.find(R"("trusted":true)"), std::string::npos) << again;
  EXPECT_EQ(entry("ssh-" + id), secret);
  EXPECT_EQ(load_ssh_profiles(profiles()).at(0).trusted_fingerprint, "SHA256:fp1");
  // What the page is shown holds no key path, fingerprint or secret.
  for (const std::string& answer : {saved, again, ask("ssh_profiles"), ask("ssh_disconnect", R"({"id":")" + id + "\"}")}) {
    for (const char* hidden : {"wörd", "id_box", "SHA256", "key_path", "fingerprint"})
      EXPECT_EQ(answer.find(hidden), std::string::npos) << hidden << " in " << answer;
  }
  // A new secret replaces the old one.
  ask("ssh_profile_save", draft({{"id", "\"" + id + "\""}, {"secret", R"("second")"}}));
  EXPECT_EQ(entry("ssh-" + id), "second");
}

TEST_F(SshSecrets, AFailedWriteTakesANewSecretBack) {
  write_file(scratch / "blocker", "a file where a folder should be");
  // The old profile's secret stays; the new profile's goes again.
  const auto path = scratch / "blocker" / "ssh-profiles.json";
  env.set("MVD_SSH_PROFILES", path.string());
  // The refusal says what could not be saved and why, not that the draft is incomplete.
  const std::string refused = ask("ssh_profile_save", draft({{"id", R"("n1")"}, {"secret", R"("pw-n1")"}}));
  EXPECT_NE(refused.find(R"("ok":false,"error":"Impossible d'enregistrer les profils SSH : un fichier occupe la place)"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Les fichiers existants sont conservés."), std::string::npos) << refused;
  EXPECT_EQ(entry("ssh-n1"), std::nullopt);

  env.unset("MVD_SSH_PROFILES");
  ASSERT_TRUE(ssh_profile_save(make_draft("old", "pw-old")).ok());
  const std::string before = read_file(profiles());
  SshDraft pasted = make_draft("old", "pw-changed");
  pasted.auth = "key";
  pasted.key_path = "-----BEGIN OPENSSH PRIVATE KEY-----";
  EXPECT_EQ(ssh_profile_save(pasted).message(), kInvalid);
  EXPECT_EQ(entry("ssh-old"), "pw-changed");  // the step before the write stays done for a known profile
  pasted.id = "fresh";
  EXPECT_EQ(ssh_profile_save(pasted).message(), kInvalid);
  EXPECT_EQ(entry("ssh-fresh"), std::nullopt);
  EXPECT_EQ(read_file(profiles()), before);
}

TEST_F(SshSecrets, DeleteLeavesNoSecretBehind) {
  ASSERT_TRUE(ssh_profile_save(make_draft("abc", "pw-abc")).ok());
  ASSERT_TRUE(ssh_profile_save(make_draft("other", "pw-other")).ok());
  ASSERT_TRUE(save_sudo_secret("abc", SecretText("sudo-stored"), true).ok());
  ASSERT_TRUE(save_sudo_secret("abc", SecretText("sudo-cached"), false).ok());
  set_ssh_connected("abc", true);

  for (const char* active : {"ssh:abc", " ssh:abc "}) {
    ASSERT_TRUE(ssh_activate(active).ok());
    EXPECT_EQ(ssh_profile_delete("abc").message(), "Changez de workspace avant de supprimer ce profil.") << active;
    EXPECT_EQ(load_ssh_profiles(profiles()).size(), 2u);
    EXPECT_EQ(entry("ssh-abc"), "pw-abc");
  }
  ASSERT_TRUE(ssh_activate("ssh:other").ok());
  ASSERT_TRUE(ssh_profile_delete("abc").ok());
  ASSERT_EQ(load_ssh_profiles(profiles()).size(), 1u);
  EXPECT_EQ(load_ssh_profiles(profiles())[0].id, "other");
  EXPECT_EQ(entry("ssh-abc"), std::nullopt);
  EXPECT_EQ(entry("ssh-sudo-abc"), std::nullopt);
  EXPECT_EQ(text_of(load_sudo_secret("abc")), std::nullopt);
  EXPECT_FALSE(ssh_workspace_connected("ssh:abc"));
  EXPECT_EQ(entry("ssh-other"), "pw-other");

  // An unknown id: success, the same content written again.
  const std::string before = read_file(profiles());
  EXPECT_TRUE(ssh_profile_delete("nobody").ok());
  EXPECT_EQ(read_file(profiles()), before);
  ASSERT_TRUE(ssh_activate("").ok());
}

TEST_F(SshSecrets, SudoCacheAndStore) {
  struct Step {
    const char* what;
    std::function<void()> act;
    std::optional<std::string> loaded, stored;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, std::nullopt, std::nullopt},
      {"empty password, remembered", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText(""), true).ok()); },
       std::nullopt, std::nullopt},
      {"empty password, cached", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText(""), false).ok()); },
       std::nullopt, std::nullopt},
      {"forget of nothing", [] { forget_sudo_secret("s1"); }, std::nullopt, std::nullopt},
      {"cached", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText("cached-1"), false).ok()); }, "cached-1",
       std::nullopt},
      {"cached again", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText("cached-2"), false).ok()); }, "cached-2",
       std::nullopt},
      {"forgotten", [] { forget_sudo_secret("s1"); }, std::nullopt, std::nullopt},
      {"remembered", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText("stored-1"), true).ok()); }, "stored-1",
       "stored-1"},
      {"the cache wins", [] { ASSERT_TRUE(save_sudo_secret("s1", SecretText("cached-3"), false).ok()); }, "cached-3",
       "stored-1"},
      {"forgotten both", [] { forget_sudo_secret("s1"); }, std::nullopt, std::nullopt},
      {"remembered only in the store",
       [] {
         ASSERT_TRUE(save_sudo_secret("s1", SecretText("stored-2"), true).ok());
         ASSERT_TRUE(platform::credential_delete("Mirvalde", "ssh-sudo-s1").ok());
       },
       std::nullopt, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(text_of(load_sudo_secret("s1")), s.loaded);
    EXPECT_EQ(entry("ssh-sudo-s1"), s.stored);
    EXPECT_EQ(text_of(load_sudo_secret("S1")), std::nullopt);
  }
}

TEST_F(SshSecrets, TheSecretAConnectionGets) {
  ASSERT_TRUE(platform::credential_set("Mirvalde", "ssh-with", SecretText("phrase")).ok());
  struct Case {
    const char* auth;
    const char* id;
    std::string answer;  // the secret, or "!" and the error
  };
  const Case cases[] = {
      {"key", "none", ""},
      {"key", "with", "phrase"},
      {"password", "none", "!Authentification refusée."},
      {"password", "with", "phrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + c.id);
    SshProfile p;
    p.id = c.id;
    p.auth = c.auth;
    auto got = profile_secret_for_connection(p);
    EXPECT_EQ(got.ok() ? std::string(got->view()) : "!" + got.message(), c.answer);
  }
  EXPECT_EQ(load_profile_secret("none").message(), "Authentification refusée.");
  EXPECT_EQ(std::string(load_profile_secret("with")->view()), "phrase");
}

}  // namespace
}  // namespace mvd
