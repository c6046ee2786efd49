// Token counting's overhead. The 202 texts of a full page batch (a summary,
// a pinned context and 200 messages) counted by `count_tokens_of_texts`
// against the real llama-server (tiny model, started by the launcher),
// against 202 bare libcurl POSTs of the same /tokenize bodies on one
// kept-alive easy handle, interleaved in one run; target ratio <= 1.2.
// Needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/context_tokens.hpp"
#include "records/json/writer.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/local_launch.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The reference: every body POSTed in turn on one easy handle, whose
// connection stays open between them.
bool bare_posts(const std::string& url, const std::vector<std::string>& bodies) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string answer;
  bool ok = true;
  for (const auto& body : bodies) {
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
    if (!ok) break;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return ok;
}

// A page's batch: summary, pinned context, then 200 messages of a few
// hundred characters.
std::vector<std::string> page_batch() {
  std::vector<std::string> texts;
  std::string summary;
  while (summary.size() < 2000) summary += "La décision prise : garder l'API v2 et la base SQLite. ";
  texts.push_back(summary);
  texts.push_back("Ne pas modifier src/legacy ; version 3.4.1 figée.");
  for (int i = 0; i < 200; ++i) {
    std::string m = "Message " + std::to_string(i) + " : ";
    while (m.size() < 200 + static_cast<std::size_t>(i % 7) * 40) m += "bonjour le monde, voici une ligne de code. ";
    texts.push_back(m);
  }
  return texts;
}

void BM_counts_against_bare_posts(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-context-tokens-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  mvd::LaunchRequest launch;
  launch.model_file = model.string();
  launch.allow_swap = true;
  auto endpoint = mvd::launch_local_instance(launch);
  if (!endpoint.ok()) {
    state.SkipWithError(endpoint.message().c_str());
    return;
  }
  const auto root = mvd::local_server_root_url(model.string());
  if (!root) {
    mvd::bench::skip(state, "the started server is not listed");
    return;
  }
  const auto texts = page_batch();
  std::vector<std::string> bodies;
  for (const auto& t : texts)
    bodies.push_back(mvd::json::to_compact(mvd::json::Object{{"content", t}, {"add_special", false}}));
  const std::string url = *root + "/tokenize";
  (void)bare_posts(url, bodies);  // the server's first answers warm its caches
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        const auto counts = mvd::count_tokens_of_texts(model.string(), texts);
        return counts && counts->size() == texts.size();
      },
      "bare_ms", [&] { return bare_posts(url, bodies); });
  mvd::lock_instance_registry().entries().clear();
}
BENCHMARK(BM_counts_against_bare_posts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void print_summary(const mvd::bench::Runs& runs) {
  auto counts = runs.counters_of("BM_counts_against_bare_posts");
  if (!counts.empty())
    std::printf("202 texts counted (medians): count_tokens_of_texts %.2f ms, 202 bare POSTs on one kept-alive "
                "handle %.2f ms, ratio %.3f (target <= 1.2)\n",
                double(counts["ours_ms"]), double(counts["bare_ms"]), double(counts["ratio"]));
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return mvd::bench::run_with_summary(argc, argv, print_summary);
}
