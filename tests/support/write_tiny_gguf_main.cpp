// Writes the tests' tiny llama model to the path given, for tests outside
// C++ (the page's browser tests); with --end, the model whose answers are
// empty; with --ending, the one whose sampled answers end after a few words,
// declaring a context of 32,768 tokens; with --scripted TEXT, the model
// that answers TEXT and passes the capability probe as a coding agent, and
// with --then TEXT after it (as often as needed), the model that plays
// those texts as an agent's tool turns, one per tool result it was given.
// --context N, first, sets the context the model declares.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/gguf_writer.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: mvd-tiny-gguf [--context N] [--end | --ending | --scripted TEXT [--then TEXT]...] <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string file = a.back();
  a.pop_back();
  // --context N, first: the context the model declares.
  std::optional<std::uint32_t> context;
  if (a.size() >= 2 && a[0] == "--context") {
    const long n = std::strtol(a[1].c_str(), nullptr, 10);
    if (n < 512 || n > 1048576) return usage();
    context = static_cast<std::uint32_t>(n);
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty() || (a[0] == "--end" && a.size() == 1) || (a[0] == "--ending" && a.size() == 1)) {
    mvd::test::TinyModelSpec spec;
    spec.favour_end = !a.empty() && a[0] == "--end";
    if (!a.empty() && a[0] == "--ending") {
      spec.end_logit_gap = mvd::test::kEndingLogitGap;
      // Room for a front prompt: the byte vocabulary spends about one token
      // per character of it.
      spec.context_length = 32768;
    }
    if (context) spec.context_length = *context;
    mvd::test::write_tiny_llama_gguf(file, spec);
    return 0;
  }
  if (a[0] == "--scripted" && a.size() >= 2 && a.size() % 2 == 0) {
    mvd::test::ScriptedModelSpec spec;
    spec.reply = a[1];
    if (context) spec.context_length = *context;
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
      if (a[i] != "--then") return usage();
      spec.tool_turns.push_back(a[i + 1]);
    }
    mvd::test::write_scripted_llama_gguf(file, spec);
    return 0;
  }
  return usage();
}
