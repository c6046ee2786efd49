/*
 * Measures a model by starting a local server for each planned variant, sending it the same
 * request twice and turning the answers, process figures and error log into a record. run_until
 * leads the run: it claims the running flag, plans, measures, tunes the best results of an
 * advanced run, has the winner answer a tool call, and saves. Progress and the cancel flag are
 * process-wide, shared by the worker and the page's commands. Servers listen on fixed ports, so
 * only one run may be under way, and each server must be ended before the next starts.
 */
#include "models/benchmarks/bench_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "hardware/multi_gpu.hpp"
#include "hardware/placement_store.hpp"
#include "ipc/run_time.hpp"
#include "models/benchmarks/bench_selection.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/ascii_text.hpp"
#include "platform/private_files.hpp"
#include "platform/process_usage.hpp"
#include "platform/system_memory.hpp"
#include "records/json/parse.hpp"
#include "runtime/job_process.hpp"
#include "runtime/loopback_socket.hpp"
#include "runtime/managed_runtime.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Claimed by compare-exchange in run_until, which keeps a second run out.
std::atomic<bool> g_running{false};
// Raised by a cancel request or the run's stop token, and cleared when a run starts.
std::atomic<bool> g_cancel{false};
// Covers g_progress and, at the end of a run, the drop of g_running together with it.
std::mutex g_progress_lock;
BenchProgress g_progress;

std::mutex g_limits_lock;
BenchWaitLimits g_limits;

BenchWaitLimits wait_limits() {
  std::lock_guard lock(g_limits_lock);
  return g_limits;
}

// Sleeps one poll interval, waking early on a cancel.
void pause_between_polls(std::chrono::milliseconds interval) {
  // Sleeps in slices of at most 20 ms, so a cancel need not wait out a long interval. A remainder
  // that has meanwhile turned negative makes sleep_for return at once.
  const auto until = Clock::now() + interval;
  while (!g_cancel.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
}

// Something else already accepts on the port: its answers would pass for
// our server's.
bool port_taken(std::uint16_t port) {
  LoopbackSocket probe;
  return probe.connect(port, std::chrono::milliseconds(500));
}

// A private folder, made once per process, for the servers' error logs.
std::optional<fs::path> error_log_folder() {
  static std::once_flag once;
  static std::optional<fs::path> folder;
  std::call_once(once, [] {
    // mkdtemp writes the final name over the X's, hence the writable string, and creates the
    // folder for this user alone. If it fails, folder stays empty for the rest of the process and
    // each variant reports "crash".
    std::string templ = (platform::user_temp_base() / "mvd-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) folder = fs::path(templ);
  });
  return folder;
}

std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Keeps the last 8 MiB, since the end of the log holds what the server wrote before it stopped.
  constexpr std::size_t kLimit = std::size_t{8} << 20;
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (text.size() > kLimit) text.erase(0, text.size() - kLimit);
  return text;
}

std::optional<fs::path> runtime_executable(const std::string& backend) {
  // The lookup goes by vendor: "vulkan" asks for the amd runtime, any other backend for the nvidia
  // one.
  auto exe = managed_runtime_executable_for_backend(managed_runtime_search_dirs(),
                                                    backend == "vulkan" ? "amd" : "nvidia");
  if (!exe) return std::nullopt;
  return std::move(exe).value();
}

std::vector<std::string> server_args(const std::string& model_file, std::uint16_t port,
                                     const std::vector<std::string>& variant_args) {
  // Bound to the loopback address, so the server is not reachable from the network.
  std::vector<std::string> args{"-m", model_file, "--host", "127.0.0.1", "--port", std::to_string(port)};
  args.insert(args.end(), variant_args.begin(), variant_args.end());
  return args;
}

std::uint64_t clamp_to_u64(double v) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 too. Casting NaN or
  // an out-of-range double to an integer is undefined.
  if (!(v > 0)) return 0;
  // This is 2^64; the largest 64-bit value, one less, has no exact double.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
std::uint32_t clamp_to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::string planned_note(const BenchVariant& v) {
  return v.backend + " · " + std::to_string(v.context / 1024) + "K";
}

// Declared early for run_model_benchmark and spawn_model_benchmark; the body stands in the second
// unnamed namespace below, which is the same one.
void run_until(const std::string& model_file, const std::string& mode, const std::string& goal,
               std::stop_token stop);

}  // namespace

