// The call every front end makes of a request's arguments.
#include "ipc/command_call.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::ipc {
namespace {

// The payload as JSON text, or "<raw …>" for raw bytes.
std::string shown(const Payload& p) {
  if (const auto* raw = std::get_if<RawBytes>(&p)) return "<raw " + std::string(raw->bytes.begin(), raw->bytes.end()) + ">";
  return json::to_compact(std::get<json::Value>(p));
}

TEST(CommandCallFromJson, ArgumentsAsEveryFrontEndReadsThem) {
  struct Case {
    const char* args;  // the request's "args" as text; nullptr: absent
    const char* payload;
  };
  const Case cases[] = {
      {nullptr, "{}"},
      {"null", "{}"},
      {"{}", "{}"},
      {R"({"enabled":true,"extra":[1]})", R"({"enabled":true,"extra":[1]})"},
      {"[1,2]", "[1,2]"},  // not an object: the command's reader refuses it
      {"\"text\"", "\"text\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args : "<absent>");
    std::optional<json::Value> value;
    if (c.args) value = json::parse(c.args).value();
    CommandCall from_value = command_call_from_json("privacy_set", value ? &*value : nullptr);
    EXPECT_EQ(from_value.name, "privacy_set");
    EXPECT_EQ(shown(from_value.payload), c.payload);
    if (c.args) EXPECT_EQ(shown(command_call_from_json("privacy_set", std::string_view(c.args)).payload), c.payload);
  }
  // Text that is not JSON travels as it came.
  EXPECT_EQ(shown(command_call_from_json("privacy_set", std::string_view("{oops")).payload), "<raw {oops>");
}

}  // namespace
}  // namespace mvd::ipc
