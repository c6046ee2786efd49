// The three catalog commands through the real dispatcher (the mvd-ipc tool),
// with the build's trust settings and with --catalog-settings naming a key
// made for the test and the endpoint stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "catalog_store_fixture.hpp"
#include "peers/catalog_endpoint.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

// Runs the mvd-ipc tool as a child process, sends it catalog commands as JSON lines and compares
// its whole answers as text. A test writes a settings file, starts the tool with it and then asks;
// asking before start would use a null process. Replies are queued on the local endpoint before
// the command that fetches them. Check times vary from run to run, so ask reduces them to 0 or 1
// before the comparison.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class CatalogCommandsIpc : public test::CatalogFolderTest {
 protected:
  // The new process is created before the assignment destroys the previous one, so on a second
  // call both exist for a moment.
  void start(std::vector<std::string> options) {
    std::vector<std::string> argv{MVD_IPC_TOOL};
    argv.insert(argv.end(), options.begin(), options.end());
    tool = std::make_unique<test::LineProcess>(argv);
  }
  // The values are joined into the JSON text without escaping, so neither the URL nor the path may
  // hold a quote or a backslash. The file has one fixed name: a second call overwrites the first
  // settings.
  std::string settings_file(const std::string& url, const std::string& ca_file) {
    const fs::path file = dir.path() / "catalog-settings.json";
    test::write_file(file, R"({"public_key_hex":")" + hex_of(signer.trusted_key().public_key) + R"(","url":")" + url +
                               R"(","ca_file":")" + ca_file + R"("})");
    return file.string();
  }
  // The answer's value with its check time replaced by 0, once that time is
  // proven to be not earlier than `since`.
  std::string ask(const std::string& cmd, std::uint64_t since = 0) {
    const auto line = tool->ask(R"({"id":1,"cmd":")" + cmd + R"("})", 20000);
    if (!line) return "<no answer>";
    // Matches only a successful answer to id 1 whose last member is "checked_at". Any other answer
    // is returned whole, so a failed comparison shows what the tool really said.
    static const std::regex answer(R"re(^\{"id":1,"ok":true,"value":(.*"checked_at":)([0-9]+)\}\}$)re");
    std::smatch m;
    if (!std::regex_match(*line, m, answer)) return *line;
    const std::uint64_t at = std::stoull(m[2].str());
    // A time before `since` is a stale one; returning the raw line makes the comparison fail.
    if (at != 0 && at < since) return *line;
    // Zero stays 0 and any other time becomes 1, so the tests can still tell "not checked" from
    // "checked". The first group ends right after the colon, hence the closing brace added here.
    return m[1].str() + (at == 0 ? "0" : "1") + "}";
  }

  std::unique_ptr<test::LineProcess> tool;
  test::TempDir certs;
};

// With no settings given, both refresh commands answer just as the status does: no warning and no
// check time.
TEST_F(CatalogCommandsIpc, TheShippedSettingsAnswerTheBuiltInCatalogAtOnce) {
  start({});
  const std::string bundled =
      R"({"source":"bundled","version":2,"schema":1,"configured":false,"warning":"","checked_at":0})";
  for (const char* cmd : {"catalog_status", "catalog_refresh", "catalog_refresh_if_due"}) EXPECT_EQ(ask(cmd), bundled) << cmd;
  // None of the three commands may create the catalog folder when nothing is configured.
  EXPECT_FALSE(fs::exists(folder()));
}

