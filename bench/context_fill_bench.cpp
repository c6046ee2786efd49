// The context fill on a real llama-server (tiny model, context 2048): its
// generation phase, from the POST to the result, against the same body
// POSTed directly, interleaved; a pair counts when both gave 128 tokens.
// Target ratio <= 1.1: the watch must not add its interval. Also printed:
// the bisection's request count and time against one /tokenize of the final
// text. And model_calibration_status through mvd-ipc against a fingerprint
// plus one load of the calibration file, bare; target ratio <= 1.2. The
// first needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/context_fill.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mvd::bench::Clock;

// The first and the last reading of the fill's clock: the start of its
// generation and the moment of its result.
struct GenerationSpan {
  // Guards both readings, so the clock may be called on one thread while another reads the span.
  std::mutex mutex;
  std::optional<Clock::time_point> first, last;
  // The first call fixes the start and each call moves the end: readings at 10.0, 10.4 and 12.5 s
  // give a span of 2.5 s. The returned function holds a pointer to this object, which must outlive
  // every copy of it.
  mvd::FillClock clock() {
    return [this] {
      const auto now = Clock::now();
      std::lock_guard lock(mutex);
      if (!first) first = now;
      last = now;
      return now;
    };
  }
  // Gives 0 when the clock was never read, and also when it was read just once, since both ends
  // are then the same moment.
  double seconds() {
    std::lock_guard lock(mutex);
    return first && last ? mvd::bench::seconds(*last - *first) : 0;
  }
};

struct Server {
  std::unique_ptr<mvd::test::ServerGroup> group;
  std::uint16_t port = 0;
};

