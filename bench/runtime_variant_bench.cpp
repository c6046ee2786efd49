// Inference speed of each CPU level of the managed runtime on this machine:
// prompt processing (512 tokens) and generation (128 tokens) of a model of
// real shape (1.1 B parameters, Q8_0, written at the start), first through
// the managed runtime as the program launches it (mvd-ipc's
// local_model_start, with the level the package step chose), then the same
// server command line with each level alone, and the chosen level on half
// the cores; all of them once per round over three rounds in rotated order,
// each row the median of its rounds. The reference is the "haswell"
// level, the portable AVX2 build's instruction set, measured in the same
// run; generation is also set against a bound from the memory read
// bandwidth of a plain read loop on every core, measured just before each
// sample (a shared machine's bandwidth moves within a run): bytes of the
// model x generated tokens/s / bandwidth, each row the median of its
// samples' ratios. Last, the chosen level on a model of the same layers at
// width 256 gives a token's cost apart from reading the weights.
// With MVD_LLAMA_SERVER_OTHER, the same llama.cpp built with the other
// threading of the CPU back end (libgomp's OpenMP or GGML's own thread pool)
// runs every level too, each level's two builds back to back in every round
// so both meet the same load. --threading: only the chosen level, one build
// against the other, one round (a few minutes).
// Targets: generation >= 0.85 of that bound; prompt processing >= 1.3x the
// AVX2 level where the processor has AVX-512. Needs MVD_LLAMA_SERVER with its
// CPU levels beside it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "platform/process.hpp"
#include "records/json/parse.hpp"
#include "runtime/cpu_variants.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/server_args.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPromptTokens = 512, kGeneratedTokens = 128, kRuns = 2;

// GB/s of a read of 1 GiB split over every core, the best of three passes.
double read_bandwidth_gbs() {
  const std::size_t bytes = std::size_t{1} << 30;
  std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[bytes / 8]);
  const std::size_t words = bytes / 8;
  for (std::size_t i = 0; i < words; ++i) buffer[i] = i;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double best = 0;
  std::atomic<std::uint64_t> sink{0};
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const std::size_t from = words * t / threads, to = words * (t + 1) / threads;
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        for (std::size_t i = from; i + 4 <= to; i += 4) {
          a += buffer[i];
          b += buffer[i + 1];
          c += buffer[i + 2];
          d += buffer[i + 3];
        }
        sink += a + b + c + d;
      });
    for (auto& th : pool) th.join();
    best = std::max(best, static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - t0).count() / 1e9);
  }
  return best;
}

struct Speed {
  double prompt_tps = 0, generated_tps = 0;
  bool ok = false;
  std::string levels_loaded;  // the CPU level libraries the server mapped
  double bandwidth_gbs = 0;   // read just before the sample
};

// The CPU level libraries a process has mapped, by file name.
std::string mapped_levels(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.rfind("libggml-cpu-");
    if (at == std::string::npos) continue;
    const std::string name = line.substr(at + 12, line.size() - at - 12 - 3);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : "+") + n;
  return all.empty() ? "none" : all;
}

// One /completion of 512 given token ids and 128 generated ones, no cache;
// the server's own timings, the best of kRuns.
Speed measure(std::uint16_t port, std::uint32_t vocab) {
  std::string ids;
  for (int i = 0; i < kPromptTokens; ++i)
    ids += (i ? "," : "") + std::to_string(259 + (i * 7919) % (vocab - 259));
  const std::string bias = mvd::test::byte_tokens_banned();
  Speed best;
  for (int run = 0; run < kRuns; ++run) {
    mvd::net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/completion";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{\"prompt\":[" + ids + "],\"n_predict\":" + std::to_string(kGeneratedTokens) +
                   ",\"ignore_eos\":true,\"cache_prompt\":false,\"temperature\":0,\"logit_bias\":" + bias + "}";
    request.no_proxy = true;
    request.total_timeout = std::chrono::minutes(10);
    auto answer = mvd::net::http_request(request);
    if (!answer || answer->status != 200) return best;
    auto doc = mvd::json::parse(answer->body);
    if (!doc.ok() || !doc->get("timings")) return best;
    const auto* t = doc->get("timings");
    best.prompt_tps = std::max(best.prompt_tps, t->get("prompt_per_second")->as_number().f64());
    best.generated_tps = std::max(best.generated_tps, t->get("predicted_per_second")->as_number().f64());
    best.ok = true;
  }
  return best;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = all.find('\0', at);
    parts.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return parts;
}

