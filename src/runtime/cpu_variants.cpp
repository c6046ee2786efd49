/*
 * Decides which CPU back-end library the packaged server can use by running it. For each level,
 * the code starts the server on a loopback port, polls it until it is ready, asks for one short
 * completion and looks in the process's memory map for the library. One deadline covers the start
 * and the request, and a failed step ends that check with a detail text instead of an error. The
 * choice runs these checks one after another and collects all the results.
 */
#include "runtime/cpu_variants.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "net/http.hpp"
#include "platform/process.hpp"
#include "records/json/parse.hpp"
#include "runtime/loopback_probes.hpp"

namespace fs = std::filesystem;

namespace mvd::cpu_variants {

namespace {

// File name start shared by every level's library: variant_library builds names with it, and
// choose_cpu_variant looks for it beside the server.
constexpr std::string_view kLibraryPrefix = "libggml-cpu-";

// A file that cannot be opened reads as empty text, so a missing log only leaves the failure
// detail blank.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server's last words, for a failure's detail.
std::string tail_of(const std::string& text) {
  // Counted in bytes: of a 1000-byte log, the part from byte 600 on is kept.
  constexpr std::size_t kTail = 400;
  return text.size() <= kTail ? text : text.substr(text.size() - kTail);
}

// An empty private folder for the server's working folder and its log.
struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    // mkdtemp replaces the X's in place, so it needs a writable string. On failure path stays
    // empty, which the caller must test.
    std::string pattern = (fs::temp_directory_path() / "mvd-cpu-level.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchFolder() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

VariantCheck failed(const std::string& name, std::string detail) { return {name, false, std::move(detail)}; }

// Only the presence of a string "content" counts; the text itself may be empty.
bool answered_completion(const std::string& body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return false;
  return value->get_string("content") != nullptr;
}

}  // namespace

fs::path variant_library(const fs::path& folder, const std::string& name) {
  return folder / "lib" / (std::string(kLibraryPrefix) + name + ".so");
}

VariantCheck check_cpu_variant(const fs::path& server, const std::string& name, const fs::path& library,
                               const fs::path& model, std::chrono::seconds bound) {
  std::error_code ec;
  if (!fs::is_regular_file(library, ec)) return failed(name, "no library " + library.string());
  // Declared before the child, so the folder is removed after the child handle is destroyed, and
  // the log stays readable on every return below.
  ScratchFolder scratch;
  if (scratch.path.empty()) return failed(name, "no temporary folder");
  auto port = free_loopback_port();
  if (!port) return failed(name, "no free loopback port");

  platform::ProcessSpec spec = platform::ProcessSpec::of(
      server.string(), {"--model", model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port),
                        "--ctx-size", "512", "--threads", "2", "--no-webui"});
  // Made absolute because the server runs in the scratch folder, where a relative path would point
  // elsewhere.
  spec.env_set = {{"GGML_BACKEND_PATH", fs::absolute(library).string()}};
  spec.working_dir = scratch.path;
  spec.stdin_mode = platform::StreamMode::Null;
  // Output goes to files, not pipes: nobody reads it while the loop waits, and a full pipe would
  // block the server.
  spec.stdout_mode = platform::StreamMode::File;
  spec.stderr_mode = platform::StreamMode::File;
  spec.stdout_file = scratch.path / "server.out";
  spec.stderr_file = scratch.path / "server.log";
  auto child = platform::ChildProcess::spawn(spec);
  if (!child) return failed(name, "the server did not start: " + child.error().message);

  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ready = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tested before the probe, so a crash at load is reported at once with the log's end instead
    // of using up the whole bound.
    if (!(*child)->running()) {
      const auto code = (*child)->exit_code();
      return failed(name, "the server ended at load (status " + std::to_string(code.value_or(-1)) +
                              "): " + tail_of(read_text(scratch.path / "server.log")));
    }
    if (probe_ready(*port)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return failed(name, "the server was not ready in time");

  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/completion";
  request.headers.emplace_back("Content-Type", "application/json");
  // Letters only: a lone byte token of a test model is not valid UTF-8,
  // which the server refuses to send.
  request.body =
      R"({"prompt":"Bonjour","n_predict":2,"temperature":0,"cache_prompt":false,"grammar":"root ::= [a-z]+"})";
  request.no_proxy = true;
  // The request gets what the start left over: with a bound of 120 s and a server ready after 50
  // s, about 70 s. The floor of one second covers a server that became ready just at the deadline,
  // when the rest could be zero or negative.
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(std::chrono::seconds(1))));
  auto answer = net::http_request(request);
  if (!answer) return failed(name, "no answer to a completion: " + tail_of(read_text(scratch.path / "server.log")));
  if (answer->status != 200 || !answered_completion(answer->body))
    return failed(name, "the completion failed: " + answer->status_text);
  // The level that served must be the one given, not one found elsewhere.
  const std::string maps = read_text("/proc/" + std::to_string((*child)->pid()) + "/maps");
  // The memory map lists files by their resolved path, so a library reached through a symbolic
  // link has to be compared in canonical form.
  if (maps.find(fs::canonical(library, ec).string()) == std::string::npos)
    return failed(name, "the server did not load " + library.string());
  return {name, true, ""};
}

VariantChoice choose_cpu_variant(const fs::path& folder, const std::vector<std::string>& names,
                                 const fs::path& model) {
  VariantChoice choice;
  const fs::path server = folder / "bin" / "llama-server";
  std::error_code ec;
  bool beside = false;
  for (const auto& entry : fs::directory_iterator(folder / "bin", ec))
    if (entry.path().filename().string().starts_with(kLibraryPrefix)) beside = true;
  for (const auto& name : names) {
    // Each name still gets its failed entry, which keeps checks in step with names.
    if (beside) {
      choice.checks.push_back(failed(name, "a CPU library already sits beside the server"));
      continue;
    }
    auto check = check_cpu_variant(server, name, variant_library(folder, name), model);
    // No early stop: a later level that serves replaces an earlier one. If the first two of three
    // serve and the third fails, the second is chosen.
    if (check.served) choice.chosen = name;
    choice.checks.push_back(std::move(check));
  }
  return choice;
}

}  // namespace mvd::cpu_variants
