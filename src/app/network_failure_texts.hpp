// The French texts of failed network exchanges: which kind of failure and
// the host it was with, the client library's own words kept as the details.
#pragma once

#include <string>
#include <string_view>

#include "net/http.hpp"

namespace mvd {

std::string network_failure_text(net::HttpFailureClass kind, std::string_view host, std::string_view detail);

// Puts network_failure_text in the HTTP client for every later request.
void install_network_failure_texts();

}  // namespace mvd
