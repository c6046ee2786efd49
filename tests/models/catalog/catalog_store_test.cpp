// The catalog store on a scratch folder: which catalog is in force, how the
// metadata file reads, the acceptance rules with their version floor, the
// trust warning, the crash-safe replace and the endpoint configuration.
#include "models/catalog/catalog_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>

#include "app/data_dir.hpp"
#include "catalog_store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::CatalogFolderTest;
using test::folder_names;

// Drives the catalog store through a scratch folder and a signing key made for the test. Tests
// place a signed envelope or metadata text in that folder, or hand a download to
// accept_fetched_catalog, then compare the returned status with the bytes left on disk. Trust
// settings and the trust warning outlive a single call, so the fixture resets them around each
// test and the loops set the warning again before each row. Version 2, the built-in catalog, is
// what the store falls back to when the folder holds nothing usable.
TEST_F(CatalogFolderTest, AFreshFolderServesTheBuiltInCatalog) {
  replace_catalog_trust_settings(std::nullopt);  // the build's own settings
  EXPECT_EQ(codec::to_compact(catalog_status()),
            R"({"source":"bundled","version":2,"schema":1,"configured":false,"warning":"","checked_at":0})");
  // Asking for the status only reads: it must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(CatalogFolderTest, TheFolderComesFromTheVariableTrimmedOrTheDataFolder) {
  const auto data_item = app_data_path("catalog");
  ASSERT_TRUE(data_item.has_value());
  struct Row {
    const char* value;
    // A variable of blanks counts as unset and gives the data folder. Otherwise the blanks around
    // are dropped and those inside stay, so " /x " gives "/x" but "/a b/c" is kept whole.
    fs::path expected;
  } rows[] = {{"   ", *data_item}, {" /x ", "/x"}, {"/a b/c", "/a b/c"}};
  for (const auto& row : rows) {
    env.set("MVD_CATALOG_DIR", row.value);
    EXPECT_EQ(catalog_dir(), row.expected) << "'" << row.value << "'";
  }
  env.unset("MVD_CATALOG_DIR");
  EXPECT_EQ(catalog_dir(), *data_item);
}

TEST_F(CatalogFolderTest, AVerifiedLastCatalogIsInForceAndATamperedOneIsNot) {
  put_lkg(5);
  EXPECT_EQ(load_active_catalog().trust_source, "lkg");
  const CatalogTrustStatus status = catalog_status();
  EXPECT_EQ(status.source, "lkg");
  EXPECT_EQ(status.version, 5u);

  // Set before the tampering to show that falling back to the built-in catalog neither clears nor
  // replaces a warning from an earlier download.
  set_catalog_trust_warning("timeout");
  const std::string bytes = test::read_file(lkg());
  // One changed byte in the middle is enough for the envelope to fail verification. The status
  // then reports version 2 from the built-in catalog, not the 5 that the file claims.
  test::write_file(lkg(), test::with_byte_changed(bytes, bytes.size() / 2));
  const CatalogTrustStatus tampered = catalog_status();
  EXPECT_EQ(tampered.source, "bundled");
  EXPECT_EQ(tampered.version, 2u);
  EXPECT_EQ(tampered.warning, "timeout");
}

TEST_F(CatalogFolderTest, AnOversizedPipeOrFolderInPlaceOfTheLastCatalogIsNotUsed) {
  // A signed envelope padded past the limit with white space, which would
  // otherwise still read.
  put_lkg(5);
  std::string padded = test::read_file(lkg());
  // Pads to exactly one byte over the limit. The pop_back() below brings the file to the limit
  // itself, which still loads, so the bound is inclusive. The subtraction relies on the envelope
  // being shorter than the limit.
  padded.append(kMaxSignedCatalogBytes + 1 - padded.size(), ' ');
  test::write_file(lkg(), padded);
  EXPECT_EQ(load_active_catalog().trust_source, "bundled");
  padded.pop_back();
  test::write_file(lkg(), padded);
  EXPECT_EQ(load_active_catalog().trust_source, "lkg");

  // mkfifo fails when the name already exists, so the regular file has to go first.
  fs::remove(lkg());
  // An ordinary open for reading blocks on a pipe that has no writer, so a store that opened it
  // that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(lkg().c_str(), 0600), 0);
  EXPECT_EQ(load_active_catalog().trust_source, "bundled");  // and it does not wait for a writer
  fs::remove(lkg());
  fs::create_directory(lkg());
  EXPECT_EQ(load_active_catalog().trust_source, "bundled");
}

