// mvd-package-registry: the loopback npm and crates registry stand-in as a
// program, for page tests that cannot link the library.
//
//   mvd-package-registry [--npm NAME VERSION MANIFEST_JSON]... [--crate NAME VERSION]...
//
// --npm publishes an npm release whose tarball holds the manifest given and
// "dist/index.js"; the package's latest tag is its last release given.
// --crate publishes a crate release (sparse index, .crate and the crates
// API document). The program prints its base URL ("http://127.0.0.1:PORT")
// on one line, then serves until its standard input closes.
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peers/package_registry.hpp"

namespace {

constexpr const char* kIndexJs = "export default function leftPad(s, n) { return String(s).padStart(n); }\n";

int usage() {
  std::cerr << "usage: mvd-package-registry [--npm NAME VERSION MANIFEST_JSON]... [--crate NAME VERSION]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  mvd::test::PackageRegistry registry;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> npm;  // name -> (version, object)
  std::map<std::string, std::string> latest;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--npm" && i + 3 < argc) {
      const std::string name = argv[i + 1], version = argv[i + 2], manifest = argv[i + 3];
      npm[name].emplace_back(version, registry.add_npm_release(name, version, manifest, {{"dist/index.js", kIndexJs}}));
      latest[name] = version;
      i += 3;
    } else if (flag == "--crate" && i + 2 < argc) {
      const std::string name = argv[i + 1], version = argv[i + 2];
      registry.add_crate_release(name, version, "pub fn demo() -> u32 { 7 }\n");
      registry.add_crate(name, R"({"crate":{"max_version":")" + version + R"("},"versions":[{"num":")" + version +
                                   R"("}]})");
      i += 2;
    } else {
      return usage();
    }
  }
  for (const auto& [name, versions] : npm) registry.add_npm_package(name, mvd::test::npm_document(name, latest[name], versions));
  std::cout << registry.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
