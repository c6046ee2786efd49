// The agent's remote reads against a real sshd behind the SFTP tap: line
// ranges and their argument rules, the byte and name limits (and what was
// asked of the server for them), paths and links that leave the root, and
// special files that must not hold the server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "remote/connect_sessions/connect_fixture.hpp"
#include "remote/ssh/remote_reads.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both messages are compared as whole strings, so a path refused for leaving the root can't pass
// for one that merely fails to read.
constexpr const char* kOutside = "Ce chemin sort du dossier distant.";
constexpr const char* kReadFailed = "Lecture distante impossible.";

std::string eleven_lines() {
  std::string out;
  for (int i = 1; i <= 11; ++i) out += "ligne " + std::to_string(i) + "\n";
  return out;
}

// Request types the tap logged ("request T"), and the READ lengths.
struct TapLog {
  // In the order they were logged, one entry per request, repeats kept.
  std::vector<int> requests;
  // Summed over all READs, so a file fetched in several chunks is counted whole.
  std::uint64_t read_bytes = 0;
};
// Parses what the log gained after byte offset `from`, which callers take before the read under
// test. With "request 3", "read 100" and "read 50" in that part, the result holds the one request
// 3 and 150 bytes.
TapLog tap_since(const std::string& log, std::size_t from) {
  TapLog out;
  // substr throws when its start lies past the end of the string. The min turns a log shorter than
  // `from` into an empty result instead.
  std::istringstream in(log.substr(std::min(from, log.size())));
  std::string word;
  std::uint64_t n = 0;
  // The log is read as pairs of a word and an unsigned number, and parsing stops at the first pair
  // that doesn't fit. Pairs with another word are consumed and ignored.
  while (in >> word >> n) {
    if (word == "request") out.requests.push_back(static_cast<int>(n));
    if (word == "read") out.read_bytes += n;
  }
  return out;
}
bool has_request(const TapLog& log, int type) {
  return std::find(log.requests.begin(), log.requests.end(), type) != log.requests.end();
}
// Packet type numbers of the SFTP protocol, as the tap logs them after "request".
constexpr int kOpen = 3, kOpenDir = 11;

