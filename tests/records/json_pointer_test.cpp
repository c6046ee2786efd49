// JSON Pointer lookups: escapes, array indices and the misses.
#include "records/json/pointer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd::json {
namespace {

TEST(JsonPointer, NamesMembersElementsAndMisses) {
  auto doc = parse(R"({"a":{"b/c":1,"m~n":2,"":3,"1.0.0":{"x":null}},"list":[10,[20,21]],"s":"text"})");
  ASSERT_TRUE(doc.ok());
  // `~1` in a pointer means `/` and `~0` means `~`, so `/a/b~1c` reaches the member `b/c`, while
  // `/a/b/c` looks for `b` and misses.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"a":{"":3,"1.0.0":{"x":null},"b/c":1,"m~n":2},"list":[10,[20,21]],"s":"text"})"},
      {"/a/b~1c", "1"},
      {"/a/m~0n", "2"},
      {"/a/", "3"},
      {"/a/1.0.0/x", "null"},
      {"/list/0", "10"},
      {"/list/1/1", "21"},
      {"/list/2", "<none>"},
      {"/list/01", "<none>"},
      {"/list/-", "<none>"},
      {"/list/x", "<none>"},
      {"/s/0", "<none>"},
      {"/a/b/c", "<none>"},
      {"/a/m~2n", "<none>"},
      {"/a/m~", "<none>"},
      {"a", "<none>"},
      {"/missing", "<none>"},
  };
  for (const auto& [ptr, want] : cases) {
    const Value* got = pointer(*doc, ptr);
    EXPECT_EQ(got ? to_compact(*got) : "<none>", want) << ptr;
  }
  // Assigning through the result changes the document in place, so the next lookup sees the
  // string.
  Value& writable = *doc;
  *pointer(writable, "/list/0") = Value("changed");
  EXPECT_EQ(to_compact(*pointer(*doc, "/list")), R"(["changed",[20,21]])");
}

}  // namespace
}  // namespace mvd::json
