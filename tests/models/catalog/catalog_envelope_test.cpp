// The signed envelope: one valid envelope signed with a key pair of the
// run, then one change per row and the word it must give.
#include "models/catalog/catalog_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_fixture.hpp"
#include "records/json/writer.hpp"
#include "support/catalog_signer.hpp"

namespace mvd {
namespace {

using json::Value;
using test::CatalogSigner;
using test::EnvelopeParts;

// Builds genuinely signed envelopes, damages them in one chosen way and compares the verdict of
// verify_signed_catalog with an expected word, or with success. An edit made through EnvelopeParts
// before signing is covered by the signature, while one made with with_member comes after it and
// leaves the old signature in place. That difference decides which step of the verifier a row
// reaches. The two later tests check that the catalog handed back is the payload's own and fix the
// exact text that is signed.
constexpr std::uint32_t kVersion = 3;  // the fixture catalog's own version

// The version is set to the one inside the payload, since a signed envelope whose number differs
// from its payload's is refused with "schema". The other members keep the defaults of
// EnvelopeParts, and key_id must be among them because the array rows dereference it.
EnvelopeParts valid_parts() {
  EnvelopeParts p;
  p.catalog_version = kVersion;
  p.payload = test::kBaseCatalog;
  return p;
}

std::string text_of(const Value& v) { return json::to_compact(v); }

// The envelope value with one member replaced, the signature kept.
std::string with_member(const CatalogSigner& s, const EnvelopeParts& parts, const char* key, Value v) {
  // The envelope is signed from the unedited parts first, so for a member the signature covers,
  // the value set next no longer matches what was signed.
  Value e = s.envelope_value(parts);
  e.as_object().set(key, std::move(v));
  return text_of(e);
}

std::string signature_of(const CatalogSigner& s, const EnvelopeParts& parts) {
  // The result of find is dereferenced unchecked, so this relies on the signer writing a text
  // member named signature.
  return s.envelope_value(parts).as_object().find("signature")->as_string();
}

std::string inserted_after_brace(std::string text, std::string_view member) {
  // Position 1 is just after the opening brace. The added comma needs at least one member to
  // follow, so the text must be a non-empty object with no blank before its brace.
  return text.insert(1, std::string(member) + ",");
}

// The last base64 character before the padding with one unused bit set.
std::string with_unused_bit_set(std::string b64) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A 64-byte signature encodes to 88 characters ending in two padding signs, so find gives 86 and
  // the character wanted is at 85. A text without padding would break the subtraction.
  const std::size_t last = b64.find('=') - 1;
  // With two padding signs the last character carries 2 data bits and 4 unused ones that are zero,
  // so its index is 0, 16, 32 or 48. Setting the lowest bit turns Q (16) into R (17): a decoder
  // that ignored unused bits would still produce the same 64 bytes, and the row expects a refusal.
  b64[last] = kAlphabet[kAlphabet.find(b64[last]) | 1];
  return b64;
}

TEST(CatalogEnvelope, EachChangeAndItsWord) {
  const CatalogSigner signer;
  // A second key pair, used both to sign with the wrong key and to occupy the first place in a key
  // list.
  const CatalogSigner other;
  const std::vector<TrustedCatalogKey> keys = {signer.trusted_key()};
  const EnvelopeParts base = valid_parts();
  const std::string valid = signer.envelope(base);
  const std::string sig = signature_of(signer, base);
  // The raw bytes let rows change the length or the scalar and encode again, so the base64 stays
  // well formed and only the signature itself is at fault.
  const std::string raw_sig = test::from_base64(sig);
  // The two ids sit on either side of the length limit: 64 characters verify, 65 do not.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  // Edits a copy, so base stays valid for the rows after it.
  auto parts_with = [&](const std::function<void(EnvelopeParts&)>& edit) {
    EnvelopeParts p = base;
    edit(p);
    return p;
  };
  // Signs after the edit, so a refusal of such a row comes from a rule about the content and not
  // from a stale signature.
  auto signed_with = [&](const std::function<void(EnvelopeParts&)>& edit) { return signer.envelope(parts_with(edit)); };
  // Trusts the signer's key under the id the row uses. The 65-character id and the ids with _ or .
  // therefore have a matching key, and their refusal shows the rule on an id's form rather than a
  // failed lookup.
  auto keyed = [&](std::string id) { return std::vector<TrustedCatalogKey>{signer.trusted_key(std::move(id))}; };
  auto sig_text = [&](std::string b64) { return with_member(signer, base, "signature", Value(std::move(b64))); };

  struct Case {
    const char* what;
    std::string text;
    std::vector<TrustedCatalogKey> keys;
    const char* want;  // nullptr: verifies
  };
  // Rows with two faults pin the order of the steps: size, envelope form, the envelope's own
  // fields, key lookup and signature decoding, the content policy on the payload, the signature
  // check, then the payload's catalog checks and the comparison of versions. The size comes before
  // any parsing, which is why 2,097,153 bytes of x give "size" and not "malformed". The content
  // policy concerns the payload alone: an unknown envelope member naming a command still verifies.
  const std::vector<Case> cases = {
      {"the valid envelope", valid, keys, nullptr},
      {"2,097,152 bytes with trailing spaces", valid + std::string(kMaxSignedCatalogBytes - valid.size(), ' '), keys,
       nullptr},
      {"2,097,153 bytes", valid + std::string(kMaxSignedCatalogBytes + 1 - valid.size(), ' '), keys, "size"},
      {"2,097,153 bytes that are not JSON", std::string(kMaxSignedCatalogBytes + 1, 'x'), keys, "size"},
      {"a trailing CRLF", valid + "\r\n", keys, nullptr},
      {"a trailing x", valid + "x", keys, "malformed"},
      {"not JSON", "{\"schema_version\":", keys, "malformed"},
      {"an unknown member holding an object",
       inserted_after_brace(valid, R"("note":{"command":["cmd.exe",{"url":null}]})"), keys, nullptr},
      {"an unknown member holding an array", inserted_after_brace(valid, R"("extra":[1,[2,[3]]])"), keys, nullptr},
      {"an unknown member nested past 128 levels",
       inserted_after_brace(valid, "\"deep\":" + std::string(128, '[') + std::string(128, ']')), keys, "malformed"},
      {"a second payload", inserted_after_brace(valid, R"("payload":"{}")"), keys, "malformed"},
      {"a second key_id", inserted_after_brace(valid, R"("key_id":"mvd-catalog-1")"), keys, "malformed"},
      {"the six-value array form",
       text_of(Value(json::Array{1, kVersion, base.generated_at, *base.key_id, base.payload, sig})), keys, nullptr},
      {"an array of five values", text_of(Value(json::Array{1, kVersion, base.generated_at, base.payload, sig})), keys,
       "malformed"},
      {"an array of seven values",
       text_of(Value(json::Array{1, kVersion, base.generated_at, *base.key_id, base.payload, sig, 0})), keys,
       "malformed"},
      {"a string, not an envelope", "\"envelope\"", keys, "malformed"},
      {"no signature member",
       [&] {
         // The envelope is complete and signed before the erase, so the missing member is the only
         // fault. It counts as a broken form, "malformed", not as a failed signature.
         Value e = signer.envelope_value(base);
         e.as_object().erase("signature");
         return text_of(e);
       }(),
       keys, "malformed"},
      {"no generated_at member",
       [&] {
         // The signature does not cover generated_at, as the row that changes it after signing
         // shows, but the member must still be present.
         Value e = signer.envelope_value(base);
         e.as_object().erase("generated_at");
         return text_of(e);
       }(),
       keys, "malformed"},
      {"the version as text", with_member(signer, base, "catalog_version", Value("3")), keys, "malformed"},
      {"a negative version", with_member(signer, base, "catalog_version", Value(-3)), keys, "malformed"},
      {"a fractional version", with_member(signer, base, "catalog_version", Value(3.5)), keys, "malformed"},
      {"a version of 2^32", with_member(signer, base, "catalog_version", Value(4294967296ULL)), keys, "malformed"},
      {"schema_version 1.0", with_member(signer, base, "schema_version", Value(1.0)), keys, "malformed"},
      {"the payload as an object", with_member(signer, base, "payload", test::base_catalog_value()), keys,
       "malformed"},
      {"key_id null", with_member(signer, base, "key_id", Value(nullptr)), keys, "malformed"},
      {"schema_version 2", with_member(signer, base, "schema_version", Value(2)), keys, "schema"},
      {"key_id absent: the first key",
       signed_with([](EnvelopeParts& p) { p.key_id.reset(); }),
       {signer.trusted_key("first"), other.trusted_key()}, nullptr},
      {"key_id empty: the first key",
       signed_with([](EnvelopeParts& p) { p.key_id = ""; }),
       {signer.trusted_key("first"), other.trusted_key()}, nullptr},
      {"key_id empty, the first key is another's",
       signed_with([](EnvelopeParts& p) { p.key_id = ""; }),
       {other.trusted_key("first"), signer.trusted_key()}, "signature"},
      {"key_id absent, no trusted key", signed_with([](EnvelopeParts& p) { p.key_id.reset(); }), {}, "signature"},
      {"the id chooses its key, not the first",
       valid, {other.trusted_key("first"), signer.trusted_key()}, nullptr},
      {"a 64-character id", signed_with([&](EnvelopeParts& p) { p.key_id = id64; }), keyed(id64), nullptr},
      {"a 65-character id", signed_with([&](EnvelopeParts& p) { p.key_id = id65; }), keyed(id65), "signature"},
      {"an id with _", signed_with([](EnvelopeParts& p) { p.key_id = "mvd_catalog"; }), keyed("mvd_catalog"),
       "signature"},
      {"an id with .", signed_with([](EnvelopeParts& p) { p.key_id = "mvd.catalog"; }), keyed("mvd.catalog"),
       "signature"},
      {"an id in other case", signed_with([](EnvelopeParts& p) { p.key_id = "MVD-catalog-1"; }), keys, "signature"},
      {"an id no key has", signed_with([](EnvelopeParts& p) { p.key_id = "mvd-catalog-2"; }), keys, "signature"},
      {"generated_at of 40 bytes", signed_with([](EnvelopeParts& p) { p.generated_at = std::string(40, '7'); }), keys,
       nullptr},
      {"generated_at of 41 bytes", signed_with([](EnvelopeParts& p) { p.generated_at = std::string(41, '7'); }), keys,
       "schema"},
      {"generated_at of spaces", signed_with([](EnvelopeParts& p) { p.generated_at = "   "; }), keys, "schema"},
      {"generated_at of Unicode spaces only",
       signed_with([](EnvelopeParts& p) { p.generated_at = "\xC2\xA0\xE3\x80\x80"; }), keys, "schema"},
      {"generated_at not a date", signed_with([](EnvelopeParts& p) { p.generated_at = "hier soir"; }), keys, nullptr},
      {"catalog_version 0", signed_with([](EnvelopeParts& p) { p.catalog_version = 0; }), keys, "schema"},
      {"envelope version 5 around a payload of 4",
       signed_with([](EnvelopeParts& p) {
         // Both numbers are changed before signing, so the signature holds and "schema" can only
         // come from comparing 5 with 4.
         p.catalog_version = 5;
         p.payload = test::catalog_with("\"catalog_version\": 3", "\"catalog_version\": 4");
       }),
       keys, "schema"},
      {"the signature with a trailing line feed", sig_text(sig + "\n"), keys, nullptr},
      {"the signature within Unicode spaces", sig_text("\xE2\x80\x83" + sig + " \t"), keys, nullptr},
      {"the signature without its padding", sig_text(sig.substr(0, sig.find('='))), keys, "signature"},
      {"the signature with one = of two", sig_text(sig.substr(0, sig.size() - 1)), keys, "signature"},
      {"the signature and one more character", sig_text(sig + "A"), keys, "signature"},
      {"the signature with a space inside", sig_text(sig.substr(0, 10) + " " + sig.substr(10)), keys, "signature"},
      {"63 bytes", sig_text(test::to_base64(raw_sig.substr(0, 63))), keys, "signature"},
      {"65 bytes", sig_text(test::to_base64(raw_sig + '\0')), keys, "signature"},
      {"unused bits set", sig_text(with_unused_bit_set(sig)), keys, "signature"},
      {"the scalar plus the group order", sig_text(test::to_base64(test::with_scalar_plus_order(raw_sig))), keys,
       "signature"},
      {"a forbidden payload with a bad signature",
       with_member(signer, base, "payload",
                   Value(test::catalog_with("\"source\": \"bundled\"", "\"source\": \"bundled\", \"Download_URL\": 1"))),
       keys, "command"},
      // The first failing step gives the word.
      {"a blank generated_at and an unknown key id",
       signed_with([](EnvelopeParts& p) {
         // The blank date alone would give "schema" and the unknown id alone "signature"; the date
         // is judged first.
         p.generated_at = " ";
         p.key_id = "nobody";
       }),
       keys, "schema"},
      {"a forbidden payload and an unknown key id",
       signed_with([](EnvelopeParts& p) {
         // The key is looked up before the payload is judged, so the forbidden name is not
         // reported here.
         p.key_id = "nobody";
         p.payload = "{\"cmd\":1}";
       }),
       keys, "signature"},
      {"a forbidden payload and an undecodable signature",
       [&] {
         // The forbidden payload is properly signed and the signature text replaced afterwards.
         // Decoding that text comes before the content policy, whereas a signature that decodes
         // but does not match comes after it and gives "command".
         Value e = signer.envelope_value(parts_with([](EnvelopeParts& p) { p.payload = "{\"cmd\":1}"; }));
         e.as_object().set("signature", Value("not base64"));
         return text_of(e);
       }(),
       keys, "signature"},
      {"a payload the checks refuse, with a bad signature",
       with_member(signer, base, "payload",
                   Value(test::catalog_with("qwen2.5-0.5b-instruct-q4_k_m.gguf", "qwen.bin"))),
       keys, "signature"},
      {"versions that disagree, with a bad signature",
       with_member(signer, parts_with([](EnvelopeParts& p) {
                     // Signed for version 5 around a payload of 4, then relabelled 6. The signed
                     // text no longer matches, and that is found before the versions are compared,
                     // so the word is "signature" and not "schema".
                     p.catalog_version = 5;
                     p.payload = test::catalog_with("\"catalog_version\": 3", "\"catalog_version\": 4");
                   }),
                   "catalog_version", Value(6)),
       keys, "signature"},
      {"a payload that is not JSON", with_member(signer, base, "payload", Value("{\"schema\":")), keys, "malformed"},
      {"one payload byte changed",
       with_member(signer, base, "payload", Value(test::catalog_with("Qwen 0.5B", "Qwen 0.6B"))), keys, "signature"},
      {"the version changed", with_member(signer, base, "catalog_version", Value(kVersion + 1)), keys, "signature"},
      {"key_id changed to another id of the same key", with_member(signer, base, "key_id", Value("mvd-catalog-2")),
       {signer.trusted_key(), signer.trusted_key("mvd-catalog-2")}, "signature"},
      {"signed by another key", other.envelope(base), keys, "signature"},
      {"generated_at changed", with_member(signer, base, "generated_at", Value("2027-01-01")), keys, nullptr},
      {"a signed payload the checks refuse",
       signed_with([](EnvelopeParts& p) {
         // The signature is genuine here, so the payload reaches the catalog checks, whose word
         // comes back with "catalog " in front of it.
         p.payload = test::catalog_with("qwen2.5-0.5b-instruct-q4_k_m.gguf", "qwen.bin");
       }),
       keys, "catalog source"},
      {"a signed payload that is not a catalog", signed_with([](EnvelopeParts& p) { p.payload = "[]"; }), keys,
       "catalog schema"},
  };
  for (const auto& c : cases) {
    auto got = verify_signed_catalog(c.text, c.keys);
    if (!c.want) {
      // The message is read only when the result is a failure, as a success has none to show.
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.message());
    } else {
      // Stops the whole test when a bad envelope verifies, because the next line needs a failed
      // result to read its message.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.message(), c.want) << c.what;
    }
  }
}

