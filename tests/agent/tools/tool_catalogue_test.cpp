/*
 * Holds the tool catalogue to a golden file, to rules written out by hand here, and to its
 * behaviour on lookup and filtering. Most tests loop over defined_tool_names(), fetch each
 * definition with tool_definition() and walk the JSON through parameters_of(), texts() and
 * property(). The golden test fixes the exact bytes, while the property tests state the schema
 * rules separately, so regenerating the golden file cannot hide a broken rule. The table tests
 * feed damaged copies of the embedded table to its checker, and the last tests cover workspace
 * filtering. Adding a tool means updating the golden file, the counts and the hand-written lists
 * together.
 */
#include "agent/tools/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/tool_definition_table.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

using json::Value;

// Returns a reference into the argument, so the definition must outlive it. A temporary passed
// here lasts only to the end of the full expression, which is why the loops below first store the
// definition in a local. Neither lookup is checked, so both keys must be present.
const Value& parameters_of(const Value& definition) { return *definition.get("function")->get("parameters"); }

// A null pointer gives an empty list, so an absent key and an empty array look the same in the
// result. Callers that care about the difference must test the pointer themselves.
std::vector<std::string> texts(const Value* array) {
  std::vector<std::string> out;
  if (array == nullptr) return out;
  for (const Value& v : array->as_array()) out.push_back(v.as_string());
  return out;
}

// --- the golden file ----------------------------------------------------------

TEST(ToolCatalogueGolden, EveryDefinitionAndTheFallbackMatchByteForByte) {
  // Binary mode keeps every byte as stored, so a carriage return at a line's end would show up as
  // a difference instead of being translated away on some platforms.
  std::ifstream in(std::string(MVD_SOURCE_DIR) + "/tests/agent/golden/tool_definitions.jsonl", std::ios::binary);
  ASSERT_TRUE(in) << "golden file missing";
  std::vector<std::string> golden;
  // getline drops the newline, and a final newline adds no extra empty entry, so each entry is
  // exactly one compact definition.
  for (std::string line; std::getline(in, line);) golden.push_back(line);

  // This is a copy, so appending to it leaves the catalogue's own list alone. "shell" is not a
  // defined tool; its entry is the fallback definition, expected on the last golden line. That
  // makes 56 defined names plus 1, or 57.
  std::vector<std::string> names = defined_tool_names();
  names.push_back("shell");
  ASSERT_EQ(names.size(), 57u);
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(golden.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string ours = json::to_compact(tool_definition(names[i]));
    if (ours != golden[i]) {
      // Finds the first differing byte, so that a long line can be searched quickly. If one text
      // is a prefix of the other, the scan stops at the shorter length: "abc" against "abcd"
      // reports byte 3. FAIL() then leaves the test, so only the first differing line is shown.
      std::size_t at = 0;
      while (at < ours.size() && at < golden[i].size() && ours[at] == golden[i][at]) ++at;
      FAIL() << "line " << (i + 1) << " (" << names[i] << ") differs from byte " << at << "\n  ours:   " << ours
             << "\n  golden: " << golden[i];
    }
  }
}

// --- the table ------------------------------------------------------------------

