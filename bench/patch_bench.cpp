// Patch proposals on large files, each set against bare work on the same
// bytes in the same loop:
// - propose_patch with 8 replacements on a 1 MiB file against 8 memmem
//   calls and one assembly of the new text (target <= 3x);
// - the line-ending tolerant worst case, 1 MiB of "a\r\n" and a 48 KiB
//   fragment of "a\n" ending in "b", against one memmem of that fragment in
//   that text (target <= 4x);
// - a 200 x 200-line common-subsequence diff and a 1 MiB line-by-line diff
//   against splitting the same two texts into lines (targets <= 5x, <= 2x).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "records/content_hash.hpp"
#include "records/json/value.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

// Lines of code-like text, each unique, up to `bytes` bytes.
std::string code_text(std::size_t bytes, const std::string& tag = "") {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    std::string line = "    let value_" + std::to_string(i) + tag + " = compute(input, " + std::to_string(i * 7) + ");\n";
    // Stops before the line that would pass the limit, so the text holds whole lines only, ends in
    // a newline and is at most `bytes` long.
    if (out.size() + line.size() > bytes) break;
    out += line;
  }
  return out;
}

// Wraps the old and new texts into the argument shape propose_patch is given: an `edits` array
// with a single "modify" edit, which carries the replacements in the order received.
mvd::json::Value modify_arguments(const std::string& path, const std::vector<std::pair<std::string, std::string>>& reps) {
  mvd::json::Array list;
  for (const auto& [old_text, new_text] : reps) {
    mvd::json::Object r;
    r.set("old_text", mvd::json::Value(old_text));
    r.set("new_text", mvd::json::Value(new_text));
    list.emplace_back(std::move(r));
  }
  mvd::json::Object edit;
  edit.set("path", mvd::json::Value(path));
  edit.set("operation", mvd::json::Value("modify"));
  edit.set("rationale", mvd::json::Value("bench"));
  edit.set("replacements", mvd::json::Value(std::move(list)));
  mvd::json::Object args;
  args.set("edits", mvd::json::Value(mvd::json::Array{mvd::json::Value(std::move(edit))}));
  return mvd::json::Value(std::move(args));
}

// Returns the first occurrence, or null. Passing the pointer through DoNotOptimize keeps the
// compiler from assuming it knows the text and reusing the result of an earlier search.
const char* find(const std::string& text, const std::string& fragment) {
  const char* hay = text.data();
  benchmark::DoNotOptimize(hay);
  return static_cast<const char*>(::memmem(hay, text.size(), fragment.data(), fragment.size()));
}

