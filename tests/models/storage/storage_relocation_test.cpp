// Moving one unknown model file into the model store root on real trees:
// the order of the refusals, references through other spellings, and a
// rename that never replaces a file, even one that appears at the last
// moment or on a file system without RENAME_NOREPLACE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "models/storage/migration_state.hpp"
#include "models/storage/storage_relocation.hpp"
#include "platform/disk_space.hpp"
#include "store_fixture.hpp"
#include "support/without_openat2.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::storage_relocate_model;

class RelocationTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    env.set("HOME", (dir / "home").string()).unset("USERPROFILE");
    // The first root is the destination of the moves, and it must exist before a test places files
    // or asks for a move.
    fs::create_directories(root_a());
  }
  // The seams, the free-space reader and the migration status are process-wide, so a value left
  // behind would change the outcome of later tests in the same binary.
  void TearDown() override {
    models::set_relocation_seams({});
    platform::set_disk_free_reader({});
    models::set_migration_status(false, "", 0, 0);
    StoreFixture::TearDown();
  }
  // Folds success and refusal into one string, "ok:" plus the new path or the bare message, so
  // that a table can compare both with a single expectation.
  std::string answer(const std::string& source, bool confirm = true) {
    auto got = storage_relocate_model(source, confirm);
    return got.ok() ? "ok:" + got.value() : got.message();
  }
};

TEST_F(RelocationTest, RefusalsInOrder) {
  const fs::path b = root_b();
  put(b / "m.gguf", "model");
  put(b / "indexed.gguf", "model");
  index(root_b(), entry("local:indexed.gguf", "indexed.gguf", "local"));
  put(b / "\xff.gguf", "model");
  put(dir / "outside" / "o.gguf", "outside");
  // The link itself lies inside a configured root but leads outside, and it gets the same refusal
  // as the outside file named directly.
  fs::create_symlink(dir / "outside" / "o.gguf", b / "link.gguf");
  put(b / "served.gguf", "model");
  put(fs::path(root_a()) / "taken.gguf", "already here");
  put(b / "sub" / "taken.gguf", "model");
  // canonical() needs the file to exist, so this comes after put. The callback compares text
  // exactly and therefore matches only the resolved path.
  const std::string served = fs::canonical(b / "served.gguf").string();
  models::install_store_neighbours(
      {.instance_holds_model_file = [served](std::string_view f) { return f == served; }});
  // Where a source has several grounds for refusal, the row shows which one wins: an empty source
  // without confirmation is answered "confirmation", not with the location message.
  const struct {
    std::string source;
    bool confirm;
    std::string expected;
  } rows[] = {
      {"", false, "confirmation"},
      {(b / "m.gguf").string(), false, "confirmation"},
      {"models/m.gguf", true, "hors emplacement MVD ou lien"},
      {(dir / "outside" / "o.gguf").string(), true, "hors emplacement MVD ou lien"},
      {(b / "link.gguf").string(), true, "hors emplacement MVD ou lien"},
      {(b / "absent.gguf").string(), true, "hors emplacement MVD ou lien"},
      {(b / "sub").string(), true, "hors emplacement MVD ou lien"},
      {(b / "served.gguf").string(), true, "Arrêtez d’abord le modèle."},
      {(b / "indexed.gguf").string(), true,
       "Ce fichier est référencé. Utilisez le déplacement complet dans les paramètres de stockage."},
      {(b / "\xff.gguf").string(), true, "introuvable"},
      {(b / "sub" / "taken.gguf").string(), true, "destination occupée"},
  };
  // The rows can share one tree because a refusal changes nothing on disk, which the reads below
  // confirm.
  for (const auto& row : rows) EXPECT_EQ(answer(row.source, row.confirm), row.expected) << row.source;
  for (const char* name : {"m.gguf", "indexed.gguf", "served.gguf", "sub/taken.gguf"})
    EXPECT_EQ(test::read_file(b / name), "model") << name;
  EXPECT_EQ(test::read_file(fs::path(root_a()) / "taken.gguf"), "already here");
}

