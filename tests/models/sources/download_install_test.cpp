// The checks and the installation of a received model file on real files:
// the install-relative path, the reuse of an installed copy, prefix digests,
// the verification rows, and the move into the store (rename, the copy
// across file systems, a link planted in the store, a short copy).
#include "models/sources/download_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/without_openat2.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::StoreTarget;

// The tests compare whole messages with these texts, accents and typographic apostrophes included,
// so a change of wording has to be made here as well.
constexpr const char* kInvalid = "Identifiant de modèle refusé.";
constexpr const char* kHashText = "Vérification du fichier : l’empreinte ne correspond pas.";
constexpr const char* kInstallText = "Installation : le fichier reçu n’a pas pu être mis en place.";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::string kModel = "GGUF\x03\0\0\0 a tiny model body";

// The accepted path is compared segment by segment, not as one string, so a slash left inside a
// segment would show. The 96-byte owner accepted here and the 97-byte one among the refused rows
// fix the length limit from both sides.
TEST(StoreRelativePath, SegmentRows) {
  const auto good = models::store_relative_path("owner/repo", "sub/model.Q4_K_M.gguf");
  ASSERT_TRUE(good.ok()) << good.message();
  EXPECT_EQ(std::vector<fs::path>(good->begin(), good->end()),
            (std::vector<fs::path>{"owner", "repo", "sub", "model.Q4_K_M.gguf"}));
  EXPECT_EQ(models::to_slash_path(good->generic_string()), "owner/repo/sub/model.Q4_K_M.gguf");
  EXPECT_TRUE(models::store_relative_path(std::string(96, 'a') + "/r", "m.gguf").ok()) << "96 bytes are allowed";

  struct Row {
    std::string repository, file;
  };
  // The fault of a row sits in one half while the other half is valid, so a refusal can be put
  // down to that half. Leading, doubled and trailing slashes stand for empty segments, which are
  // refused rather than collapsed.
  const Row refused[] = {
      {std::string(97, 'a') + "/r", "m.gguf"},
      {"o/r", std::string(97, 'b')},
      {"o/.hidden", "m.gguf"},
      {"o/name.", "m.gguf"},
      {"o/a..b", "m.gguf"},
      {"o/a b", "m.gguf"},
      {"o/a+b", "m.gguf"},
      {"o/é", "m.gguf"},
      {"/o/r", "m.gguf"},
      {"o/r/", "m.gguf"},
      {"o//r", "m.gguf"},
      {"o/r", "/m.gguf"},
      {"o/r", "sub/"},
      {"o/r", "a//m.gguf"},
      {"o/r", ""},
  };
  for (const auto& row : refused) {
    const auto got = models::store_relative_path(row.repository, row.file);
    ASSERT_FALSE(got.ok()) << row.repository << " | " << row.file;
    EXPECT_EQ(got.message(), kInvalid);
  }
}

// Three outcomes are kept apart: an entry when the copy can be reused, a successful result without
// an entry when there is nothing usable, and an error when the digest of a well-formed copy does
// not match.
TEST(ExistingStoreFile, ReusesOnlyAValidCopy) {
  test::TempDir dir;
  const fs::path rel = "o/r/m.gguf";
  auto look = [&](const fs::path& target, std::optional<std::uint64_t> total, std::optional<std::string> digest) {
    return models::existing_store_file(target, "o/r", "m.gguf", rel, total, digest);
  };
  struct Row {
    std::string name;
    std::optional<std::string> content;  // none: nothing there
    std::optional<std::uint64_t> total;
  };
  // None of these is an error: the result stays ok and merely holds no entry. The other-size row
  // asks for one byte more than the file has, while its digest is right, so the size alone rules
  // it out.
  const Row nothing[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"other-size", kModel, kModel.size() + 1},
      {"not-gguf", "GGUX and more bytes", std::nullopt},
      {"short", "GGU", std::nullopt},
  };
  for (const auto& row : nothing) {
    if (row.content) dir.write(row.name, *row.content);
    // The digest of what is there: only the row's own fault refuses it.
    const auto got = look(dir / row.name, row.total, sha256_hex(row.content.value_or("")));
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.message();
    EXPECT_FALSE(got->has_value()) << row.name;
  }
  // A FIFO at the target never blocks the task, and a folder is no copy.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a lookup
  // that opened it that way would hang the test instead of failing it.
  EXPECT_FALSE(look(dir / "fifo", std::nullopt, sha256_hex(""))->has_value());
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(look(dir / "folder", std::nullopt, sha256_hex(""))->has_value());
  // A link to a valid model is not a copy in the store.
  dir.write("real", kModel);
  fs::create_symlink(dir / "real", dir / "link");
  // The digest given is the right one for the bytes behind the link, so nothing but the link
  // itself can be the reason for refusing it.
  EXPECT_FALSE(look(dir / "link", std::nullopt, sha256_hex(kModel))->has_value());

  // Without the hub's digest a copy of the right size is no proof.
  const auto plain = look(dir / "real", kModel.size(), std::nullopt);
  ASSERT_TRUE(plain.ok());
  // The size matches, yet no entry comes back; this is still a success without a value, not an
  // error.
  EXPECT_FALSE(plain->has_value());

  const std::string digest = sha256_hex(kModel);
  const auto checked = look(dir / "real", std::nullopt, digest);
  // Both levels are checked before the double dereference below: the result must be ok, and the
  // optional inside it must hold an entry.
  ASSERT_TRUE(checked.ok() && checked->has_value());
  EXPECT_EQ(**checked, models::downloaded_entry("o/r", "m.gguf", rel, kModel.size(), digest));
  EXPECT_EQ((*checked)->id, "o/r/m.gguf");
  EXPECT_EQ((*checked)->relative_path, "o/r/m.gguf");
  EXPECT_EQ((*checked)->sha256, digest);
  EXPECT_EQ((*checked)->bytes, kModel.size());

  // A wrong digest is an error, unlike the wrong size above, which gave an empty result. The file
  // must survive it, as the read after the message check shows.
  const auto wrong = look(dir / "real", std::nullopt, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.message(), kHashText);
  EXPECT_EQ(dir.read("real"), kModel) << "a mismatching copy is left alone";
}

