// The web tools' overhead. fetch_public_page of a 64 KiB HTML page from the
// scripted peer on 127.0.0.2 (a test address policy counts it as public;
// literal address, no lookup) against a bare libcurl GET of the same URL
// with a new handle each time, interleaved; target ratio <= 1.3 (the guard,
// the pinning and the HTML-to-text pass are the difference). Also one
// run_web_search_tool against a bare GET of the same search URL, from the
// SearXNG stand-in on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/data_dir.hpp"
#include "browser/page_fetch.hpp"
#include "browser/web_search.hpp"
#include "peers/scripted_http_peer.hpp"
#include "peers/searxng_peer.hpp"
#include "support/bench_support.hpp"
#include "support/test_address_policy.hpp"

namespace {

std::string html_page() {
  std::string body = "<html><head><title>Page</title><style>p{margin:0}</style></head><body>";
  while (body.size() < 64 * 1024 - 64) body += "<p>Un paragraphe de <b>texte</b> avec des balises &amp; du contenu.</p>\n";
  return body + "</body></html>";
}

void BM_fetch_against_bare_get(benchmark::State& state) {
  mvd::test::ScriptedHttpPeer site(mvd::test::PeerListen{"127.0.0.2", 0, {}, {}});
  const std::string page = html_page();
  site.set_handler([&](const mvd::test::PeerRequest&) {
    mvd::test::PeerReply r;
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = page;
    return r;
  });
  const std::string url = site.base_url() + "/page";
  const mvd::test::TestAddressPolicy names;
  const auto policy = names.policy();
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::browser::fetch_public_page(url, policy).ok(); }, "bare_ms",
      [&] { return mvd::bench::bare_get(url); });
}
BENCHMARK(BM_fetch_against_bare_get)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_search_against_bare_get(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-web-search-bench");
  mvd::test::SearxngPeer searxng;
  mvd::test::SearxngScript script;
  for (int i = 1; i <= 8; ++i)
    script.results.push_back({"https://example.org/" + std::to_string(i), "Résultat " + std::to_string(i),
                              std::string(300, 'x'), "e"});
  searxng.set_script(script);
  std::ofstream(dir.path / "web-search.json")
      << R"({"provider_id":"searxng","endpoint":")" + searxng.base_url() + R"(/"})";
  mvd::ScopedDataDirOverride data(dir.path);
  const std::string url = searxng.base_url() + "/search?q=meteo&format=json";
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        auto found = mvd::browser::run_web_search_tool("meteo", "/w");
        return found.ok() && found->status == "ok";
      },
      "bare_ms", [&] { return mvd::bench::bare_get(url); });
}
BENCHMARK(BM_search_against_bare_get)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
