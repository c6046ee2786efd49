// mvd-searxng-peer: the SearXNG stand-in as a program, for page tests.
//
//   mvd-searxng-peer [--health-status N]
//
// Serves on 127.0.0.1 (port chosen by the system) with three results for
// every search, prints its base URL ("http://127.0.0.1:PORT") on one line,
// then serves until its standard input closes.
#include <iostream>
#include <string>

#include "peers/searxng_peer.hpp"

int main(int argc, char** argv) {
  mvd::test::SearxngScript script;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--health-status" && i + 1 < argc) {
      script.health_status = std::stoi(argv[++i]);
    } else {
      std::cerr << "usage: mvd-searxng-peer [--health-status N]\n";
      return 2;
    }
  }
  for (int n = 1; n <= 3; ++n)
    script.results.push_back({"https://example.org/page-" + std::to_string(n), "Résultat " + std::to_string(n),
                              "Extrait " + std::to_string(n), "duckduckgo"});
  mvd::test::SearxngPeer peer;
  peer.set_script(std::move(script));
  std::cout << peer.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
