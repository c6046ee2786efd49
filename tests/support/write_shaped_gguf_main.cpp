// Writes a model of real shape (Q8_0, 1.1 B parameters unless told) for the
// benchmarks and the runtime package step, and prints its size in bytes.
//   mvd-shaped-gguf <file> [layers embedding heads kv_heads feed_forward vocab]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/gguf_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 8) {
    std::fprintf(stderr, "usage: mvd-shaped-gguf <file> [layers embedding heads kv_heads feed_forward vocab]\n");
    return 2;
  }
  mvd::test::ShapedModelSpec spec;
  if (argc == 8) {
    std::uint32_t* fields[] = {&spec.layers, &spec.embedding, &spec.heads, &spec.kv_heads, &spec.feed_forward,
                               &spec.vocab};
    for (int i = 0; i < 6; ++i) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[2 + i], &end, 10);
      if (end == argv[2 + i] || *end != '\0' || v == 0 || v > 1u << 20) {
        std::fprintf(stderr, "mvd-shaped-gguf: not a size: %s\n", argv[2 + i]);
        return 2;
      }
      *fields[i] = static_cast<std::uint32_t>(v);
    }
  }
  try {
    std::printf("%llu\n", static_cast<unsigned long long>(mvd::test::write_shaped_llama_gguf(argv[1], spec)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mvd-shaped-gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