bool benchmark_running() { return g_running.load(); }
// The run ends at its next check of the flag. With no run under way the request is lost, since
// run_until clears the flag as it starts.
void request_benchmark_cancel() { g_cancel.store(true); }
bool benchmark_cancel_requested() { return g_cancel.load(); }

BenchProgress bench_progress() {
  std::lock_guard lock(g_progress_lock);
  return g_progress;
}

void set_bench_progress(BenchProgress progress) {
  std::lock_guard lock(g_progress_lock);
  g_progress = std::move(progress);
}

void set_bench_wait_limits_for_tests(BenchWaitLimits limits) {
  std::lock_guard lock(g_limits_lock);
  g_limits = limits;
}

BenchSwap bench_swap_figures() {
  const auto m = platform::read_system_memory();
  // The figures are unsigned, so a free amount above the total would wrap to a huge one; it counts
  // as 0 used.
  return {m.swap_total, m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0};
}

// Gives none when either reading shows no swap. Growth must exceed the threshold, not just reach
// it, and the first comparison keeps the subtraction from wrapping when usage fell.
std::optional<bool> bench_pagefile_observed(const BenchSwap& before, const BenchSwap& after) {
  if (before.total == 0 || after.total == 0) return std::nullopt;
  return after.used > before.used && after.used - before.used > kBenchSwapGrowth;
}

std::vector<BenchGpu> bench_gpu_rows(const std::vector<platform::NvmlDeviceFigures>& devices,
                                     const std::vector<std::string>& gpu_ids) {
  std::vector<BenchGpu> rows;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    BenchGpu gpu;
    const std::size_t at = devices.size() < 2 ? 0 : i;
    // Devices and ids are paired by position. With three devices and two ids, the third row keeps
    // an empty id.
    if (at < gpu_ids.size()) gpu.id = gpu_ids[at];
    gpu.name = short_gpu_name(devices[i].name);
    gpu.vram_bytes = devices[i].vram_bytes;
    gpu.gpu_pct = devices[i].gpu_pct;
    rows.push_back(std::move(gpu));
  }
  return rows;
}

void reset_bench_state_for_tests() {
  g_cancel.store(false);
  set_bench_progress({});
}

// Searches the text instead of parsing it: the first match counts at whatever depth, and the colon
// must follow the key's closing quote directly. For predicted_n, the text "predicted_n": 64, gives
// 64.
std::optional<double> json_number_after_key(std::string_view answer, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = answer.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + needle.size());
  // When neither a comma nor a brace follows, both finds give npos and the rest is taken to its
  // end.
  rest = rest.substr(0, std::min(rest.find(','), rest.find('}')));
  const auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(" \t\r\n") - first + 1);
  // A decimal number may carry a plus sign, which from_chars does not take.
  if (rest.size() > 1 && rest[0] == '+' && rest[1] != '-' && rest[1] != '+') rest.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The whole slice must be a number: 12ms or a quoted value gives none.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::optional<BenchMeasurement> bench_measurement_of(std::string_view answer) {
  const auto predicted = json_number_after_key(answer, "predicted_n");
  const auto speed = json_number_after_key(answer, "predicted_per_second");
  const std::uint32_t predicted_n = predicted ? clamp_to_u32(*predicted) : 0;
  // An answer with no generated token or no speed is no measurement. Missing prompt figures do no
  // such harm; they become 0 below.
  if (predicted_n == 0 || !speed) return std::nullopt;
  BenchMeasurement m;
  m.predicted_per_second = *speed;
  m.prompt_ms = clamp_to_u64(json_number_after_key(answer, "prompt_ms").value_or(0));
  m.prompt_n = clamp_to_u32(json_number_after_key(answer, "prompt_n").value_or(0));
  m.predicted_n = predicted_n;
  return m;
}

