// Every catalog the program uses, built-in or signed, is read and judged
// here: complete, plausible models whose files are plain weights on the
// model hub, projectors only as companions, no colliding names, role hints
// that name real models. Accepted whole or refused with one word.
#pragma once

#include <string_view>

#include "models/catalog/catalog_records.hpp"
#include "platform/result.hpp"

namespace mvd {

// The catalog read and validated; any reading failure is "catalog schema".
Result<ProductCatalog> parse_product_catalog(std::string_view payload);
// The first broken rule's word: "catalog schema", "catalog source" or
// "catalog companion".
Result<void> validate_product_catalog(const ProductCatalog& catalog);

}  // namespace mvd
