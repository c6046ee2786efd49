// Drives a dispatcher from JSON lines, one request a line:
//   {"id":1,"cmd":"privacy_status","args":{}}
// and writes one line per request when it is answered (async answers may
// come out of order; the id tells them apart):
//   {"id":1,"ok":true,"value":...}   or   {"id":1,"ok":false,"error":"..."}
// The id is echoed as given (null when absent); args defaults to {}. A line
// that is not such a request is answered with ok false and id null unless
// the id could be read. Returns when the input ends and every request has
// been answered. `local`, when given, may answer a request itself (a tool's
// stand-in for what the window does); its answer is written as the
// dispatcher's would be.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string_view>

#include "ipc/command_call.hpp"
#include "ipc/dispatcher.hpp"
#include "records/json/value.hpp"

namespace mvd::ipc {

using LocalAnswer = std::function<std::optional<CommandAnswer>(std::string_view cmd, const json::Value& request)>;

// `app`, when given, is the window's handle every call carries.
void run_line_driver(Dispatcher& dispatcher, std::istream& in, std::FILE* out, const LocalAnswer& local = {},
                     const std::shared_ptr<AppHandle>& app = {});

}  // namespace mvd::ipc
