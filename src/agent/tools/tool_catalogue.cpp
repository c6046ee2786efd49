#include "agent/tools/tool_catalogue.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "agent/tools/tool_definition_table.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {

namespace {

using json::Array;
using json::Object;
using json::Value;

// The table, read once. Each distinct definition is kept as its "function"
// member without the name, which every lookup copies and names.
struct Catalogue {
  std::vector<std::string> order;
  std::vector<Object> functions;
  std::map<std::string, std::size_t, std::less<>> index;
};

Catalogue load_catalogue() {
  Catalogue c;
  // A table that does not load leaves the catalogue empty, so every name gets
  // the fallback; the table's own test keeps that from shipping.
  auto parsed = json::parse(embedded_tool_definitions_text());
  if (!parsed.ok() || !parsed->is_object()) return c;
  if (const Value* order = parsed->get("order"); order != nullptr && order->is_array()) {
    for (const Value& name : order->as_array()) {
      if (name.is_string()) c.order.push_back(name.as_string());
    }
  }
  const Value* definitions = parsed->get("definitions");
  if (definitions == nullptr || !definitions->is_array()) return c;
  for (const Value& entry : definitions->as_array()) {
    const Value* names = entry.get("names");
    const Value* description = entry.get("description");
    const Value* parameters = entry.get("parameters");
    if (names == nullptr || !names->is_array() || description == nullptr || !description->is_string() ||
        parameters == nullptr || !parameters->is_object()) {
      continue;
    }
    Object function;
    function.set("description", *description);
    function.set("parameters", *parameters);
    const std::size_t slot = c.functions.size();
    c.functions.push_back(std::move(function));
    for (const Value& name : names->as_array()) {
      if (name.is_string()) c.index.emplace(name.as_string(), slot);
    }
  }
  return c;
}

const Catalogue& catalogue() {
  static const Catalogue c = load_catalogue();
  return c;
}

const Object& fallback_function() {
  static const Object f{
      {"description", Value("Unavailable.")},
      {"parameters", Value(Object{{"properties", Value(Object{})}, {"type", Value("object")}})},
  };
  return f;
}

// Rendered texts per name list. The lists come from a few modes and
// workspace kinds, so a short list scanned in order is enough; the bound only
// guards against a caller that makes lists up, whose texts are then rendered
// without being kept.
class TextCache {
 public:
  std::string get(std::span<const std::string> names) {
    {
      std::lock_guard lock(mutex_);
      if (const Entry* e = find(names)) return e->text;
    }
    // Rendered outside the lock; another thread may have kept the same list meanwhile.
    std::string text = json::to_compact(tool_definitions(names));
    std::lock_guard lock(mutex_);
    if (entries_.size() < kMaxLists && find(names) == nullptr) {
      entries_.push_back(Entry{{names.begin(), names.end()}, text});
    }
    return text;
  }

 private:
  struct Entry {
    std::vector<std::string> names;
    std::string text;
  };
  const Entry* find(std::span<const std::string> names) const {
    for (const Entry& e : entries_) {
      if (std::equal(names.begin(), names.end(), e.names.begin(), e.names.end())) return &e;
    }
    return nullptr;
  }

  static constexpr std::size_t kMaxLists = 64;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::vector<std::string>& defined_tool_names() { return catalogue().order; }

Value tool_definition(std::string_view name) {
  const Catalogue& c = catalogue();
  auto it = c.index.find(name);
  Object function = it != c.index.end() ? c.functions[it->second] : fallback_function();
  function.set("name", Value(name));
  Object definition;
  definition.set("function", Value(std::move(function)));
  definition.set("type", Value("function"));
  return Value(std::move(definition));
}

Value tool_definitions(std::span<const std::string> names) {
  Array out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(tool_definition(name));
  return Value(std::move(out));
}

std::string tool_definitions_text(std::span<const std::string> names) {
  static TextCache cache;
  return cache.get(names);
}

std::vector<std::string> filter_tools_for_workspace(std::span<const std::string> names, std::string_view workspace,
                                                    DockerAvailable docker_available) {
  static constexpr std::array<std::string_view, 4> kLocalOnly = {"terminal_request", "terminal_list",
                                                                 "terminal_read", "preview_start"};
  const bool ssh = is_ssh_workspace(workspace);
  // Only an SSH workspace has a profile to ask; a local one never has Docker tools.
  const bool docker = ssh && docker_available(workspace);
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (const std::string& name : names) {
    if (ssh && std::find(kLocalOnly.begin(), kLocalOnly.end(), name) != kLocalOnly.end()) continue;
    if (!ssh && (starts_with(name, "remote_") || name == "inspect_remote_server")) continue;
    if (!docker && name.find("docker") != std::string::npos) continue;
    kept.push_back(name);
  }
  return kept;
}

}  // namespace mvd