TEST(ToolDefinitionTable, TheBuiltInTableIsWellFormed) {
  // The checker returns one text per problem, and an empty list means a well-formed table. The
  // texts are joined so that a failure prints all of them at once.
  const std::vector<std::string> problems = tool_table_problems(embedded_tool_definitions_text());
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

// Each case damages the built-in table in one way and names the fault it must report.
TEST(ToolDefinitionTable, AMalformedTableIsReported) {
  auto parsed = json::parse(embedded_tool_definitions_text());
  ASSERT_TRUE(parsed.ok());
  // The explicit reference return type matters. Without it the lambda would return a copy of the
  // array, and the damage would never reach the table. The same holds for the two helpers below.
  const auto names_of = [](Value& t) -> json::Array& {
    return t.as_object().find("definitions")->as_array()[0].as_object().find("names")->as_array();
  };
  // Works on the first definition, which the cases rely on being list_workspace: the nested-key
  // case expects the path "list_workspace.path", and the required-name case needs a definition
  // that has no "path" property.
  const auto params_of = [](Value& t) -> json::Object& {
    return t.as_object().find("definitions")->as_array()[0].as_object().find("parameters")->as_object();
  };
  const auto order_of = [](Value& t) -> json::Array& { return t.as_object().find("order")->as_array(); };
  // The fault is a fragment to look for in the joined problems, not the whole report, because one
  // kind of damage may set off more than one message.
  struct Case {
    const char* what;
    std::function<void(Value&)> damage;
    const char* fault;
  };
  const Case cases[] = {
      {"a name listed twice", [&](Value& t) { names_of(t).push_back(Value("read_file")); },
       "\"read_file\" is defined twice"},
      {"a name missing from the order", [&](Value& t) { names_of(t).push_back(Value("list_files")); },
       "\"list_files\" is not in \"order\""},
      {"an ordered name without a definition", [&](Value& t) { order_of(t).push_back(Value("shell")); },
       "\"shell\" has no definition"},
      {"a key outside the subset", [&](Value& t) { params_of(t).set("minimum", Value(1)); },
       "key \"minimum\" is outside the schema subset"},
      {"a nested key outside the subset",
       [&](Value& t) {
         // Replaces the whole properties object with a single "path" entry. Its "type" key is
         // accepted and "pattern" is not, which shows that the check goes down into nested schemas
         // and names the place.
         params_of(t).set("properties", Value(json::Object{{"path", Value(json::Object{
                                                                          {"type", Value("string")},
                                                                          {"pattern", Value("^a")},
                                                                      })}}));
       },
       "list_workspace.path: key \"pattern\" is outside the schema subset"},
      {"a required name that is no property",
       [&](Value& t) { params_of(t).set("required", Value(json::Array{Value("path")})); },
       "required \"path\" is not a property"},
      {"an open schema written as true", [&](Value& t) { params_of(t).set("additionalProperties", Value(true)); },
       "\"additionalProperties\" may only be false"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so damage from one case cannot reach the next and the
    // order of the cases does not matter.
    Value table = *parsed;
    c.damage(table);
    // The checker takes text, so the damaged value is written back out as JSON before it is
    // checked.
    const std::vector<std::string> problems = tool_table_problems(json::to_compact(table));
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    EXPECT_NE(all.find(c.fault), std::string::npos) << c.what << ":\n" << all;
  }
  // Text that is not valid JSON must be reported as a problem too. An empty list here would make a
  // truncated table look well formed.
  EXPECT_FALSE(tool_table_problems("{\"order\": [").empty());
}

// --- properties read from the definitions, not from the golden -------------------

TEST(ToolCatalogueProperties, ClosedAndOpenSchemas) {
  // These nine tools leave out "additionalProperties" altogether; the other tools must set it to
  // false. A tool that moves from one kind to the other has to move in this set as well.
  const std::set<std::string> open = {"list_workspace", "search_files", "find_text",   "read_file",  "read_range",
                                      "inspect_project", "run_validation", "web_search", "fetch_page"};
  std::size_t closed = 0;
  for (const std::string& name : defined_tool_names()) {
    const Value definition = tool_definition(name);
    const Value* flag = parameters_of(definition).get("additionalProperties");
    if (open.count(name) != 0) {
      EXPECT_EQ(flag, nullptr) << name;
    } else {
      // Stops the test here because the next line dereferences the pointer.
      ASSERT_NE(flag, nullptr) << name;
      EXPECT_EQ(*flag, Value(false)) << name;
      ++closed;
    }
  }
  EXPECT_EQ(defined_tool_names().size(), 56u);
  // 56 names less the 9 open ones leaves 47. The count also shows that the loop really met all
  // nine open names.
  EXPECT_EQ(closed, 47u);
}

// The lists are compared as sequences, so {"end_line", "start_line", "path"} would fail for
// read_range even though it names the same parameters.
TEST(ToolCatalogueProperties, RequiredParametersInTheirOrder) {
  using L = std::vector<std::string>;
  const L ws = {"workspace_id"};
  const L ws_compose = {"workspace_id", "compose_path"};
  const std::map<std::string, L> required = {
      {"list_workspace", {}},
      {"search_files", {"query"}},
      {"find_text", {"query"}},
      {"read_file", {"path"}},
      {"read_range", {"path", "start_line", "end_line"}},
      {"inspect_project", {}},
      {"inspect_remote_server", ws},
      {"terminal_list", {}},
      {"terminal_read", {"id"}},
      {"terminal_request", {"command", "title"}},
      {"preview_start", {"entry"}},
      {"propose_patch", {"edits"}},
      {"run_validation", {"action"}},
      {"dependency_resolve", {"ecosystem", "name"}},
      {"dependency_add", {"ecosystem", "name"}},
      {"dependency_remove", {"ecosystem", "name"}},
      {"dependency_list", {"ecosystem"}},
      {"dependency_info", {"ecosystem", "name"}},
      {"remote_refresh_packages", ws},
      {"remote_install_packages", {"workspace_id", "packages"}},
      {"remote_start_service", {"workspace_id", "service_name"}},
      {"remote_stop_service", {"workspace_id", "service_name"}},
      {"remote_restart_service", {"workspace_id", "service_name"}},
      {"remote_enable_service", {"workspace_id", "service_name"}},
      {"remote_disable_service", {"workspace_id", "service_name"}},
      {"remote_open_port", {"workspace_id", "port", "protocol"}},
      {"remote_close_port", {"workspace_id", "port", "protocol"}},
      {"remote_docker_validate", ws_compose},
      {"remote_docker_status", ws_compose},
      {"remote_docker_logs", ws_compose},
      {"remote_docker_pull", ws_compose},
      {"remote_docker_build", ws_compose},
      {"remote_docker_up", ws_compose},
      {"remote_docker_stop", ws_compose},
      {"remote_docker_down", ws_compose},
      {"remote_docker_restart", ws_compose},
      {"remote_deploy_compose", ws_compose},
      {"remote_proxy_list", ws},
      {"remote_proxy_create", {"workspace_id", "proxy_type", "hostname", "upstream_port"}},
      {"remote_proxy_remove", {"workspace_id", "proxy_type", "hostname", "upstream_port"}},
      {"remote_proxy_verify", ws},
      {"remote_dns_check", ws},
      {"remote_public_http_check", ws},
      {"remote_proxy_integration_status", ws},
      {"remote_proxy_prepare_nginx_integration", ws},
      {"remote_caddy_enable_mvd_import", ws},
      {"web_search", {"query"}},
      {"fetch_page", {"url"}},
      {"browser_open", {"url"}},
      {"browser_list_tabs", {}},
      {"browser_select_tab", {"tab_id"}},
      {"browser_read_page", {"tab_id"}},
      {"browser_click", {"tab_id", "generation", "ref"}},
      {"browser_type", {"tab_id", "generation", "ref", "text"}},
      {"browser_scroll", {"tab_id", "generation", "delta_y"}},
      {"browser_capture", {"tab_id", "generation"}},
  };
  // A repeated key in a map initializer is dropped silently, so the size check catches a tool
  // entered twice in the table above.
  ASSERT_EQ(required.size(), 56u);
  for (const std::string& name : defined_tool_names()) {
    auto it = required.find(name);
    // A newly defined tool with no row above stops the test here, before the iterator is used.
    ASSERT_NE(it, required.end()) << name;
    const Value definition = tool_definition(name);
    const Value& params = parameters_of(definition);
    // An empty list means the key is absent, never an empty array.
    EXPECT_EQ(params.get("required") == nullptr, it->second.empty()) << name;
    // texts() turns a missing key into an empty list, so this line alone could not tell a missing
    // "required" from an empty one; the check before it does that.
    EXPECT_EQ(texts(params.get("required")), it->second) << name;
  }
  // The edit and replacement schemas of a patch proposal.
  const Value patch = tool_definition("propose_patch");
  // "edits" is an array, so the schema of one edit sits under "items". The replacements inside an
  // edit are reached the same way, one level further down.
  const Value& edit = *parameters_of(patch).get("properties")->get("edits")->get("items");
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(texts(edit.get("required")), (L{"path", "operation", "rationale"}));
  const Value& replacement = *edit.get("properties")->get("replacements")->get("items");
  EXPECT_EQ(texts(replacement.get("required")), (L{"old_text", "new_text"}));
  EXPECT_EQ(*edit.get("additionalProperties"), Value(false));
  EXPECT_EQ(*replacement.get("additionalProperties"), Value(false));
}

// Looks up one top-level parameter schema of a tool. A missing parameter marks the running test as
// failed but still returns a reference, so the caller goes on. An unknown tool name ends the same
// way, since the fallback definition has no properties.
const Value& property(const std::string& tool, const std::string& parameter) {
  // Kept for the whole run, so that references into it stay valid.
  static std::map<std::string, Value> kept;
  // try_emplace leaves an entry that already exists untouched, and std::map does not move its
  // entries on insertion. The addresses gathered in the enum table therefore stay valid while
  // later rows add more tools.
  const Value& def = kept.try_emplace(tool, tool_definition(tool)).first->second;
  const Value* p = parameters_of(def).get("properties")->get(parameter);
  if (p == nullptr) {
    ADD_FAILURE() << tool << " has no " << parameter;
    // Static because a reference is returned; a plain local would be gone by the time the caller
    // reads it.
    static const Value none;
    return none;
  }
  return *p;
}

TEST(ToolCatalogueProperties, EnumsAndLimits) {
  using L = std::vector<std::string>;
  // Has to stay in scope for the whole test, because edits, edit_props and the first row of the
  // enum table all point into it.
  const Value patch = tool_definition("propose_patch");
  const Value& edits = *parameters_of(patch).get("properties")->get("edits");
  const Value& edit_props = *edits.get("items")->get("properties");
  struct EnumCase {
    const Value* schema;
    L values;
  };
  // Values are compared in order, so reordering an enum counts as a change. Every row but the
  // first goes through property(), which reports a missing parameter by itself.
  const EnumCase enums[] = {
      {edit_props.get("operation"), {"create", "modify", "delete", "move", "rename"}},
      {&property("run_validation", "action"),
       {"cargo_check", "cargo_test", "npm_test", "npm_build", "git_status", "git_diff"}},
      {&property("dependency_resolve", "ecosystem"), {"npm", "cargo"}},
      {&property("dependency_list", "ecosystem"), {"npm", "cargo"}},
      {&property("remote_open_port", "protocol"), {"tcp", "udp"}},
      {&property("remote_proxy_list", "proxy_type"), {"nginx", "caddy"}},
      {&property("remote_proxy_create", "proxy_type"), {"nginx", "caddy"}},
      {&property("remote_caddy_enable_mvd_import", "proxy_type"), {"nginx", "caddy"}},
  };
  for (const EnumCase& c : enums) {
    // Guards the first row, whose pointer comes straight from get() and is null if "operation" is
    // missing.
    ASSERT_NE(c.schema, nullptr);
    EXPECT_EQ(*c.schema->get_string("type"), "string");
    EXPECT_EQ(texts(c.schema->get("enum")), c.values);
  }
  // version_policy is free text.
  EXPECT_EQ(property("dependency_add", "version_policy").get("enum"), nullptr);

  EXPECT_EQ(*edits.get("maxItems"), Value(4));
  EXPECT_EQ(*edit_props.get("replacements")->get("maxItems"), Value(8));
  const Value& packages = property("remote_install_packages", "packages");
  EXPECT_EQ(*packages.get("maxItems"), Value(32));
  // Compares the whole item schema, so a further key beside "type" would fail as well.
  EXPECT_EQ(*packages.get("items"), Value(json::Object{{"type", Value("string")}}));

  struct TypeCase {
    const char* tool;
    const char* parameter;
    const char* type;
  };
  const TypeCase types[] = {
      {"read_range", "start_line", "integer"},   {"read_range", "end_line", "integer"},
      {"browser_click", "generation", "integer"}, {"browser_scroll", "delta_y", "integer"},
      {"browser_open", "tab_id", "string"},       {"remote_open_port", "port", "integer"},
      {"remote_proxy_create", "upstream_port", "integer"}, {"remote_docker_logs", "tail", "integer"},
      {"remote_deploy_compose", "pull", "boolean"}, {"remote_docker_up", "build", "boolean"},
  };
  for (const TypeCase& c : types) EXPECT_EQ(*property(c.tool, c.parameter).get_string("type"), c.type) << c.tool;
}

TEST(ToolCatalogueProperties, SharedDefinitionsDifferOnlyInName) {
  // Tools in one group must have equal descriptions and parameters. Changing the wording or schema
  // of one member alone, such as remote_stop_service, breaks its group.
  const std::vector<std::vector<std::string>> groups = {
      {"dependency_resolve", "dependency_info"},
      {"dependency_add", "dependency_remove"},
      {"remote_start_service", "remote_stop_service", "remote_restart_service", "remote_enable_service",
       "remote_disable_service"},
      {"remote_open_port", "remote_close_port"},
      {"remote_docker_validate", "remote_docker_status", "remote_docker_logs"},
      {"remote_docker_pull", "remote_docker_build", "remote_docker_up", "remote_docker_stop", "remote_docker_down",
       "remote_docker_restart", "remote_deploy_compose"},
      {"remote_proxy_list", "remote_proxy_verify", "remote_dns_check", "remote_public_http_check"},
      {"remote_proxy_create", "remote_proxy_remove"},
      {"remote_proxy_prepare_nginx_integration", "remote_caddy_enable_mvd_import"},
  };
  const auto without_name = [](const std::string& name) {
    // Works on its own copy, since the name is erased from it below.
    Value d = tool_definition(name);
    // Checks the name before removing it, so a definition returned under the wrong name is still
    // noticed. It has to be an EXPECT: an ASSERT contains a plain return, which does not compile
    // in a lambda that returns a value.
    EXPECT_EQ(*d.get("function")->get_string("name"), name);
    d.as_object().find("function")->as_object().erase("name");
    return d;
  };
  for (const auto& group : groups) {
    const Value first = without_name(group.front());
    for (const std::string& name : group) EXPECT_EQ(without_name(name), first) << name << " vs " << group.front();
  }
  // Same schema, other words: these two are separate definitions.
  EXPECT_EQ(parameters_of(tool_definition("search_files")), parameters_of(tool_definition("find_text")));
  EXPECT_NE(tool_definition("search_files").get("function")->get("description"),
            tool_definition("find_text").get("function")->get("description"));
  EXPECT_NE(*tool_definition("dependency_resolve").get("function")->get("description"),
            *tool_definition("dependency_add").get("function")->get("description"));
}

// Walks a parameters schema, calling `seen` with each parameter description's path.
void parameter_descriptions(const Value& schema, const std::string& where, std::vector<std::string>& seen) {
  // Builds the path on the way down: "propose_patch" becomes "propose_patch.edits", then
  // "propose_patch.edits[]" for the items, then "propose_patch.edits[].content". Only entries
  // under "properties" are recorded; a description on the schema passed in, or directly on an
  // "items" schema, is not.
  if (const Value* props = schema.get("properties")) {
    for (const auto& p : props->as_object()) {
      if (p.value.get("description") != nullptr) seen.push_back(where + "." + p.key);
      parameter_descriptions(p.value, where + "." + p.key, seen);
    }
  }
  if (const Value* items = schema.get("items")) parameter_descriptions(*items, where + "[]", seen);
}

TEST(ToolCatalogueProperties, NamesShapesAndTexts) {
  // Collects over all tools and is compared once after the loop, so a described parameter added to
  // any tool changes the result.
  std::vector<std::string> described;
  for (const std::string& name : defined_tool_names()) {
    // The bounds are the present extremes: "read_file" and "find_text" have 9 characters, and
    // "remote_proxy_prepare_nginx_integration" has 38. A shorter or longer new name means changing
    // them.
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 38u) << name;
    const Value definition = tool_definition(name);
    // Exactly "type" and "function" at the top, and below exactly "name", "description" and
    // "parameters" in the function, so a stray key fails even though each known key is right.
    ASSERT_EQ(definition.as_object().size(), 2u) << name;
    EXPECT_EQ(*definition.get_string("type"), "function");
    const Value& function = *definition.get("function");
    EXPECT_EQ(function.as_object().size(), 3u) << name;
    const std::string& description = *function.get_string("description");
    EXPECT_FALSE(description.empty()) << name;
    EXPECT_EQ(description.find("PowerShell"), std::string::npos) << name;
    const Value& params = parameters_of(definition);
    EXPECT_EQ(*params.get_string("type"), "object") << name;
    ASSERT_NE(params.get("properties"), nullptr) << name;
    EXPECT_TRUE(params.get("properties")->is_object()) << name;
    // Needed as a separate check because parameter_descriptions() does not record a description on
    // the schema it starts from.
    EXPECT_EQ(params.get("description"), nullptr) << name;
    parameter_descriptions(params, name, described);
  }
  // These three are the only described parameters in the whole catalogue. The walk also enters the
  // items of "replacements", so old_text and new_text are shown to have no description.
  EXPECT_EQ(described, (std::vector<std::string>{"propose_patch.edits[].content", "propose_patch.edits[].destination",
                                                 "propose_patch.edits[].replacements"}));
  EXPECT_EQ(*tool_definition("terminal_request").get("function")->get_string("description"),
            "Propose one shell (bash) command for user approval in the Terminal panel. Nothing runs until the user "
            "clicks Authorize. Never claim it ran or succeeded. No credentials. This tool ends the turn awaiting "
            "approval.");
  // A tool without parameters still carries an empty "properties" object; the key is not left out.
  for (const char* empty : {"list_workspace", "inspect_project", "terminal_list", "browser_list_tabs"}) {
    EXPECT_TRUE(parameters_of(tool_definition(empty)).get("properties")->as_object().empty()) << empty;
  }
}

TEST(ToolCatalogueProperties, TextFormListsMembersInByteOrder) {
  // Object keys come out sorted: "function" before "type", and "description", "name", "parameters"
  // inside the function. The golden comparison depends on this order being stable.
  EXPECT_EQ(json::to_compact(tool_definition("list_workspace")),
            "{\"function\":{\"description\":\"List files inside the selected workspace.\",\"name\":\"list_workspace\","
            "\"parameters\":{\"properties\":{},\"type\":\"object\"}},\"type\":\"function\"}");
  // Sorting applies to object keys only. The enum array keeps its given order, with "npm_test"
  // before "npm_build" and the git entries last.
  const std::string run = json::to_compact(tool_definition("run_validation"));
  EXPECT_NE(run.find("{\"enum\":[\"cargo_check\",\"cargo_test\",\"npm_test\",\"npm_build\",\"git_status\","
                     "\"git_diff\"],\"type\":\"string\"}"),
            std::string::npos)
      << run;
}

// --- lookup -------------------------------------------------------------------------

TEST(ToolCatalogueLookup, OtherNamesGetTheFallback) {
  // Lookup is by exact name: another letter case, a space at either end, a mere prefix and the
  // empty string all miss. The fallback repeats the requested name unchanged, spaces included, and
  // takes no parameters.
  for (const char* name : {"shell", "Read_File", "read_file ", " read_file", "read", "write_file", ""}) {
    const Value d = tool_definition(name);
    const Value expected(json::Object{
        {"function", Value(json::Object{
                         {"description", Value("Unavailable.")},
                         {"name", Value(name)},
                         {"parameters", Value(json::Object{{"properties", Value(json::Object{})},
                                                           {"type", Value("object")}})},
                     })},
        {"type", Value("function")},
    });
    EXPECT_EQ(d, expected) << "[" << name << "]";
  }
  // The counterpart to the near misses above: the exact spelling gets the real definition.
  EXPECT_EQ(*tool_definition("read_file").get("function")->get_string("description"),
            "Read a text file by its workspace-relative path.");
}

TEST(ToolCatalogueLookup, ListsKeepOrderAndRepeats) {
  const std::vector<std::string> names = {"read_file", "read_file", "list_workspace"};
  const Value list = tool_definitions(names);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 3u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list.as_array()[i], tool_definition(names[i]));
  // An empty request gives an empty array, which is written as "[]" and not as null.
  EXPECT_EQ(tool_definitions({}), Value(json::Array{}));
  EXPECT_EQ(json::to_compact(tool_definitions({})), "[]");
}