TEST_F(RelocationTest, BusyStoreRefusesBeforeLookingAtTheSource) {
  put(fs::path(root_b()) / "m.gguf", "model");
  // The second source lies outside the roots and would normally get the location message. Getting
  // the busy message instead shows that the busy check runs first.
  for (const std::string source : {(fs::path(root_b()) / "m.gguf").string(), std::string("/etc/passwd")}) {
    models::install_store_neighbours({.download_idle = [] { return false; }});
    EXPECT_EQ(answer(source), "téléchargement ou déplacement en cours") << source;
    // Each busy condition is cleared before the next is set, so each one must cause the refusal by
    // itself.
    models::install_store_neighbours({});
    models::set_migration_status(true, "moving", 0, 1);
    EXPECT_EQ(answer(source), "téléchargement ou déplacement en cours") << source;
    models::set_migration_status(false, "", 0, 0);
    {
      // The scope marks a move as running for as long as the object lives; the block ends it
      // before the next source is tried.
      models::StorageMoveScope move;
      EXPECT_EQ(answer(source), "téléchargement ou déplacement en cours") << source;
    }
  }
  EXPECT_EQ(test::read_file(fs::path(root_b()) / "m.gguf"), "model");
}

TEST_F(RelocationTest, AnUnknownFileOfAnotherRootMovesIntoTheStoreRoot) {
  put(fs::path(root_b()) / "deep" / "m.gguf", "weights");
  // A stale text that names nothing on disk does not hold the file back.
  test::write_file(dir / "data" / "model-placement.json", R"({"m":")" + root_b() + R"(/gone/m.gguf"})");
  // The subfolder is not carried over: deep/m.gguf lands directly in the store root as m.gguf.
  EXPECT_EQ(answer(root_b() + "/deep/m.gguf"), "ok:" + root_a() + "/m.gguf");
  EXPECT_EQ(test::read_file(fs::path(root_a()) / "m.gguf"), "weights");
  EXPECT_FALSE(fs::exists(fs::path(root_b()) / "deep" / "m.gguf"));
  // Asked again for the file where it now lies: its path, nothing moves.
  EXPECT_EQ(answer(root_a() + "//m.gguf"), "ok:" + root_a() + "/m.gguf");
  EXPECT_EQ(test::read_file(fs::path(root_a()) / "m.gguf"), "weights");
}

// Where openat2 is refused (an older kernel, a container's filter), the
// folders are opened through no link one name at a time: the move happens.
TEST_F(RelocationTest, AMoveGoesThroughWithoutOpenat2) {
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    // The error number is part of the name, since the second pass would otherwise find its
    // destination occupied by the first pass's file.
    const std::string name = "m" + std::to_string(refusal) + ".gguf";
    put(fs::path(root_b()) / "deep" / name, "weights");
    const std::string text = test::run_without_openat2(refusal, [&] {
      const std::string got = answer(root_b() + "/deep/" + name);
      // Success gives an empty text and a refusal gives its message, so a failing comparison
      // prints the reason.
      return got == "ok:" + root_a() + "/" + name ? std::string() : got;
    });
    EXPECT_EQ(text, "");
    EXPECT_EQ(test::read_file(fs::path(root_a()) / name), "weights");
    EXPECT_FALSE(fs::exists(fs::path(root_b()) / "deep" / name));
  }
}

TEST_F(RelocationTest, AProjectorOfTheVisionRootGoesToTheModelRoot) {
  put(fs::path(vision()) / "mmproj-x.gguf", "proj");
  // The mmproj prefix does not matter here: the destination is the model root, even for a file
  // already in the vision root.
  EXPECT_EQ(answer(vision() + "/mmproj-x.gguf"), "ok:" + root_a() + "/mmproj-x.gguf");
  EXPECT_EQ(test::read_file(fs::path(root_a()) / "mmproj-x.gguf"), "proj");
}

TEST_F(RelocationTest, AFileNamedByAStateFileThroughAnotherSpellingStays) {
  put(fs::path(root_b()) / "sub" / "r.gguf", "weights");
  fs::create_directories(dir / "alias");
  fs::create_symlink(fs::path(root_b()) / "sub", dir / "alias" / "sub");
  // Each document the storage move rewrites holds the file back: a
  // relocation would leave it naming a file that is gone.
  for (const char* document : {"model-placement.json", "agent-presets.json", "model-companions.json"})
    for (const std::string named : {root_b() + "/./sub//r.gguf", (dir / "alias" / "sub" / "r.gguf").string()}) {
      test::write_file(dir / "data" / document, R"({"roles":[{"file":")" + named + R"("}]})");
      EXPECT_EQ(answer(root_b() + "/sub/r.gguf"),
                "Ce fichier est référencé. Utilisez le déplacement complet dans les paramètres de stockage.")
          << document << " " << named;
      // Removed after each round, so the next refusal can come only from the document then being
      // tested.
      fs::remove(dir / "data" / document);
    }
  EXPECT_EQ(test::read_file(fs::path(root_b()) / "sub" / "r.gguf"), "weights");
}

