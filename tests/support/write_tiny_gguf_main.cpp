// Writes the tests' tiny llama model to the path given, for tests outside
// C++ (the page's browser tests).
#include <cstdio>

#include "support/gguf_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mvd-tiny-gguf <file>\n");
    return 2;
  }
  mvd::test::write_tiny_llama_gguf(argv[1]);
  return 0;
}
