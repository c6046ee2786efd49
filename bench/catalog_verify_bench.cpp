// Verification of a signed catalog of about 2 MiB (the built-in models
// copied under new ids, files and repositories until the size, signed in
// the run) against the bare work every verification must do: the digest
// and the Ed25519 check of the same signed text and one JSON parse of the
// payload. The envelope reading, the policy walk and the records read are
// the difference (target <= 2.5). Also: the built-in catalog's read.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "models/catalog/builtin_catalog.hpp"
#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_envelope.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

// Measures the verification of a large signed catalog and, separately, the read of the built-in
// one. large_catalog builds its data once per process: it multiplies the built-in models up to the
// size cap, signs the payload with a key pair made on the spot, and keeps envelope, payload,
// signed text, signature and public key together. Both timed sides use that one set, so they work
// on the same bytes. A set that could not be built or does not verify ends the benchmark before
// timing.
std::string with_suffix(std::string file, const std::string& suffix) {
  const auto dot = file.rfind(".gguf");
  // The suffix goes before the last .gguf, so a-Q4.gguf with -c0 becomes a-Q4-c0.gguf and keeps
  // its extension. A name without one gets the suffix at its end.
  return file.insert(dot == std::string::npos ? file.size() : dot, suffix);
}

std::string to_base64(const unsigned char* bytes, std::size_t n) {
  // The encoded length counts a closing NUL, which pop_back removes below. A signature of 64 bytes
  // takes 89 characters here and leaves 88.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The fields belong together: the signature covers signed_text, which is built from payload, and
// keys holds the matching public key. An empty envelope means that building failed.
struct SignedCatalog {
  std::string envelope;
  std::string payload;
  std::string signed_text;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::vector<mvd::TrustedCatalogKey> keys;
};

// The values 1 and 7 must agree with those given to build_catalog_signed_text. The payload is
// stored as a JSON string, so its quotes are escaped and the envelope grows by more than the
// payload's own length.
std::string envelope_of(const std::string& payload, const std::string& signature) {
  mvd::json::Object o;
  o.set("schema_version", 1);
  o.set("catalog_version", 7);
  o.set("generated_at", "2026-12-01T08:00:00Z");
  o.set("key_id", std::string(mvd::kTrustedCatalogKeyId));
  o.set("payload", payload);
  o.set("signature", signature);
  return mvd::json::to_compact(mvd::json::Value(std::move(o)));
}

// The built-in models copied until the signed envelope is just under the cap.
const SignedCatalog& large_catalog() {
  // A local static is initialised on first use only, so the costly building and signing happen
  // once, outside any timed round.
  static const SignedCatalog made = [] {
    SignedCatalog s;
    auto builtin = mvd::parse_product_catalog(mvd::builtin_catalog_text());
    if (!builtin || sodium_init() < 0) return s;
    mvd::ProductCatalog catalog;
    catalog.schema = 1;
    catalog.catalog_version = 7;
    catalog.source = "bench";
    const std::string placeholder(88, 'A');  // a signature's length in base64
    // The loop ends only through the size check. Each round adds one full set of models, -c0, then
    // -c1 and so on, so it relies on the built-in catalog having models.
    for (int copy = 0;; ++copy) {
      std::vector<mvd::CatalogModel> added;
      // The model is taken by value, because the suffixes are appended in place and the next round
      // needs the original names again.
      for (auto m : builtin->models) {
        const std::string suffix = "-c" + std::to_string(copy);
        m.catalog_id += suffix;
        m.repository += suffix;
        for (auto& v : m.files) v.file = with_suffix(v.file, suffix);
        if (m.companion) m.companion->file = with_suffix(m.companion->file, suffix);
        added.push_back(std::move(m));
      }
      mvd::ProductCatalog bigger = catalog;
      bigger.models.insert(bigger.models.end(), added.begin(), added.end());
      const std::string payload = mvd::codec::to_compact(bigger);
      // The cap applies to the whole envelope, so that is what gets measured. The placeholder has
      // the real signature's length, which lets the size be known before signing.
      if (envelope_of(payload, placeholder).size() > mvd::kMaxSignedCatalogBytes) break;
      catalog = std::move(bigger);
      // Set only after the size check, so payload is the text of the last catalog that fitted; the
      // one that went over is discarded.
      s.payload = payload;
    }
    // Models one by one until the cap, so the envelope is close to 2 MiB.
    for (const auto& m : builtin->models) {
      // Each built-in model is tried at most once here, and the first that does not fit ends the
      // loop. The -last suffix cannot clash with the -c0, -c1 names.
      mvd::ProductCatalog bigger = catalog;
      auto extra = m;
      extra.catalog_id += "-last";
      extra.repository += "-last";
      for (auto& v : extra.files) v.file = with_suffix(v.file, "-last");
      bigger.models.push_back(std::move(extra));
      const std::string payload = mvd::codec::to_compact(bigger);
      if (envelope_of(payload, placeholder).size() > mvd::kMaxSignedCatalogBytes) break;
      catalog = std::move(bigger);
      s.payload = payload;
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    // The key pair is new in each run, so the catalog can be verified only with the keys kept in
    // this set.
    crypto_sign_keypair(pk.data(), sk.data());
    s.signed_text = mvd::build_catalog_signed_text(1, 7, mvd::kTrustedCatalogKeyId, s.payload);
    // The length argument may be null because a detached Ed25519 signature always has
    // crypto_sign_BYTES bytes.
    crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(s.signed_text.data()),
                         s.signed_text.size(), sk.data());
    // Signing is done and only the public half is needed from here on, so the secret key is wiped.
    sodium_memzero(sk.data(), sk.size());
    s.envelope = envelope_of(s.payload, to_base64(s.signature.data(), s.signature.size()));
    // The public key is listed under the same id that the envelope names.
    s.keys.push_back({std::string(mvd::kTrustedCatalogKeyId), {pk.begin(), pk.end()}});
    return s;
  }();
  return made;
}

void BM_verify_signed_catalog(benchmark::State& state) {
  const SignedCatalog& s = large_catalog();
  if (s.envelope.empty()) return mvd::bench::skip(state, "the large catalog could not be made");
  // One untimed verification shows that the set is accepted; otherwise the timing would be that of
  // a refusal.
  if (auto first = mvd::verify_signed_catalog(s.envelope, s.keys); !first) {
    return mvd::bench::skip(state, ("the large catalog does not verify: " + first.message()).c_str());
  }
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        auto c = mvd::verify_signed_catalog(s.envelope, s.keys);
        benchmark::DoNotOptimize(c);
        return c.ok();
      },
      "bare_ms",
      [&] {
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        // The digest runs over the payload, while the signature check below runs over the full
        // signed text.
        crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size());
        benchmark::DoNotOptimize(digest);
        const bool good = crypto_sign_verify_detached(s.signature.data(),
                                                      reinterpret_cast<const unsigned char*>(s.signed_text.data()),
                                                      s.signed_text.size(), s.keys.front().public_key.data()) == 0;
        // The parse runs whatever the signature check gave, so each bare round includes all three
        // steps.
        auto value = mvd::json::parse(s.payload);
        benchmark::DoNotOptimize(value);
        return good && value.ok();
      });
  state.counters["envelope_bytes"] = static_cast<double>(s.envelope.size());
}
BENCHMARK(BM_verify_signed_catalog)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_builtin_catalog_read(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto c = mvd::parse_product_catalog(mvd::builtin_catalog_text());
    benchmark::DoNotOptimize(c);
    // The clock stops before the result is tested, so only the read itself is counted.
    const double t = seconds(Clock::now() - t0);
    if (!c) return state.SkipWithError("the built-in catalog does not read");
    times.push_back(t);
    // With UseManualTime the library knows only the times reported here, one for each iteration.
    state.SetIterationTime(t);
  }
  // The median is in seconds and becomes milliseconds here; a few slow rounds move it less than
  // they would a mean.
  state.counters["ms"] = mvd::bench::median(times) * 1e3;
  state.counters["bytes"] = static_cast<double>(mvd::builtin_catalog_text().size());
}
BENCHMARK(BM_builtin_catalog_read)->UseManualTime()->Unit(benchmark::kMicrosecond);

void print_summary(const mvd::bench::Runs& runs) {
  auto v = runs.counters_of("BM_verify_signed_catalog");
  if (!v.empty())
    std::printf("verify_signed_catalog, %.0f bytes: %.2f ms; digest + signature + JSON parse: %.2f ms; ratio %.2f "
                "(target <= 2.50)\n",
                double(v["envelope_bytes"]), double(v["ours_ms"]), double(v["bare_ms"]), double(v["ratio"]));
  auto b = runs.counters_of("BM_builtin_catalog_read");
  if (!b.empty())
    std::printf("built-in catalog read and checked, %.0f bytes: %.3f ms\n", double(b["bytes"]), double(b["ms"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