// The digest covers at most the requested number of bytes from the start of the file. What comes
// back is a running state rather than a finished text, so a caller can go on feeding it.
TEST(HashFilePrefix, CountsAndFailures) {
  test::TempDir dir;
  std::string big(20000, '\0');
  // Since 31 is odd, the low byte of i * 31 takes 256 different values before it repeats.
  // Neighbouring bytes therefore differ, and a prefix cut one byte off gives another digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  dir.write("f", big);
  EXPECT_EQ(models::hash_file_prefix(dir / "f", 0)->hex(), kEmptyDigest);
  EXPECT_EQ(models::hash_file_prefix(dir / "f", 9000)->hex(), sha256_hex(big.substr(0, 9000)));
  // Asking for 25000 bytes of a 20000-byte file is no failure: hashing stops at the end of the
  // file.
  EXPECT_EQ(models::hash_file_prefix(dir / "f", big.size() + 5000)->hex(), sha256_hex(big)) << "whole file";
  // The state stays open for the bytes that follow.
  auto state = models::hash_file_prefix(dir / "f", 100);
  // The first 100 bytes came from the file and the other 19900 come from memory; the digest must
  // equal that of the 20000 bytes taken in one go.
  state->update(std::string_view(big).substr(100));
  EXPECT_EQ(state->hex(), sha256_hex(big));
  // A missing file and a folder fail with the same short text, so a caller cannot tell the two
  // apart by the message.
  for (const fs::path bad : {dir / "none", dir.path()}) {
    const auto got = models::hash_file_prefix(bad, 10);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.message(), "Échec");
  }
}

TEST(VerifyDownload, FirstFailureWins) {
  test::TempDir dir;
  dir.write("model", kModel);
  dir.write("three", "GGU");
  dir.write("lower", "gguf and the rest");
  const std::string good = sha256_hex(kModel);
  // The size and digest are those of the received bytes as the caller states them; total and
  // expected are what they are held against, and either may be absent.
  struct Row {
    std::string name;
    std::uint64_t size;
    std::optional<std::uint64_t> total;
    std::string digest;
    std::optional<std::string> expected;
    std::string text;  // empty: accepted
  };
  const std::string size = "Vérification du fichier : la taille reçue ne correspond pas.";
  const std::string read = "Vérification du fichier : lecture impossible.";
  // A total of 0 is a real value and not "unknown", so it contradicts a file that has bytes; a
  // received size of 0 is refused even without a total. The three-byte file agrees with its total
  // and then fails at reading. The last row gives 63 characters of the right digest, which shows
  // that a matching beginning is not enough.
  const Row rows[] = {
      {"model", kModel.size(), kModel.size(), good, good, ""},
      {"model", kModel.size(), std::nullopt, good, std::nullopt, ""},
      {"model", kModel.size(), std::nullopt, "", std::nullopt, ""},
      {"model", 0, std::nullopt, good, std::nullopt, size},
      {"model", kModel.size(), 0, good, std::nullopt, size},
      {"model", kModel.size(), kModel.size() - 1, good, std::nullopt, size},
      {"three", 3, 3, "", std::nullopt, read},
      {"none", 10, 10, "", std::nullopt, read},
      {"lower", 17, std::nullopt, "", std::nullopt, "Vérification du fichier : en-tête GGUF refusé."},
      {"model", kModel.size(), std::nullopt, good, std::string(64, 'a'), kHashText},
      {"model", kModel.size(), std::nullopt, good, good.substr(0, 63), kHashText},
  };
  for (const auto& row : rows) {
    const auto got = models::verify_download(dir / row.name, row.size, row.total, row.digest, row.expected);
    if (row.text.empty()) {
      EXPECT_TRUE(got.ok()) << row.name << ": " << got.message();
    } else {
      ASSERT_FALSE(got.ok()) << row.name << " size " << row.size;
      EXPECT_EQ(got.message(), row.text) << row.name;
    }
  }
  EXPECT_EQ(dir.read("model"), kModel) << "a failed check deletes nothing";
}

