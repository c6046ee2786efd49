// The log excerpt of a failed server over 16 MiB of llama-server-like
// output (the launcher passes a failed server's whole output), against a
// bare line split with memchr and a lower-case keyword scan of the same
// text, interleaved in the same run; target ratio <= 3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/runtime_logs.hpp"
#include "support/bench_support.hpp"

namespace {

std::string server_output() {
  const char* lines[] = {
      "llama_model_loader: - kv  12:                          general.file_type u32              = 15\n",
      "load_tensors: offloading 32 repeating layers to GPU from /home/ana/models/qwen2.5-7b-instruct-q4_k_m.gguf\n",
      "ggml_cuda_init: found 1 CUDA devices:\n",
      "srv  update_slots: id  0 | task 12 | prompt processing progress, n_past = 2048, n_tokens = 512\n",
      "print_info: model type       = 7B\n",
      "E llama_model_load: error loading model: C:\\Users\\ana\\models\\x.gguf not found\n",
      "main: server is listening on http://127.0.0.1:8080 - starting the main loop\n",
  };
  std::string out;
  out.reserve(16u << 20);
  for (std::size_t i = 0; out.size() < (16u << 20); ++i) out += lines[i % 7];
  return out;
}

// What a bare reader of the same output does: each line found with memchr,
// lower-cased into one buffer, the seven words looked for.
std::size_t bare_scan(std::string_view text) {
  static constexpr std::string_view kWords[] = {"error", "cuda", "vulkan", "ggml", "failed", "fatal", "rocm"};
  std::string lower;
  std::size_t hits = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    lower.assign(p, stop);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (std::string_view w : kWords)
      if (lower.find(w) != std::string::npos) {
        ++hits;
        break;
      }
    p = stop + 1;
  }
  return hits;
}

void BM_log_excerpt_against_bare_scan(benchmark::State& state) {
  const std::string text = server_output();
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        const std::string excerpt = mvd::runtime_log_excerpt(text);
        benchmark::DoNotOptimize(excerpt.data());
        return !excerpt.empty() && excerpt.find("/home/") == std::string::npos;
      },
      "bare_ms",
      [&] {
        const std::size_t hits = bare_scan(text);
        benchmark::DoNotOptimize(hits);
        return hits != 0;
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_log_excerpt_against_bare_scan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_log_excerpt_against_bare_scan");
  if (!c.empty())
    std::printf("runtime_log_excerpt over 16 MiB (medians): %.2f ms, bare memchr line split and keyword scan %.2f ms, "
                "ratio %.3f (target <= 3)\n",
                double(c["ours_ms"]), double(c["bare_ms"]), double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
