#include "app/network_failure_texts.hpp"

#include "app/message_catalog.hpp"

namespace mvd {

// A failure's code is its text's key.
std::string network_failure_text(net::HttpFailureClass kind, std::string_view host, std::string_view detail) {
  return with_technical_details(i18n_translate(net::http_failure_code(kind), {{"host", host}}), detail);
}

void install_network_failure_texts() { net::install_http_failure_texts(network_failure_text); }

}  // namespace mvd
