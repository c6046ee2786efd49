/*
 * Checks the text of the tool definition table and collects its faults as readable lines. The walk
 * first gathers the names in "order", then goes through the definitions, comparing their names
 * with that set and handing each parameter schema to a recursive checker, and at the end looks for
 * ordered names left undefined. Faults go into one shared list, and checking continues past a
 * fault wherever the remaining data can still be read, so one run can report several.
 */
#include "agent/tools/tool_definition_table.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "records/json/parse.hpp"

namespace mvd {

namespace {

using json::Value;

// Gathers faults in the order they are found; `where` is the path to the schema being checked. For
// a tool labelled "t" whose property "a" is an array, the element schema is reported as "t.a[]".
class TableCheck {
 public:
  std::vector<std::string> problems;

  void fault(std::string text) { problems.push_back(std::move(text)); }

  // One schema: the subset of JSON Schema the agent models are given, and
  // nothing else (no pattern, format, default, bounds).
  void schema(const Value& v, const std::string& where, bool top_level) {
    if (!v.is_object()) {
      fault(where + ": a schema must be an object");
      return;
    }
    static constexpr std::array<std::string_view, 8> kKeys = {
        "additionalProperties", "description", "enum", "items", "maxItems", "properties", "required", "type"};
    // An unknown key is reported but does not end the check, so faults in the known keys still
    // show up.
    for (const auto& member : v.as_object()) {
      if (std::find(kKeys.begin(), kKeys.end(), member.key) == kKeys.end()) {
        fault(where + ": key \"" + member.key + "\" is outside the schema subset");
      }
    }
    const std::string* type = v.get_string("type");
    static constexpr std::array<std::string_view, 5> kTypes = {"string", "integer", "boolean", "array", "object"};
    // Everything below depends on the type, so a missing or unknown one ends the check of this
    // schema and of those nested in it.
    if (type == nullptr || std::find(kTypes.begin(), kTypes.end(), *type) == kTypes.end()) {
      fault(where + ": \"type\" must be one of string, integer, boolean, array, object");
      return;
    }
    if (top_level && *type != "object") fault(where + ": the parameters schema must be of type object");
    if (const Value* d = v.get("description"); d != nullptr && !d->is_string()) {
      fault(where + ": \"description\" must be a text");
    }
    allowed_only_for(v, where, *type, "properties", "object");
    allowed_only_for(v, where, *type, "required", "object");
    allowed_only_for(v, where, *type, "additionalProperties", "object");
    allowed_only_for(v, where, *type, "items", "array");
    allowed_only_for(v, where, *type, "maxItems", "array");
    allowed_only_for(v, where, *type, "enum", "string");
    if (*type == "object") object_schema(v, where);
    if (*type == "array") array_schema(v, where);
    // An enum on another type was already reported above; testing the type again avoids a second
    // fault for the same key.
    if (const Value* e = v.get("enum"); e != nullptr && *type == "string") {
      if (!distinct_texts(*e)) fault(where + ": \"enum\" must be a non-empty array of distinct texts");
    }
  }

  // "properties" is mandatory even when empty, so a tool without parameters still has to state it
  // as {}.
  void object_schema(const Value& v, const std::string& where) {
    const Value* properties = v.get("properties");
    if (properties == nullptr || !properties->is_object()) {
      fault(where + ": an object schema needs \"properties\" as an object");
      return;
    }
    for (const auto& p : properties->as_object()) schema(p.value, where + "." + p.key, false);
    if (const Value* required = v.get("required"); required != nullptr) {
      // "required" may be left out, but not be empty. The as_string calls in the other branch rely
      // on this test having proved that each element is a text.
      if (!distinct_texts(*required)) {
        fault(where + ": \"required\" must be a non-empty array of distinct texts");
      } else {
        for (const Value& name : required->as_array()) {
          if (!properties->as_object().contains(name.as_string())) {
            fault(where + ": required \"" + name.as_string() + "\" is not a property");
          }
        }
      }
    }
    // Passes when the key is absent or false; true or a nested schema is a fault.
    if (const Value* closed = v.get("additionalProperties");
        closed != nullptr && !(closed->is_bool() && !closed->as_bool())) {
      fault(where + ": \"additionalProperties\" may only be false");
    }
  }

  // The two keys are checked independently, so an array schema lacking both yields two faults.
  void array_schema(const Value& v, const std::string& where) {
    const Value* max = v.get("maxItems");
    if (max == nullptr || !max->is_number() || !max->as_number().is_u64()) {
      fault(where + ": an array schema needs \"maxItems\" as a whole number");
    }
    if (const Value* items = v.get("items"); items == nullptr) {
      fault(where + ": an array schema needs \"items\"");
    } else {
      schema(*items, where + "[]", false);
    }
  }

