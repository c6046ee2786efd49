// A child that file modes bind, as they bind a user: run as root (as CI
// runs), it goes under setpriv without the two capabilities that let root
// read and write any file, so that a file of mode 000 is unreadable to it
// as it is to the user. Run as a user, the command line is left as it is.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace mvd::test {

inline std::vector<std::string> bound_by_file_modes(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                                  "--bounding-set=-dac_override,-dac_read_search"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace mvd::test
