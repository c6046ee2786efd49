// The catalog endpoint stand-in: the scripted HTTP peer in TLS on 127.0.0.2
// (port chosen by the system), with a certificate from a CA made in a
// scratch folder at test time. Replies are scripted (an envelope, a status,
// a delay, a trickle, a redirect, an oversized body, silence) and every
// request is counted.
#pragma once

#include <filesystem>
#include <string>

#include "peers/scripted_http_peer.hpp"
#include "support/test_ca.hpp"

namespace mvd::test {

namespace detail {
// Made before the peer that listens with them.
struct EndpointCertificates {
  explicit EndpointCertificates(const std::filesystem::path& folder);
  TestCertificates certificates;
};
}  // namespace detail

class CatalogEndpoint : private detail::EndpointCertificates, public ScriptedHttpPeer {
 public:
  // The certificates go into `folder`, made when missing.
  explicit CatalogEndpoint(const std::filesystem::path& folder);

  // The CA file a client trusts for this endpoint.
  std::string ca_file() const { return certificates.ca_file.string(); }
};

}  // namespace mvd::test