// The store root is only named here, not created. The EBUSY test never creates it, so it relies on
// the installation making the root as well as the folders below. Root and relative path stay
// separate in the target, which lets links below the root be refused.
class InstallPart : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root() const { return dir / "store"; }
  StoreTarget target() const { return {root(), "owner/repo/sub/m.gguf"}; }
};

TEST_F(InstallPart, RenamesIntoPlaceReplacingAFormerFile) {
  dir.write("m.gguf.part", kModel);
  fs::create_directories(root() / "owner/repo/sub");
  // The former content differs from the model, so the read after the installation proves a
  // replacement and not a file left as it was.
  test::write_file(root() / "owner/repo/sub/m.gguf", "former");
  ASSERT_TRUE(models::install_part(dir / "m.gguf.part", target()).ok());
  EXPECT_EQ(test::read_file(target().path()), kModel);
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));
  // Folders that do not exist yet are made.
  dir.write("n.part", kModel);
  ASSERT_TRUE(models::install_part(dir / "n.part", StoreTarget{root(), "a/b/c/n.gguf"}).ok());
  EXPECT_EQ(test::read_file(root() / "a/b/c/n.gguf"), kModel);
}

TEST_F(InstallPart, AnotherFileSystemGoesThroughAFlushedCopy) {
  fs::path source;
  models::InstallSeams seams;
  struct stat shm {}, here {};
  std::optional<test::TempDir> shm_dir;
  // The device numbers are compared after both stat calls have succeeded, so they are never read
  // from a failed call. Where /dev/shm is absent, not writable or on the same device, the seam
  // below plays the part of the second file system.
  const bool other_device = ::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &here) == 0 &&
                            shm.st_dev != here.st_dev && ::access("/dev/shm", W_OK) == 0;
  std::atomic<int> renames = 0;
  if (other_device) {
    source = fs::path("/dev/shm") / ("mvd-install-" + std::to_string(::getpid()) + ".part");
  } else {
    source = dir / "m.gguf.part";
    seams.rename_into = [&](const char*, int, const char*) {
      ++renames;
      errno = EXDEV;
      return -1;
    };
  }
  test::write_file(source, kModel);
  // A stale copy from an earlier run is replaced, never written through.
  fs::create_directories(root() / "owner/repo/sub");
  test::write_file(root() / "owner/repo/sub/m.gguf.copy", "stale");
  const auto got = models::install_part(source, target(), &seams);
  std::error_code ec;
  // The removal comes before the assertion that can leave the test, so a failed installation does
  // not leave its source behind in /dev/shm.
  fs::remove(source, ec);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(test::read_file(target().path()), kModel);
  EXPECT_FALSE(fs::exists(root() / "owner/repo/sub/m.gguf.copy"));
  EXPECT_FALSE(ec) << "the source was deleted after the copy";
  // The seam is installed in the simulated case only; on a real second device the counter stays at
  // 0. A count of 1 also shows that putting the finished copy in place does not pass through this
  // seam, which would have refused it.
  if (!other_device) EXPECT_EQ(renames.load(), 1) << "EXDEV goes to the copy at once";
}

TEST_F(InstallPart, OtherRenameErrorsAreTriedSixTimesThenCopied) {
  dir.write("m.gguf.part", kModel);
  int renames = 0;
  models::InstallSeams seams;
  // EBUSY may pass, so the rename is tried again, whereas EXDEV went to the copy after one
  // attempt. The seam never succeeds, so the file can reach its target through the copy alone.
  seams.rename_into = [&](const char*, int, const char*) {
    ++renames;
    errno = EBUSY;
    return -1;
  };
  ASSERT_TRUE(models::install_part(dir / "m.gguf.part", target(), &seams).ok());
  EXPECT_EQ(renames, 6);
  EXPECT_EQ(test::read_file(target().path()), kModel);
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));
}

