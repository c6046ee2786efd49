#include "models/catalog/catalog_records.hpp"

namespace mvd {

Result<ProductCatalog> read_product_catalog(std::string_view payload) {
  return codec::from_text<ProductCatalog>(payload);
}

}  // namespace mvd