std::optional<BenchMeasurement> bench_measure() {
  const auto answer =
      bench_loopback_exchange(kBenchPort, "POST", "/v1/chat/completions", std::string(kBenchMeasureBody));
  if (!answer) return std::nullopt;
  return bench_measurement_of(*answer);
}

// The order of the two matters: the first is the cold run that gives the main figures, the second
// shows what a prompt cache saves. Either may be missing, and its fields are then left alone.
void fill_bench_measurements(BenchSummary& summary, const std::optional<BenchMeasurement>& first,
                             const std::optional<BenchMeasurement>& second) {
  if (first) {
    summary.prompt_tokens = first->prompt_n;
    summary.prompt_ms = first->prompt_ms;
    summary.generated_tokens = first->predicted_n;
    summary.uncached_tps = first->predicted_per_second;
    // Too short a prompt gives no speed. 512 tokens in 250 ms give 2048 per second; a time of 0 ms
    // counts as 1, which avoids a division by zero.
    if (first->prompt_n >= 8)
      summary.prompt_tps =
          static_cast<double>(first->prompt_n) * 1000.0 / static_cast<double>(std::max<std::uint64_t>(first->prompt_ms, 1));
  }
  if (second) summary.warm_tps = second->predicted_per_second;
  // The warm run must have processed at least three prompt tokens fewer. After 100, a count of 97
  // gives 99 < 100 and is cached, while 98 is not. The 64-bit sum cannot wrap.
  summary.warm_cached = first && second && std::uint64_t{second->prompt_n} + 2 < first->prompt_n;
}

// The first match wins, so the order is part of the result: a lost device, then memory, come
// before timeout and crash, because they name the cause. "CUDA error: out of memory" is therefore
// "oom" and not "backend". Empty text means nothing was found, which a stable result needs.
std::string classify_bench_failure(std::string_view log, bool timed_out, bool crashed) {
  const std::string text = platform::ascii_lower(log);
  const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("device lost")) return "device_lost";
  if (has("out of device memory") || has("outofdevicememory")) return "oom";
  if (has("out of memory") && (has("cuda") || has("vulkan") || has("alloc"))) return "oom";
  if (timed_out) return "timeout";
  if (crashed) return "crash";
  if (has("error")) return "backend";
  return "";
}

