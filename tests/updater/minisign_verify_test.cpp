// The minisign verifier over signatures made at test time, in both forms
// (legacy and prehashed) and every way the key and the signature are given,
// then each way a signature, a key or a package can be wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dev_dependency.hpp"
#include "support/minisign_tools.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign_verify.hpp"

namespace mvd::updater {
namespace {

using test::MinisignForm;

std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0; start < text.size(); ++i) {
    const std::size_t end = text.find('\n', start);
    out += (i == index ? line : text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

// Gives the line without its newline, so that the result can be edited and passed back to
// replace_line. The index must name a line that exists.
std::string line_of(const std::string& text, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Two forms, three ways to give the key and four to give the signature: 24 combinations, each of
// which must return the same fields.
TEST(MinisignVerify, AcceptsBothFormsInEveryGivenShape) {
  const auto key = test::make_minisign_key();
  const std::string package = "the package bytes\n" + std::string(100000, 'x');
  // Fields are separated by tabs. Just version and platform come back in TrustedFields; the others
  // must not disturb the reading.
  const std::string comment = "timestamp:1765000000\tversion:0.3.11\tfile:mirvalde.tar\tplatform:linux-x86_64\thashed";
  for (const auto form : {MinisignForm::Legacy, MinisignForm::Prehashed}) {
    const std::string signature = test::minisign_sign(key, package, comment, form);
    const std::string crlf = [&] {
      std::string t;
      for (char c : signature) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
      return t;
    }();
    // The bare key line, the same line with blanks around it, and the whole .pub file wrapped once
    // more in base64.
    for (const std::string& key_text : {key.key_line(), "  " + key.key_line() + "\n", test::base64_encode(key.pub_file())}) {
      // The signature file as made, wrapped in base64, with CRLF line ends, and with blank space
      // around it.
      for (const std::string& sig_text : {signature, test::base64_encode(signature), crlf, " \n" + signature + "\n\n"}) {
        const auto r = minisign_verify(key_text, sig_text, package);
        ASSERT_TRUE(r.ok()) << r.message() << "\nkey: " << key_text << "\nsignature: " << sig_text;
        EXPECT_EQ(r.value(), (TrustedFields{"0.3.11", "linux-x86_64"}));
      }
    }
    // The parser alone must tell the two forms apart and return the trusted comment whole, without
    // its "trusted comment: " prefix.
    const auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->prehashed, form == MinisignForm::Prehashed);
    EXPECT_EQ(parsed->trusted_comment, comment);
  }
}

// Each row spoils one piece and leaves the others good, so the expected error shows which check
// refused it.
TEST(MinisignVerify, RefusesEveryWrongPiece) {
  const auto key = test::make_minisign_key();
  auto other = test::make_minisign_key();
  auto same_id = test::make_minisign_key();
  // With equal ids the id comparison cannot tell the keys apart, so the refusal has to come from
  // the cryptographic check. The row expects kTrustedCommentAltered although the package signature
  // would fail as well.
  same_id.key_id = key.key_id;
  const std::string package = "package bytes";
  std::string changed = package;
  // Flips the lowest bit of the fourth byte, 'k' to 'j', so the length stays the same.
  changed[3] ^= 1;
  const std::string release = test::release_comment("0.3.11", "linux-x86_64");

  for (const auto form : {MinisignForm::Legacy, MinisignForm::Prehashed}) {
    SCOPED_TRACE(form == MinisignForm::Legacy ? "legacy" : "prehashed");
    const std::string good = test::minisign_sign(key, package, release, form);
    const std::string other_algorithm = [&] {
      std::string line = line_of(good, 1);
      // The second base64 character carries the high half of the algorithm's second letter.
      // Exchanging it leaves the leading 'E', the key id and the signature bytes as they were.
      line[1] = 'V';  // "Ed"/"ED" -> "EV"/"EU": base64 of another algorithm name
      return replace_line(good, 1, line);
    }();
    // The cuts are chosen to reach a particular check. The 96 characters kept of the signature
    // line are still whole base64 groups but decode to 72 bytes, where algorithm, key id and
    // signature take 2 + 8 + 64 = 74. The 30 kept of the trusted comment line include its
    // 17-character prefix, so the line still reads and only the global signature can refuse it.
    // The key of another algorithm has the right 42 bytes, so just its two letters are wrong.
    const struct {
      const char* name;
      std::string key;
      std::string signature;
      std::string package;
      std::string_view error;
    } rows[] = {
        {"one package byte changed", key.key_line(), good, changed, kPackageMismatch},
        {"an empty package", key.key_line(), good, "", kPackageMismatch},
        {"another key", other.key_line(), good, package, kSignatureOtherKey},
        {"another key with the same id", same_id.key_line(), good, package, kTrustedCommentAltered},
        {"the trusted comment edited", key.key_line(),
         replace_line(good, 2, "trusted comment: " + test::release_comment("0.3.12", "linux-x86_64")), package,
         kTrustedCommentAltered},
        {"the trusted comment's end cut", key.key_line(), replace_line(good, 2, line_of(good, 2).substr(0, 30)),
         package, kTrustedCommentAltered},
        {"the global signature of another", key.key_line(),
         replace_line(good, 3, line_of(test::minisign_sign(key, "other", release, form), 3)), package,
         kTrustedCommentAltered},
        {"the last line cut", key.key_line(), good.substr(0, good.rfind('\n', good.size() - 2)), package,
         kSignatureUnreadable},
        {"the untrusted comment cut", key.key_line(), good.substr(good.find('\n') + 1), package,
         kSignatureUnreadable},
        {"the signature line shortened", key.key_line(), replace_line(good, 1, line_of(good, 1).substr(0, 96)),
         package, kSignatureUnreadable},
        {"another algorithm", key.key_line(), other_algorithm, package, kSignatureUnreadable},
        {"not base64", key.key_line(), "not a signature", package, kSignatureUnreadable},
        {"an empty signature", key.key_line(), "", package, kSignatureUnreadable},
        {"a key cut short", key.key_line().substr(0, 40), good, package, kBadPublicKey},
        {"a key of another algorithm", test::base64_encode("Ex" + std::string(40, 'k')), good, package,
         kBadPublicKey},
        {"a .pub file given as is", key.pub_file(), good, package, kBadPublicKey},
        {"an empty key", "  ", good, package, kBadPublicKey},
    };
    for (const auto& row : rows) {
      // The key is reported ahead of the signature: the rows with a bad key carry a good signature
      // and package.
      const auto r = minisign_verify(row.key, row.signature, row.package);
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_EQ(r.message(), row.error) << row.name;
      // A refused signature carries its code; a key that does not read is no signature's fault.
      EXPECT_EQ(r.error().code, row.error == kBadPublicKey ? "" : "bad_signature") << row.name;
    }
  }
}

// All these comments are properly signed, so a refusal here comes from their content alone. Tabs
// alone separate fields and values are not trimmed: "version: 0.3.11 " gives " 0.3.11 ", while a
// space between version and platform makes one field and leaves the platform missing. A repeated
// version is refused too.
TEST(MinisignVerify, TrustedFieldsMustNameOneVersionAndOnePlatform) {
  const auto key = test::make_minisign_key();
  const struct {
    const char* comment;
    std::optional<TrustedFields> fields;
  } rows[] = {
      {"version:0.3.11\tplatform:linux-aarch64", TrustedFields{"0.3.11", "linux-aarch64"}},
      {"platform:linux-x86_64\tversion: 0.3.11 ", TrustedFields{" 0.3.11 ", "linux-x86_64"}},
      {"version:0.3.11", std::nullopt},
      {"platform:linux-x86_64", std::nullopt},
      {"version:0.3.11\tplatform:linux-x86_64\tversion:0.3.12", std::nullopt},
      {"version:0.3.11 platform:linux-x86_64", std::nullopt},
      {"timestamp:1765000000\tfile:mirvalde.tar\thashed", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto r = minisign_verify(key.key_line(), test::minisign_sign(key, "p", row.comment), "p");
    if (row.fields) {
      ASSERT_TRUE(r.ok()) << row.comment << ": " << r.message();
      EXPECT_EQ(r.value(), *row.fields);
    } else {
      // An accepted comment turns into the word "accepted", so a failure prints what happened and
      // message() is asked only of a refused result.
      EXPECT_EQ(r.ok() ? "accepted" : r.message(), kSignatureUnreadable) << row.comment;
    }
  }
}

// The minisign tool and this verifier read each other's files: what the
// tool signs verifies here, and what the test helper signs verifies there.
TEST(MinisignVerify, AgreesWithTheMinisignTool) {
  if (!test::run_minisign({"-v"})) MVD_SKIP_FOR_DEV_DEPENDENCY() << "minisign is not installed";
  test::TempDir dir;
  const std::string pub = (dir / "k.pub").string(), sec = (dir / "k.key").string(), pkg = (dir / "pkg").string();
  test::write_file(pkg, "package bytes " + std::string(5000, 'p'));
  // -W makes a secret key without a password, so neither this call nor the signing below stops to
  // ask for one.
  ASSERT_TRUE(test::run_minisign({"-G", "-W", "-p", pub, "-s", sec}));
  const std::string comment = test::release_comment("0.3.11", "linux-x86_64");
  ASSERT_TRUE(test::run_minisign({"-S", "-s", sec, "-m", pkg, "-x", pkg + ".ed", "-t", comment}));
  // The -l flag asks for the legacy form; the call above leaves it out and gets the prehashed one.
  ASSERT_TRUE(test::run_minisign({"-S", "-l", "-s", sec, "-m", pkg, "-x", pkg + ".legacy", "-t", comment}));
  const std::string pub_file = test::read_file(pub);
  // Takes the second line of the .pub file, between its first and second newline; the first line
  // is the untrusted comment.
  const std::string key_line = pub_file.substr(pub_file.find('\n') + 1, pub_file.find('\n', pub_file.find('\n') + 1) -
                                                                             pub_file.find('\n') - 1);
  for (const char* suffix : {".ed", ".legacy"}) {
    const std::string sig = test::read_file(pkg + suffix);
    // base64 of "ED" begins "RU", of "Ed" "RW": the tool made the form asked.
    EXPECT_EQ(sig.find("\nRU") != std::string::npos, std::string(suffix) == ".ed") << sig;
    for (const std::string& key : {key_line, test::base64_encode(pub_file)}) {
      const auto r = minisign_verify(key, sig, test::read_file(pkg));
      ASSERT_TRUE(r.ok()) << suffix << ": " << r.message();
      EXPECT_EQ(r.value(), (TrustedFields{"0.3.11", "linux-x86_64"}));
      // One byte more than was signed must already be a mismatch, which shows that the acceptance
      // above depends on the package.
      EXPECT_EQ(minisign_verify(key, sig, test::read_file(pkg) + "x").message(), kPackageMismatch);
    }
  }

  // Now the other direction: the helper signs and the tool verifies.
  const auto ours = test::make_minisign_key();
  test::write_file(dir / "ours.pub", ours.pub_file());
  for (const auto form : {MinisignForm::Prehashed, MinisignForm::Legacy}) {
    // Each turn overwrites ours.minisig, so after the loop it holds the legacy signature, which
    // the last check uses.
    test::write_file(dir / "ours.minisig", test::minisign_sign(ours, test::read_file(pkg), comment, form));
    EXPECT_TRUE(test::run_minisign({"-V", "-q", "-p", (dir / "ours.pub").string(), "-m", pkg, "-x",
                          (dir / "ours.minisig").string()}));
    // Here the key is given on the command line instead of from the .pub file, which checks
    // key_line() as well as pub_file().
    EXPECT_TRUE(test::run_minisign({"-V", "-q", "-P", ours.key_line(), "-m", pkg, "-x",
                          (dir / "ours.minisig").string()}));
  }
  // Without this refusal, the acceptances above would also pass if run_minisign reported success
  // for every run.
  test::write_file(dir / "other", "other bytes");
  EXPECT_FALSE(test::run_minisign({"-V", "-q", "-p", (dir / "ours.pub").string(), "-m", (dir / "other").string(),
                         "-x", (dir / "ours.minisig").string()}))
      << "the tool does refuse a signature of other bytes";
}

}  // namespace
}  // namespace mvd::updater
