// Any bytes: the catalog reader, its checks, the content policy and the
// envelope check answer a catalog or one of their words, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_envelope.hpp"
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
  // No trusted key: whatever the bytes, nothing verifies, and the key
  // choice comes before the content policy.
  auto envelope = mvd::verify_signed_catalog(text, {});
  if (envelope) std::abort();
  const auto& word = envelope.message();
  if (word != "size" && word != "malformed" && word != "schema" && word != "signature") std::abort();
  return 0;
}
