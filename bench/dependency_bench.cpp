// The registry resolve of a large npm package document: a generated 20 MB
// document of 5,000 versions served by the loopback package registry,
// resolved with resolve_registry_package, against a fetch of the same
// address with the same HTTP client and the same request form plus one
// json::parse of the body (target <= 1.15). Both sides run interleaved in
// one loop, their order alternating.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/dependencies/registry_resolver.hpp"
#include "net/http.hpp"
#include "peers/package_registry.hpp"
#include "records/json/parse.hpp"
#include "support/bench_support.hpp"

namespace {

constexpr int kVersions = 5000;

// About 4 KB per version, shaped like the registry's own entries.
std::string big_document() {
  std::string readme;
  while (readme.size() < 3500) readme += "Une bibliothèque d'exemple, avec des \\\"guillemets\\\" et des accents. ";
  std::string doc = R"({"_id":"big-pkg","name":"big-pkg","description":"a large package","dist-tags":{"latest":"4.999.0"},"versions":{)";
  for (int i = 0; i < kVersions; ++i) {
    const std::string v = std::to_string(i / 1000) + "." + std::to_string(i % 1000) + ".0";
    if (i) doc += ',';
    doc += "\"" + v + R"(":{"name":"big-pkg","version":")" + v +
           R"(","description":"a large package","main":"index.js","module":"index.mjs","license":"MIT",)"
           R"("scripts":{"test":"node --test","build":"tsc -p ."},"dependencies":{"left-pad":"^1.3.0","tslib":"^2.6.0"},)"
           R"("devDependencies":{"typescript":"^5.4.0","vitest":"^1.6.0"},"engines":{"node":">=18"},)"
           R"("dist":{"shasum":"0123456789abcdef0123456789abcdef01234567","tarball":"https://registry.npmjs.org/big-pkg/-/big-pkg-)" +
           v + R"(.tgz","integrity":"sha512-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",)"
           R"("fileCount":12,"unpackedSize":)" + std::to_string(10000 + i) +
           R"(},"maintainers":[{"name":"someone","email":"someone@example.org"}],"readme":")" + readme + "\"}";
  }
  doc += R"(},"time":{"created":"2020-01-01T00:00:00.000Z"}})";
  return doc;
}

// The reference: the same GET with the same client, one parse of the body;
// like the resolve, it ends once the answer and the document are freed.
bool fetch_and_parse(const mvd::net::HttpRequest& fetch, std::size_t size) {
  auto answer = mvd::net::http_request(fetch);
  if (!answer || answer->status != 200 || answer->body.size() != size) return false;
  auto parsed = mvd::json::parse(answer->body);
  benchmark::DoNotOptimize(parsed);
  return parsed.ok();
}

void BM_resolve_20mb_document(benchmark::State& state) {
  mvd::test::PackageRegistry registry;
  const std::string doc = big_document();
  registry.add_npm_package("big-pkg", doc);
  ::setenv("MVD_NPM_REGISTRY_URL", registry.base_url().c_str(), 1);
  state.counters["document_mb"] = static_cast<double>(doc.size()) / (1 << 20);

  mvd::net::HttpRequest fetch;
  fetch.url = registry.base_url() + "/big-pkg";
  fetch.headers = {{"user-agent", std::string(mvd::kRegistryUserAgent)}, {"accept", "application/json"}};
  fetch.total_timeout = mvd::kRegistryTimeout;

  mvd::bench::interleaved_median_ratio(
      state, "resolve_ms",
      [&] {
        auto resolved = mvd::resolve_registry_package("npm", "big-pkg", "latest");
        benchmark::DoNotOptimize(resolved);
        return resolved && resolved->version == "4.999.0" && resolved->metadata.is_object();
      },
      "fetch_parse_ms", [&] { return fetch_and_parse(fetch, doc.size()); });
}
BENCHMARK(BM_resolve_20mb_document)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_resolve_20mb_document");
  if (c.empty()) return;
  std::printf("resolve of a %.1f MB npm document (%d versions): %.2f ms; fetch + json::parse: %.2f ms; "
              "ratio %.3f (target <= 1.15)\n",
              double(c["document_mb"]), kVersions, double(c["resolve_ms"]), double(c["fetch_parse_ms"]),
              double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