std::uint16_t port_in(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") return static_cast<std::uint16_t>(std::stoi(args[i + 1]));
  return 0;
}

// The process running `exe`, found through /proc.
std::optional<pid_t> process_of(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) == exe) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// The program's server command line again, on another port, with `level`
// as the only CPU back end.
Speed run_level(const fs::path& server, std::vector<std::string> args, const fs::path& level, std::uint32_t vocab) {
  const auto port = mvd::free_loopback_port();
  if (!port) return {};
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") args[i + 1] = std::to_string(*port);
  auto spec = mvd::platform::ProcessSpec::of(server.string(), args);
  spec.env_set = {{"GGML_BACKEND_PATH", level.string()}};
  // An empty working folder: the back-end loader also searches the current
  // folder, and the levels' own folder would hand it every level.
  const fs::path alone = level.parent_path().parent_path() / ("run-" + level.stem().string());
  fs::create_directories(alone);
  spec.working_dir = alone;
  spec.stdout_mode = mvd::platform::StreamMode::Null;
  spec.stderr_mode = mvd::platform::StreamMode::Null;
  auto child = mvd::platform::ChildProcess::spawn(spec);
  if (!child) return {};
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  while (Clock::now() < deadline && (*child)->running() && !mvd::loopback_get(*port, "/health"))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!(*child)->running()) return {};
  auto speed = measure(*port, vocab);
  speed.levels_loaded = mapped_levels((*child)->pid());
  return speed;
}

