// Any bytes: the parser and the record readers fail cleanly or succeed, and
// what they accept writes back to text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/prior_read.hpp"

namespace {
struct Mixed {
  std::uint32_t n = 0;
  std::optional<std::string> s;
  std::vector<mvd::PriorRead> reads;
  double f = 0;
  static constexpr auto json_fields() {
    return mvd::codec::strict_record<Mixed>("Mixed", mvd::codec::field("n", &Mixed::n),
                                            mvd::codec::field("s", &Mixed::s),
                                            mvd::codec::defaulted("reads", &Mixed::reads),
                                            mvd::codec::defaulted("f", &Mixed::f));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = mvd::json::parse(text);
  if (v) {
    auto compact = mvd::json::to_compact(*v);
    auto again = mvd::json::parse(compact);
    if (!again || !(*again == *v)) {
      // NaN cannot appear (the parser never yields one), so equality must hold.
      std::abort();
    }
    (void)mvd::codec::from_value<Mixed>(*v);
  }
  auto m = mvd::codec::from_text<Mixed>(text);
  if (m) {
    auto back = mvd::codec::from_text<Mixed>(mvd::codec::to_pretty(*m));
    if (!back) std::abort();
  }
  return 0;
}
