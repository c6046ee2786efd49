// Writes the tests' tiny llama model to the path given, for tests outside
// C++ (the page's browser tests); with --end, the model whose answers are
// empty.
#include <cstdio>
#include <cstring>

#include "support/gguf_writer.hpp"

int main(int argc, char** argv) {
  const bool end = argc == 3 && std::strcmp(argv[1], "--end") == 0;
  if (argc != 2 && !end) {
    std::fprintf(stderr, "usage: mvd-tiny-gguf [--end] <file>\n");
    return 2;
  }
  mvd::test::TinyModelSpec spec;
  spec.favour_end = end;
  mvd::test::write_tiny_llama_gguf(argv[argc - 1], spec);
  return 0;
}