// Starts the server on a free port and waits until it answers. The context of 2048 is the size the
// fills are told, and the single slot leaves it undivided. On a false return after the start,
// `out` still owns the process group, so the caller's object cleans it up.
bool start_server(const char* exe, const fs::path& model, const fs::path& log, Server& out) {
  const auto port = mvd::free_loopback_port();
  if (!port.ok()) return false;
  out.port = *port;
  out.group = std::make_unique<mvd::test::ServerGroup>(
      std::vector<std::string>{exe, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "-c",
                               "2048", "-np", "1", "-t", "2", "-ngl", "0"},
      log);
  const auto deadline = Clock::now() + 120s;
  while (!mvd::bench_loopback_exchange(*port, "GET", "/health", std::nullopt)) {
    // Checking the process as well ends the wait soon after a failed start instead of after the
    // full 120 seconds.
    if (!out.group->alive() || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Keeps a reference to the group, so the group must outlive the returned object. The server's
// output is reported as empty, whatever the real log holds.
mvd::ContextFillNeighbours neighbours(mvd::test::ServerGroup& group, mvd::FillClock clock) {
  mvd::ContextFillNeighbours nb;
  nb.server_registered = [&group](std::string_view) { return group.alive(); };
  nb.server_output = [](std::string_view) { return std::string(); };
  nb.now = std::move(clock);
  return nb;
}

// Measured once, outside the timed loop, and handed to print_summary as globals. They stay 0 when
// the benchmark is skipped early.
double g_bisection_requests = 0, g_bisection_ms = 0, g_one_tokenize_ms = 0;

// Works in three steps: a fill through a relay to learn the exact generation body, a fill on the
// server itself to time the bisection, then the timed pairs. The body from the first step is what
// the direct side sends in the third, so both sides ask for the same generation.
void BM_fill_generation_against_direct_post(benchmark::State& state) {
  const char* exe = mvd::bench::llama_server_or_skip(state);
  if (!exe) return;
  mvd::bench::BenchDir dir("mvd-fill-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  // Comes after the scratch folder in scope, so the server is gone before the folder with its
  // model and log is removed.
  Server server;
  if (!start_server(exe, model, dir.path / "server.log", server))
    return mvd::bench::skip(state, "llama-server did not become ready");

  // Round one through a forwarding peer, which keeps the requests.
  std::string body, final_content;
  {
    mvd::test::ScriptedHttpPeer relay;
    relay.set_handler([&](const mvd::test::PeerRequest& r) {
      const bool has_body = r.method == "POST";
      const auto answer = mvd::loopback_exchange(server.port, r.method, r.target,
                                                 has_body ? std::optional<std::string>(r.body) : std::nullopt, 180);
      // When the real server gives nothing, the relay closes the connection, so the fill meets a
      // failure and not an invented reply.
      return answer ? mvd::test::PeerReply::json(*answer) : mvd::test::PeerReply::close();
    });
    GenerationSpan span;
    const auto first = mvd::run_context_fill(relay.port(), 2048, model.string(), neighbours(*server.group, span.clock()));
    if (!first.failure.empty()) return mvd::bench::skip(state, "the first fill failed");
    std::size_t tokenize = 0, templates = 0;
    for (const auto& r : relay.requests()) {
      if (r.path() == "/tokenize") ++tokenize;
      if (r.path() == "/apply-template") ++templates;
      // A later generation request would overwrite an earlier one, so the last body is kept.
      if (r.path() == "/v1/chat/completions") body = r.body;
    }
    g_bisection_requests = static_cast<double>(tokenize + templates);
    if (body.empty()) return mvd::bench::skip(state, "no generation body was seen");
    auto doc = mvd::json::parse(body);
    if (!doc.ok()) return mvd::bench::skip(state, "the generation body is not JSON");
    // Takes the text of the first message, so the body must carry a `messages` array with at least
    // one entry.
    final_content = doc->get("messages")->as_array()[0].get("content")->as_string();
  }

  // The bisection alone, on the server itself, against one /tokenize of
  // the final text.
  {
    GenerationSpan span;
    const auto t0 = Clock::now();
    (void)mvd::run_context_fill(server.port, 2048, model.string(), neighbours(*server.group, span.clock()));
    std::lock_guard lock(span.mutex);
    // The fill first reads its clock when generation starts, so the time from t0 to that reading
    // is all the work before it. If the clock was never read, the figure is left as it was.
    if (span.first) g_bisection_ms = 1000 * mvd::bench::seconds(*span.first - t0);
    std::string tokenize_body = R"({"content":")";
    // Only line breaks are escaped here, so the text must hold no quotes, backslashes or other
    // control characters for the body to be valid JSON.
    for (char c : final_content) tokenize_body += c == '\n' ? std::string("\\n") : std::string(1, c);
    tokenize_body += R"(","add_special":false})";
    const auto t1 = Clock::now();
    (void)mvd::loopback_exchange(server.port, "POST", "/tokenize", tokenize_body, 30);
    g_one_tokenize_ms = 1000 * mvd::bench::seconds(Clock::now() - t1);
  }

  std::vector<double> ours, ref;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, r = 0;
    bool ours_ok = false, ref_ok = false;
    for (int side = 0; side < 2; ++side) {
      // Decides which side runs now. With ours_first false, side 0 takes the direct POST and side
      // 1 the fill; the flag flips after each pair, so the next one starts with the fill. Any
      // drift or cache left by the previous request is thus shared between both sides.
      if ((side == 0) == ours_first) {
        GenerationSpan span;
        const auto result =
            mvd::run_context_fill(server.port, 2048, model.string(), neighbours(*server.group, span.clock()));
        // Counts only the span from the fill's first clock reading to its last, so the bisection
        // stays out of the comparison.
        o = span.seconds();
        ours_ok = result.failure.empty() && result.generated_tokens == 128;
      } else {
        const auto t0 = Clock::now();
        const auto answer = mvd::loopback_exchange(server.port, "POST", "/v1/chat/completions", body, 180);
        r = mvd::bench::seconds(Clock::now() - t0);
        // A missing predicted_n compares unequal to 128, so such an answer counts as failed.
        ref_ok = answer && mvd::json_u64_after_key(*answer, "predicted_n") == 128u;
      }
    }
    ours_first = !ours_first;
    // Manual timing needs a time for every iteration, so it is set before a failed pair is
    // dropped. Dropped pairs stay out of the medians and the `pairs` counter.
    state.SetIterationTime(o);
    if (!ours_ok || !ref_ok) continue;
    ours.push_back(o);
    ref.push_back(r);
  }
  if (ours.empty()) {
    state.SkipWithError("no pair gave 128 tokens on both sides");
    return;
  }
  mvd::bench::set_median_ratio(state, "fill_ms", ours, "direct_ms", ref);
  state.counters["pairs"] = static_cast<double>(ours.size());
}
// An even, fixed count gives each side the first place five times.
BENCHMARK(BM_fill_generation_against_direct_post)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_status_against_fingerprint_and_load(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-status-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "models" / "tiny-Q8_0.gguf").string();
  const auto file = dir.path / "data" / "model-calibration.json";
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("MVD_MODEL_CALIBRATION", file.c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "no-runtime").c_str(), 1);
  fs::create_directories(dir.path / "data");
  mvd::CalibrationRecord record;
  record.valid = true;
  record.model_path = model;
  // Taken from the model file just written, so the saved record describes the file the status is
  // asked about.
  record.fingerprint = mvd::calibration_fingerprint(model);
  record.recommended_context = 2048;
  record.recommended_class = "recommended";
  // Gives eight tiers, 1024 to 8192 in steps of 1024.
  for (std::uint32_t t = 1024; t <= 8192; t += 1024) {
    mvd::TierSummary tier;
    tier.tokens = t;
    tier.tested = true;
    tier.tier_class = "recommended";
    record.tiers.push_back(tier);
  }
  if (!mvd::json_save_calibration(file, mvd::CalibrationFile{{record}}).ok())
    return mvd::bench::skip(state, "the calibration file could not be written");
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  // The path is put into the JSON unescaped, so it must hold no quotes or backslashes.
  const std::string line = R"({"id":1,"cmd":"model_calibration_status","args":{"modelFile":")" + model + R"("}})";
  // Asked once before timing. The timed rounds look only for "ok":true, so this is where a reply
  // without the record is caught; it also keeps the tool's start-up out of the medians.
  const auto probe = tool.ask(line, 30000);
  if (!probe || probe->find("\"record\":{") == std::string::npos)
    return mvd::bench::skip(state, "the status did not carry the record");
  mvd::bench::interleaved_median_ratio(
      state, "status_ms",
      [&] {
        const auto got = tool.ask(line, 30000);
        return got && got->find("\"ok\":true") != std::string::npos;
      },
      "bare_ms",
      [&] {
        const auto fp = mvd::calibration_fingerprint(model);
        const auto loaded = mvd::json_load_calibration(file);
        // Besides success, requires a record and a digest, so a round that skipped the real work
        // does not count.
        return loaded.ok() && !loaded->records.empty() && !fp.file_digest.empty();
      });
}
BENCHMARK(BM_status_against_fingerprint_and_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void print_summary(const mvd::bench::Runs& runs) {
  auto fill = runs.counters_of("BM_fill_generation_against_direct_post");
  // The bisection line is printed only together with the fill's counters, since the globals mean
  // nothing without that run.
  if (!fill.empty()) {
    std::printf("Fill generation (medians): %.1f ms, direct POST %.1f ms, ratio %.2f over %.0f pairs (target <= 1.10)\n",
                double(fill["fill_ms"]), double(fill["direct_ms"]), double(fill["ratio"]), double(fill["pairs"]));
    std::printf("Bisection: %.0f requests in %.1f ms, one /tokenize of the final text %.1f ms\n", g_bisection_requests,
                g_bisection_ms, g_one_tokenize_ms);
  }
  auto status = runs.counters_of("BM_status_against_fingerprint_and_load");
  if (!status.empty())
    std::printf("Calibration status (medians): through mvd-ipc %.3f ms, fingerprint and load %.3f ms, ratio %.2f "
                "(target <= 1.20)\n",
                double(status["status_ms"]), double(status["bare_ms"]), double(status["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
