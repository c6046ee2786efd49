// Writes the tests' tiny llama model to the path given, for tests outside
// C++ (the page's browser tests); with --end, the model whose answers are
// empty; with --ending, the one whose sampled answers end after a few words,
// declaring a context of 32,768 tokens; with --scripted TEXT, the model that
// answers TEXT and passes the capability probe as a coding agent, and with
// --then TEXT after it (as often as needed), the model that plays those
// texts as an agent's tool turns, one per tool result it was given.
#include <cstdio>
#include <cstring>

#include "support/gguf_writer.hpp"

int main(int argc, char** argv) {
  const bool end = argc == 3 && std::strcmp(argv[1], "--end") == 0;
  const bool ending = argc == 3 && std::strcmp(argv[1], "--ending") == 0;
  const bool scripted = argc >= 4 && argc % 2 == 0 && std::strcmp(argv[1], "--scripted") == 0;
  bool turns_valid = scripted;
  for (int i = 3; scripted && i + 1 < argc; i += 2) turns_valid = turns_valid && std::strcmp(argv[i], "--then") == 0;
  if (argc != 2 && !end && !ending && !turns_valid) {
    std::fprintf(stderr, "usage: mvd-tiny-gguf [--end | --ending | --scripted TEXT [--then TEXT]...] <file>\n");
    return 2;
  }
  if (scripted) {
    mvd::test::ScriptedModelSpec spec;
    spec.reply = argv[2];
    for (int i = 4; i + 1 < argc; i += 2) spec.tool_turns.push_back(argv[i]);
    mvd::test::write_scripted_llama_gguf(argv[argc - 1], spec);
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
