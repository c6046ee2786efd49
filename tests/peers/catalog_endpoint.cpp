#include "peers/catalog_endpoint.hpp"

namespace mvd::test {

// The comma expression creates the folder before the certificates are written into it.
detail::EndpointCertificates::EndpointCertificates(const std::filesystem::path& folder)
    : certificates((std::filesystem::create_directories(folder), make_test_certificates(folder, {"127.0.0.2"}))) {}

CatalogEndpoint::CatalogEndpoint(const std::filesystem::path& folder)
    : detail::EndpointCertificates(folder),
      ScriptedHttpPeer(PeerListen{"127.0.0.2", 0, certificates.cert_file.string(), certificates.key_file.string()}) {}

}  // namespace mvd::test
