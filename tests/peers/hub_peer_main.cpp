// mvd-hub-peer: the Hugging Face hub stand-in as a program, for scripts and
// page tests.
//
//   mvd-hub-peer --repo owner/name=DIR [--repo ...] [--record FILE] [--fault LINE ...]
//
// Serves the folders as repositories on 127.0.0.1 (ports chosen by the
// system, the CDN on a second one), prints the hub's base URL on one line,
// then reads fault lines (see hub_peer.hpp) from its standard input until
// it closes.
#include <iostream>
#include <string>

#include "peers/hub_peer.hpp"

int main(int argc, char** argv) {
  mvd::test::HubPeer peer;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool has_value = i + 1 < argc;
    if (flag == "--repo" && has_value) {
      const std::string value = argv[++i];
      const auto eq = value.find('=');
      if (eq == std::string::npos || value.find('/') > eq) {
        std::cerr << "mvd-hub-peer: --repo wants owner/name=DIR\n";
        return 2;
      }
      peer.add_repo({value.substr(0, eq), value.substr(eq + 1)});
    } else if (flag == "--record" && has_value) {
      peer.record_to(argv[++i]);
    } else if (flag == "--fault" && has_value) {
      if (!peer.apply_line(argv[++i])) {
        std::cerr << "mvd-hub-peer: not a fault: " << argv[i] << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: mvd-hub-peer --repo owner/name=DIR [--record FILE] [--fault LINE]\n";
      return 2;
    }
  }
  std::cout << peer.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line))
    if (!line.empty() && !peer.apply_line(line)) std::cerr << "mvd-hub-peer: not a fault: " << line << std::endl;
  return 0;
}
