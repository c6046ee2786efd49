// Runs a mapping over a list of texts in Node (whose URL class is a
// reference for the URL standard): `map_body` is the body of a JavaScript
// arrow function `s => {...}` and its results come back as JSON values, one
// per input. nullopt when node is missing or the run fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/json/value.hpp"

namespace mvd::test {

bool node_available();
std::optional<json::Array> run_node_map(const std::vector<std::string>& inputs, const std::string& map_body);

}  // namespace mvd::test