// Follows choices, message, tool_calls and function, taking the first entry of each list and
// testing the type at every step, so a malformed answer gives false. Passing takes a call to echo
// with a string named text.
bool tool_answer_ok(std::string_view answer) {
  if (platform::ascii_lower(answer).find("device lost") != std::string::npos) return false;
  auto doc = json::parse(answer);
  if (!doc || !doc->is_object()) return false;
  const auto* choices = doc->get("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return false;
  const auto& choice = choices->as_array().front();
  const auto* message = choice.is_object() ? choice.get("message") : nullptr;
  const auto* calls = message && message->is_object() ? message->get("tool_calls") : nullptr;
  if (!calls || !calls->is_array() || calls->as_array().empty()) return false;
  const auto& call = calls->as_array().front();
  const auto* function = call.is_object() ? call.get("function") : nullptr;
  if (!function || !function->is_object()) return false;
  const auto* name = function->get_string("name");
  if (!name || *name != "echo") return false;
  const auto* arguments = function->get("arguments");
  if (!arguments) return false;
  // Chat-completion servers usually send the arguments as JSON text inside a string, which needs a
  // second parse; a plain object is accepted as well.
  if (arguments->is_string()) {
    auto inner = json::parse(arguments->as_string());
    if (!inner || !inner->is_object()) return false;
    return inner->get_string("text") != nullptr;
  }
  return arguments->is_object() && arguments->get_string("text") != nullptr;
}

// The placement fields copied here are the ones record_matches_placement compares later, and
// digest with tuning key is what save_results replaces by.
BenchRecord bench_record_from_run(const std::string& model_file, const std::string& digest, const BenchVariant& variant,
                                  const std::string& tuning_key, const BenchSummary& summary) {
  BenchRecord r;
  r.schema = kBenchSchema;
  r.model_path = model_file;
  r.model_digest = digest;
  r.runtime_version = std::string(kBenchRuntimeVersion);
  r.backend = variant.backend;
  r.gpu_ids = variant.gpu_ids;
  r.tuning_key = tuning_key;
  r.context = variant.context;
  r.label = variant.label;
  r.split_mode = variant.split_mode;
  r.tensor_split = variant.tensor_split;
  r.gpu_layers = variant.gpu_layers;
  r.summary = summary;
  r.stale = false;
  return r;
}

// Every return gives a record, also when no server was started; summary.reason then tells why.
// Once the server runs, each way out passes job_terminate first.
BenchRecord bench_run_variant(const std::string& model_file, const BenchVariant& variant, const BenchMachine& machine) {
  const std::string digest = models::model_file_digest(model_file);
  const std::string key = bench_tuning_key(variant);
  BenchSummary summary;
  summary.context = variant.context;
  // Captures by reference, so each call takes the summary as filled up to that moment.
  const auto done = [&] { return bench_record_from_run(model_file, digest, variant, key, summary); };

  const auto launch = bench_launch_args(variant);
  if (!launch.ok()) {
    summary.reason = launch.refusal;
    return done();
  }
  const auto exe = runtime_executable(variant.backend);
  if (!exe) {
    summary.reason = "backend";
    return done();
  }
  const auto folder = error_log_folder();
  if (!folder || port_taken(kBenchPort)) {
    summary.reason = "crash";
    return done();
  }
  const fs::path log = *folder / ("mvd-bench-" + std::to_string(::getpid()) + ".err");
  const auto env = bench_launch_env(variant, machine.inventory, machine.vulkan);

  // Read before the launch, so that swap used while loading the model counts as growth.
  const auto swap_before = bench_swap_figures();
  const auto launched = Clock::now();
  auto job = spawn_in_job(exe->string(), server_args(model_file, kBenchPort, launch.args), {env}, exe->parent_path(),
                          log);
  if (!job) {
    summary.reason = "crash";
    return done();
  }

  const auto limits = wait_limits();
  bool ready = false;
  for (std::uint32_t poll = 0; poll < limits.measured_polls; ++poll) {
    if (g_cancel.load()) {
      job_terminate(*job);
      summary.reason = "cancelled";
      summary.startup_ms = 0;
      return done();
    }
    // A server that has ended will not become ready, so the remaining polls are skipped.
    if (!process_running(*job)) break;
    if (bench_loopback_exchange(kBenchPort, "GET", "/health", std::nullopt)) {
      ready = true;
      break;
    }
    pause_between_polls(limits.interval);
  }
  // Taken before any measurement, so it covers start-up alone, rounded up to the poll that noticed
  // the server.
  summary.startup_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched).count());

  if (ready) {
    set_bench_progress({true, "", 0, 0, variant.label, "generating", "", ""});
    const auto first = bench_measure();
    const auto second = bench_measure();
    // The memory and GPU figures go by process id, so they are read while the server still runs
    // and has the model loaded.
    const std::uint32_t pid = process_id(*job);
    summary.ram_bytes = platform::process_resident_bytes(pid);
    summary.gpus = bench_gpu_rows(platform::nvml_device_stats(pid), variant.gpu_ids);
    summary.pagefile_observed = bench_pagefile_observed(swap_before, bench_swap_figures());
    fill_bench_measurements(summary, first, second);
    // Asked after both measurements, so a server that died during them is a crash even when an
    // answer came through.
    const bool crashed = !process_running(*job);
    summary.reason = classify_bench_failure(read_log(log), false, crashed);
    summary.stable = first && second && summary.reason.empty();
  } else {
    const std::string text = read_log(log);
    // Tells a server that ended after a long start-up from one that died early, which is a crash.
    const bool timed_out = !process_running(*job) && summary.startup_ms > kBenchTimedOutStartupMs;
    const bool crashed = !process_running(*job);
    summary.reason = classify_bench_failure(text, timed_out, crashed);
    // A server still running when the polls were used up is neither timed out nor crashed above.
    // If its log says nothing telling, it gets its reason here.
    if (summary.reason.empty()) summary.reason = "timeout";
  }
  // The next variant listens on the same port, so this server must go first.
  job_terminate(*job);
  return done();
}

