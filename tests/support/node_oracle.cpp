/*
 * Passes the inputs to a generated Node script through files in a temporary folder and parses the
 * file it writes back. Using files keeps the texts away from shell quoting.
 */
#include "support/node_oracle.hpp"

#include <cstdlib>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

bool node_available() { return std::system("command -v node >/dev/null 2>&1") == 0; }

std::optional<json::Array> run_node_map(const std::vector<std::string>& inputs, const std::string& map_body) {
  TempDir dir;
  json::Array list;
  for (const std::string& s : inputs) list.emplace_back(s);
  dir.write("inputs.json", json::to_compact(json::Value(std::move(list))));
  dir.write("oracle.js",
            "const fs=require('fs');const inputs=JSON.parse(fs.readFileSync(process.argv[2],'utf8'));"
            "const map=s=>{" + map_body + "};"
            "fs.writeFileSync(process.argv[3],JSON.stringify(inputs.map(map)));");
  const std::string command = "timeout 60 node " + (dir / "oracle.js").string() + " " +
                              (dir / "inputs.json").string() + " " + (dir / "out.json").string();
  // timeout ends a hung script with a non-zero status, so that, a missing node and a thrown
  // exception all end here.
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto answers = json::parse(dir.read("out.json"));
  // Callers may pair answers with inputs by index, so a result of another length is refused.
  if (!answers || !answers->is_array() || answers->as_array().size() != inputs.size()) return std::nullopt;
  return std::move(answers->as_array());
}

}  // namespace mvd::test
