// The workspace text search against ripgrep on the same tree in the same
// run: 256 files of 128 KiB (32 MiB) four folders deep, 40 planted lines,
// an ASCII query, warm cache. Both must find the same 40 lines; reported is
// find_text / `rg -F -i` (target <= 2), and `rg -F -i -j1` beside it. Also
// read_file of a 64 MiB text against a bare read with SHA-256 of the same
// bytes (target <= 1.3). Skipped without rg.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "workspace/files/workspace_reading.hpp"
#include "workspace/files/workspace_search.hpp"

// Compares the workspace's search and read functions with outside references on generated files.
// make_tree plants a fixed number of matching lines, and the search benchmark checks that number
// in both results before the loop and again in each round, so a fast but wrong search cannot
// count. capture runs rg and collects its output for that check. Times are gathered in lists of
// seconds, and set_median_ratio turns them into the counters that print_summary looks up by
// benchmark name and label.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

// Lower case on purpose: the planted text is "Needle-MARKER-42", so a case-sensitive search would
// find nothing.
constexpr const char* kQuery = "needle-marker-42";

// Four folders at each of four levels, one 128 KiB file in each of the 256
// deepest; every sixth-or-so file holds a line with the query in mixed case.
void make_tree(const fs::path& root) {
  std::string filler;
  for (int i = 0; filler.size() < 128 * 1024; ++i)
    filler += "ligne " + std::to_string(i) + " du fichier de test, sans rien de particulier ici\n";
  // The filler is plain ASCII, so the cut cannot split a character. With the line feed added, it
  // is exactly 131,072 bytes.
  filler.resize(128 * 1024 - 1);
  filler += '\n';
  int n = 0, planted = 0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 4; ++d, ++n) {
          const fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c)) /
                               ("d" + std::to_string(d));
          fs::create_directories(dir);
          std::string body = filler;
          // n runs from 0 to 255, which holds 43 multiples of 6. The cap stops at 40, so the last
          // planted file is n = 234.
          if (n % 6 == 0 && planted < 40) {
            const std::string line = "ici se cache le Needle-MARKER-42 numero " + std::to_string(planted++) + "\n";
            // Half of 131,072 is 65,536, already a multiple of 64, so the line goes in at that
            // offset. It replaces as many bytes as it has, which keeps the file size. Its text
            // joins the filler line running there, and that still counts as one matching line.
            body.replace(body.size() / 2 - body.size() / 2 % 64, line.size(), line);
          }
          std::ofstream(dir / "file.txt", std::ios::binary) << body;
        }
  // The checks further down expect 40, so a changed tree shape or step must fail here first.
  if (planted != 40) std::abort();
}