TEST(ToolCatalogueLookup, ChangingAResultLeavesLaterCallsAlone) {
  const Value pristine = tool_definition("propose_patch");
  Value taken = tool_definition("propose_patch");
  // Changes the result at two depths, the function's own description and a property nested under
  // its parameters. A later lookup must still equal the value taken beforehand.
  json::Object& function = taken.as_object().find("function")->as_object();
  function.set("description", Value("changed"));
  function.find("parameters")->as_object().find("properties")->as_object().erase("edits");
  EXPECT_EQ(tool_definition("propose_patch"), pristine);

  const std::vector<std::string> names = {"read_file"};
  Value list = tool_definitions(names);
  // Empties the returned array and then asks for the same list again, which must still hold its
  // one entry.
  list.as_array().clear();
  EXPECT_EQ(tool_definitions(names).as_array().size(), 1u);
}

// tool_definitions_text() must give exactly the text that writing tool_definitions() would give,
// on a first call and on a repeat. The closing pair both join to "abc", yet their fallback entries
// carry different names, so the texts must differ.
TEST(ToolCatalogueLookup, RenderedTextEqualsTheWrittenValue) {
  // Takes the first 46 of the 56 names; the catalogue must never shrink below that. Both iterators
  // have to belong to one container, so this relies on defined_tool_names() returning a reference,
  // as does taking its address below.
  const std::vector<std::string> agent(defined_tool_names().begin(), defined_tool_names().begin() + 46);
  // Mixes a repeated name with an undefined one, so the text form has to handle repeats and the
  // fallback just as the value form does.
  const std::vector<std::string> odd = {"browser_type", "shell", "browser_type"};
  for (const auto* names : {&agent, &defined_tool_names(), &odd}) {
    const std::string expected = json::to_compact(tool_definitions(*names));
    EXPECT_EQ(tool_definitions_text(*names), expected);
    EXPECT_EQ(tool_definitions_text(*names), expected);  // now from the kept text
  }
  // Lists that join to the same characters are still different lists.
  EXPECT_NE(tool_definitions_text(std::vector<std::string>{"ab", "c"}),
            tool_definitions_text(std::vector<std::string>{"a", "bc"}));
}