TEST_F(RelocationTest, TooLittleFreeSpaceLeavesTheFile) {
  put(fs::path(root_b()) / "m.gguf", "weights");
  // The content "weights" is 7 bytes long. With 6 bytes free the move is refused, and with exactly
  // 7 it goes through, so no extra margin is required.
  platform::set_disk_free_reader([](const fs::path&) -> std::optional<std::uint64_t> { return 6; });
  EXPECT_EQ(answer(root_b() + "/m.gguf"), "espace insuffisant");
  platform::set_disk_free_reader([](const fs::path&) -> std::optional<std::uint64_t> { return 7; });
  EXPECT_EQ(answer(root_b() + "/m.gguf"), "ok:" + root_a() + "/m.gguf");
}

TEST_F(RelocationTest, AnotherFileSystemRefusesTheMoveAndKeepsTheFile) {
  // A root on /dev/shm is another device when the scratch folder is not a
  // tmpfs; elsewhere the rename's cross-device failure is played.
  const fs::path shm = fs::path("/dev/shm") / ("mvd-reloc-" + std::to_string(::getpid()));
  struct stat here {}, there {};
  std::error_code ec;
  // Evaluation stops at the first failure, so the device numbers are compared only after both stat
  // calls have filled their structs.
  const bool other_device = fs::create_directories(shm, ec) && ::stat(shm.c_str(), &there) == 0 &&
                            ::stat(dir.path().c_str(), &here) == 0 && here.st_dev != there.st_dev;
  fs::path source;
  if (other_device) {
    // The shared-memory folder becomes a configured root; otherwise the file would be refused for
    // its location before any rename was tried.
    configure({root_a(), shm.string()});
    source = put(shm / "m.gguf", "weights");
  } else {
    source = put(fs::path(root_b()) / "m.gguf", "weights");
    models::set_relocation_seams({.rename_at = [](int, const char*, int, const char*) {
      // Follows the system call's convention of returning -1 with the reason in errno.
      errno = EXDEV;
      return -1;
    }});
  }
  EXPECT_EQ(answer(source.string()), "déplacement refusé");
  EXPECT_EQ(test::read_file(source), "weights");
  // Nothing is left at the destination, so a cross-device failure does not turn into a copy.
  EXPECT_FALSE(fs::exists(fs::path(root_a()) / "m.gguf"));
  // The error-code overload keeps cleanup from throwing, including when the folder could not be
  // created.
  fs::remove_all(shm, ec);
}

TEST_F(RelocationTest, ADestinationThatAppearsJustBeforeTheRenameIsNeverReplaced) {
  const fs::path target = fs::path(root_a()) / "m.gguf";
  // Runs after the earlier check for an occupied destination, so only the rename step itself can
  // still notice the new file.
  const auto appear = [target] { test::write_file(target, "newcomer"); };
  const auto no_noreplace = [](int, const char*, int, const char*) {
    // EINVAL is how renameat2 reports a file system that does not support the flag, and it leads
    // to the link fallback. Creating a hard link fails if the name already exists, so that path
    // does not replace a file either.
    errno = EINVAL;
    return -1;
  };
  const struct {
    const char* what;
    models::RelocationSeams seams;
    bool moves;
  } rows[] = {
      {"rename", {.before_rename = appear}, false},
      {"link fallback", {.before_rename = appear, .rename_at = no_noreplace}, false},
      {"link fallback, free", {.rename_at = no_noreplace}, true},
  };
  for (const auto& row : rows) {
    // Clears the newcomer or the moved file of the previous row, which would otherwise trigger the
    // occupied refusal before the rename.
    fs::remove(target);
    put(fs::path(root_b()) / "m.gguf", "weights");
    models::set_relocation_seams(row.seams);
    // The message differs from "destination occupée", which belongs to the earlier check; this
    // refusal comes from the rename itself.
    EXPECT_EQ(answer(root_b() + "/m.gguf"), row.moves ? "ok:" + target.string() : "déplacement refusé") << row.what;
    EXPECT_EQ(test::read_file(target), row.moves ? "weights" : "newcomer") << row.what;
    EXPECT_EQ(fs::exists(fs::path(root_b()) / "m.gguf"), !row.moves) << row.what;
    if (!row.moves) EXPECT_EQ(test::read_file(fs::path(root_b()) / "m.gguf"), "weights") << row.what;
  }
}

}  // namespace
}  // namespace mvd
