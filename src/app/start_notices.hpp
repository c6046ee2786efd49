// What the start has to tell the user, such as a recovery it refused to
// carry out or a model the preload did not bring back: each text goes to
// the error stream at once and is kept for the page, which asks for the
// list once it has loaded and again while the preload runs.
#pragma once

#include <string>
#include <vector>

namespace mvd {

void report_start_notice(std::string text);
std::vector<std::string> start_notices();

}  // namespace mvd
