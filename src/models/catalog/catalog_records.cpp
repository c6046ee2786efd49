#include "models/catalog/catalog_records.hpp"

namespace mvd {

Result<ProductCatalog> read_product_catalog(std::string_view payload) {
  // Bounded: a catalog's unknown members obey the same nesting limit as the
  // rest of it, as the content policy's parse of the payload does.
  return codec::from_text_depth_bounded<ProductCatalog>(payload);
}

}  // namespace mvd
