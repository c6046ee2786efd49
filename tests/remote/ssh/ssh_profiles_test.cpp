// The profiles file and the profile commands through mvd-ipc, without a
// Secret Service (none of these steps needs one, and the store's failure is
// itself a case).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "remote/ssh_fixture.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using test::read_file;
using test::write_file;

constexpr const char* kInvalid = "Le profil SSH est incomplet.";

// One stored profile as the file holds it, all ten fields.
std::string stored(const std::string& id, const std::string& host = "box.lan", const std::string& fingerprint = "",
                   bool docker = false) {
  return "  {\n    \"id\": \"" + id + "\",\n    \"name\": \"Box\",\n    \"host\": \"" + host +
         "\",\n    \"port\": 22,\n    \"username\": \"me\",\n    \"auth\": \"password\",\n    \"key_path\": \"\",\n"
         "    \"remote_root\": \"/srv/app\",\n    \"trusted_fingerprint\": \"" + fingerprint +
         "\",\n    \"docker_available\": " + (docker ? "true" : "false") + "\n  }";
}
std::string file_of(const std::string& records) { return "[\n" + records + "\n]"; }

std::string view(const std::string& id, bool trusted = false, bool connected = false, const std::string& host = "box.lan") {
  return R"({"id":")" + id + R"(","name":"Box","host":")" + host +
         R"(","port":22,"username":"me","auth":"password","remote_root":"/srv/app","trusted":)" +
         (trusted ? "true" : "false") + R"(,"connected":)" + (connected ? "true" : "false") + R"(,"label":"me@)" +
         host + R"(:22"})";
}

class SshProfiles : public test::SshFixture {};

TEST_F(SshProfiles, FirstSaveMakesTheFileAndListsIt) {
  const auto deep = scratch / "a" / "b" / "ssh-profiles.json";
  env.set("MVD_SSH_PROFILES", "  " + deep.string() + "  ");
  EXPECT_EQ(ask("ssh_profiles"), ok("[]"));

  const std::string saved = ask("ssh_profile_save", draft());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(saved, m, std::regex(R"re(\{"id":1,"ok":true,"value":\{"id":"(ssh-[0-9]{13})".*)re")))
      << saved;
  const std::string id = m[1];
  EXPECT_EQ(saved, ok(view(id)));
  EXPECT_EQ(read_file(deep), file_of(stored(id)));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ask("ssh_profiles"), ok("[" + view(id) + "]"));
  // A second new profile goes after it, under another id.
  const std::string second = ask("ssh_profile_save", draft({{"name", R"("Box")"}}));
  ASSERT_TRUE(std::regex_match(second, m, std::regex(R"re(\{"id":1,"ok":true,"value":\{"id":"(ssh-[0-9]{13})".*)re")));
  EXPECT_NE(m[1], id);
  EXPECT_EQ(read_file(deep), file_of(stored(id) + ",\n" + stored(m[1])));
}

TEST_F(SshProfiles, BlankVariableMeansTheDataFolder) {
  env.set("MVD_SSH_PROFILES", "  \t ");
  EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"(" p1 ")"}})), ok(view("p1")));
  EXPECT_EQ(read_file(profiles()), file_of(stored("p1")));
}

TEST_F(SshProfiles, ReadingTheFile) {
  const std::string full = R"({"id":"p1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password",)"
                           R"("key_path":"","remote_root":"/srv/app","trusted_fingerprint":"","docker_available":false})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"ten fields", "[" + full + "]", {"p1"}},
      {"defaulted fields absent, unknown ones ignored",
       R"([{"id":"p1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"key","remote_root":"/","x":1}])",
       {"p1"}},
      {"empty array", "[]", {}},
      {"no remote_root", R"([{"id":"p1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"key"}])", {}},
      {"one bad record among good ones", "[" + full + R"(,{"id":"p2"}])", {}},
      {"a key twice", R"([{"id":"p1","id":"p2","name":"Box","host":"h","port":22,"username":"me","auth":"key","remote_root":"/"}])", {}},
      {"port 70000", R"([{"id":"p1","name":"Box","host":"h","port":70000,"username":"me","auth":"key","remote_root":"/"}])", {}},
      {"not an array", full, {}},
      {"not JSON", "[{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(profiles(), c.text);
    std::vector<std::string> ids;
    for (const SshProfile& p : load_ssh_profiles(profiles())) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_TRUE(load_ssh_profiles(std::nullopt).empty());
  EXPECT_TRUE(load_ssh_profiles(scratch / "missing.json").empty());
}

