/*
 * Supplies the reference work that benchmarks are measured against and turns timings into
 * counters. Control enters at run_with_summary, which runs the registered benchmarks through a
 * SummaryReporter. Counters that set_median_ratio stores in a state come back to that reporter
 * with the finished runs, and the summary callback reads them through Runs after the table. The
 * folder and file helpers abort on failure, while the HTTP helpers return false.
 */
#include "bench_support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/server_group.hpp"

namespace mvd::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works on its own copy because nth_element reorders it. An even count gives the upper middle
// value, not an average: {5, 1, 3, 2} takes index 2 of the sorted order, which is 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void set_median_ratio(benchmark::State& state, const char* ours_name, const std::vector<double>& ours,
                      const char* ref_name, const std::vector<double>& ref) {
  const double ours_median = median(ours), ref_median = median(ref);
  state.counters[ours_name] = ours_median * 1e3;
  state.counters[ref_name] = ref_median * 1e3;
  state.counters["ratio"] = ours_median / ref_median;
}

BenchDir::BenchDir(std::string_view name, Base base) {
  std::string root = "/tmp";
  if (base == Base::TmpdirOrTmp) {
    const char* env = std::getenv("TMPDIR");
    if (env && *env) root = env;
  }
  std::string tmpl = root + "/" + std::string(name) + "-XXXXXX";
  // mkdtemp fills in the X's of tmpl in place, so path has to be taken from it after this call.
  if (!mkdtemp(tmpl.data())) std::abort();
  path = tmpl;
}

BenchDir::~BenchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void bare_write_fsync_rename(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure. The fsync precedes the rename so that the bytes are flushed
  // before the target name refers to them.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
}

void skip(benchmark::State& state, const char* why) {
  state.SkipWithError(why);
  for (auto _ : state) {
  }
}

const char* llama_server_or_skip(benchmark::State& state) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !fs::exists(server)) {
    skip(state, "MVD_LLAMA_SERVER is not set to a llama-server binary");
    return nullptr;
  }
  return server;
}

double bare_start_to_ready(const std::vector<std::string>& argv, const fs::path& output,
                           std::chrono::milliseconds poll, const std::function<bool()>& ready) {
  const auto t0 = Clock::now();
  test::ServerGroup server(argv, output);
  if (!server.started()) std::abort();
  double took = -1;
  while (Clock::now() < t0 + 120s) {
    if (ready()) {
      // Taken before server goes out of scope, so stopping the group is not timed.
      took = seconds(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  return took;
}

benchmark::UserCounters Runs::counters_of(std::string_view prefix) const {
  benchmark::UserCounters found;
  // There is no break on a match, so a later run replaces an earlier one. The library appends
  // settings to names, as in BM_audit_against_find/iterations:9/manual_time, hence the prefix
  // match.
  for (const auto& r : runs_)
    if (r.name.rfind(prefix, 0) == 0) found = r.counters;
  return found;
}

namespace {

// Keeps a copy of each reported run beside the console output. The summary is held by reference
// and must outlive the reporter.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(const std::function<void(const Runs&)>& summary) : summary_(summary) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) runs_.push_back({r.benchmark_name(), r.counters, r.GetAdjustedRealTime()});
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(Runs(std::move(runs_)));
  }

 private:
  const std::function<void(const Runs&)>& summary_;
  std::vector<RunFigures> runs_;
};

}  // namespace

int run_with_summary(int argc, char** argv, const std::function<void(const Runs&)>& summary) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter(summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}


namespace {
// libcurl may call this many times for one answer; returning a count other than the bytes given
// would abort the transfer.
std::size_t keep_answer(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

bool bare_post(const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl copies neither the body nor the header list, so both must stay alive until the
  // transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  long status = 0;
  // A 404 is a completed transfer for libcurl, so the status needs its own check.
  const bool ok = curl_easy_perform(h) == CURLE_OK &&
                  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return ok;
}

bool bare_get(const std::string& url) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  std::string answer;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  long status = 0;
  const bool ok = curl_easy_perform(h) == CURLE_OK &&
                  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(h);
  return ok;
}

}  // namespace mvd::bench
