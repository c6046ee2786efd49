// The loop's read tool and the output bound on large inputs. run_read_file_tool
// (budget 6000) on a 262,144-byte and a 64 MiB text file is set against a bare
// read of the same bytes with libsodium's one-shot SHA-256 and a line count
// (target <= 1.5). bounded_tool_output of a 10 MB JSON tool output is set
// against one compact write of the bounded object it returns (target <= 3).
// Both sides run interleaved in one loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/tools/tool_results.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;

// Both benchmarks draw their input from one generator of source-like text, then hand two lambdas
// to interleaved_median_ratio: the tool's own work and the reference work. Each lambda returns
// whether its result was usable, not just that it ran. The labels passed there, such as
// "read_tool_ms" and "bounded_ms", come back as counter keys in print_summary, so a label must be
// changed in both places at once.
std::string source_text(std::size_t size) {
  std::string text;
  // The last line may run past size before the resize cuts it. A line takes 34 bytes plus its
  // digits, so 64 spare bytes cover the overshoot without a reallocation.
  text.reserve(size + 64);
  for (std::size_t i = 0; text.size() < size; ++i)
    text += "  const value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + "); // é\n";
  text.resize(size);
  text.back() = '\n';
  return text;
}

// The caller keeps buffer between runs, so after the first one the resize needs no new memory. A
// file that yields fewer bytes than fstat reported gives false.
bool bare_read_hash_count(const std::string& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  ::fstat(fd, &st);
  buffer.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // One read may deliver less than asked, so the loop goes on from got; 0 (end of file) and -1
  // (error) both end it.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(buffer.data()), got);
  benchmark::DoNotOptimize(digest);
  // The count has no other use, so without this sink the compiler could drop the pass.
  benchmark::DoNotOptimize(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got), '\n'));
  return got == buffer.size();
}

void read_tool_against_bare(benchmark::State& state, std::size_t size) {
  // sodium_init gives 1 when the library is already set up, as in a second benchmark of the same
  // run, so only a negative value is a failure.
  if (sodium_init() < 0) return mvd::bench::skip(state, "libsodium could not start");
  mvd::bench::BenchDir dir("mvd-tool-results-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // either side opens it.
  std::ofstream(dir.path / "big.js", std::ios::binary) << source_text(size);
  const std::string root = dir.path.string();
  const std::string path = (dir.path / "big.js").string();
  mvd::json::Object args;
  args.set("path", mvd::json::Value("big.js"));
  const mvd::json::Value arguments(std::move(args));
  std::string buffer;
  mvd::bench::interleaved_median_ratio(
      state, "read_tool_ms",
      [&] {
        auto outcome = mvd::run_read_file_tool(root, "read_file", arguments, 6000);
        benchmark::DoNotOptimize(outcome.output.data());
        // An ok status is not enough: the note must hold ";lines=" too, the counterpart of the
        // line count on the bare side.
        return outcome.status == "ok" && outcome.note.find(";lines=") != std::string::npos;
      },
      "bare_read_sha256_lines_ms", [&] { return bare_read_hash_count(path, buffer); });
}

void BM_read_file_tool_256k(benchmark::State& state) { read_tool_against_bare(state, 262'144); }
void BM_read_file_tool_64mib(benchmark::State& state) { read_tool_against_bare(state, 64u << 20); }
BENCHMARK(BM_read_file_tool_256k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_read_file_tool_64mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_bounded_output_10mb(benchmark::State& state) {
  mvd::json::Object o;
  o.set("tool", mvd::json::Value("find_text"));
  o.set("ok", mvd::json::Value(true));
  o.set("executed", mvd::json::Value(false));
  o.set("text", mvd::json::Value(source_text(10'000'000)));
  const std::string output = mvd::json::to_compact(mvd::json::Value(std::move(o)));
  const std::string bounded = mvd::bounded_tool_output(output);
  // Bounding and parsing once ahead of the rounds leaves only the write in the reference lambda.
  auto final_object = mvd::json::parse(bounded);
  if (!final_object) return mvd::bench::skip(state, "the bounded output is not JSON");
  mvd::bench::interleaved_median_ratio(
      state, "bounded_ms",
      [&] {
        const std::string out = mvd::bounded_tool_output(output);
        benchmark::DoNotOptimize(out.data());
        return out.size() <= 32'000;
      },
      "compact_write_ms",
      [&] {
        const std::string out = mvd::json::to_compact(final_object.value());
        benchmark::DoNotOptimize(out.data());
        return !out.empty();
      });
  state.counters["output_bytes"] = static_cast<double>(output.size());
}
BENCHMARK(BM_bounded_output_10mb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void print_summary(const mvd::bench::Runs& runs) {
  for (const char* name : {"BM_read_file_tool_256k", "BM_read_file_tool_64mib"}) {
    auto c = runs.counters_of(name);
    if (c.empty()) continue;
    // The counters are objects, and printf's variable arguments need plain doubles, hence the
    // casts.
    std::printf("%s: read tool %.3f ms, bare read + sha256 + lines %.3f ms, ratio %.2f (target <= 1.50)\n", name,
                double(c["read_tool_ms"]), double(c["bare_read_sha256_lines_ms"]), double(c["ratio"]));
  }
  auto b = runs.counters_of("BM_bounded_output_10mb");
  if (!b.empty())
    std::printf("bounded output of %.0f bytes: %.3f ms, compact write of the bounded object %.3f ms, ratio %.2f "
                "(target <= 3.00)\n",
                double(b["output_bytes"]), double(b["bounded_ms"]), double(b["compact_write_ms"]), double(b["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