// --- workspace-kind filter --------------------------------------------------------------

TEST(ToolFilter, FollowsTheWorkspaceKindAndTheDockerFlag) {
  const std::vector<std::string> local_only = {"terminal_list", "terminal_read", "terminal_request", "preview_start"};
  // remote_deploy_compose belongs here and not in the Docker list: it needs an ssh workspace but
  // is kept even when the Docker flag is false.
  const std::vector<std::string> remote = {"inspect_remote_server",
                                           "remote_refresh_packages",
                                           "remote_install_packages",
                                           "remote_start_service",
                                           "remote_stop_service",
                                           "remote_restart_service",
                                           "remote_enable_service",
                                           "remote_disable_service",
                                           "remote_open_port",
                                           "remote_close_port",
                                           "remote_deploy_compose",
                                           "remote_proxy_list",
                                           "remote_proxy_create",
                                           "remote_proxy_remove",
                                           "remote_proxy_verify",
                                           "remote_dns_check",
                                           "remote_public_http_check",
                                           "remote_proxy_integration_status",
                                           "remote_proxy_prepare_nginx_integration",
                                           "remote_caddy_enable_mvd_import"};
  const std::vector<std::string> docker = {"remote_docker_validate", "remote_docker_status", "remote_docker_logs",
                                           "remote_docker_pull",     "remote_docker_build",  "remote_docker_up",
                                           "remote_docker_stop",     "remote_docker_down",   "remote_docker_restart"};
  enum Kind { Local, SshNoDocker, SshDocker };
  struct Column {
    const char* workspace;
    bool docker_flag;
    Kind kind;
  };
  // Leading white space is skipped before the "ssh:" test, including the no-break space in the
  // last row. The prefix is case-sensitive and needs its colon, so "SSH:p" and "ssh" count as
  // local, while a bare "ssh:" counts as remote. Local rows set the flag to true to show that it
  // has no effect there.
  const Column columns[] = {
      {"ssh:p", false, SshNoDocker}, {"ssh:p", true, SshDocker},  {"  ssh:p", false, SshNoDocker},
      {"  ssh:p", true, SshDocker},  {"ssh:", false, SshNoDocker}, {"ssh:", true, SshDocker},
      {"SSH:p", true, Local},        {"ssh", true, Local},        {"", true, Local},
      {"/home/me/projet", true, Local}, {"\u00a0ssh:p\u2003", true, SshDocker},
  };
  // The three lists hold 4, 20 and 9 names. With the 23 tools that are kept in every workspace
  // this gives 56, so a new tool must be added to a list or to that 23 in the closing check.
  const std::vector<std::string>& all = defined_tool_names();
  for (const Column& col : columns) {
    int calls = 0;
    std::string asked;
    const auto flag = [&](std::string_view w) {
      ++calls;
      // Copies the text out of the view, so it can still be compared after the filter has
      // returned.
      asked = w;
      return col.docker_flag;
    };
    const std::vector<std::string> kept = filter_tools_for_workspace(all, col.workspace, flag);
    std::vector<std::string> expected;
    for (const std::string& name : all) {
      const bool is_local_only = std::find(local_only.begin(), local_only.end(), name) != local_only.end();
      const bool is_remote = std::find(remote.begin(), remote.end(), name) != remote.end();
      const bool is_docker = std::find(docker.begin(), docker.end(), name) != docker.end();
      // Works out the expected answer from the lists alone. For "ssh:p" with the flag false,
      // remote_open_port stays while remote_docker_up and terminal_list go.
      const bool keep = is_local_only ? col.kind == Local
                        : is_remote   ? col.kind != Local
                        : is_docker   ? col.kind == SshDocker
                                      : true;
      if (keep) expected.push_back(name);
    }
    EXPECT_EQ(kept, expected) << "[" << col.workspace << "]";
    // The flag callback may be costly for the caller, so it is asked once per filter call for an
    // ssh workspace, however many Docker tools are listed, and not at all for a local one.
    EXPECT_EQ(calls, col.kind == Local ? 0 : 1) << "[" << col.workspace << "]";
    if (col.kind != Local) {
      // The callback receives the workspace text as given: "  ssh:p" arrives with its leading
      // spaces, although they are skipped when the kind is decided.
      EXPECT_EQ(asked, col.workspace);
    }
    const bool deploy_kept = std::find(kept.begin(), kept.end(), "remote_deploy_compose") != kept.end();
    EXPECT_EQ(deploy_kept, col.kind != Local) << "[" << col.workspace << "]";
  }
  // Every name falls in one of the rows above.
  EXPECT_EQ(local_only.size() + remote.size() + docker.size() + 23u, all.size());
}

