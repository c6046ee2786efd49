/*
 * Pins down the exact bytes the JSON writer puts out, both for records described by json_fields()
 * and for generic json::Value trees. Numbers, escapes, key order and indentation are compared with
 * literal text, so a change in any of them shows as a string difference. The escaping and array
 * tests instead build a plain reference result, byte by byte or value by value, and demand the
 * same output from the faster path. Parsing the output again checks that the written form still
 * stands for the same value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "records/codec/codec.hpp"
#include "records/json/number_format.hpp"
#include "records/json/parse.hpp"
#include "records/json/past_ascii.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

// A record whose fields carry no omission rule, so an unset note must still appear, as null. The
// keys come out in the order json_fields() lists them.
struct Sample {
  std::optional<std::string> note;
  std::string text;
  std::vector<std::uint32_t> list;
  double ratio = 0;
  float weight = 0;
  static constexpr auto json_fields() {
    return codec::record<Sample>("Sample", codec::field("note", &Sample::note), codec::field("text", &Sample::text),
                                 codec::field("list", &Sample::list), codec::field("ratio", &Sample::ratio),
                                 codec::field("weight", &Sample::weight));
  }
};

// Both omission cases side by side: an empty string under defaulted(), and an unset optional. The
// name field has no such mark and would be written even when empty.
struct Lean {
  std::string name;
  std::string description;
  std::optional<std::string> agent;
  static constexpr auto json_fields() {
    return codec::record<Lean>("Lean", codec::field("name", &Lean::name),
                               codec::defaulted("description", &Lean::description).omit_if_empty(),
                               codec::field("agent", &Lean::agent).omit_if_empty());
  }
};

TEST(JsonWriter, FloatForms) {
  // The cases sit on both sides of the switch to exponent form: 1e15 is spelled out with a
  // trailing .0 while 1e16 is not, and 1e-5 is spelled out while 1e-7 is not. Whole numbers keep
  // ".0" so they still read as floating point, and -0.0 keeps its sign.
  const std::vector<std::pair<double, const char*>> f64 = {
      {7.0, "7.0"},        {0.1, "0.1"},       {1e17, "1e17"},     {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1e-7, "1e-7"}, {1e-5, "0.00001"}, {1.5e300, "1.5e300"},
      {-2.5e-10, "-2.5e-10"}, {123.456, "123.456"}, {-0.0, "-0.0"},   {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : f64) {
    std::string out;
    json::append_f64(out, v);
    EXPECT_EQ(out, text);
  }
  // Floats need their own shortest form: 0.1f widened to double would print as
  // 0.10000000149011612. The switch to an exponent also comes earlier than for doubles, between
  // 1e12 and 1e13.
  const std::vector<std::pair<float, const char*>> f32 = {
      {7.0f, "7.0"}, {0.1f, "0.1"}, {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {3.4028235e38f, "3.4028235e38"}};
  for (const auto& [v, text] : f32) {
    std::string out;
    json::append_f32(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWriter, RecordsInDeclaredOrderWithNullsAndNonFinite) {
  Sample s;
  s.text = "a\tb\xc3\xa9\"\\\x01\x1f\x7f";
  s.list = {1, 2};
  // NaN has no JSON spelling, so the writer must put null in its place.
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  s.weight = 7.0f;
  EXPECT_EQ(codec::to_compact(s),
            "{\"note\":null,\"text\":\"a\\tb\xc3\xa9\\\"\\\\\\u0001\\u001f\x7f\",\"list\":[1,2],\"ratio\":null,"
            "\"weight\":7.0}");
  EXPECT_EQ(codec::to_pretty(s),
            "{\n  \"note\": null,\n  \"text\": \"a\\tb\xc3\xa9\\\"\\\\\\u0001\\u001f\x7f\",\n  \"list\": [\n    1,\n"
            "    2\n  ],\n  \"ratio\": null,\n  \"weight\": 7.0\n}");
}

TEST(JsonWriter, LeavesOutEmptyFieldsOnlyWhereDeclared) {
  Lean l{"n", "", std::nullopt};
  EXPECT_EQ(codec::to_compact(l), "{\"name\":\"n\"}");
  l.description = "d";
  l.agent = "a";
  EXPECT_EQ(codec::to_compact(l), "{\"name\":\"n\",\"description\":\"d\",\"agent\":\"a\"}");
}

TEST(JsonWriter, GenericValuesSortKeysAndWriteEmptyContainersInline) {
  // Keys are given in reverse at both levels, so the sorted output can't come from insertion
  // order. The number 2.0 must not shrink to 2, which would change its type.
  auto v = json::parse("{\"b\":{\"y\":[],\"x\":{}},\"a\":[true,null,\"\\u00e9\",-3,2.0]}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::to_compact(*v), "{\"a\":[true,null,\"\xc3\xa9\",-3,2.0],\"b\":{\"x\":{},\"y\":[]}}");
  EXPECT_EQ(json::to_pretty(*v),
            "{\n  \"a\": [\n    true,\n    null,\n    \"\xc3\xa9\",\n    -3,\n    2.0\n  ],\n  \"b\": {\n    \"x\": {},\n"
            "    \"y\": []\n  }\n}");
  EXPECT_EQ(json::to_pretty(json::Value(json::Object{})), "{}");
  EXPECT_EQ(json::to_pretty(json::Value(json::Array{})), "[]");
}

TEST(JsonWriter, RoundTripsThroughTheParser) {
  // The text is already in compact form and each object has a single key, so sorting changes
  // nothing and the last check can compare with doc itself. 18446744073709551615 is the largest
  // unsigned 64-bit value and would be rounded if it passed through a double.
  const char* doc = "{\"k\":[1,-2,3.25,1e-7,18446744073709551615,\"\\n\\u0000\",{\"z\":false}]}";
  auto v = json::parse(doc);
  ASSERT_TRUE(v.ok());
  auto again = json::parse(json::to_pretty(*v));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*v, *again);
  EXPECT_EQ(json::to_compact(*again), doc);
}

// Escaping a byte at a time, as the writer did before it scanned in steps.
std::string escaped_bytewise(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes must be unsigned: as a signed char, 0xc3 would be negative, pass the c < 0x20 test
  // and index kHex out of range.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, EscapesEveryByteWhereverItFalls) {
  // The last text starts with a NUL, so its length is passed explicitly; otherwise the string
  // would end before its first byte.
  std::vector<std::string> texts = {"", "a", "\x7f\x80\xff", std::string("\0\x01\x1f\x20", 4)};
  // Moves each mark through every offset from 0 to 39, once in the middle of filler and once
  // doubled at the very end, where fewer bytes than a full step may remain.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char* mark : {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", " ", "\x7f"}) {
      texts.push_back(std::string(at, 'x') + mark + std::string(40 - at, 'y'));
      texts.push_back(std::string(at, 'x') + mark + mark);
    }
  }
  for (const auto& t : texts) {
    // The existing content must survive, since append_escaped adds to the string and doesn't
    // replace it.
    std::string out = "prefix";
    json::append_escaped(out, t);
    EXPECT_EQ(out, "prefix" + escaped_bytewise(t)) << t;
  }
}

// The ASCII form of a text past ASCII: each character as its escape (two
// for one past U+FFFF), wherever it falls against the 16-byte steps of the
// scan, and it reads as the same value.
TEST(JsonWriter, TheAsciiFormReadsAsTheSameValue) {
  const auto ascii = [](const std::string& text) {
    // The index of the first byte with its high bit set, or the text's size when there is none;
    // the plain case below must then come back unchanged.
    std::size_t first = 0;
    while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0x80) == 0) ++first;
    return json::escaped_past_ascii(text, first);
  };
  EXPECT_EQ(ascii("{\"a\":\"\xc3\xa9t\xc3\xa9\"}"), "{\"a\":\"\\u00e9t\\u00e9\"}");
  // U+1F600 becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
  // d83d and lower ten 0x200 give de00. U+0080 and U+FFFF are the ends of the range that needs one
  // escape.
  EXPECT_EQ(ascii("\"\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x80\xef\xbf\xbf\""),
            "\"\\u20ac\\ud83d\\ude00\\u0080\\uffff\"");
  EXPECT_EQ(ascii("[\"plain\",1]"), "[\"plain\",1]");
  const std::vector<std::string> chars = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  for (std::size_t lead = 0; lead < 40; ++lead) {
    for (const auto& c : chars) {
      // Puts the character after a varying lead, after a gap of 0 to 16 bytes, and twice in a row,
      // so sequences also straddle step boundaries.
      const std::string value = std::string(lead, 'x') + c + std::string(lead % 17, 'y') + c + c + "z";
      std::string text;
      json::append_escaped(text, value);
      const std::string out = ascii("[" + text + "]");
      for (char b : out) ASSERT_EQ(static_cast<unsigned char>(b) & 0x80, 0) << out;
      auto read = json::parse(out);
      ASSERT_TRUE(read.ok()) << read.message() << " in " << out;
      EXPECT_EQ(*read, json::Value(json::Array{json::Value(value)})) << out;
    }
  }
}

// An array of values written in pieces at once reads as the one written
// element by element, at any depth and in both forms.
TEST(JsonWriter, ValuesInPiecesAreWrittenAsOneByOne) {
  json::Array items;
  for (int i = 0; i < 7; ++i) {
    json::Object o;
    o.set("n", json::Value(i * 1.5));
    // String sizes grow from 0 to 1800 filler bytes, so the elements are very uneven in length and
    // a split by count differs from one by size.
    o.set("s", json::Value(std::string(i * 300, 'x') + "\"\n\xc3\xa9"));
    o.set("a", json::Value(json::Array{json::Value(i), json::Value(json::Object{}), json::Value(json::Array{})}));
    items.push_back(i % 3 == 2 ? json::Value("bare") : json::Value(std::move(o)));
  }
  for (const bool pretty : {false, true}) {
    // Starts at 0 so that the empty array is covered too.
    for (std::size_t count = 0; count <= items.size(); ++count) {
      const std::span<const json::Value> some(items.data(), count);
      const json::Value array(json::Array(some.begin(), some.end()));
      std::string one_by_one;
      {
        json::Writer w(one_by_one, pretty);
        w.begin_object();
        w.key("k");
        w.value(array);
        w.end_object();
      }
      // Includes more parts than there are elements: 9 is above the full count of 7, and smaller
      // counts are exceeded by the other values as well.
      for (const unsigned parts : {1u, 2u, 3u, 4u, 9u}) {
        std::string pieces;
        json::Writer w(pieces, pretty);
        w.begin_object();
        w.key("k");
        w.values(some, parts, count * 1000);
        w.end_object();
        // The writer w is still alive here, so all output must have reached the string by the time
        // end_object() returns.
        EXPECT_EQ(pieces, one_by_one) << pretty << " " << count << " " << parts;
      }
    }
  }
}

}  // namespace
}  // namespace mvd
