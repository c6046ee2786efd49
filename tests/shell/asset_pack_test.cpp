// The build's packing tool on a small page of its own.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <regex>

#include "child_process.hpp"
#include "config/asset_provider.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the quoted form a Content-Security-Policy uses for a script: SHA-256 over the exact bytes,
// then padded standard Base64, so the 32-byte digest becomes 44 characters. One changed space or
// line end in the source gives another value.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the closing NUL, which the std::string built from b64 needs to find
  // its end.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(AssetPack, PacksEveryFileWithTheScriptHashes) {
  TempDir dir;
  const fs::path page = dir.path() / "page";
  // The tag in capitals with an unquoted type must still count as a script, and data-src must not
  // be taken for src, so c() is an inline script too.
  const std::string html =
      "<!doctype html><html><head><script type=\"module\" src=\"/assets/app-x1.js\"></script>"
      "<script>window.a = 1;</script><SCRIPT type=text/javascript>b()</SCRIPT>"
      "<scripts>not a script</scripts><script data-src=\"x\">c()</script></head></html>";
  const std::string js = "console.log('bundle');\n";
  write_file(page / "index.html", html);
  write_file(page / "assets" / "app-x1.js", js);
  // The length is given because the bytes hold a NUL: without it the string would end after four
  // bytes instead of seven.
  write_file(page / "brand" / "emblem.png", std::string("\x89PNG\0\1\2", 7));
  const fs::path out = dir.path() / "out";

  auto r = run_child({MVD_ASSET_PACK, page.string(), out.string()}, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string table = read_file(out / "asset_table.cpp");

  // Sorted keys, one blob each, embedded with .incbin.
  const auto js_at = table.find("{\"/assets/app-x1.js\", mvd_asset_blob_0,");
  const auto png_at = table.find("{\"/brand/emblem.png\", mvd_asset_blob_1,");
  const auto html_at = table.find("{\"/index.html\", mvd_asset_blob_2,");
  ASSERT_NE(js_at, std::string::npos) << table;
  ASSERT_NE(png_at, std::string::npos) << table;
  ASSERT_NE(html_at, std::string::npos) << table;
  EXPECT_LT(js_at, png_at);
  EXPECT_LT(png_at, html_at);
  // Each quote is looked for with a backslash before it, since the directive stands inside a
  // string literal of the generated source.
  EXPECT_NE(table.find(".incbin \\\"" + (out / "blobs" / "2.br").string() + "\\\""), std::string::npos);

  // Each blob unpacks to its file.
  const std::pair<const char*, std::string> blobs[] = {{"0.br", js}, {"1.br", std::string("\x89PNG\0\1\2", 7)},
                                                       {"2.br", html}};
  for (const auto& [name, content] : blobs) {
    const std::string stored = read_file(out / "blobs" / name);
    auto unpacked =
        config::brotli_unpack({reinterpret_cast<const unsigned char*>(stored.data()), stored.size()});
    ASSERT_TRUE(unpacked.has_value()) << name;
    EXPECT_EQ(*unpacked, content) << name;
  }

  // The bundle's hash globally; the page's inline scripts (not the one with
  // a src, nor the look-alike element) for that page.
  const std::regex global(R"re(kGlobalScriptHashes\[\] = \{\s*"([^"]*)",\s*\};)re");
  std::smatch m;
  // The pattern allows exactly one quoted hash between the braces, so an inline script's hash
  // listed here as well would fail the search.
  ASSERT_TRUE(std::regex_search(table, m, global)) << table;
  EXPECT_EQ(m[1].str(), hash_source(js));
  // Hashes are expected in document order, and the text runs to the closing brace, so an extra or
  // missing one breaks the match.
  const std::string page_hashes = "kPageHashes0[] = {\"" + hash_source("window.a = 1;") + "\", \"" +
                                  hash_source("b()") + "\", \"" + hash_source("c()") + "\", };";
  EXPECT_NE(table.find(page_hashes), std::string::npos) << table;
}

// The table's modification time tells whether a run wrote it again: equal after a second run on
// the same page, different once the page changes.
TEST(AssetPack, UnchangedInputLeavesTheOutputAlone) {
  TempDir dir;
  write_file(dir.path() / "page" / "index.html", "<p>x</p>");
  const fs::path out = dir.path() / "out";
  ASSERT_EQ(run_child({MVD_ASSET_PACK, (dir.path() / "page").string(), out.string()}, {}, 60s).exit_code, 0);
  const auto first = fs::last_write_time(out / "asset_table.cpp");
  ASSERT_EQ(run_child({MVD_ASSET_PACK, (dir.path() / "page").string(), out.string()}, {}, 60s).exit_code, 0);
  EXPECT_EQ(fs::last_write_time(out / "asset_table.cpp"), first);
  // The new text has the same length as the old, so a comparison of file sizes alone would miss
  // the change.
  write_file(dir.path() / "page" / "index.html", "<p>y</p>");
  ASSERT_EQ(run_child({MVD_ASSET_PACK, (dir.path() / "page").string(), out.string()}, {}, 60s).exit_code, 0);
  EXPECT_NE(read_file(out / "asset_table.cpp").find("kEntries"), std::string::npos);
  EXPECT_NE(fs::last_write_time(out / "asset_table.cpp"), first);
}

// Exit code 1 sets the tool's own refusal apart from run_child's other results: 127 when the
// program cannot be executed, -1 when it is killed or times out.
TEST(AssetPack, AMissingPageFolderFails) {
  TempDir dir;
  auto r = run_child({MVD_ASSET_PACK, (dir.path() / "nothing").string(), (dir.path() / "out").string()}, {}, 60s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("asset-pack: no page folder at"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mvd::test
