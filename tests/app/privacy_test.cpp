#include "app/privacy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir.hpp"
#include "platform/shell_open.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/node_oracle.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class Privacy : public ::testing::Test {
 protected:
  Privacy() : data_(dir_.path()) { env_.unset("MVD_PRIVACY_FILE"); }
  fs::path file() const { return dir_ / "privacy.json"; }

  test::TempDir dir_;
  ScopedDataDirOverride data_;
  test::ScopedEnv env_;
};

TEST_F(Privacy, OffWithoutAFile) {
  EXPECT_FALSE(privacy_status());
  EXPECT_EQ(codec::to_compact(privacy_state()), R"({"local_only":false})");
}

TEST_F(Privacy, SetWritesTheIndentedFileAtomically) {
  auto on = privacy_set(true);
  ASSERT_TRUE(on.ok()) << on.message();
  EXPECT_TRUE(on->local_only);
  EXPECT_EQ(test::read_file(file()), "{\n  \"local_only\": true\n}");
  EXPECT_TRUE(privacy_status());
  EXPECT_EQ(codec::to_compact(privacy_state()), R"({"local_only":true})");

  ASSERT_TRUE(privacy_set(false).ok());
  EXPECT_EQ(test::read_file(file()), "{\n  \"local_only\": false\n}");
  EXPECT_FALSE(privacy_status());
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Once the file exists, anything short of a valid flag keeps the mode on and
// says why.
TEST_F(Privacy, FailsClosedOnAFileThatDoesNotRead) {
  struct Case {
    const char* content;
    bool on;
    bool explained;
  };
  const Case cases[] = {
      {R"({"local_only": true, "since": "hier"})", true, false},
      {R"({"local_only": false})", false, false},
      {R"({})", true, true},
      {R"({"local_only": "false"})", true, true},
      {R"({"local_only": false, "local_only": false})", true, true},
      {"{\"local_only\": fal", true, true},
      {"", true, true},
      {"{\"local_only\": false, \"n\": \"\xff\"}", true, true},
  };
  for (const Case& c : cases) {
    test::write_file(file(), c.content);
    PrivacyState state = privacy_state();
    EXPECT_EQ(state.local_only, c.on) << c.content;
    EXPECT_EQ(!state.unreadable.empty(), c.explained) << c.content;
    EXPECT_EQ(privacy_status(), c.on) << c.content;
  }
}

TEST_F(Privacy, AFolderWherePrivacyJsonShouldBeKeepsTheModeOn) {
  fs::create_directory(file());
  PrivacyState state = privacy_state();
  EXPECT_TRUE(state.local_only);
  EXPECT_NE(state.unreadable.find(file().string()), std::string::npos) << state.unreadable;
  auto reply = json::parse(codec::to_compact(state));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->get("local_only")->as_bool(), true);
  ASSERT_NE(reply->get_string("unreadable"), nullptr);
  // Setting the mode cannot replace a folder: the error comes back and the
  // mode stays on.
  auto set = privacy_set(false);
  EXPECT_FALSE(set.ok());
  EXPECT_TRUE(privacy_status());
  // A remote provider stays refused meanwhile.
  EXPECT_FALSE(privacy_check_runtime("openai-compatible", "https://api.example.com/v1").ok());
}

TEST_F(Privacy, ABrokenLinkCountsAsUnreadable) {
  fs::create_symlink(dir_ / "gone.json", file());
  EXPECT_TRUE(privacy_status());
}

TEST_F(Privacy, EnvironmentOverride) {
  env_.set("MVD_PRIVACY_FILE", "   ");
  EXPECT_EQ(privacy_file_path(), file());

  // The value is used as given, leading space included.
  const std::string raw = " " + (dir_ / "lead.json").string();
  env_.set("MVD_PRIVACY_FILE", raw);
  EXPECT_EQ(privacy_file_path(), fs::path(raw));
}

