#include "app/network_failure_texts.hpp"

#include "app/message_catalog.hpp"

namespace mvd {

std::string network_failure_text(net::HttpFailureClass kind, std::string_view host, std::string_view detail) {
  std::string_view key = "net.other";
  switch (kind) {
    case net::HttpFailureClass::Name: key = "net.name"; break;
    case net::HttpFailureClass::Connection: key = "net.connection"; break;
    case net::HttpFailureClass::Tls: key = "net.tls"; break;
    case net::HttpFailureClass::TimedOut: key = "net.timeout"; break;
    case net::HttpFailureClass::Status: key = "net.status"; break;
    case net::HttpFailureClass::Other: break;
  }
  return with_technical_details(i18n_translate(key, {{"host", host}}), detail);
}

void install_network_failure_texts() { net::install_http_failure_texts(network_failure_text); }

}  // namespace mvd