// Runs argv and returns its standard output; none when it cannot start.
std::optional<std::string> capture(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting both pipe ends; the copy that dup2 makes on
  // descriptor 1 does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  // Reading ends when no write end is left open, which is why the parent closed its own above. It
  // must come before waitpid, or a child with a full pipe would block and never exit.
  for (ssize_t got; (got = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  // Reaps the child. The exit code does not affect the result, so rg without a match gives an
  // empty string, not none.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

void BM_find_text_against_rg(benchmark::State& state) {
  if (!capture({"rg", "--version"})) return mvd::bench::skip(state, "rg is not installed (./dev installs ripgrep)");
  mvd::bench::BenchDir dir("mvd-search-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path root = dir.path / "ws";
  make_tree(root);
  const std::vector<std::string> rg = {"rg", "-F", "-i", "--no-heading", "-n", kQuery, root.string()};
  std::vector<std::string> rg1 = rg;
  // Goes in right after the program name: rg -j 1 -F -i and so on.
  rg1.insert(rg1.begin() + 1, {"-j", "1"});
  // Warm the cache and check that both find the same 40 lines.
  auto ours = mvd::workspace::find_workspace_text(root.string(), kQuery);
  if (!ours || ours->matches.size() != 40 || ours->truncated)
    return state.SkipWithError("find_text did not find the 40 planted lines");
  if (lines_of(capture(rg).value_or("")) != 40) return state.SkipWithError("rg did not find the 40 planted lines");

  std::vector<double> ours_s, rg_s, rg1_s;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = mvd::workspace::find_workspace_text(root.string(), kQuery);
    const auto t1 = Clock::now();
    const auto out = capture(rg);
    const auto t2 = Clock::now();
    const auto out1 = capture(rg1);
    const auto t3 = Clock::now();
    // Checked after the last clock reading, so counting lines is in none of the three times. A
    // search that could not run counts as 0 lines.
    if (!r || r->matches.size() != 40 || lines_of(out.value_or("")) != 40 || lines_of(out1.value_or("")) != 40)
      return state.SkipWithError("the searches no longer agree");
    ours_s.push_back(seconds(t1 - t0));
    rg_s.push_back(seconds(t2 - t1));
    rg1_s.push_back(seconds(t3 - t2));
    // Only the find_text time is reported, so the minimum time below is filled by it alone and the
    // rg runs come on top.
    state.SetIterationTime(ours_s.back());
  }
  mvd::bench::set_median_ratio(state, "find_text_ms", ours_s, "rg_ms", rg_s);
  state.counters["rg_j1_ms"] = mvd::bench::median(rg1_s) * 1e3;
}
BENCHMARK(BM_find_text_against_rg)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_read_file_against_bare_sha256(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-read-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path root = dir.path / "ws";
  fs::create_directories(root);
  {
    std::ofstream out(root / "big.txt", std::ios::binary);
    std::string block;
    while (block.size() < (1u << 20)) block += "une ligne de texte ordinaire, accentuée : été, hiver\n";
    block.resize(1u << 20);
    block.back() = '\n';
    // Keep whole characters: cut the block after its last line feed.
    block.resize(block.rfind('\n', block.size() - 2) + 1);
    // Dots fill the gap left by the cut, and the last one becomes a line feed. The block is again
    // exactly 1 MiB, so 64 copies make 64 MiB.
    block.resize(1u << 20, '.');
    block.back() = '\n';
    for (int i = 0; i < 64; ++i) out << block;
  }
  const std::string big = (root / "big.txt").string();
  // Hashes in pieces of 64 KiB, so the reference never holds the whole file in memory.
  auto bare = [&] {
    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::vector<unsigned char> buf(64 * 1024);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) crypto_hash_sha256_update(&sha, buf.data(), static_cast<std::size_t>(n));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  };
  // This run and the read below are not measured; they bring the file into the page cache for both
  // sides.
  bare();
  if (!mvd::workspace::read_workspace_file(root.string(), "big.txt")) return state.SkipWithError("read_file failed");
  std::vector<double> ours_s, bare_s;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = mvd::workspace::read_workspace_file(root.string(), "big.txt");
    const auto t1 = Clock::now();
    bare();
    const auto t2 = Clock::now();
    // Tested after both clock readings, so a failed read ends the benchmark before its time enters
    // the lists.
    if (!r) return state.SkipWithError(r.message().c_str());
    ours_s.push_back(seconds(t1 - t0));
    bare_s.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours_s.back());
  }
  mvd::bench::set_median_ratio(state, "read_file_ms", ours_s, "bare_sha256_ms", bare_s);
}
BENCHMARK(BM_read_file_against_bare_sha256)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto search = runs.counters_of("BM_find_text_against_rg");
  // The two benchmarks are printed independently, so either can be run alone.
  if (!search.empty()) {
    std::printf("find_text over 32 MiB (median): %.1f ms; rg -F -i: %.1f ms; rg -F -i -j1: %.1f ms\n",
                double(search["find_text_ms"]), double(search["rg_ms"]), double(search["rg_j1_ms"]));
    std::printf("find_text/rg time ratio (medians): %.2f (target <= 2.00)\n", double(search["ratio"]));
  }
  auto read = runs.counters_of("BM_read_file_against_bare_sha256");
  if (!read.empty()) {
    std::printf("read_file of 64 MiB (median): %.1f ms; bare read + SHA-256: %.1f ms\n", double(read["read_file_ms"]),
                double(read["bare_sha256_ms"]));
    std::printf("read_file/bare time ratio (medians): %.2f (target <= 1.30)\n", double(read["ratio"]));
  }
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
