// Drives a dispatcher from JSON lines, one request a line:
//   {"id":1,"cmd":"privacy_status","args":{}}
// and writes one line per request when it is answered (async answers may
// come out of order; the id tells them apart):
//   {"id":1,"ok":true,"value":...}   or   {"id":1,"ok":false,"error":"..."}
// The id is echoed as given (null when absent); args defaults to {}. A line
// that is not such a request is answered with ok false and id null unless
// the id could be read. Returns when the input ends and every request has
// been answered.
#pragma once

#include <cstdio>
#include <istream>

#include "ipc/dispatcher.hpp"

namespace mvd::ipc {

void run_line_driver(Dispatcher& dispatcher, std::istream& in, std::FILE* out);

}  // namespace mvd::ipc
