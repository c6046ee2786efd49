// mvd-catalog-endpoint: the catalog endpoint stand-in as a program, for
// mvd-ipc and page tests.
//
//   mvd-catalog-endpoint --folder DIR --version N [--payload FILE]
//
// Makes a test CA and the stand-in's certificate in DIR and a signing key
// pair in memory, then serves the small test catalog (or the catalog held
// by FILE, byte for byte) at version N, signed,
// to every request on 127.0.0.2 in TLS. Prints one JSON line with "url",
// "ca_file" and "public_key_hex" (what mvd-ipc --catalog-settings reads),
// then serves until its standard input closes.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "models/catalog/catalog_fixture.hpp"
#include "peers/catalog_endpoint.hpp"
#include "support/catalog_signer.hpp"

int main(int argc, char** argv) {
  std::string folder;
  std::string payload_file;
  std::uint32_t version = 0;
  bool known = (argc % 2) == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--folder") folder = argv[i + 1];
    else if (flag == "--version") version = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (flag == "--payload") payload_file = argv[i + 1];
    else known = false;
  }
  if (folder.empty() || version == 0 || !known) {
    std::cerr << "usage: mvd-catalog-endpoint --folder DIR --version N [--payload FILE]\n";
    return 2;
  }
  mvd::test::CatalogSigner signer;
  mvd::test::EnvelopeParts parts;
  parts.catalog_version = version;
  if (payload_file.empty()) {
    parts.payload = mvd::test::catalog_with("\"catalog_version\": 3", "\"catalog_version\": " + std::to_string(version));
  } else {
    std::ifstream in(payload_file, std::ios::binary);
    if (!in) {
      std::cerr << "mvd-catalog-endpoint: cannot read " << payload_file << "\n";
      return 2;
    }
    parts.payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string envelope = signer.envelope(parts);
  mvd::test::CatalogEndpoint endpoint(folder);
  endpoint.set_handler([&](const mvd::test::PeerRequest&) { return mvd::test::PeerReply::json(envelope); });
  std::string hex;
  for (const auto b : signer.trusted_key().public_key) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  std::cout << R"({"url":")" << endpoint.base_url() << R"(/catalog.json","ca_file":")" << endpoint.ca_file()
            << R"(","public_key_hex":")" << hex << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
