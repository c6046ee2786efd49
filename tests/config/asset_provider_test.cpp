/*
 * Checks how request paths become packed files, using a small table built in memory. Strings are
 * compressed with Brotli, sorted by key and handed to an AssetProvider, which serve_request_path
 * and get then query; the unpacking, percent-decoding and key-joining helpers are also called
 * directly on known input. The table entries hold raw pointers into strings the Fixture owns, so a
 * Fixture must outlive the use of any provider made from it.
 */
#include "config/asset_provider.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd::config {
namespace {

std::string pack(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  // size goes in as the room in out and comes back as the number of bytes written, so out is cut
  // to it afterwards; without that the zero padding would count as part of the stream.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small page: each file's content is its own key, so a test sees which
// file answered.
class Fixture {
 public:
  // files_ must be complete and sorted before entries_ takes pointers into it: a later push_back
  // or swap could move the strings and leave the pointers dangling. For the same reason a copied
  // Fixture would still point into the strings of the one it was copied from.
  explicit Fixture(std::vector<std::string> keys, bool with_broken = true) {
    for (auto& k : keys) files_.push_back({k, pack(k)});
    if (with_broken) files_.push_back({"/broken.html", "\x1b\x00\x7f not brotli"});
    // std::string compares characters as unsigned bytes, so "/\xEF\xBF\xBD" sorts after
    // "/index.html" and not before it.
    std::sort(files_.begin(), files_.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [key, stored] : files_)
      entries_.push_back({key, reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), key.size()});
    table_.entries = entries_;
  }
  AssetProvider provider() const { return AssetProvider(table_); }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<AssetEntry> entries_;
  AssetTable table_;
};

const std::vector<std::string> kPage = {
    "/index.html", "/assets/app-1a2b.js", "/a/b", "/guide.html", "/docs/index.html", "/\xEF\xBF\xBD", "/caf\xC3\xA9.png",
};

struct MappingCase {
  const char* request;
  const char* served;  // nullptr: not found
  // Which step answered: 0 the key itself, 1 the key with ".html" added, 2 the key with
  // "/index.html" added, 3 the root index. "/docs" gives 2 because the page holds no "/docs.html".
  int fallback;
};

TEST(AssetMapping, RequestPathsFindTheirFiles) {
  const MappingCase cases[] = {
      {"/", "/index.html", 0},
      {"", "/index.html", 0},
      {"/index.html", "/index.html", 0},
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js", 0},
      {"a//b", "/a/b", 0},
      {"/a//b/", "/a/b", 0},
      {"a\\b", "/a/b", 0},
      {"\\a\\\\b", "/a/b", 0},
      {"/a%2Fb", "/a/b", 0},      // an escaped separator is a separator once decoded
      {"/%61/%62", "/a/b", 0},
      {"/caf%C3%A9.png", "/caf\xC3\xA9.png", 0},
      {"/%FF", "/\xEF\xBF\xBD", 0},        // invalid UTF-8 becomes U+FFFD
      {"/%E2%82", "/\xEF\xBF\xBD", 0},     // a cut sequence is one replacement
      {"/guide", "/guide.html", 1},
      {"/docs", "/docs/index.html", 2},
      {"/docs/", "/docs/index.html", 2},
      {"/settings/models", "/index.html", 3},  // a client-side route
      {"/assets/missing.js", "/index.html", 3},
      {"/broken.html", "/index.html", 3},      // bytes that do not unpack
      {"/%", "/index.html", 3},
  };
  Fixture page(kPage);
  const AssetProvider assets = page.provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_request_path(assets, c.request);
    // Fatal, because the checks below dereference served.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.served);
    EXPECT_EQ(served->bytes, c.served);  // unpacked content
    EXPECT_EQ(served->fallback, c.fallback);
  }
}

// The html flag and MIME type follow the file that answered, not the request: "/route/x" names no
// file and has no extension, yet it is marked as HTML because "/index.html" is served for it.
TEST(AssetMapping, HtmlIsMarkedByTheServedName) {
  Fixture page(kPage);
  const AssetProvider assets = page.provider();
  EXPECT_TRUE(serve_request_path(assets, "/")->html);
  EXPECT_TRUE(serve_request_path(assets, "/guide")->html);
  EXPECT_TRUE(serve_request_path(assets, "/route/x")->html);
  EXPECT_FALSE(serve_request_path(assets, "/assets/app-1a2b.js")->html);
  EXPECT_EQ(serve_request_path(assets, "/assets/app-1a2b.js")->mime_type, "text/javascript");
  EXPECT_EQ(serve_request_path(assets, "/")->mime_type, "text/html");
}

// With no "/index.html" in the table the last fallback has nothing to give, so unknown paths and
// files that do not unpack give no value, while an exact key is still served.
TEST(AssetMapping, NothingIsServedWithoutAnIndex) {
  Fixture page({"/assets/app.js", "/a/b"});
  const AssetProvider assets = page.provider();
  EXPECT_FALSE(serve_request_path(assets, "/").has_value());
  EXPECT_FALSE(serve_request_path(assets, "/missing").has_value());
  EXPECT_FALSE(serve_request_path(assets, "/broken.html").has_value());
  EXPECT_TRUE(serve_request_path(assets, "/a/b").has_value());
}

TEST(AssetProvider, GetUnpacksEveryTimeAndRefusesDamagedBytes) {
  Fixture page(kPage);
  const AssetProvider assets = page.provider();
  EXPECT_EQ(assets.get("/a/b"), "/a/b");
  EXPECT_EQ(assets.get("/a/b"), "/a/b");
  EXPECT_FALSE(assets.get("/broken.html").has_value());
  EXPECT_FALSE(assets.get("/a").has_value());
  // get wants the exact key: it neither adds the leading slash nor falls back, unlike
  // serve_request_path, which finds "/a/b" for "a//b".
  EXPECT_FALSE(assets.get("a/b").has_value());
}

TEST(AssetProvider, UnpacksLargeFilesThroughTheWindow) {
  std::string big;
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int. Each step moves 15
  // letters on (a, p, e, t), so the text repeats every 26 characters and packs well.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  const std::string stored = pack(big);
  ASSERT_LT(stored.size(), big.size());
  auto out = brotli_unpack({reinterpret_cast<const unsigned char*>(stored.data()), stored.size()});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, big);
  // A truncated stream is damaged, not a shorter file.
  auto cut = brotli_unpack({reinterpret_cast<const unsigned char*>(stored.data()), stored.size() / 2});
  EXPECT_FALSE(cut.has_value());
}

TEST(PercentDecode, EscapesAndReplacements) {
  // An escape takes exactly two hex digits, and an incomplete or non-hex one stays as written.
  // Replacements are counted per broken part: F0 9F 98 is a valid start cut short, so it gives
  // one, while A0 may not follow ED, so ED, A0 and 80 give one each.
  const std::pair<const char*, const char*> cases[] = {
      {"%41b", "Ab"},
      {"%4", "%4"},
      {"%zz%", "%zz%"},
      {"%c3%a9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three parts
      {"%F0%9F%98x", "\xEF\xBF\xBDx"},                          // a cut 4-byte form: one
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // an overlong form
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

TEST(AssetKey, JoinsComponents) {
  EXPECT_EQ(asset_key("index.html"), "/index.html");
  EXPECT_EQ(asset_key("a//b"), "/a/b");
  EXPECT_EQ(asset_key("\\a\\b\\"), "/a/b");
  // No components at all still gives the bare slash, not an empty key.
  EXPECT_EQ(asset_key(""), "/");
}

}  // namespace
}  // namespace mvd::config