TEST(CatalogEnvelope, AVerifiedEnvelopeGivesItsPayloadsCatalog) {
  const CatalogSigner signer;
  EnvelopeParts p = valid_parts();
  // Escapes in the JSON string are resolved before hashing and reading.
  std::string escaped = signer.envelope(p);
  const std::string from = "Qwen 0.5B";
  escaped.replace(escaped.find(from), from.size(), "Qwen\\u00200.5B");
  for (const std::string& text : {signer.envelope(p), escaped}) {
    auto got = verify_signed_catalog(text, {signer.trusted_key()});
    ASSERT_TRUE(got) << got.message();
    auto want = parse_product_catalog(test::kBaseCatalog);
    ASSERT_TRUE(want);
    // Both spellings must give the catalog that parsing the payload directly gives, compared as
    // whole values.
    EXPECT_EQ(*got, *want);
  }
}

TEST(CatalogEnvelope, TheSignedTextByteForByte) {
  // The digest line: sha256sum of the 10 payload bytes {"a":"é"}.
  const std::string payload = "{\"a\":\"\xC3\xA9\"}";
  // The format is fixed here because signer and verifier must build identical bytes: any change to
  // a label, the order or a line feed invalidates signatures already made. The payload follows its
  // digest line unaltered and without a closing line feed, and generated_at has no line at all.
  EXPECT_EQ(build_catalog_signed_text(1, 42, "mvd-catalog-1", payload),
            "mvd-catalog-v1\nschema:1\nversion:42\nkey:mvd-catalog-1\n"
            "sha256:b3a092a6af48807fa9482b2ee140105575daa26d5b24b3c0e60a7e2dee6683b1\n"
            "{\"a\":\"\xC3\xA9\"}");
  // The largest 32-bit version must be written in plain decimal, with no sign and no wrap.
  EXPECT_EQ(build_catalog_signed_text(1, 4294967295u, "", ""),
            "mvd-catalog-v1\nschema:1\nversion:4294967295\nkey:\n"
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

}  // namespace
}  // namespace mvd