TEST_F(SshProfiles, TheProfileBehindAWorkspace) {
  write_file(profiles(), file_of(stored("p1", "box.lan", "", true) + ",\n" + stored("p2")));
  struct Case {
    const char* workspace;
    const char* root;  // nullptr: "Déconnecté"
    bool docker;
  };
  const Case cases[] = {
      {"ssh:p1", "/srv/app", true}, {" ssh:p2 ", "/srv/app", false}, {"ssh:P1", nullptr, false},
      {"ssh:", nullptr, false},     {"p1", nullptr, false},          {"ssh:nobody", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    const Result<std::string> root = ssh_profile_for_workspace(c.workspace);
    EXPECT_EQ(root.ok() ? *root : "!" + root.message(), c.root ? std::string(c.root) : "!Déconnecté");
    EXPECT_EQ(ssh_workspace_docker_available(c.workspace), c.docker);
  }
  write_file(profiles(), "[{");
  EXPECT_EQ(ssh_profile_for_workspace("ssh:p1").message(), "Déconnecté");
  EXPECT_FALSE(ssh_workspace_docker_available("ssh:p1"));
}

TEST_F(SshProfiles, ASaveWritesTheDefaultedFieldsAndKeepsTrustAndDocker) {
  write_file(profiles(), R"([{"id":"p1","name":"Old","host":"old","port":2222,"username":"u","auth":"key",)"
                         R"("remote_root":"/x","docker_available":true,"trusted_fingerprint":"SHA256:abc"},)"
                         R"({"id":"p2","name":"Two","host":"two","port":22,"username":"u","auth":"password","remote_root":"/"}])");
  EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}, {"host", R"("new.lan")"}})),
            ok(view("p1", true, false, "new.lan")));
  const std::string two = "  {\n    \"id\": \"p2\",\n    \"name\": \"Two\",\n    \"host\": \"two\",\n    \"port\": 22,\n"
                          "    \"username\": \"u\",\n    \"auth\": \"password\",\n    \"key_path\": \"\",\n"
                          "    \"remote_root\": \"/\",\n    \"trusted_fingerprint\": \"\",\n    \"docker_available\": false\n  }";
  EXPECT_EQ(read_file(profiles()), file_of(stored("p1", "new.lan", "SHA256:abc", true) + ",\n" + two));
}

TEST_F(SshProfiles, ADamagedFileIsNeverReplaced) {
  const std::string damaged[] = {
      "[{oops",
      R"([{"id":"p1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password","remote_root":"/srv"},{"id":"p2"}])",
      R"({"id":"p1"})",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_file(profiles(), text);
    // Said to be damaged, with where it is kept: neither an empty list nor
    // an incomplete profile.
    const std::string damaged_text = "Le fichier des profils SSH est endommagé. Il est conservé tel quel à sa place : " +
                                     profiles().string() + ". Rien n’y a été écrit.";
    EXPECT_EQ(ask("ssh_profiles"), error(damaged_text));
    EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}})), error(damaged_text));
    EXPECT_EQ(ask("ssh_profile_delete", R"({"id":"p1"})"), error(damaged_text));
    EXPECT_EQ(ask("ssh_trust", R"({"id":"p1","fingerprint":"SHA256:x","replace":true})"), error(damaged_text));
    EXPECT_EQ(read_file(profiles()), text);
  }
  // Something that is no file at all is left as well, and said.
  std::filesystem::remove(profiles());
  std::filesystem::create_directory(profiles());
  EXPECT_EQ(ask("ssh_profile_save", draft()),
            error("Le fichier des profils SSH n’a pas pu être lu : un dossier occupe sa place, " + profiles().string() +
                  ". Il est laissé tel quel ; rien n’y a été écrit."));
  EXPECT_TRUE(std::filesystem::is_directory(profiles()));
}

