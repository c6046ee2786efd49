// Writes the tests' tiny llama model to the path given, for tests outside
// C++ (the page's browser tests); with --end, the model whose answers are
// empty; with --ending, the one whose sampled answers end after a few words,
// declaring a context of 32,768 tokens; with --scripted TEXT, the model that
// answers TEXT and passes the capability probe as a coding agent.
#include <cstdio>
#include <cstring>

#include "support/gguf_writer.hpp"

int main(int argc, char** argv) {
  const bool end = argc == 3 && std::strcmp(argv[1], "--end") == 0;
  const bool ending = argc == 3 && std::strcmp(argv[1], "--ending") == 0;
  const bool scripted = argc == 4 && std::strcmp(argv[1], "--scripted") == 0;
  if (argc != 2 && !end && !ending && !scripted) {
    std::fprintf(stderr, "usage: mvd-tiny-gguf [--end | --ending | --scripted TEXT] <file>\n");
    return 2;
  }
  if (scripted) {
    mvd::test::ScriptedModelSpec spec;
    spec.reply = argv[2];
    mvd::test::write_scripted_llama_gguf(argv[3], spec);
    return 0;
  }
  mvd::test::TinyModelSpec spec;
  spec.favour_end = end;
  if (ending) {
    spec.end_logit_gap = mvd::test::kEndingLogitGap;
    // Room for a front prompt: the byte vocabulary spends about one token
    // per character of it.
    spec.context_length = 32768;
  }
  mvd::test::write_tiny_llama_gguf(argv[argc - 1], spec);
  return 0;
}