TEST_F(CatalogFolderTest, TheMetadataFileReadsOrGivesTheDefaults) {
  struct Row {
    const char* text;
    CatalogMeta expected;
  } rows[] = {
      {R"({"accepted_version":4,"last_check_unix":99,"source":"lkg"})", {4, 99, "lkg"}},
      {R"({"source":"lkg","other":[1,{"a":2}],"accepted_version":4})", {4, 0, "lkg"}},
      {R"([4,99,"lkg"])", {4, 99, "lkg"}},
      {R"({"last_check_unix":99,"source":"lkg"})", {}},
      {R"({"accepted_version":4,"accepted_version":5})", {}},
      {R"({"accepted_version":"4"})", {}},
      {R"({"accepted_version":4294967296})", {}},
      {R"({"accepted_version":4} x)", {}},
      {"", {}},
  };
  for (const auto& row : rows) {
    put_meta(row.text);
    EXPECT_EQ(read_catalog_meta(folder()), row.expected) << row.text;
  }
  fs::remove(meta());
  EXPECT_EQ(read_catalog_meta(folder()), CatalogMeta{});
  // The status goes by the same rule: the time is there, but without accepted_version it is
  // reported as 0.
  put_meta(R"({"last_check_unix":99})");
  EXPECT_EQ(catalog_status().checked_at, 0u);
}

// The rows fit a floor that is the highest of the version in the metadata, the version of the
// catalog on disk and the built-in 2. With metadata at 3 and disk at 5, the floor is 5 and a
// fetched 4 is refused. A version equal to the floor is accepted again, so fetching the same
// catalog twice is no error.
TEST_F(CatalogFolderTest, AcceptanceKeepsTheVersionFloor) {
  struct Row {
    const char* name;
    std::optional<std::string> meta;
    std::uint32_t on_disk;  // 0: no catalog-lkg.json
    std::uint32_t fetched;
    bool accepted;
  } rows[] = {
      {"older than the accepted version", R"({"accepted_version":3})", 3, 2, false},
      {"the accepted version again", R"({"accepted_version":3})", 3, 3, true},
      {"a newer version", R"({"accepted_version":3})", 3, 4, true},
      {"metadata lost, a newer catalog on disk", std::nullopt, 5, 3, false},
      {"metadata behind the catalog on disk", R"({"accepted_version":3})", 5, 4, false},
      {"nothing on disk, older than the built-in", std::nullopt, 0, 1, false},
      {"nothing on disk, the built-in version", std::nullopt, 0, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty folder; a catalog left by the row before would raise the floor
    // for this one.
    fs::remove_all(folder());
    fs::create_directories(folder());
    if (row.meta) put_meta(*row.meta);
    if (row.on_disk != 0) put_lkg(row.on_disk);
    // Optional contents let the later comparison cover absence too: a refusal must neither change
    // a file nor create one that was not there.
    const auto lkg_before = read_if_there(lkg());
    const auto meta_before = read_if_there(meta());
    // Starts from a word that neither outcome leaves in place: acceptance clears it and refusal
    // turns it into "older".
    set_catalog_trust_warning("network");

    const std::string fetched = envelope(row.fetched);
    auto result = accept_fetched_catalog(folder(), fetched);
    if (row.accepted) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(result.value().catalog_version, row.fetched);
      // The envelope is stored byte for byte as fetched, not written anew from its parsed form, so
      // its signature can be verified again at the next load.
      EXPECT_EQ(test::read_file(lkg()), fetched);
      const CatalogMeta written = read_catalog_meta(folder());
      EXPECT_EQ(written.accepted_version, row.fetched);
      EXPECT_EQ(written.source, "lkg");
      // The value is the time of the check, which the test cannot know beforehand, so it only has
      // to differ from the default 0.
      EXPECT_NE(written.last_check_unix, 0u);
      EXPECT_EQ(catalog_trust_warning(), "");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.message(), "Catalogue distant plus ancien ignoré");
      EXPECT_EQ(catalog_trust_warning(), "older");
      EXPECT_EQ(read_if_there(lkg()), lkg_before);
      EXPECT_EQ(read_if_there(meta()), meta_before);
    }
  }
}

