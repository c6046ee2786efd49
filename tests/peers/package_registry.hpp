// A loopback stand-in for the npm and crates registries (cpp-httplib on
// 127.0.0.1, port chosen by the system), one server for both: point
// MVD_NPM_REGISTRY_URL and MVD_CRATES_REGISTRY_URL at base_url().
//
// It speaks the registries' read protocol:
//   GET /<name>, /@scope%2F<name> (also "%2f" or a plain "/")  the package document
//   GET /<name>/<version or tag>                               that version's document
//   GET /api/v1/crates/<name>                                  the crate document
//   GET /<name>/-/<name>-<version>.tgz                         a published npm tarball
//   GET /index/config.json, /index/<prefix>/<name>             Cargo's sparse index
//   GET /crates/<name>/<version>/download                      a published .crate
// Unknown packages get the registries' own 404 bodies. A scripted reply for
// an exact request target replaces whatever would be served there (a
// status, a body that is not JSON, a delay, a stall until the stand-in
// stops). Every request is recorded with its raw target and headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvd::test {

struct RegistryRequest {
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct RegistryReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer
  bool stall = false;                  // answers nothing until the stand-in stops (at most 120 s)

  static RegistryReply json(std::string body, int status = 200);
  static RegistryReply text(std::string body, int status = 200);
  static RegistryReply stalled();
};

class PackageRegistry {
 public:
  PackageRegistry();
  ~PackageRegistry();
  PackageRegistry(const PackageRegistry&) = delete;
  PackageRegistry& operator=(const PackageRegistry&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the base of both registries.
  std::string base_url() const;

  // The package document ("packument") served for an npm name.
  void add_npm_package(const std::string& name, std::string document);
  // The document served at /api/v1/crates/<name>.
  void add_crate(const std::string& name, std::string document);
  // Publishes an npm release: a .tgz holding "package/package.json" (the
  // manifest object given, with its name and version) and the other files
  // given (paths under "package/"), served from this stand-in. Gives the
  // version object for npm_document: the manifest with "dist" carrying the
  // tarball's address and the sha512 "integrity" of its bytes.
  std::string add_npm_release(const std::string& name, const std::string& version, const std::string& manifest,
                              const std::vector<std::pair<std::string, std::string>>& files);
  // Publishes a crate release in the sparse index (one line per version,
  // "cksum" the sha256 of the .crate) with a .crate holding Cargo.toml and
  // src/lib.rs. Point Cargo at sparse_index_url().
  void add_crate_release(const std::string& name, const std::string& version, const std::string& lib_rs);
  // "sparse+http://127.0.0.1:<port>/index/".
  std::string sparse_index_url() const;

  // Replaces what an exact request target answers.
  void script(const std::string& target, RegistryReply reply);

  std::vector<RegistryRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A gzip-compressed tar archive of (path, content) regular files.
std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files);
// Cargo's sparse index path of a crate name, without the leading "/".
std::string sparse_index_path(std::string_view name);

// An npm package document: "dist-tags" with `latest`, and under "versions"
// each (version, JSON object text) given, with its name and version filled
// in when the object leaves them out.
std::string npm_document(std::string_view name, std::string_view latest,
                         const std::vector<std::pair<std::string, std::string>>& versions);

}  // namespace mvd::test