void BM_propose_8_replacements_1mib(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-patch-bench");
  // The same bytes are kept in memory and written to disk: the reference searches the string,
  // while propose_patch is given only the folder and the file name.
  const std::string text = code_text(1u << 20);
  std::ofstream(dir.path / "big.rs", std::ios::binary) << text;
  // Eight fragments spread over the file, each found once.
  std::vector<std::pair<std::string, std::string>> reps;
  // Every line ends in a newline, so counting newlines counts lines.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (std::size_t k = 1; k <= 8; ++k) {
    const std::size_t i = lines * k / 9;
    // The " = " after the number makes the fragment unique: "value_12 = " cannot match inside the
    // line of value_123.
    reps.emplace_back("let value_" + std::to_string(i) + " = compute(input, ",
                      "let value_" + std::to_string(i) + " = compute_again(input, ");
  }
  const mvd::json::Value arguments = modify_arguments("big.rs", reps);
  const std::string root = dir.path.string();
  std::vector<double> ours, bare, floor;
  // One untimed proposal supplies the new text, whose hash is part of the floor. If it fails the
  // string stays empty, and the check in the loop then ends the benchmark. The loop relies on
  // big.rs staying as written, since every round proposes the same change again.
  const std::string after = [&] {
    auto c = mvd::propose_patch(root, "req", "task", arguments);
    return c && !c->files.empty() ? c->files[0].proposed_content : std::string();
  }();
  for (auto _ : state) {
    // What no implementation of the records can skip: the two content
    // hashes and, per fragment, a search to the end of the text for a
    // second occurrence.
    const auto f0 = Clock::now();
    benchmark::DoNotOptimize(mvd::content_hash(text));
    benchmark::DoNotOptimize(mvd::content_hash(after));
    for (const auto& rep : reps) {
      // The hit cannot be null here, because each fragment was taken from a line of the text.
      const char* hit = find(text, rep.first);
      // The search resumes one byte after the hit, over what is left: in a text of 100 bytes with
      // a hit at 30, it starts at 31 and covers 69 bytes.
      benchmark::DoNotOptimize(::memmem(hit + 1, text.data() + text.size() - hit - 1, rep.first.data(),
                                        rep.first.size()));
    }
    floor.push_back(seconds(Clock::now() - f0));
    const auto t0 = Clock::now();
    {
      // The inner block ends before t1 is read, so freeing the vector and the new text counts as
      // part of the reference.
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      for (std::size_t k = 0; k < reps.size(); ++k) {
        const char* hit = find(text, reps[k].first);
        spans.emplace_back(static_cast<std::size_t>(hit - text.data()), k);
      }
      // Sorting by offset lets the assembly below run once from left to right, whatever order the
      // replacements came in.
      std::sort(spans.begin(), spans.end());
      std::string out;
      // Each replacement is 6 bytes longer than its fragment, 48 for all eight, so 64 spare bytes
      // avoid a reallocation in the middle of the copying.
      out.reserve(text.size() + 64);
      // The first byte of the old text not yet copied. For a fragment of 10 bytes at offset 40,
      // the text up to 40 is copied, the replacement is added and `at` becomes 50.
      std::size_t at = 0;
      for (const auto& [start, k] : spans) {
        out.append(text, at, start - at);
        out += reps[k].second;
        at = start + reps[k].first.size();
      }
      // Copies the tail after the last fragment, up to the end of the text.
      out.append(text, at, std::string::npos);
      benchmark::DoNotOptimize(out.data());
    }
    const auto t1 = Clock::now();
    auto candidate = mvd::propose_patch(root, "req", "task", arguments);
    const auto t2 = Clock::now();
    // Each replacement alters exactly one line, so a correct candidate for one file shows 8 added
    // lines.
    if (!candidate || candidate->files.size() != 1 || candidate->files[0].additions != 8)
      return state.SkipWithError("unexpected candidate");
    bare.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "propose_ms", ours, "memmem_assembly_ms", bare);
  // Reported beside the ratio but not part of it: it shows how much of our time is this
  // unavoidable work.
  state.counters["hashes_and_uniqueness_ms"] = mvd::bench::median(floor) * 1e3;
}
// A minimum time lets the library choose the number of iterations. It may call the function
// several times while doing so, and each call sets up its own folder and file.
BENCHMARK(BM_propose_8_replacements_1mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_propose_tolerant_worst_case(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-patch-bench");
  // 349,525 identical lines of 3 bytes, 1,048,575 bytes in all, one short of 1 MiB.
  std::string text;
  while (text.size() + 3 <= (1u << 20)) text += "a\r\n";
  std::ofstream(dir.path / "crlf.txt", std::ios::binary) << text;
  std::string fragment;
  while (fragment.size() + 3 <= 48u * 1024) fragment += "a\n";
  // The text holds no "b", so the fragment cannot match even when line endings are treated as
  // equal. A tolerant comparison agrees on 24,575 lines before the last byte decides, and the same
  // happens at almost every starting line.
  fragment += "b";
  const mvd::json::Value arguments = modify_arguments("crlf.txt", {{fragment, ""}});
  const std::string root = dir.path.string();
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The plain search finds nothing either: in the text each "a" is followed by "\r", not by
    // "\n".
    benchmark::DoNotOptimize(find(text, fragment));
    const auto t1 = Clock::now();
    auto candidate = mvd::propose_patch(root, "req", "task", arguments);
    const auto t2 = Clock::now();
    // Failure is the expected outcome here. A candidate, or some other error, would mean that the
    // full search was not what got timed.
    if (candidate || candidate.message().find("EDIT_NOT_FOUND") == std::string::npos)
      return state.SkipWithError("expected EDIT_NOT_FOUND");
    bare.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "propose_ms", ours, "memmem_ms", bare);
}
BENCHMARK(BM_propose_tolerant_worst_case)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Every tenth line of `before` changed.
std::string edited(const std::string& before) {
  // Changes the lines with index 3, 13, 23 and so on, counting from 0. Every line of `before` must
  // end in a newline, as in both callers' texts, because the step to the next line relies on
  // finding one.
  std::string out;
  std::size_t start = 0, n = 0;
  while (start < before.size()) {
    const std::size_t end = before.find('\n', start);
    const std::string line = before.substr(start, end - start);
    out += (n++ % 10 == 3) ? line + " // changed" : line;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Shared by the two diff benchmarks. Splitting both texts into lines is the reference because a
// line diff has to look at those same lines before it can compare them.
void diff_against_split(benchmark::State& state, const std::string& before, const std::string& after,
                        std::size_t expected_additions) {
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      // The split results are freed inside this block, before t1 is read, and the diff below is
      // freed before t2, so both times include releasing their memory.
      auto a = mvd::collect_line_texts(before);
      auto b = mvd::collect_line_texts(after);
      benchmark::DoNotOptimize(a.data());
      benchmark::DoNotOptimize(b.data());
    }
    const auto t1 = Clock::now();
    {
      mvd::LineDiff d = mvd::line_diff(before, after);
      benchmark::DoNotOptimize(d.lines.data());
      // Each changed line should give one addition. A different count means that the diff did
      // other work than intended, and the benchmark stops without a ratio.
      if (d.additions != expected_additions) return state.SkipWithError("unexpected diff");
    }
    const auto t2 = Clock::now();
    bare.push_back(seconds(t1 - t0));
    ours.push_back(seconds(t2 - t1));
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "diff_ms", ours, "split_ms", bare);
}