// Filtering only removes entries: order and repeats survive, so read_file appears twice in each
// result. "shell" is undefined and passes everywhere. "docker_notes" is undefined too, yet it is
// dropped together with the Docker tools, so that part of the rule goes by the name's text and not
// by the table.
TEST(ToolFilter, KeepsTheInputOrderAndAnyOtherName) {
  const std::vector<std::string> names = {"remote_docker_up", "read_file", "shell", "docker_notes",
                                          "terminal_list",    "read_file"};
  const auto yes = [](std::string_view) { return true; };
  const auto no = [](std::string_view) { return false; };
  // The callback would answer true, but "/srv" is local, so both Docker names are still removed
  // and terminal_list stays.
  EXPECT_EQ(filter_tools_for_workspace(names, "/srv", yes),
            (std::vector<std::string>{"read_file", "shell", "terminal_list", "read_file"}));
  // On an ssh workspace terminal_list goes, and the false flag removes both Docker names as well,
  // leaving three of the six entries.
  EXPECT_EQ(filter_tools_for_workspace(names, "ssh:box", no),
            (std::vector<std::string>{"read_file", "shell", "read_file"}));
  EXPECT_EQ(filter_tools_for_workspace(names, "ssh:box", yes),
            (std::vector<std::string>{"remote_docker_up", "read_file", "shell", "docker_notes", "read_file"}));
  EXPECT_TRUE(filter_tools_for_workspace({}, "ssh:box", yes).empty());
}

}  // namespace
}  // namespace mvd
