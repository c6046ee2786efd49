// A certificate authority and a leaf certificate made at test time with
// OpenSSL, written as PEM files into a scratch folder (nothing committed):
// the leaf names the given IP addresses and host names, is signed by the CA,
// and is valid for one day. A client trusts the CA through its ca_file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mvd::test {

struct TestCertificates {
  std::filesystem::path ca_file;    // the CA certificate
  std::filesystem::path cert_file;  // the leaf, then the CA (a chain)
  std::filesystem::path key_file;   // the leaf's private key
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder, const std::vector<std::string>& ip_names,
                                        const std::vector<std::string>& dns_names = {});

}  // namespace mvd::test