void BM_diff_lcs_200x200(benchmark::State& state) {
  std::string before;
  for (int i = 0; i < 200; ++i) before += "    let value_" + std::to_string(i) + " = compute(input, " + std::to_string(i * 7) + ");\n";
  // The changed lines are 3, 13 and so on to 193, which makes 20 of the 200.
  diff_against_split(state, before, edited(before), 20);
}
BENCHMARK(BM_diff_lcs_200x200)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_diff_positional_1mib(benchmark::State& state) {
  const std::string before = code_text(1u << 20);
  const std::string after = edited(before);
  const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // Counts the indices ending in 3 below `lines`: 3 lines give 0, 4 lines give 1, 13 still give 1
  // and 14 give 2.
  diff_against_split(state, before, after, (lines + 6) / 10);
}
BENCHMARK(BM_diff_positional_1mib)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  // Prints one comparison from the counter names it is given, since the benchmarks store their
  // times under different names. It prints nothing for a benchmark that has no counters.
  const auto line = [&](const char* name, const char* what, const char* ours, const char* ref, double target) {
    auto c = runs.counters_of(name);
    if (c.empty()) return;
    std::printf("%s: ours %.3f ms, reference %.3f ms, ratio %.2f (target <= %.0fx)\n", what, double(c[ours]),
                double(c[ref]), double(c["ratio"]), target);
  };
  line("BM_propose_8_replacements_1mib", "8 replacements in 1 MiB vs 8 memmem + assembly", "propose_ms",
       "memmem_assembly_ms", 3);
  // This extra line belongs to the first comparison only, as no other benchmark records the floor.
  if (auto c = runs.counters_of("BM_propose_8_replacements_1mib"); !c.empty())
    std::printf("  of which the two content hashes and the 8 searches for a second occurrence: %.3f ms\n",
                double(c["hashes_and_uniqueness_ms"]));
  line("BM_propose_tolerant_worst_case", "tolerant worst case vs one memmem", "propose_ms", "memmem_ms", 4);
  line("BM_diff_lcs_200x200", "200x200 LCS diff vs line split", "diff_ms", "split_ms", 5);
  line("BM_diff_positional_1mib", "1 MiB positional diff vs line split", "diff_ms", "split_ms", 2);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