// "openmp" when the build's CPU levels need libgomp, else "thread pool".
std::string threading_of(const fs::path& server) {
  for (const auto& lib : mvd::test::cpu_level_libraries(server)) {
    std::ifstream in(lib, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return bytes.find("libgomp.so") != std::string::npos ? "openmp" : "thread pool";
  }
  return "unknown";
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round's line as it comes, when written to a file
  const bool threading_only = argc > 1 && std::string(argv[1]) == "--threading";
  const int rounds = threading_only ? 1 : 3;
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !fs::exists(server)) {
    std::printf("runtime_variant_bench: skipped (MVD_LLAMA_SERVER is not set to a llama-server)\n");
    return 0;
  }
  std::vector<std::string> levels;
  for (const std::string name : {"x64", "haswell", "skylakex", "icelake", "zen4"})
    for (const auto& lib : mvd::test::cpu_level_libraries(server))
      if (lib.filename() == "libggml-cpu-" + name + ".so") levels.push_back(name);
  if (levels.empty()) {
    std::printf("runtime_variant_bench: skipped (%s has no CPU levels beside it)\n", server);
    return 0;
  }
  mvd::bench::BenchDir dir("mvd-variant-bench");
  const fs::path model = dir.path / "shaped.gguf";
  const mvd::test::ShapedModelSpec shape;
  const auto t0 = Clock::now();
  const double model_bytes = static_cast<double>(mvd::test::write_shaped_llama_gguf(model, shape));
  std::printf("model of real shape: %.2f GB written in %.2f s\n", model_bytes / 1e9,
              std::chrono::duration<double>(Clock::now() - t0).count());
  const fs::path probe_model = dir.path / "probe.gguf";
  mvd::test::ShapedModelSpec small;
  small.layers = 2, small.embedding = 256, small.heads = 4, small.kv_heads = 2, small.feed_forward = 512,
  small.vocab = 1024;
  mvd::test::write_shaped_llama_gguf(probe_model, small);

  // The package as the package step lays it out.
  const fs::path runtime = dir.path / "runtime";
  auto package = mvd::test::real_llama_package(runtime, server, false);
  const auto choice = mvd::cpu_variants::choose_cpu_variant(runtime, levels, probe_model);
  for (const auto& c : choice.checks)
    std::printf("test load of %-9s %s%s\n", c.name.c_str(), c.served ? "served" : "failed: ", c.detail.substr(0, 120).c_str());
  if (!choice.chosen) {
    std::printf("runtime_variant_bench: no level served\n");
    return 1;
  }
  // The levels alone run from a second copy, with no level beside its server.
  const fs::path levels_dir = dir.path / "levels";
  mvd::test::real_llama_package(levels_dir, server, false);
  package.add_copy("bin/libggml-cpu-" + *choice.chosen + ".so", mvd::cpu_variants::variant_library(runtime, *choice.chosen));
  package.manifest.companions.push_back("bin/libggml-cpu-" + *choice.chosen + ".so");
  package.manifest.cpu_variant = *choice.chosen;
  package.write_manifest();

  const char* other_server = std::getenv("MVD_LLAMA_SERVER_OTHER");
  const bool with_other = other_server && fs::exists(other_server);
  const std::string threading = threading_of(server);
  const std::string other_threading = with_other ? threading_of(other_server) : "";
  if (threading_only && !with_other) {
    std::printf("runtime_variant_bench: --threading needs MVD_LLAMA_SERVER_OTHER (./dev bench builds and sets it)\n");
    return 1;
  }
  const fs::path other_dir = dir.path / "levels-other";
  if (with_other) {
    mvd::test::real_llama_package(other_dir, other_server, false);
    std::printf("builds: %s (%s), %s (%s)\n", server, threading.c_str(), other_server, other_threading.c_str());
  }
  std::printf("load average at the start: %.1f\n", load_average());

  const double bandwidth = read_bandwidth_gbs();
  std::printf("memory read bandwidth (%u threads): %.1f GB/s\n", std::thread::hardware_concurrency(), bandwidth);

  // --threading: the program's base server arguments, without the managed
  // runtime's start (a minute or more on a loaded machine).
  std::vector<std::string> args;
  std::optional<mvd::test::LineProcess> tool_process;
  if (threading_only) {
    args = mvd::build_server_args(model.string(), 0);
  } else {
    ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
    ::setenv("MVD_MANAGED_RUNTIME_DIR", runtime.c_str(), 1);
    tool_process.emplace(std::vector<std::string>{MVD_IPC_TOOL});
    auto& tool = *tool_process;
    const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model.string() + R"("}})";
    const std::string started = tool.ask(start, 300000).value_or("(no answer)");
    if (started.find("\"ok\":true") == std::string::npos) {
      std::printf("runtime_variant_bench: local_model_start failed: %s\n", started.substr(0, 600).c_str());
      return 1;
    }
    const auto pid = process_of(fs::canonical(runtime / "bin/llama-server"));
    if (!pid) {
      std::printf("runtime_variant_bench: the program's server is not found\n");
      return 1;
    }
    const auto args_full = cmdline_of(*pid);
    args.assign(args_full.begin() + 1, args_full.end());
    std::string line;
    for (const auto& a : args) line += " " + a;
    std::printf("the program's server command line:%s\n", line.c_str());
    if (std::find(args.begin(), args.end(), "--threads") == args.end())
      std::printf("no --threads: the server takes its default, one per physical core (%u logical here)\n",
                  std::thread::hardware_concurrency());

    // Every build runs once per round, rounds in a rotated order, so the place
    // in the sequence (a warm cache, the machine's other work) cannot decide a
    // row: each row is the median of its rounds, with its spread beside it.
    (void)tool.ask(R"({"id":2,"cmd":"local_model_force_stop","args":{"modelFile":")" + model.string() + R"("}})", 30000);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Build {
    std::string name, level;  // level empty: the managed runtime through the program
    std::vector<std::string> extra;
    std::vector<Speed> samples;
    fs::path from;  // the package the level runs from
  };
  std::vector<Build> builds;
  // Builds measured back to back in every round, their order turned each round.
  std::vector<std::vector<std::size_t>> groups;
  const auto add = [&](std::vector<Build> group) {
    groups.emplace_back();
    for (auto& b : group) groups.back().push_back(builds.size()), builds.push_back(std::move(b));
  };
  const auto level_pair = [&](const std::string& level) {
    std::vector<Build> group{{with_other ? level + " " + threading : level, level, {}, {}, levels_dir}};
    if (with_other) group.push_back({level + " " + other_threading, level, {}, {}, other_dir});
    add(std::move(group));
  };
  if (threading_only) {
    level_pair(*choice.chosen);
  } else {
    add({{"managed runtime (" + *choice.chosen + ")", "", {}, {}, {}}});
    for (const auto& level : levels) level_pair(level);
    // Half the cores: if generation barely moves, memory, not arithmetic, bounds it.
    add({{*choice.chosen + " --threads " + std::to_string(cores / 2), *choice.chosen,
          {"--threads", std::to_string(std::max(1u, cores / 2))}, {}, levels_dir}});
    // The weights read into the process's own memory instead of mapped from
    // the file: on a virtual machine the mapping's page walks can cost more
    // than the reads.
    add({{*choice.chosen + " --no-mmap", *choice.chosen, {"--no-mmap"}, {}, levels_dir}});
  }
  std::vector<std::size_t> order;
  int next_id = 3;
  for (int round = 0; round < rounds; ++round) {
    const std::size_t shift = groups.size() * static_cast<std::size_t>(round) / rounds;
    order.clear();
    for (std::size_t k = 0; k < groups.size(); ++k) {
      auto group = groups[(k + shift) % groups.size()];
      if (round % 2) std::reverse(group.begin(), group.end());
      order.insert(order.end(), group.begin(), group.end());
    }
    for (const std::size_t at : order) {
      auto& b = builds[at];
      const double sample_bandwidth = read_bandwidth_gbs();
      if (b.level.empty()) {
        const std::string again = R"({"id":)" + std::to_string(next_id++) + R"(,"cmd":"local_model_start","args":{"modelFile":")" +
                                  model.string() + R"("}})";
        auto& tool = *tool_process;
        const std::string answer = tool.ask(again, 300000).value_or("");
        std::optional<pid_t> managed;
        if (answer.find("\"ok\":true") != std::string::npos) managed = process_of(fs::canonical(runtime / "bin/llama-server"));
        const std::uint16_t managed_port = managed ? port_in(cmdline_of(*managed)) : 0;
        b.samples.push_back(managed_port ? measure(managed_port, shape.vocab) : Speed{});
        if (managed) b.samples.back().levels_loaded = mapped_levels(*managed);
        (void)tool.ask(R"({"id":)" + std::to_string(next_id++) + R"(,"cmd":"local_model_force_stop","args":{"modelFile":")" +
                           model.string() + R"("}})",
                       30000);
      } else {
        auto with = args;
        with.insert(with.end(), b.extra.begin(), b.extra.end());
        const fs::path level = b.from / "lib" / ("libggml-cpu-" + b.level + ".so");
        b.samples.push_back(run_level(b.from / "bin/llama-server", with, level, shape.vocab));
      }
      b.samples.back().bandwidth_gbs = sample_bandwidth;
      std::printf("  round %d  %-26s %-16s %5.1f GB/s, load %4.1f (loaded: %s)\n", round + 1, b.name.c_str(),
                  b.samples.back().ok ? (std::to_string(static_cast<int>(b.samples.back().prompt_tps)) + " / " +
                                         std::to_string(static_cast<int>(b.samples.back().generated_tps)) + " t/s")
                                            .c_str()
                                      : "failed",
                  sample_bandwidth, load_average(), b.samples.back().levels_loaded.c_str());
      std::fflush(stdout);
    }
  }
  struct Row {
    std::string name;
    Speed median, low, high;
    bool ok = false;
    double bound_ratio = 0;  // median over samples of generation / that sample's bandwidth bound
  };
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::vector<Row> rows;
  for (const auto& b : builds) {
    std::vector<double> pp, tg, ratio;
    for (const auto& s : b.samples)
      if (s.ok) {
        pp.push_back(s.prompt_tps), tg.push_back(s.generated_tps);
        ratio.push_back(s.generated_tps * model_bytes / (s.bandwidth_gbs * 1e9));
      }
    Row r{b.name, {}, {}, {}, !pp.empty()};
    if (r.ok) {
      r.bound_ratio = median_of(ratio);
      r.median = {median_of(pp), median_of(tg), true, {}, 0};
      r.low = {*std::min_element(pp.begin(), pp.end()), *std::min_element(tg.begin(), tg.end()), true, {}, 0};
      r.high = {*std::max_element(pp.begin(), pp.end()), *std::max_element(tg.begin(), tg.end()), true, {}, 0};
    }
    rows.push_back(r);
  }

  // Where a token's time goes apart from reading the weights: the same
  // layers, heads and vocabulary at a width of 256 (a few dozen MB) keep the
  // graph, its thread barriers and the sampling of every token.
  mvd::test::ShapedModelSpec thin = shape;
  thin.embedding = 256, thin.heads = 4, thin.kv_heads = 2, thin.feed_forward = 512;
  const fs::path thin_model = dir.path / "thin.gguf";
  const double thin_bytes = static_cast<double>(mvd::test::write_shaped_llama_gguf(thin_model, thin));
  auto thin_args = args;
  for (std::size_t i = 0; i + 1 < thin_args.size(); ++i)
    if (thin_args[i] == "-m" || thin_args[i] == "--model") thin_args[i + 1] = thin_model.string();
  std::vector<double> thin_tg;
  for (int round = 0; round < (threading_only ? 0 : rounds); ++round) {
    const auto s = run_level(levels_dir / "bin/llama-server", thin_args,
                             levels_dir / "lib" / ("libggml-cpu-" + *choice.chosen + ".so"), shape.vocab);
    if (s.ok) thin_tg.push_back(s.generated_tps);
  }

  double reference_pp = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (builds[i].level == "haswell" && builds[i].from == levels_dir && rows[i].ok)
      reference_pp = rows[i].median.prompt_tps;
  const double bound = bandwidth * 1e9 / model_bytes;
  std::printf("medians of %d rounds (min-max)\n", rounds);
  std::printf("%-26s %20s %18s %14s %12s\n", "build", "prompt t/s", "gen t/s", "prompt / AVX2", "gen / bound");
  for (const auto& r : rows) {
    if (!r.ok) {
      std::printf("%-26s %20s\n", r.name.c_str(), "failed");
      continue;
    }
    char pp[64], tg[64];
    std::snprintf(pp, sizeof pp, "%.0f (%.0f-%.0f)", r.median.prompt_tps, r.low.prompt_tps, r.high.prompt_tps);
    std::snprintf(tg, sizeof tg, "%.1f (%.1f-%.1f)", r.median.generated_tps, r.low.generated_tps, r.high.generated_tps);
    std::printf("%-26s %20s %18s %14.2f %12.2f\n", r.name.c_str(), pp, tg,
                reference_pp > 0 ? r.median.prompt_tps / reference_pp : 0.0, r.bound_ratio);
  }
  std::printf("generation bound at the start: %.1f t/s (%.1f GB/s over %.2f GB of weights); each ratio uses the "
              "bandwidth read just before its sample\n",
              bound, bandwidth, model_bytes / 1e9);
  // Each level's two builds side by side: the faster threading is the one to keep.
  if (with_other) {
    std::printf("%s against %s, same level, same rounds:\n", other_threading.c_str(), threading.c_str());
    std::printf("%-10s %14s %14s %10s %12s %12s %10s\n", "level", "prompt t/s", "(other)", "ratio", "gen t/s",
                "(other)", "ratio");
    for (const auto& g : groups) {
      if (g.size() != 2 || !rows[g[0]].ok || !rows[g[1]].ok) continue;
      const auto& a = rows[g[0]].median;
      const auto& b = rows[g[1]].median;
      std::printf("%-10s %14.0f %14.0f %9.2fx %12.1f %12.1f %9.2fx%s\n", builds[g[0]].level.c_str(), a.prompt_tps,
                  b.prompt_tps, b.prompt_tps / a.prompt_tps, a.generated_tps, b.generated_tps,
                  b.generated_tps / a.generated_tps, builds[g[0]].level == *choice.chosen ? "  (chosen level)" : "");
    }
    std::printf("load average at the end: %.1f\n", load_average());
  }
  if (threading_only) return 0;
  if (!thin_tg.empty() && rows.front().ok) {
    const double fixed_ms = 1000 / median_of(thin_tg);
    const double token_ms = 1000 / rows.front().median.generated_tps;
    std::printf("a token's work apart from the weights (%s, the same %u layers at width 256, %.0f MB): %.1f ms of the "
                "%.1f ms a token of the managed runtime takes; the weights at the bandwidth read at the start: %.1f ms\n",
                choice.chosen->c_str(), thin.layers, thin_bytes / 1e6, fixed_ms, token_ms, 1000 / bound);
  }
  std::printf("reference: the haswell level (the portable AVX2 build's instructions), same command line, same run\n");
  std::printf("targets: generation >= 0.85 of the bandwidth bound; prompt >= 1.30x the AVX2 level with AVX-512\n");
  return 0;
}
