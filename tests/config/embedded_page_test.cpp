// The page built into this executable, as the build packed it.
#include <algorithm>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "config/app_context.hpp"
#include "config/asset_provider.hpp"
#include "config/asset_table.hpp"

namespace mvd::config {
namespace {

// Builds a Content-Security-Policy hash source, single quotes included. The digest covers the
// exact bytes, so a single changed byte gives another source. The 32-byte digest becomes 44 base64
// characters, and the encoded length also counts the closing NUL that the std::string constructor
// relies on.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(EmbeddedPage, EveryFileUnpacksToItsSize) {
  const AssetProvider assets(embedded_assets());
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(assets.entries().empty());
  for (const auto& e : assets.entries()) {
    SCOPED_TRACE(std::string(e.key));
    EXPECT_EQ(e.key.front(), '/');
    auto bytes = assets.get(e.key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), e.unpacked_size);
  }
}

TEST(EmbeddedPage, TheServedScriptMatchesThePolicyHash) {
  const AssetProvider assets(embedded_assets());
  auto index = serve_request_path(assets, "/");
  ASSERT_TRUE(index.has_value());
  // The fallback could not hide a missing script here: the searches below read these bytes as the
  // start page, so the key is pinned first.
  ASSERT_EQ(index->key, "/index.html");

  // The page loads one bundle by its content-tagged name; the other scripts
  // are the chunks it imports when needed (from 'self') and the preview
  // frame's picker, which the page writes inline into the frame and which
  // runs there by its hash.
  std::vector<std::string> loaded, chunks;
  // Sorts the scripts by whether the page names them: a key "/assets/x.js" counts as loaded when
  // the page holds src="/assets/x.js", and as a chunk otherwise. The picker is left out because it
  // is checked on its own below.
  for (const auto& e : assets.entries()) {
    if (!e.key.ends_with(".js") || e.key == "/preview-picker.js") continue;
    const std::string key(e.key);
    (index->bytes.find("src=\"" + key + "\"") != std::string::npos ? loaded : chunks).push_back(key);
  }
  ASSERT_EQ(loaded.size(), 1u) << index->bytes;
  auto script = serve_request_path(assets, loaded[0]);
  ASSERT_TRUE(script.has_value());
  for (const auto& chunk : chunks) {
    SCOPED_TRACE(chunk);
    // Only the part after the last slash is searched for, so "/assets/x.js" is looked up as "x.js"
    // and the bundle may import it by a relative path.
    const std::string name = chunk.substr(chunk.rfind('/') + 1);
    EXPECT_NE(script->bytes.find(name), std::string::npos) << "a packed chunk the bundle never imports";
  }
  auto picker = serve_request_path(assets, "/preview-picker.js");
  ASSERT_TRUE(picker.has_value());
  const std::string hash = sha256_source(script->bytes);
  const std::string picker_hash = sha256_source(picker->bytes);
  auto hashes = assets.script_hashes("/index.html");
  std::vector<std::string> got(hashes.begin(), hashes.end());
  // Both lists are sorted because the order of the hashes does not matter. Comparing them whole
  // catches a script without a hash as well as a hash that belongs to no packed script.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{hash, picker_hash};
  for (const auto& chunk : chunks) want.push_back(sha256_source(serve_request_path(assets, chunk)->bytes));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  const std::string policy = content_security_policy(kSecurityPolicy, hashes);
  // The closing space in the pattern means 'self' comes first in the directive and something
  // follows it.
  EXPECT_NE(policy.find("script-src 'self' "), std::string::npos) << policy;
  EXPECT_NE(policy.find(hash), std::string::npos) << policy;
  EXPECT_NE(policy.find(picker_hash), std::string::npos) << policy;
}

TEST(EmbeddedPage, TheStartPageIsDarkAndCarriesTheEmblem) {
  const AssetProvider assets(embedded_assets());
  auto index = serve_request_path(assets, "/");
  ASSERT_TRUE(index.has_value());
  // The pattern stops before the end of the tag, so further attributes or either closing form
  // still match.
  EXPECT_NE(index->bytes.find("<meta name=\"color-scheme\" content=\"dark\""), std::string::npos) << index->bytes;
  EXPECT_NE(index->bytes.find("<link rel=\"icon\" type=\"image/png\" href=\"/brand/emblem.png\""),
            std::string::npos)
      << index->bytes;
  auto emblem = serve_request_path(assets, "/brand/emblem.png");
  ASSERT_TRUE(emblem.has_value());
  // A missing emblem would fall back to the start page and still have a value, so the key has to
  // be compared too.
  EXPECT_EQ(emblem->key, "/brand/emblem.png");
  // These eight bytes are the PNG signature.
  EXPECT_TRUE(emblem->bytes.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(EmbeddedPage, PagesHaveNoInlineScriptHashes) {
  const AssetTable& table = embedded_assets();
  // Without a listed page the loop below would prove nothing. Since the per-page lists must be
  // empty, the hashes that script_hashes returns in the test above stand for packed script files.
  ASSERT_FALSE(table.page_script_hashes.empty());
  for (const auto& page : table.page_script_hashes) {
    EXPECT_TRUE(page.page.ends_with(".html"));
    EXPECT_TRUE(page.hashes.empty()) << page.page;
  }
}

}  // namespace
}  // namespace mvd::config