// One long sequence in which each step relies on the state left by the one before, so the steps
// cannot be reordered.
TEST_F(CatalogCommandsIpc, RefreshesFromTheConfiguredEndpoint) {
  test::CatalogEndpoint endpoint(certs.path());
  start({"--proc-root", "/proc", "--catalog-settings", settings_file(endpoint.base_url() + "/c.json", endpoint.ca_file()),
         "--sys-root", "/sys"});
  // Taken before the first command, so any check the tool records later must be at or after it.
  const std::uint64_t since = *catalog_clock_now();
  auto status = [](const char* source, int version, const char* warning, bool checked) {
    return std::string(R"({"source":")") + source + R"(","version":)" + std::to_string(version) +
           R"(,"schema":1,"configured":true,"warning":")" + warning + R"(","checked_at":)" + (checked ? "1" : "0") + "}";
  };
  EXPECT_EQ(ask("catalog_status"), status("bundled", 2, "", false));

  endpoint.push(PeerReply::text("absent", 404));
  // A failed fetch still records a check time.
  EXPECT_EQ(ask("catalog_refresh_if_due", since), status("bundled", 2, "network", true));
  endpoint.push(PeerReply::json(envelope(4)));
  EXPECT_EQ(ask("catalog_refresh", since), status("remote", 4, "", true));
  // The same catalog is "remote" only in the answer to the refresh that fetched it; afterwards it
  // is read from the store and reported as "lkg".
  EXPECT_EQ(ask("catalog_status", since), status("lkg", 4, "", true));
  EXPECT_EQ(test::read_file(lkg()), envelope(4));
  EXPECT_EQ(ask("catalog_refresh_if_due", since), status("lkg", 4, "", true));  // checked just now
  // One request for the 404 and one for version 4: the refresh that was not due sent nothing.
  EXPECT_EQ(endpoint.request_count(), 2u);

  const std::string newer = envelope(5);
  // One byte changed in the middle spoils the envelope of version 5, so version 4 stays in
  // service, here with an empty warning.
  endpoint.push(PeerReply::json(test::with_byte_changed(newer, newer.size() / 2)));
  EXPECT_EQ(ask("catalog_refresh", since), status("lkg", 4, "", true));
  endpoint.push(PeerReply::json(envelope(3)));
  EXPECT_EQ(ask("catalog_refresh", since), status("lkg", 4, "older", true));
  // 2 MiB is 2097152 bytes; this body is one byte longer and is reported like a network failure.
  endpoint.push(PeerReply::json(std::string(2097153, ' ')));
  EXPECT_EQ(ask("catalog_refresh", since), status("lkg", 4, "network", true));
  endpoint.push(PeerReply::silence());
  EXPECT_EQ(ask("catalog_refresh", since), status("lkg", 4, "timeout", true));
}

// The acceptance floor holds when the stored catalog is read back: a signed
// catalog older than the accepted one, written into the file, is not served.
TEST_F(CatalogCommandsIpc, AStoredCatalogBelowTheFloorIsNotServedAtStart) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> accepted;  // none: no metadata file
    std::uint32_t stored;
    const char* source;
    std::uint32_t served;
  };
  // With version 4 accepted, stored versions 3 and 1 give way to the built-in version 2, while 4
  // and 5 are served. Without metadata the built-in version is the floor, so a stored 1 is not
  // served either.
  for (const Row& row : {Row{"older than the accepted version", 4, 3, "bundled", 2},
                         Row{"far older than the accepted version", 4, 1, "bundled", 2},
                         Row{"older than the built-in catalog, no metadata", std::nullopt, 1, "bundled", 2},
                         Row{"the accepted version", 4, 4, "lkg", 4},
                         Row{"newer than the accepted version", 4, 5, "lkg", 5}}) {
    SCOPED_TRACE(row.name);
    // Removes the metadata of the row before; otherwise the row without metadata would inherit an
    // accepted version of 4.
    fs::remove_all(folder());
    if (row.accepted) put_meta(R"({"accepted_version":)" + std::to_string(*row.accepted) + "}");
    put_lkg(row.stored);
    // Started only once the files are in place, since the test is about what a fresh process reads
    // back. The ".invalid" host never resolves, and only the status is asked.
    start({"--catalog-settings", settings_file("https://catalog.invalid/c.json", "")});
    EXPECT_EQ(ask("catalog_status"), std::string(R"({"source":")") + row.source + R"(","version":)" +
                                         std::to_string(row.served) +
                                         R"(,"schema":1,"configured":true,"warning":"","checked_at":0})");
    EXPECT_EQ(test::read_file(lkg()), envelope(row.stored)) << "the file is left as it is";
  }
}

// A key of the wrong length, a value of the wrong type, an unknown member and text that is not
// JSON must each end the process with code 2, before any command is sent.
TEST_F(CatalogCommandsIpc, ABadSettingsFileStopsTheTool) {
  const fs::path file = dir.path() / "bad.json";
  for (const char* text : {R"({"public_key_hex":"00"})", R"({"url":3})", R"({"other":1})", "not json"}) {
    test::write_file(file, text);
    test::LineProcess bad({MVD_IPC_TOOL, "--catalog-settings", file.string()});
    EXPECT_EQ(bad.wait_exit(10000), 2) << text;
  }
}

}  // namespace
}  // namespace mvd