// A server that cannot be started or never gets ready counts as a failed check. None is kept for a
// cancel, so the caller can leave tool_ok as it was.
std::optional<bool> bench_tool_check(const std::string& model_file, const BenchRecord& winner,
                                     const BenchMachine& machine) {
  const BenchVariant variant = variant_from_record(winner);
  const auto exe = runtime_executable(variant.backend);
  if (!exe) return false;
  const auto launch = bench_launch_args(variant);
  if (!launch.ok() || port_taken(kBenchCheckPort)) return false;
  const auto env = bench_launch_env(variant, machine.inventory, machine.vulkan);
  auto job = spawn_in_job(exe->string(), server_args(model_file, kBenchCheckPort, launch.args), {env},
                          exe->parent_path(), std::nullopt);
  if (!job) return false;

  const auto limits = wait_limits();
  bool ready = false;
  for (std::uint32_t poll = 0; poll < limits.check_polls && !ready; ++poll) {
    if (g_cancel.load()) {
      job_terminate(*job);
      return std::nullopt;
    }
    // Health is asked first, and only a server that gives no answer is tested for having ended.
    if (bench_loopback_exchange(kBenchCheckPort, "GET", "/health", std::nullopt)) ready = true;
    else if (!process_running(*job)) break;
    else pause_between_polls(limits.interval);
  }
  bool verdict = false;
  if (ready) {
    const auto answer =
        bench_loopback_exchange(kBenchCheckPort, "POST", "/v1/chat/completions", std::string(kBenchToolBody));
    verdict = answer && tool_answer_ok(*answer);
  }
  job_terminate(*job);
  return verdict;
}