TEST(LocalUrl, RecognisesThisMachineOnly) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://LocalHost:8080/v1/chat?x#y", true},
      {"https://localhost/", true},
      {"  http://localhost:11434  ", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.2/", true},
      {"http://127.1/", true},
      {"http://0x7f.1/", true},
      {"http://2130706433/", true},
      {"http://[::1]:3000/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user@localhost/", false},
      {"http://:secret@127.0.0.1/", false},
      {"ftp://localhost/", false},
      {"ws://localhost/", false},
      {"localhost:8080", false},
      {"http://localhost./", false},
      {"http://sub.localhost/", false},
      {"http://localhost.example.com/", false},
      {"http://0.0.0.0/", false},
      {"http://192.168.1.20/", false},
      {"http://128.0.0.1/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://127.0.0.1.5/", false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
}

// Node reads URLs by the same standard; its reading of the host decides
// locality for a wider set of inputs.
TEST(LocalUrl, AgreesWithNodesReadingOfTheHost) {
  if (!test::node_available()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node is not installed";
  const std::vector<std::string> inputs = {
      "http://localhost", "HTTP://LOCALHOST:1/", "http://localhost.", "http://localhost..", "http://a.localhost",
      "http://127.1", "http://0x7f.1", "http://0x7F000001", "http://017700000001", "http://0177.1",
      "http://127.0.0.1.", "http://127.000.000.001", "http://127.0.1", "http://126.255.255.255",
      "http://[::1]", "http://[::0:1]", "http://[::ffff:127.0.0.1]", "http://[::127.0.0.1]", "http://[::ffff:7f00:1]",
      "http://%6c%6f%63%61%6c%68%6f%73%74/", "http://l\xc3\xb6calhost/", "http://\xef\xbd\x8c\xef\xbd\x8f"
      "\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
      "http://user:pw@localhost", "http://@localhost", "http://localhost@evil.com/", "http://evil.com@localhost/",
      "https:localhost", "http:\\\\127.0.0.1\\x", "http://127.0.0.1:99999/", "http://[::1]:0/", "http://0x80.1",
      "javascript://localhost/%0aalert(1)", "http://localhost:8080@127.0.0.1/", "http://0.0.0.0", "http://0", "http://127\xe3\x80\x820\xe3\x80\x820\xe3\x80\x821/",
      "http://localhost\xe3\x80\x82/",
  };
  auto answers = test::run_node_map(
      inputs,
      "let u;try{u=new URL(s.trim())}catch(e){return false}"
      "if(u.protocol!=='http:'&&u.protocol!=='https:')return false;"
      "if(u.username!==''||u.password!=='')return false;"
      "const h=u.hostname;if(h==='localhost'||h==='[::1]')return true;"
      "const m=/^(\\d+)\\.\\d+\\.\\d+\\.\\d+$/.exec(h);return !!m&&m[1]==='127'");
  ASSERT_TRUE(answers.has_value()) << "node did not answer for every input";
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(is_local_url(inputs[i]), (*answers)[i].as_bool()) << inputs[i];
}

TEST_F(Privacy, RuntimeCheck) {
  struct Case {
    const char* runtime;
    const char* url;
    bool allowed_when_on;
  };
  const Case cases[] = {
      {"mvd-local-gguf", "https://api.example.com", true},
      {"ollama", "", true},
      {"ollama", "  ", true},
      {"ollama", "http://127.0.0.1:11434", true},
      {"ollama", "http://192.168.0.4:11434", false},
      {"openai-compatible", "", false},
      {"openai-compatible", "http://localhost:8000/v1", true},
      {"openai-compatible", "https://api.example.com/v1", false},
      {"Ollama", "", false},
      {" ollama", "", false},
      {"other", "http://localhost/", false},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(privacy_check_runtime(c.runtime, c.url).ok()) << "mode off: " << c.runtime << " " << c.url;
  ASSERT_TRUE(privacy_set(true).ok());
  for (const Case& c : cases) {
    auto r = privacy_check_runtime(c.runtime, c.url);
    EXPECT_EQ(r.ok(), c.allowed_when_on) << c.runtime << " " << c.url;
    if (!r.ok()) EXPECT_EQ(r.message(), "Mode local uniquement : un fournisseur distant est interdit.");
  }
}

TEST_F(Privacy, OpensOnlyAcceptableLinks) {
  std::vector<std::string> opened;
  auto opener = [&](const std::string& href) -> Result<void> {
    opened.push_back(href);
    return {};
  };
  for (bool mode : {false, true}) {
    ASSERT_TRUE(privacy_set(mode).ok());
    for (const char* refused : {"mailto:a@example.com", "javascript:alert(1)", "http://user:pw@localhost/",
                                "file:///etc/passwd", "example.com", "http://"}) {
      auto r = open_http_link(refused, opener);
      ASSERT_FALSE(r.ok()) << refused;
      EXPECT_EQ(r.message(), "Lien refusé.") << refused;
    }
  }
  EXPECT_TRUE(opened.empty());

  // Mode on: a local link opens in its normalised form, a public one does not.
  ASSERT_TRUE(open_http_link("  HTTP://127.1:8080/a/../b  ", opener).ok());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "http://127.0.0.1:8080/b");
  auto remote = open_http_link("https://example.com/docs", opener);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.message(), "Mode local uniquement : l'ouverture de ce lien est interdite.");

  ASSERT_TRUE(privacy_set(false).ok());
  ASSERT_TRUE(open_http_link("\thttps://Example.com/docs?q=a b\n", opener).ok());
  EXPECT_EQ(opened.back(), "https://example.com/docs?q=a%20b");

  auto broken = open_http_link("https://example.com/", [](const std::string&) -> Result<void> {
    return fail("xdg-open: No such file or directory");
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.message(), "Impossible d'ouvrir le lien.");
}

TEST(ShellOpen, StartsTheProgramWithOneArgumentAndNoShell) {
  test::TempDir dir;
  // A name a shell would split and expand; the program must get it whole.
  const fs::path target = dir / "a b;$(echo x)";
  ASSERT_TRUE(platform::spawn_detached("touch", {target.string()}).ok());
  for (int i = 0; i < 3000 && !fs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(target));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing = platform::spawn_detached("mvd-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("mvd-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace mvd
