// A stand-in nvidia-smi, put on a test PATH under that name. Its answers
// come from the JSON file named by FAKE_NVIDIA_SMI_SCRIPT, keyed by the
// first argument verbatim ("--query-gpu=index,name,..."), "*" for any other:
//   {"out": "rows printed", "exit": 0, "stderr": "text", "hang": false}
// A hanging answer sleeps with a child of its own, so a run that gives up
// must end the whole group; both pids go to FAKE_NVIDIA_SMI_LOG + ".pids".
// Each start appends its arguments, as a JSON array on one line, to the
// file named by FAKE_NVIDIA_SMI_LOG.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void log_arguments(int argc, char** argv) {
  const char* log = std::getenv("FAKE_NVIDIA_SMI_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string line;
  mvd::json::Writer w(line, false);
  w.begin_array();
  for (int i = 1; i < argc; ++i) {
    w.element();
    w.string(argv[i]);
  }
  w.end_array();
  std::ofstream(log, std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  log_arguments(argc, argv);
  const char* script_path = std::getenv("FAKE_NVIDIA_SMI_SCRIPT");
  auto script = mvd::json::parse(script_path ? read_all(script_path) : std::string("{}"));
  if (!script.ok() || !script.value().is_object()) {
    std::fputs("fake nvidia-smi: unreadable script\n", stderr);
    return 9;
  }
  const mvd::json::Value* answer = argc > 1 ? script.value().get(argv[1]) : nullptr;
  if (answer == nullptr) answer = script.value().get("*");
  if (answer == nullptr || !answer->is_object()) {
    std::fputs("fake nvidia-smi: no scripted answer\n", stderr);
    return 9;
  }
  if (const auto* hang = answer->get("hang"); hang && hang->is_bool() && hang->as_bool()) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      return 0;
    }
    if (const char* log = std::getenv("FAKE_NVIDIA_SMI_LOG"))
      std::ofstream(std::string(log) + ".pids", std::ios::app) << ::getpid() << '\n' << child << '\n';
    ::pause();
  }
  if (const auto* out = answer->get("out"); out && out->is_string()) std::fputs(out->as_string().c_str(), stdout);
  if (const auto* err = answer->get("stderr"); err && err->is_string()) std::fputs(err->as_string().c_str(), stderr);
  const auto* code = answer->get("exit");
  return code && code->is_number() ? static_cast<int>(code->as_number().i64()) : 0;
}