 private:
  // Reports a key present on a type that does not own it, such as "items" on a string; on the
  // owning type, the key's content is left to the other checks.
  void allowed_only_for(const Value& v, const std::string& where, const std::string& type, std::string_view key,
                        std::string_view owner) {
    if (type != owner && v.get(key) != nullptr) {
      fault(where + ": \"" + std::string(key) + "\" belongs only to " + std::string(owner) + " schemas");
    }
  }

  // True for a non-empty array of texts without repeats: ["a","b"] passes, ["a","b","a"] fails at
  // the third element. The set holds views into v, which outlives it.
  static bool distinct_texts(const Value& v) {
    if (!v.is_array() || v.as_array().empty()) return false;
    std::set<std::string_view> seen;
    for (const Value& e : v.as_array()) {
      if (!e.is_string() || !seen.insert(e.as_string()).second) return false;
    }
    return true;
  }
};

}  // namespace

std::vector<std::string> tool_table_problems(std::string_view table_text) {
  TableCheck check;
  auto parsed = json::parse(table_text);
  if (!parsed.ok()) {
    check.fault("the table does not parse: " + parsed.message());
    return check.problems;
  }
  const Value* order = parsed->get("order");
  const Value* definitions = parsed->get("definitions");
  if (order == nullptr || !order->is_array() || definitions == nullptr || !definitions->is_array()) {
    check.fault("the table must be an object with the arrays \"order\" and \"definitions\"");
    return check.problems;
  }
  for (const auto& member : parsed->as_object()) {
    if (member.key != "order" && member.key != "definitions") check.fault("unknown table key \"" + member.key + "\"");
  }

  // Has to be complete before the definitions are walked, because each defined name is looked up
  // in it.
  std::set<std::string> ordered;
  for (const Value& name : order->as_array()) {
    if (!name.is_string() || name.as_string().empty()) {
      check.fault("\"order\" holds something other than a tool name");
    } else if (!ordered.insert(name.as_string()).second) {
      check.fault("\"" + name.as_string() + "\" appears twice in \"order\"");
    }
  }

  std::set<std::string> defined;
  std::size_t index = 0;
  for (const Value& entry : definitions->as_array()) {
    // The number advances for each entry, malformed ones too, so it is the entry's position
    // counted from zero.
    const std::string where = "definition " + std::to_string(index++);
    if (!entry.is_object()) {
      check.fault(where + " is not an object");
      continue;
    }
    for (const auto& member : entry.as_object()) {
      if (member.key != "names" && member.key != "description" && member.key != "parameters") {
        check.fault(where + ": unknown key \"" + member.key + "\"");
      }
    }
    const Value* names = entry.get("names");
    // Later faults are easier to place by tool name than by position, so the label becomes the
    // entry's first name when that is a text.
    std::string label = where;
    if (names == nullptr || !names->is_array() || names->as_array().empty()) {
      check.fault(where + ": \"names\" must be a non-empty array");
    } else {
      for (const Value& name : names->as_array()) {
        if (!name.is_string() || name.as_string().empty()) {
          check.fault(where + ": \"names\" holds something other than a tool name");
          continue;
        }
        const std::string& n = name.as_string();
        // The set spans all entries, so a repeat inside one "names" list is caught as well as one
        // across two. The catalogue's index keeps the first definition of a name and would
        // silently ignore the second.
        if (!defined.insert(n).second) check.fault("\"" + n + "\" is defined twice");
        if (ordered.count(n) == 0) check.fault("\"" + n + "\" is not in \"order\"");
      }
      if (names->as_array().front().is_string()) label = names->as_array().front().as_string();
    }
    const Value* description = entry.get("description");
    if (description == nullptr || !description->is_string() || description->as_string().empty()) {
      check.fault(label + ": \"description\" must be a non-empty text");
    }
    if (const Value* parameters = entry.get("parameters"); parameters == nullptr) {
      check.fault(label + ": \"parameters\" is missing");
    } else {
      check.schema(*parameters, label, true);
    }
  }
  // The reverse of the check in the loop above. Without a definition, such a name would reach the
  // model with the catalogue's "Unavailable." fallback. The set is sorted, so these faults come in
  // name order, not table order.
  for (const std::string& name : ordered) {
    if (defined.count(name) == 0) check.fault("\"" + name + "\" has no definition");
  }
  return check.problems;
}

}  // namespace mvd
