// 2,000 sequential GETs of a 100 KiB file from a workspace demo server
// (a new connection each: the server closes every one), against the same
// file served by cpp-httplib from the same folder in this process
// (MVD_PREVIEW_BENCH_REQUESTS sets another count for a quick run).
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/bench_support.hpp"
#include "workspace/preview/workspace_preview.hpp"

namespace {

// Read once before main, so the variable has to be set when the process starts. atoi turns text
// without a number into 0, and with a count of 0 or less both loops succeed without sending a
// request.
const int kRequests = std::getenv("MVD_PREVIEW_BENCH_REQUESTS") ? std::atoi(std::getenv("MVD_PREVIEW_BENCH_REQUESTS")) : 2000;
constexpr std::size_t kFileBytes = 100 * 1024;

// One GET on a fresh connection, the answer read to the close; true when
// the whole file came back.
bool fetch(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // Connection: close matters for the reference: cpp-httplib would otherwise keep the connection
  // open for another request, and the loop below, which reads until the close, would wait for it.
  const std::string request = "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the server closed the connection, a negative value an error. Both end the loop,
    // and the total decides.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The total includes the status line and headers, so a complete answer is larger than the 102400
  // bytes of the file.
  return total > kFileBytes;
}

void BM_preview_server_against_httplib(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-preview-bench");
  std::ofstream(dir.path / "page.js", std::ios::binary) << std::string(kFileBytes, 'x');
  std::ofstream(dir.path / "index.html") << "<p>bench</p>";
  auto started = mvd::workspace::workspace_preview_start(dir.path.string(), "");
  if (!started) return mvd::bench::skip(state, "the demo server did not start");
  // Cuts the fixed prefix off the address and reads the digits after it. stoi stops at the first
  // other character, so "43817/" gives 43817.
  const auto port = static_cast<unsigned short>(std::stoi(started->url.substr(std::string("http://127.0.0.1:").size())));

  httplib::Server reference;
  reference.set_mount_point("/", dir.path.string());
  // Binding before the thread starts makes the port known here, with no need to pass it between
  // threads.
  const int ref_port = reference.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop is called, so it needs a thread of its own.
  std::thread ref_thread([&] { reference.listen_after_bind(); });
  while (!reference.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  mvd::bench::interleaved_median_ratio(
      state, "preview_ms",
      [&] {
        for (int i = 0; i < kRequests; ++i)
          if (!fetch(port)) return false;
        return true;
      },
      "httplib_ms",
      [&] {
        for (int i = 0; i < kRequests; ++i)
          if (!fetch(static_cast<unsigned short>(ref_port))) return false;
        return true;
      });
  // stop has to come before join, since it is what lets the listening thread return. The join is
  // needed as well: destroying a thread that is still joinable ends the program.
  reference.stop();
  ref_thread.join();
  mvd::workspace::stop_all_previews();
}
BENCHMARK(BM_preview_server_against_httplib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void print_summary(const mvd::bench::Runs& runs) {
  auto figures = runs.counters_of("BM_preview_server_against_httplib");
  if (figures.empty()) return;
  std::printf("%d GETs of 100 KiB (median): demo server %.1f ms; cpp-httplib %.1f ms\n", kRequests,
              double(figures["preview_ms"]), double(figures["httplib_ms"]));
  std::printf("demo server/httplib time ratio (medians): %.2f (target <= 1.50)\n", double(figures["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
