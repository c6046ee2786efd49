// Any bytes: the catalog reader, its checks and the content policy answer
// a catalog or one of their words, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = mvd::parse_product_catalog(text);
  if (!catalog) {
    const auto& word = catalog.message();
    if (word != "catalog schema" && word != "catalog source" && word != "catalog companion") std::abort();
  }
  auto policy = mvd::check_catalog_content_policy(text);
  if (!policy && policy.message() != "malformed" && policy.message() != "command") std::abort();
  return 0;
}