// Trailing slashes are cut first: "/m/a.gguf/" gives "a.gguf", while "/", "..", "." and an empty
// path give none.
std::optional<std::string> bench_file_name_part(std::string_view model_path) {
  std::string_view p = model_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return std::nullopt;
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// Runs on the caller's thread and returns when the run is over. The empty token never stops it;
// request_benchmark_cancel still does.
void run_model_benchmark(const std::string& model_file, const std::string& mode, const std::string& goal) {
  run_until(model_file, mode, goal, std::stop_token());
}

// True says only that the thread was started. If another run holds the flag, that thread returns
// without measuring. The strings are moved into the closure, which outlives this call.
bool spawn_model_benchmark(RunTime& run_time, std::string model_file, std::string mode, std::string goal) {
  return run_time.spawn_thread("mvd-benchmark", [model_file = std::move(model_file), mode = std::move(mode),
                                                 goal = std::move(goal)](std::stop_token stop) {
    run_until(model_file, mode, goal, stop);
  });
}

namespace {

// Drops the running flag however the worker ends. The final progress and
// the dropped flag go together under the progress lock: a page that reads
// the end and starts again at once must find the flag down, or its new
// worker would return without a word and leave "starting" for ever.
struct RunningGuard {
  bool finished = false;
  void finish(BenchProgress progress) {
    std::lock_guard lock(g_progress_lock);
    // Assigned directly, because set_bench_progress would lock g_progress_lock a second time and
    // deadlock.
    g_progress = std::move(progress);
    g_running.store(false);
    finished = true;
  }
  // Covers an exit by exception; after finish() the flag is left alone, since a new run may
  // already have claimed it.
  ~RunningGuard() {
    if (!finished) g_running.store(false);
  }
};

void save_results(const std::vector<BenchRecord>& results) {
  auto stored = load_benchmark_file().records;
  for (const auto& r : results) {
    // A new result replaces the stored one with the same digest and tuning key, whether it
    // measured well or not. Other records stay.
    std::erase_if(stored, [&](const BenchRecord& s) {
      return s.model_digest == r.model_digest && s.tuning_key == r.tuning_key;
    });
    stored.push_back(r);
  }
  // Such a record could not be matched to a model file by name, so it is dropped here.
  std::erase_if(stored, [](const BenchRecord& s) { return !bench_file_name_part(s.model_path); });
  save_benchmark_records(stored);
}

void run_until(const std::string& model_file, const std::string& mode, const std::string& goal,
               std::stop_token stop) {
  bool idle = false;
  // Of two runs starting together one wins. The other leaves before the guard exists, and so
  // cannot drop the winner's flag.
  if (!g_running.compare_exchange_strong(idle, true)) return;
  RunningGuard guard;
  g_cancel.store(false);
  // Registered after the clear, so that a shutdown already under way counts.
  std::stop_callback on_stop(stop, [] { g_cancel.store(true); });

  std::vector<BenchRecord> results;
  try {
    // Read once, so that all variants are planned and launched against the same view of the
    // hardware.
    BenchMachine machine{collect_gpu_inventory().gpus, runtime_vulkan_devices()};
    std::error_code ec;
    auto size = fs::file_size(model_file, ec);
    // An unreadable size does not end the run; the plan is made with 0.
    if (ec) size = 0;
    const auto plan = mode == "advanced"
                          ? advanced_bench_plan(machine.inventory, machine.vulkan, size,
                                                saved_placement_for_model(model_file))
                          : standard_bench_plan(machine.inventory, machine.vulkan, size);
    if (plan.empty()) {
      guard.finish({false, mode, 0, 0, "", "failed", "", goal});
      return;
    }

    const auto total = static_cast<std::uint32_t>(plan.size());
    for (std::uint32_t k = 1; k <= total; ++k) {
      if (g_cancel.load()) break;
      const auto& variant = plan[k - 1];
      set_bench_progress({true, mode, k, total, variant.label, "starting", planned_note(variant), goal});
      results.push_back(bench_run_variant(model_file, variant, machine));
      // A standard run measures only the first variant of its plan; other modes go through all of
      // it.
      if (mode == "standard") break;
    }

    if (mode == "advanced" && !g_cancel.load()) {
      // Both goals may have the same winner. The second insert then reports false, and its tuning
      // variants are not measured again.
      std::set<std::string> handled;
      for (const char* id : {"speed", "multi"}) {
        if (g_cancel.load()) break;
        // Looks at all results so far, so the pass for "multi" also sees the tuning results of the
        // "speed" pass.
        const auto best = best_bench_record(id, results);
        if (!best || !handled.insert(best->tuning_key).second) continue;
        BenchVariant base;
        base.backend = best->backend;
        base.gpu_ids = best->gpu_ids;
        base.label = best->label;
        base.split_mode = best->split_mode;
        base.tensor_split = best->tensor_split;
        base.context = best->context;
        base.gpu_layers = best->gpu_layers;
        base.kind = "tuning";
        for (const auto& variant : tuning_variants(base)) {
          if (g_cancel.load()) break;
          const auto n = static_cast<std::uint32_t>(results.size());
          // The total is an estimate that moves along: with 4 results it reads 5 of 7, then 6 of
          // 8.
          set_bench_progress({true, mode, n + 1, n + 3, variant.label, "generating", "tuning", goal});
          results.push_back(bench_run_variant(model_file, variant, machine));
        }
      }
    }

    const auto winner = best_bench_record(goal.empty() ? "balanced" : goal, results);
    if (winner && !g_cancel.load()) {
      const auto verdict = bench_tool_check(model_file, *winner, machine);
      const auto checked = std::find_if(results.begin(), results.end(),
                                        [&](const BenchRecord& r) { return r.tuning_key == winner->tuning_key; });
      // Written into results, the list saved below. Without a verdict the check was cancelled and
      // tool_ok keeps its value.
      if (verdict && checked != results.end()) checked->summary.tool_ok = *verdict;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Benchmark stopped: %s\n", e.what());
  }

  // Also reached after a cancel or a caught fault, so the variants measured until then are kept.
  save_results(results);
  const auto n = static_cast<std::uint32_t>(results.size());
  // Comes after the save, so that a page which sees the run ended can read its records at once.
  guard.finish({false, mode, n, n, "", g_cancel.load() ? "cancelled" : "done", "", goal});
}

}  // namespace

}  // namespace mvd
