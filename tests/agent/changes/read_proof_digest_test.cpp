/*
 * Exercises the SHA-256 digests that tie a recorded read to one version of a file, and the two
 * functions that use them: read_digest_label writes the digest into a note, and
 * read_already_proven compares it with the file as it is now. A file can be named by a plain path
 * or by a WorkspaceFilePath, a root plus a relative path, and only the second form is held beneath
 * its root. Whatever cannot be digested gives an empty optional rather than an error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/changes/read_proof.hpp"
#include "agent/read_proof_fixture.hpp"
#include "platform/process.hpp"

namespace mvd {
namespace {

using test::Workspace;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Runs `work` apart and waits at most `bound` for it: a digest stuck on a
// FIFO fails the test instead of hanging it.
std::optional<std::optional<std::string>> within(std::chrono::seconds bound,
                                                 std::function<std::optional<std::string>()> work) {
  // The detached thread may outlive this call, so it shares ownership of the promise. A future
  // from std::async would not do here, because its destructor waits for the work to end. In the
  // result, an empty outer optional means the time ran out, and an empty inner one means the work
  // finished without a digest.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  std::thread([done, work = std::move(work)] { done->set_value(work()); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(Sha256OfFile, KnownVectors) {
  Workspace ws;
  ws.file("empty.txt", "");
  ws.file("abc.txt", "abc");
  EXPECT_EQ(sha256_of_file(ws.root() + "/empty.txt"), kEmptyDigest);
  EXPECT_EQ(sha256_of_file(ws.root() + "/abc.txt"), kAbcDigest);
  EXPECT_EQ(ws.digest("abc.txt"), kAbcDigest);
}

TEST(Sha256OfFile, LargeSparseFileMatchesSha256sum) {
  Workspace ws;
  const std::string path = ws.root() + "/big.bin";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Some bytes at both ends and in the middle, holes between them.
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 100ll << 20), 6);
    // Extends the file to 200 MiB (209715200 bytes); the tail then fills the last four bytes, from
    // 209715196, without growing it. Holes read back as zeros, so the digest must cover them too.
    ASSERT_EQ(::ftruncate(fd, 200ll << 20), 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (200ll << 20) - 4), 4);
    ::close(fd);
  }
  auto run = platform::run_bounded(platform::ProcessSpec::of("sha256sum", {path}), std::chrono::seconds(120));
  ASSERT_TRUE(run.started) << run.start_error;
  ASSERT_EQ(run.status.exit_code, 0) << run.err;
  ASSERT_GE(run.out.size(), 64u);
  // sha256sum prints 64 hex digits before the file name, so the first 64 characters are the whole
  // digest.
  EXPECT_EQ(sha256_of_file(path), run.out.substr(0, 64));
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so a
// plain open and read loop would hang on either. Each name is tried through both forms of the
// call.
TEST(Sha256OfFile, NoDigestForWhatIsNotARegularFile) {
  Workspace ws;
  ws.fifo("pipe");
  ws.link("pipe_link", "pipe");
  ws.dir("folder");
  ws.link("zero", "/dev/zero");
  const std::string root = ws.root();
  for (const std::string relative : {"pipe", "pipe_link", "folder", "zero", "absent"}) {
    auto plain = within(std::chrono::seconds(20), [&] { return sha256_of_file(root + "/" + relative); });
    ASSERT_TRUE(plain.has_value()) << relative << " blocked";
    EXPECT_EQ(*plain, std::nullopt) << relative;
    auto beneath = within(std::chrono::seconds(20), [&] { return sha256_of_file(WorkspaceFilePath{root, relative}); });
    ASSERT_TRUE(beneath.has_value()) << relative << " blocked";
    EXPECT_EQ(*beneath, std::nullopt) << relative;
  }
  auto device = within(std::chrono::seconds(20), [] { return sha256_of_file(std::string("/dev/zero")); });
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, std::nullopt);
}

TEST(Sha256OfFile, StaysBeneathTheRoot) {
  Workspace ws;
  ws.file("real/inner.txt", "abc");
  // Holds the same three bytes as the file inside, so a digest that leaked out would equal
  // kAbcDigest, and only the location can explain a different result.
  ws.outside_file("secret.txt", "abc");
  ws.link("ext", ws.outside());
  ws.link("secret_link", ws.outside() + "/secret.txt");
  ws.link("inner_link", "real/inner.txt");
  ws.link("inner_absolute", ws.root() + "/real/inner.txt");
  // Links and ".." are not refused as such. What counts is where the path ends up, so even an
  // absolute link is accepted when its target lies under the root.
  EXPECT_EQ(ws.digest("inner_link"), kAbcDigest);
  EXPECT_EQ(ws.digest("inner_absolute"), kAbcDigest);
  EXPECT_EQ(ws.digest("real/../real/inner.txt"), kAbcDigest);
  for (const char* relative : {"ext/secret.txt", "secret_link", "../" "x", "/etc/hostname"})
    EXPECT_EQ(sha256_of_file(WorkspaceFilePath{ws.root(), relative}), std::nullopt) << relative;
  const std::string escape = "../" + std::filesystem::path(ws.outside()).filename().string() + "/secret.txt";
  EXPECT_EQ(sha256_of_file(WorkspaceFilePath{ws.root(), escape}), std::nullopt);
  // The same file reached directly has its digest: only the way out is refused.
  EXPECT_EQ(sha256_of_file(ws.outside() + "/secret.txt"), kAbcDigest);
}

TEST(ReadDigestLabel, NotesTheDigestOrUnread) {
  Workspace ws;
  ws.file("src/a.rs", "abc");
  const WorkspaceFilePath file{ws.root(), "src/a.rs"};
  // On success the text argument is dropped and the file is digested at the moment of the call. On
  // failure the text comes back unchanged.
  EXPECT_EQ(read_digest_label(true, "ignored", file), std::string("sha256=") + kAbcDigest);
  EXPECT_EQ(read_digest_label(false, "read failed: no such file", file), "read failed: no such file");
  // A successful read with no file to digest still gets a label, marked unread. The same happens
  // below once the file has been removed.
  EXPECT_EQ(read_digest_label(true, "", std::nullopt), "sha256=unread");
  ws.remove("src/a.rs");
  EXPECT_EQ(read_digest_label(true, "", file), "sha256=unread");
  EXPECT_EQ(std::string("sha256=unread").size(), 13u);
}

TEST(ReadAlreadyProven, TracesOrPriorReadsOfTheCurrentVersion) {
  Workspace ws;
  ws.file("src/a.rs", "abc");
  // The path is src\a.rs with one backslash; it matches src/a.rs because slashes are unified
  // before comparing.
  const PriorRead prior{"src\\a.rs", kAbcDigest};
  EXPECT_TRUE(read_already_proven(ws.root(), "src/a.rs", {}, {prior}));
  EXPECT_FALSE(read_already_proven(ws.root(), "src/b.rs", {}, {prior}));
  // A later matching prior read still counts after a stale one.
  EXPECT_TRUE(read_already_proven(ws.root(), "src/a.rs", {}, {PriorRead{"src/a.rs", kEmptyDigest}, prior}));
  // A trace counts here even though its note says unread, with no digest compared. A prior read
  // must match the current contents, as the next check shows after "abc" becomes "abcd".
  EXPECT_TRUE(read_already_proven(ws.root(), "src/a.rs", {test::read_trace("src/a.rs", "sha256=unread")}, {}));
  ws.file("src/a.rs", "abcd");
  EXPECT_FALSE(read_already_proven(ws.root(), "src/a.rs", {}, {prior}));
  // A prior path is compared untrimmed.
  ws.file("src/a.rs", "abc");
  EXPECT_FALSE(read_already_proven(ws.root(), "src/a.rs", {}, {PriorRead{" src/a.rs", kAbcDigest}}));
}

TEST(ReadAlreadyProven, APriorReadThroughALinkOutIsNotDigested) {
  Workspace ws;
  ws.outside_file("secret.txt", "abc");
  ws.link("ext", ws.outside());
  // The recorded digest is right for the file's contents, yet the read is not proven, because the
  // link takes the path out of the root.
  EXPECT_FALSE(read_already_proven(ws.root(), "ext/secret.txt", {}, {PriorRead{"ext/secret.txt", kAbcDigest}}));
}

}  // namespace
}  // namespace mvd