class RemoteReads : public test::ConnectFixture {
 protected:
  void SetUp() override {
    test::ConnectFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so control
    // still arrives here. The lines below need the running sshd and must not go on without it.
    if (IsSkipped() || HasFatalFailure()) return;
    root = sshd->remote_tree() / "ws";
    fs::create_directories(root / "src");
    test::write_file(root / "eleven.txt", eleven_lines());
    // The carriage returns tell the two read tools apart: read_file must give them back,
    // read_range must drop them.
    test::write_file(root / "crlf.txt", "un\r\ndeux\r\n");
    // Larger than the 262,144 bytes that a read keeps, so it has to be cut.
    test::write_file(root / "big.bin", std::string(300'000, 'x'));
    test::write_file(root / "src" / "notes.txt", "notes du projet\n");
    // Written out of alphabetical order, so that a listing in creation order would not match the
    // sorted names expected.
    test::write_file(root / "src" / "b.txt", "b");
    test::write_file(root / "src" / "a.txt", "a");
    // One folder on each side of the listing limit: 300 names fit and 301 are cut to 300 with the
    // truncated flag set.
    for (int n : {300, 301}) {
      const fs::path folder = root / ("d" + std::to_string(n));
      fs::create_directory(folder);
      for (int i = 0; i < n; ++i) test::write_file(folder / ("f" + std::to_string(i)), "");
    }
    // The first two links leave the root, one to a file and one to a folder. The third is relative
    // and resolves to a file inside the root, so it must stay readable.
    fs::create_symlink("/etc/passwd", root / "passwd-link");
    fs::create_symlink("/etc", root / "etc-link");
    fs::create_symlink("src/notes.txt", root / "inner-link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    // This link sits beside the root, not in it, so it doesn't appear in listings of the root. It
    // gives a second path to the same folder.
    fs::create_symlink(root, sshd->remote_tree() / "root-link");
  }

  // Runs one read tool with the arguments given as JSON text. An empty `remote_root` stands for
  // the fixture's own root. Arguments that don't parse are recorded as a test failure and replaced
  // by a default value, so the failed parse result is never dereferenced.
  Result<workspace::WorkspaceToolResult> read(const std::string& tool, const std::string& arguments,
                                              const std::string& remote_root = "") {
    SshProfile p = key_profile("reads");
    p.remote_root = remote_root.empty() ? root.string() : remote_root;
    auto args = json::parse(arguments);
    EXPECT_TRUE(args.ok()) << arguments;
    return run_remote_workspace_read(p, platform::SecretText(), tool, args.ok() ? *args : json::Value());
  }

  fs::path root;
};

TEST_F(RemoteReads, FilesRangesAndListings) {
  struct Row {
    const char* tool;
    const char* args;
    std::string text;
    // For the two read tools this is the path asked for, with "./" and doubled slashes removed.
    // For listings it is the sorted names inside the folder, without the folder's path.
    std::vector<std::string> files;
    bool truncated = false;
  };
  const Row rows[] = {
      {"read_range", R"({"path":"eleven.txt","start_line":10,"end_line":12})", "10:ligne 10\n11:ligne 11", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":5})", "5:ligne 5", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt"})", "1:ligne 1", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":8,"end_line":3})", "", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":"5","end_line":2})", "1:ligne 1\n2:ligne 2", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":-5})", "1:ligne 1", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":2.5})", "1:ligne 1", {"eleven.txt"}},
      {"read_range", R"({"path":"eleven.txt","start_line":11,"end_line":40})", "11:ligne 11", {"eleven.txt"}},
      {"read_range", R"({"path":"crlf.txt","start_line":1,"end_line":2})", "1:un\n2:deux", {"crlf.txt"}},
      {"read_file", R"({"path":"crlf.txt"})", "un\r\ndeux\r\n", {"crlf.txt"}},
      {"read_file", R"({"path":"src/notes.txt"})", "notes du projet\n", {"src/notes.txt"}},
      {"read_file", R"({"path":"./src//notes.txt"})", "notes du projet\n", {"src/notes.txt"}},
      // A link that stays inside the root is followed; the name asked for is shown.
      {"read_file", R"({"path":"inner-link"})", "notes du projet\n", {"inner-link"}},
      {"list_workspace", R"({"path":"src"})", "", {"a.txt", "b.txt", "notes.txt"}},
      {"search_files", R"({"path":"d300"})", "", {}, false},
      {"find_text", R"({"path":"d301"})", "", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.args);
    auto r = read(row.tool, row.args);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->tool, row.tool);
    EXPECT_TRUE(r->ok);
    EXPECT_FALSE(r->executed);
    EXPECT_FALSE(r->mutated);
    // The reason is the same for all the tools, file reads included.
    EXPECT_EQ(r->reason, "workspace listing is read-only");
    EXPECT_EQ(r->text, row.text);
    // Only the two large folders have "d30" in their arguments. They are checked by count and
    // order, in place of a table of 300 names. The order is that of strings, so f10 comes before
    // f2.
    if (std::string(row.args).find("d30") != std::string::npos) {
      EXPECT_EQ(r->files.size(), 300u);
      EXPECT_TRUE(std::is_sorted(r->files.begin(), r->files.end()));
    } else {
      EXPECT_EQ(r->files, row.files);
    }
    EXPECT_EQ(r->truncated, row.truncated);
    EXPECT_TRUE(r->matches.empty());
  }
}

TEST_F(RemoteReads, ALongFileIsCutAndNoMoreIsAskedFor) {
  // Everything logged before this point, by the connection of an earlier read for instance, is
  // left out of the sums below.
  const std::size_t from = sshd->tap_log_text().size();
  auto r = read("read_file", R"({"path":"big.bin"})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->text, std::string(262'144, 'x'));
  EXPECT_TRUE(r->truncated);
  const TapLog tap = tap_since(sshd->tap_log_text(), from);
  // Together the two bounds admit only 262,145 bytes: the limit plus one. The extra byte shows
  // that the file goes on, without asking for the rest of the 300,000.
  EXPECT_GT(tap.read_bytes, 262'144u);
  EXPECT_LE(tap.read_bytes, 262'145u);

  // Only lines inside the kept bytes can be numbered.
  test::write_file(root / "long-lines.txt", std::string(262'140, 'y') + "\nabcdefgh\nfin\n");
  r = read("read_range", R"({"path":"long-lines.txt","start_line":2,"end_line":3})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->text, "2:abc");
  EXPECT_TRUE(r->truncated);
}

// Refused reads: the error, and no OPEN or OPENDIR of what was refused.
TEST_F(RemoteReads, PathsAndLinksOutOfTheRootOpenNothing) {
  struct Row {
    const char* tool;
    const char* args;
    const char* error;
  };
  // The second row enters a real folder before it climbs out, and "etc-link/hostname" has its link
  // in the middle of the path. A missing or non-string path, a folder given to read_file, an
  // absent file and a file given to list_workspace get the other message.
  const Row rows[] = {
      {"read_file", R"({"path":"../x"})", kOutside},
      {"read_file", R"({"path":"src/../../etc/passwd"})", kOutside},
      {"read_file", R"({"path":"/etc/passwd"})", kOutside},
      {"read_file", R"({"path":"passwd-link"})", kOutside},
      {"read_range", R"({"path":"passwd-link"})", kOutside},
      {"read_file", R"({"path":"etc-link/hostname"})", kOutside},
      {"list_workspace", R"({"path":"etc-link"})", kOutside},
      {"read_file", "{}", kReadFailed},
      {"read_file", R"({"path":7})", kReadFailed},
      {"read_file", R"({"path":"src"})", kReadFailed},
      {"read_file", R"({"path":"absent.txt"})", kReadFailed},
      {"list_workspace", R"({"path":"eleven.txt"})", kReadFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + row.args);
    // Taken anew for each row, so the requests of one row are not charged to the next.
    const std::size_t from = sshd->tap_log_text().size();
    auto r = read(row.tool, row.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), row.error);
    const TapLog tap = tap_since(sshd->tap_log_text(), from);
    // The message alone would not show this: a read could open the target, notice the problem and
    // then refuse. The type and the link target must be known before any open.
    EXPECT_FALSE(has_request(tap, kOpen));
    EXPECT_FALSE(has_request(tap, kOpenDir));
  }
  // The root listing leaves the links' targets alone: names only.
  auto listing = read("list_workspace", "{}");
  // Without a path, list_workspace takes the root itself, whereas read_file with the same empty
  // arguments fails.
  ASSERT_TRUE(listing.ok()) << listing.message();
  EXPECT_NE(std::find(listing->files.begin(), listing->files.end(), "etc-link"), listing->files.end());
}

TEST_F(RemoteReads, AFifoFailsAtOnce) {
  const std::size_t from = sshd->tap_log_text().size();
  const auto start = Clock::now();
  auto r = read("read_file", R"({"path":"fifo"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), kReadFailed);
  // Refused on its type: an OPEN would block the server on the FIFO.
  EXPECT_FALSE(has_request(tap_since(sshd->tap_log_text(), from), kOpen));
  // Measured on the steady clock, so a change of the system time doesn't affect it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // The server still serves the next read.
  EXPECT_TRUE(read("read_file", R"({"path":"src/notes.txt"})").ok());
}

TEST_F(RemoteReads, ARootThatIsALinkReads) {
  // Paths under this root resolve to places under "ws", not under "root-link". The root has to be
  // resolved as well before the two are compared, or each file in it would seem to be outside.
  const std::string linked = (sshd->remote_tree() / "root-link").string();
  auto r = read("read_file", R"({"path":"src/notes.txt"})", linked);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->text, "notes du projet\n");
  // The name shown stays relative to the root and holds no trace of the link or its target.
  EXPECT_EQ(r->files, std::vector<std::string>{"src/notes.txt"});
  r = read("list_workspace", R"({"path":"src"})", linked);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->files, (std::vector<std::string>{"a.txt", "b.txt", "notes.txt"}));
  // Its links out still lead nowhere.
  EXPECT_EQ(read("read_file", R"({"path":"passwd-link"})", linked).message(), kOutside);
}

// The profile is built by hand, since read() offers no way to change the trusted fingerprint.
TEST_F(RemoteReads, AConnectionThatFailsIsTheError) {
  SshProfile p = key_profile("reads");
  p.remote_root = root.string();
  p.trusted_fingerprint = sshd->other_host_fingerprint();
  auto r = run_remote_workspace_read(p, platform::SecretText(), "read_file", *json::parse(R"({"path":"eleven.txt"})"));
  ASSERT_FALSE(r.ok());
  // The connection's own message comes through unchanged, not the general text for a failed read.
  EXPECT_EQ(r.message(), "L’identité du serveur a changé.");
}

TEST(RemoteLineRanges, NumberedLines) {
  struct Row {
    const char* text;
    // Line numbers count from 1 and both ends are included.
    std::uint64_t start, end;
    const char* out;
  };
  const Row rows[] = {
      {"a\nb\nc\n", 1, 3, "1:a\n2:b\n3:c"}, {"a\nb\nc", 2, 9, "2:b\n3:c"}, {"a\n\nc\n", 0, 2, "1:a\n2:"},
      {"a\r\nb\r", 1, 2, "1:a\n2:b\r"},     {"a\n", 2, 2, ""},             {"", 1, 1, ""},
      {"a\nb\n", 0, 0, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(numbered_line_range(row.text, row.start, row.end), row.out) << row.text;
}

}  // namespace
}  // namespace mvd