TEST_F(SshProfiles, ThePrivateKeyCheckRefusesTheWrite) {
  EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}})), ok(view("p1")));
  const std::string before = read_file(profiles());
  for (const char* pasted : {"-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----\\nMIIE"}) {
    EXPECT_EQ(ask("ssh_profile_save", draft({{"auth", R"("key")"}, {"key_path", std::string("\"") + pasted + "\""}})),
              error(kInvalid))
        << pasted;
    EXPECT_EQ(read_file(profiles()), before);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(profiles().parent_path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ssh-profiles.json"});  // no temporary file stays
}

TEST_F(SshProfiles, WithoutASecretServiceNothingIsStored) {
  EXPECT_EQ(ask("ssh_profile_save", draft({{"secret", R"("pw-without-store")"}})),
            error("Le secret n’a pas pu être enregistré."));
  EXPECT_FALSE(std::filesystem::exists(profiles()));
  EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}})), ok(view("p1")));
  const std::string before = read_file(profiles());
  EXPECT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}, {"host", R"("other")"}, {"secret", R"("x")"}})),
            error("Le secret n’a pas pu être enregistré."));
  EXPECT_EQ(read_file(profiles()), before);

  // What a connection would get, in this process.
  SshProfile key;
  key.id = "k1";
  key.auth = "key";
  auto secret = profile_secret_for_connection(key);
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.message(), "Le secret n’a pas pu être enregistré.");
  EXPECT_EQ(load_profile_secret("k1").message(), "Le secret n’a pas pu être enregistré.");
  EXPECT_FALSE(save_sudo_secret("k1", platform::SecretText("sudo-pw"), true).ok());
  EXPECT_EQ(load_sudo_secret("k1"), std::nullopt);
}

TEST_F(SshProfiles, TrustActivateAndDisconnect) {
  ASSERT_EQ(ask("ssh_profile_save", draft({{"id", R"("p1")"}})), ok(view("p1")));
  auto profile_json = [](const std::string& fingerprint) {
    return R"({"id":"p1","name":"Box","host":"box.lan","port":22,"username":"me","auth":"password","key_path":"",)"
           R"("remote_root":"/srv/app","trusted_fingerprint":")" + fingerprint + R"(","docker_available":false})";
  };
  struct Step {
    const char* id;
    const char* fingerprint;
    bool replace;
    std::string answer;
    const char* stored;  // the fingerprint in the file afterwards
  };
  const std::string untrusted = error("Cette empreinte n’est pas encore approuvée.");
  const Step steps[] = {
      {"nobody", "", false, error(kInvalid), ""},
      {"P1", "SHA256:aaa", false, error(kInvalid), ""},
      {"p1", "", false, untrusted, ""},
      {"p1", "   ", false, untrusted, ""},
      {"p1", "sha256:aaa", false, untrusted, ""},
      {"p1", " SHA256:aaa ", false, ok(profile_json("SHA256:aaa")), "SHA256:aaa"},
      {"p1", "SHA256:aaa", false, ok(profile_json("SHA256:aaa")), "SHA256:aaa"},
      {"p1", "SHA256:bbb", false, error("L’identité du serveur a changé."), "SHA256:aaa"},
      {"p1", "\\tSHA256:bbb", true, ok(profile_json("SHA256:bbb")), "SHA256:bbb"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.id) + " " + s.fingerprint);
    EXPECT_EQ(ask("ssh_trust", std::string(R"({"id":")") + s.id + R"(","fingerprint":")" + s.fingerprint +
                                   R"(","replace":)" + (s.replace ? "true" : "false") + "}"),
              s.answer);
    EXPECT_EQ(read_file(profiles()), file_of(stored("p1", "box.lan", s.stored)));
  }

  for (const char* accepted : {"ssh:p1", " ssh:abc ", "ssh:", ""})
    EXPECT_EQ(ask("ssh_activate", std::string(R"({"workspace":")") + accepted + "\"}"),
              ok(std::string("\"") + accepted + "\""));
  for (const char* refused : {"  ", "SSH:abc", "/home/me/project", "ssh"})
    EXPECT_EQ(ask("ssh_activate", std::string(R"({"workspace":")") + refused + "\"}"), error(kInvalid)) << refused;

  EXPECT_EQ(ask("ssh_disconnect", R"({"id":"p1"})"), ok(view("p1", true)));
  EXPECT_EQ(ask("ssh_disconnect", R"({"id":" p1"})"),
            ok(R"({"id":" p1","name":"","host":"","port":22,"username":"","auth":"","remote_root":"",)"
               R"("trusted":false,"connected":false,"label":""})"));
  EXPECT_EQ(ask("ssh_activate", "{}"),
            error("invalid args `workspace` for command `ssh_activate`: command ssh_activate missing required key workspace"));
}

}  // namespace
}  // namespace mvd