TEST_F(CatalogFolderTest, TheMetadataIsWrittenPrettyWithoutAFinalLineFeed) {
  ASSERT_TRUE(accept_fetched_catalog(folder(), envelope(4)).ok());
  const std::string text = test::read_file(meta());
  const CatalogMeta m = read_catalog_meta(folder());
  // The time is read back from the same file and put into the expected text; all other bytes,
  // indentation included, are fixed.
  EXPECT_EQ(text, "{\n  \"accepted_version\": 4,\n  \"last_check_unix\": " + std::to_string(m.last_check_unix) +
                      ",\n  \"source\": \"lkg\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(meta().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. Both files are for the owner
  // alone, and so is the folder, which accept_fetched_catalog itself had to create here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lkg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CatalogFolderTest, DownloadFailuresAndRejectedEnvelopesSetTheWarning) {
  struct Row {
    const char* word;
    // The returned error keeps the download's own word, but the warning knows fewer: "size" is
    // shown as "network", while "timeout" stays distinct.
    const char* warning;
  } rows[] = {{"size", "network"}, {"network", "network"}, {"timeout", "timeout"}};
  for (const auto& row : rows) {
    set_catalog_trust_warning("");
    auto result = accept_fetched_catalog(folder(), CatalogDownload(Error(row.word)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), row.word);
    EXPECT_EQ(catalog_trust_warning(), row.warning) << row.word;
  }
  // A rejected envelope leaves the warning as it was and writes nothing.
  const std::string good = envelope(4);
  for (const std::string& bad : {test::with_byte_changed(good, good.size() / 2), std::string("{}")}) {
    set_catalog_trust_warning("timeout");
    EXPECT_FALSE(accept_fetched_catalog(folder(), bad).ok());
    EXPECT_EQ(catalog_trust_warning(), "timeout");
    // Nothing put a catalog in this folder beforehand, so a file here could only come from the
    // rejected envelope.
    EXPECT_FALSE(fs::exists(lkg()));
  }
}

TEST_F(CatalogFolderTest, AReplaceCutShortKeepsThePreviousFileWhole) {
  put_lkg(4);
  const std::string before = test::read_file(lkg());
  const std::string larger(64 * 1024, 'x');
  // The size limit is set in a child process because it holds for the whole process, and a lowered
  // hard limit cannot be raised again without privileges.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error that replace_catalog_file has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // 64 KiB against a limit of 4096 bytes makes the write stop part way. The exit code carries
    // the outcome to the parent: 0 for success, 3 for the expected error "catalog", 4 for another
    // error. _exit skips the exit handlers and buffers copied from the test program.
    auto replaced = replace_catalog_file(lkg(), larger);
    ::_exit(replaced.ok() ? 0 : (replaced.message() == "catalog" ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(test::read_file(lkg()), before);
  // The old file is the only name left, so the half-written one was removed as well.
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"catalog-lkg.json"});
}

TEST_F(CatalogFolderTest, AReplaceRemovesWhatAnOlderRunLeftBehind) {
  fs::create_directories(folder());
  // Both leftovers share the stem of the target; a successful replace clears them along with
  // writing the new content.
  test::write_file(folder() / "catalog-lkg.bak", "old");
  test::write_file(folder() / "catalog-lkg.part", "half");
  ASSERT_TRUE(replace_catalog_file(lkg(), "new").ok());
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{"catalog-lkg.json"});
  EXPECT_EQ(test::read_file(lkg()), "new");
  // A target whose folder is a file cannot be written.
  EXPECT_EQ(replace_catalog_file(lkg() / "inside.json", "x").message(), "catalog");
}

TEST_F(CatalogFolderTest, OnlyAValidHttpsEndpointCountsAsConfigured) {
  struct Row {
    const char* json;
    std::optional<std::string> expected;
  } rows[] = {
      {R"({"url":"  https://catalog.example/c.json  ","other":1})", "https://catalog.example/c.json"},
      {R"({"url":"http://catalog.example/c.json"})", std::nullopt},
      {R"({"url":"https://user@catalog.example/c.json"})", std::nullopt},
      {R"({"url":"https://user:pw@catalog.example/c.json"})", std::nullopt},
      {R"({"url":"https://localhost/c.json"})", std::nullopt},
      {R"({"url":"https://a.example/","url":"https://a.example/"})", std::nullopt},
      {R"({"url":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"url":"   "})", std::nullopt},
      {R"({"url":3})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) {
    CatalogTrustSettings s;
    // The trusted key stays the same in every row, so only the endpoint text can change the
    // outcome.
    s.trusted_keys = {signer.trusted_key()};
    s.endpoint_json = row.json;
    replace_catalog_trust_settings(s);
    EXPECT_EQ(configured_catalog_endpoint(), row.expected) << row.json;
    EXPECT_EQ(catalog_status().configured, row.expected.has_value()) << row.json;
  }
}

TEST(CatalogTrustSettings, TheBuildTrustsOneKeyAndNoEndpoint) {
  replace_catalog_trust_settings(std::nullopt);
  const CatalogTrustSettings s = catalog_trust_settings();
  ASSERT_EQ(s.trusted_keys.size(), 1u);
  EXPECT_EQ(s.trusted_keys[0].key_id, "mvd-catalog-1");
  EXPECT_EQ(s.trusted_keys[0].public_key.size(), 32u);
  EXPECT_EQ(s.endpoint_json, R"({"url":null})");
  EXPECT_EQ(s.ca_file, "");
  std::string counting;  // 00 01 02 ... 1f
  // Builds two hex digits for each value: 17 gives "1" and "1", 26 gives "1" and "a". The 64
  // digits must decode to the bytes 0 to 31, which would reveal swapped digits or a wrong byte
  // order.
  for (int i = 0; i < 32; ++i) counting += std::string(i < 16 ? "0" : "1") + "0123456789abcdef"[i % 16];
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(catalog_key_from_hex(counting).value(), bytes);
  std::string upper = counting;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(catalog_key_from_hex(upper).value(), bytes);
  // In turn 63 digits, 65 digits, the right length with a letter that is not hex, and nothing at
  // all.
  for (const std::string& bad : {counting.substr(1), counting + "0", "g" + counting.substr(1), std::string()})
    EXPECT_FALSE(catalog_key_from_hex(bad).ok()) << bad;
}

}  // namespace
}  // namespace mvd