TEST_F(InstallPart, ALinkInTheStoreNeverLeadsOutside) {
  dir.write("m.gguf.part", kModel);
  fs::create_directories(root());
  fs::create_directories(dir / "outside/repo/sub");
  // The folder behind the link already has repo/sub, so a path resolved through it would find the
  // folders it needs and the write would succeed. The refusal must come from the link and not from
  // a missing folder.
  fs::create_directory_symlink(dir / "outside", root() / "owner");
  const auto got = models::install_part(dir / "m.gguf.part", target());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), kInstallText);
  EXPECT_TRUE(fs::is_empty(dir / "outside/repo/sub")) << "nothing written through the link";
  EXPECT_EQ(dir.read("m.gguf.part"), kModel);
  // A link deeper down is refused the same way, by the copy as well.
  fs::remove(root() / "owner");
  // The owner segment is now a real folder and the link sits one level below, so checking just the
  // first segment would not be enough.
  fs::create_directories(root() / "owner");
  fs::create_directory_symlink(dir / "outside", root() / "owner/repo");
  EXPECT_EQ(models::install_by_copy(dir / "m.gguf.part", target()).message(), kInstallText);
  EXPECT_TRUE(fs::is_empty(dir / "outside/repo/sub"));
}

// Where openat2 is refused (an older kernel, a container's filter), the
// folders below the root are still made and entered one by one, and a link
// among them is still refused.
TEST_F(InstallPart, WithoutOpenat2TheFileStillGoesInAndLinksStayRefused) {
  fs::create_directories(dir / "outside/repo");
  for (const int answer : {ENOSYS, EPERM}) {
    SCOPED_TRACE(answer);
    // Each errno gets its own store and source. With a shared store the second pass would find the
    // folders of the first and no longer test that they are made.
    const fs::path store = dir / ("store-" + std::to_string(answer));
    const fs::path source = dir / ("m-" + std::to_string(answer) + ".part");
    test::write_file(source, kModel);
    fs::create_directories(store);
    fs::create_directory_symlink(dir / "outside", store / "linked");
    // The linked attempt runs first and uses the same source as the good one, so a refusal that
    // consumed the source would make the second installation fail. The outcome leaves the callback
    // as text, empty for success, and is checked outside it.
    const std::string text = test::run_without_openat2(answer, [&] {
      const auto linked = models::install_part(source, StoreTarget{store, "linked/repo/m.gguf"});
      if (linked.ok() || linked.message() != kInstallText) return "through a link: " + linked.message();
      const auto got = models::install_part(source, StoreTarget{store, "owner/repo/sub/m.gguf"});
      return got.ok() ? std::string() : got.message();
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(test::read_file(store / "owner/repo/sub/m.gguf"), kModel);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::is_empty(dir / "outside/repo")) << "nothing written through the link";
  }
}

TEST_F(InstallPart, AShortCopyIsRemovedAndTheSourceKept) {
  dir.write("m.gguf.part", kModel);
  models::InstallSeams seams;
  // The hook shortens the copy to 3 bytes through its open descriptor, after the bytes were
  // written. The loss has to be noticed before the copy takes the target's name, otherwise the
  // store would hold a cut model.
  seams.after_copy = [](int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); };
  const auto got = models::install_by_copy(dir / "m.gguf.part", target(), &seams);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), kInstallText);
  EXPECT_EQ(got.error().code, "hf.fail.install");
  EXPECT_FALSE(fs::exists(root() / "owner/repo/sub/m.gguf.copy"));
  EXPECT_FALSE(fs::exists(target().path()));
  EXPECT_EQ(dir.read("m.gguf.part"), kModel);
}

// A disk that is full when the file goes in: the refusal is coded as a
// full disk, its words still the installation's with the system's cause.
TEST_F(InstallPart, AFullDiskIsCodedAsOne) {
  dir.write("m.gguf.part", kModel);
  models::InstallSeams seams;
  seams.rename_into = [](const char*, int, const char*) {
    errno = ENOSPC;
    return -1;
  };
  // The rename fails with ENOSPC and the copy that follows is cut short, so both ways in fail. The
  // cut itself reports no disk error, so the full disk has to be remembered from the rename.
  seams.after_copy = [](int fd) { ASSERT_EQ(::ftruncate(fd, 3), 0); };
  const auto got = models::install_part(dir / "m.gguf.part", target(), &seams);
  ASSERT_FALSE(got.ok());
  // The system's cause follows the fixed sentence, so the beginning is compared here and not the
  // whole message. The code is what separates this case from the plain short copy, which gave
  // hf.fail.install.
  EXPECT_TRUE(got.message().starts_with(std::string(kInstallText))) << got.message();
  EXPECT_NE(got.message().find(std::strerror(ENOSPC)), std::string::npos) << got.message();
  EXPECT_EQ(got.error().code, "hf.disk");
  EXPECT_EQ(dir.read("m.gguf.part"), kModel) << "the received bytes stay";
}

}  // namespace
}  // namespace mvd
