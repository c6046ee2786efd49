// Reader and parser messages, held as tables. The same behaviour is also
// compared against serde_json in json_oracle_test when the oracle is built.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/text_reader.hpp"
#include "records/json/writer.hpp"
#include "records/prior_read.hpp"
#include "records/test_role.hpp"
#include "records/reference_token.hpp"

namespace mvd {
namespace {

// Checks the JSON text reader, the value parser and the record codec, largely by exact error text
// held in tables. Small records declare their fields through `json_fields`, and two helpers read
// them either straight from text, where messages carry a position, or from a parsed value, where
// they do not. The parser tests set checking, compact copying and copying an array in parts
// against the plain full parse, which serves as the reference. Later tests read records, numbers,
// enumerations and lists, and the last trims punctuation from tokens. The tests share no mutable
// state, so their order does not matter.
struct One {
  std::string a;
  static constexpr auto json_fields() { return codec::strict_record<One>("One", codec::field("a", &One::a)); }
};
// Two strict fields make the unknown-key message join its choices with "or", which a single field
// cannot show.
struct Two {
  std::string a, b;
  static constexpr auto json_fields() {
    return codec::strict_record<Two>("Two", codec::field("a", &Two::a), codec::field("b", &Two::b));
  }
};
// A strict record without fields refuses any key, and its message has no names to list.
struct Empty {
  static constexpr auto json_fields() { return codec::strict_record<Empty>("Empty"); }
};
// Each field is defaulted, so a case can give only the member under test and still reach its range
// check without a missing-field error.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  static constexpr auto json_fields() {
    return codec::record<Numbers>("Numbers", codec::defaulted("u8", &Numbers::u8),
                                  codec::defaulted("u16", &Numbers::u16), codec::defaulted("u32", &Numbers::u32),
                                  codec::defaulted("u64", &Numbers::u64), codec::defaulted("i32", &Numbers::i32),
                                  codec::defaulted("i64", &Numbers::i64), codec::defaulted("f64", &Numbers::f64),
                                  codec::defaulted("f32", &Numbers::f32));
  }
};
// A defaulted field between two required ones.
struct Gap {
  std::string x;
  std::string d;
  std::string y;
  static constexpr auto json_fields() {
    // The function after `d` supplies the default, so an object without that key yields `dflt` and
    // not an empty string. As `d` stands second, an array must still hold three elements to reach
    // `y`.
    return codec::record<Gap>("Gap", codec::field("x", &Gap::x),
                              codec::defaulted("d", &Gap::d, +[] { return std::string("dflt"); }),
                              codec::field("y", &Gap::y));
  }
};
struct WithOptional {
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
  static constexpr auto json_fields() {
    // `note` is declared as a plain field although its type is optional: in array form its element
    // has to be present, even if null, while the trailing `list` may be left out.
    return codec::record<WithOptional>("WithOptional", codec::field("note", &WithOptional::note),
                                       codec::defaulted("list", &WithOptional::list));
  }
};

using test::Role;

// Reads T from text (positions) or from a parsed value (none).
template <class T>
std::string text_error(const std::string& text) {
  auto r = codec::from_text<T>(text);
  return r ? "<ok>" : r.message();
}
template <class T>
std::string value_error(const std::string& text) {
  auto v = json::parse(text);
  // The prefix keeps a syntax error in a test's own input from passing for a message of the record
  // reader.
  if (!v) return "<parse> " + v.message();
  // By now the generic value has merged repeated keys, so a duplicate field can be reported only
  // through `text_error`.
  auto r = codec::from_value<T>(*v);
  return r ? "<ok>" : r.message();
}

// Both members are C strings, so an input ends at its first NUL; inputs that contain one have to
// be built with an explicit length instead.
struct Case {
  const char* input;
  const char* message;
};

TEST(JsonParser, MessagesCarryOneBasedLineAndColumn) {
  // Columns count bytes, not characters: in the `\xed\xa0\x80` row the opening quote is column 1,
  // the three bytes are 2 to 4, and the fault is reported at 5. Input that ends too soon gives the
  // last byte's column, hence 0 for empty text. Whitespace is passed before the fault is placed,
  // so `{"a" 1}` points at the `1` in column 6.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\n\n  [\n 1,\n  ]", "trailing comma at line 5 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.message(), c.message) << "input: " << c.input;
  }
}

TEST(JsonParser, NulBytesAndDeepNestingFailCleanly) {
  // The length argument matters: without it the string would be empty and the parser would report
  // the end of input instead of a bad byte.
  EXPECT_EQ(json::parse(std::string("\0", 1)).message(), "expected value at line 1 column 1");
  EXPECT_EQ(json::parse(std::string("\"a\0\"", 4)).message(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3");
  // Each bracket is one byte and one level, so the refusal at column 128 falls on the 128th
  // bracket, long before the end of the text.
  const std::string deep(100000, '[');
  EXPECT_EQ(json::parse(deep).message(), "recursion limit exceeded at line 1 column 128");
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  // One level of `{"a":` takes 5 bytes, so 127 levels fill 635 bytes and the brace that goes too
  // deep is byte 636.
  EXPECT_EQ(json::parse(deep_objects).message(), "recursion limit exceeded at line 1 column 636");
  // 127 levels are within the limit.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
}

TEST(JsonParser, NumbersKeepTheirForm) {
  auto v = json::parse("[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0,2.5]");
  ASSERT_TRUE(v.ok());
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].as_number().is_u64());
  // This is the largest integer kept exact; the next element is greater by one and already becomes
  // a double.
  EXPECT_EQ(a[0].as_number().u64(), UINT64_MAX);
  EXPECT_TRUE(a[1].as_number().is_f64());  // beyond u64: floating point
  // Exact comparison holds here because 2 to the power 64 is a power of two and has an exact
  // double.
  EXPECT_EQ(a[1].as_number().f64(), 18446744073709551616.0);
  EXPECT_EQ(a[2].as_number().i64(), INT64_MIN);
  EXPECT_TRUE(a[3].as_number().is_f64());
  EXPECT_TRUE(a[4].as_number().is_f64());  // -0 is a float
  // The sign bit has to be asked for, since `-0.0 == 0.0` is true and a plain comparison would
  // miss a lost sign.
  EXPECT_TRUE(std::signbit(a[4].as_number().f64()));
  EXPECT_EQ(a[5].as_number().f64(), 2.5);
}

TEST(JsonParser, LaterDuplicateKeysWinInGenericValues) {
  auto v = json::parse("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(v.ok());
  // Three members are read and two remain, because the second `b` replaces the value of the first.
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->get("b")->as_number().u64(), 3u);
  // Iteration follows key order, not the order in the text, so `a` comes first although `b` was
  // read first.
  EXPECT_EQ(v->as_object().begin()->key, "a");
}

// The check that builds nothing, the compact copy that builds nothing and
// the parse of a text already found valid UTF-8, against the full parse:
// the same verdict and message on each input, the same value (or the same
// compact text) whenever it parses.
TEST(JsonParser, CheckingAndPrecheckedParsingAgreeWithTheFullParse) {
  // These inputs carry no expected result. A row only has to be treated alike by all the readers,
  // so valid and broken texts can be mixed and new ones added freely.
  std::vector<std::string> inputs = {
      "null", "true", "[1,-2,1.5,1e300,18446744073709551616,-0]", "{\"b\":1,\"a\":[{},[]],\"b\":2}",
      "\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \\n\\t\\\"\\\\\\/\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800x\"", "\"\\x\"", "\"\\u12g4\"", "\"ab\x01\"", "\"abc", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]",
      "1e400", "-1e400", "1e-400", "01", "1.", "-", "[nul]", "{1:2}", "[\"\xff\"]", "[\"\xe0\x80\x80\"]",
      "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xc3\"]", " [ ] x",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
  };
  // Quotes, escapes, control and high bytes at every place around the
  // sixteen- and eight-byte steps of the string scan.
  for (std::size_t at = 0; at < 40; ++at) {
    // Filler before and after the mark always totals 40 bytes, so only the mark's place moves.
    // `\x1f` is the last control byte and must fail, while the space and `\x7f` are ordinary
    // characters that must pass.
    for (const char* mark : {"\\\"", "\\\\", "\x1f", "\xc3\xa9", "\x7f", " ", "\xff"}) {
      std::string text = "\"" + std::string(at, 'x') + mark + std::string(40 - at, 'y') + "\"";
      inputs.push_back(text);
      // The key grows along with `at`, which puts the same string at another offset: the mark sits
      // at byte `at + 1` in the bare string but at `2 * at + 5` here, so 3 gives 4 and 11.
      inputs.push_back("{\"" + std::string(at, 'k') + "\":" + text + "}");
    }
    // With no closing quote the scan has to stop at the end of the input, whatever length is left
    // over after its wide steps.
    inputs.push_back("\"" + std::string(at, 'z'));  // no closing quote
  }
  // Objects whose keys come unsorted, twice, escaped, at several depths.
  for (const char* text : {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":1,\"a\":2,\"a\":3}",
                           "[{\"z\":{\"y\":[1,{\"d\":0,\"c\":\"\\u0041\"}],\"x\":null},\"\\u0062\":true,\"a\":[]},{}]",
                           "{\"k\\n\":1,\"k\":2,\"\":3}", "{\"b\":{\"b\":1,\"a\":2},\"a\":{\"d\":[3,2],\"c\":{}}}",
                           " { \"n\" : [ 1.0 , -0 , 1e2 , 0.1e1 , 123456789012345678901234567890 ] } "})
    inputs.emplace_back(text);
  // Numbers and escapes around the forms the copy takes as they stand: the
  // writer's own text, and near misses it must read and write again.
  for (const char* number :
       {"0", "-1", "7", "123456789012345678", "-123456789012345678", "1234567890123456789", "-9223372036854775808",
        "18446744073709551615", "-0", "0.5", "-0.5", "1.5", "123.25", "0.0001", "0.00001", "0.000012", "0.10",
        "1.0", "1.50", "123456789012345.6", "12345678901234.56", "1234567890123456.7", "0.123456789012345",
        "0.1234567890123456", "9007199254740993.5", "1.7976931348623157", "1e5", "1.5e3", "1.5E3", "-0.0", "00.5",
        "1.2.3", "0.30000000000000004", "1234567890123456", "9999999999999999.5"}) {
    // The bare form ends the number at the end of the input; the next two end it at a closing
    // bracket and a closing brace.
    inputs.push_back(number);
    inputs.push_back(std::string("[") + number + "]");
    inputs.push_back(std::string("{\"n\":") + number + "}");
  }
  for (const char* escape : {"\\\"", "\\\\", "\\/", "\\b", "\\t", "\\n", "\\f", "\\r", "\\u0000", "\\u001f",
                             "\\u001F", "\\u0008", "\\u0009", "\\u000a", "\\u000c", "\\u000d", "\\u0020",
                             "\\u007f", "\\u00e9", "\\u0100", "\\u002", "\\u00", "\\", "\\q"}) {
    inputs.push_back(std::string("\"a") + escape + "b\"");
    inputs.push_back(std::string("[\"") + escape + "\xc3\xa9" + escape + "\"]");
  }
  for (const auto& input : inputs) {
    json::Value full;
    // A `Status` that holds a value is a fault. Equal `has_value` results therefore mean that both
    // readers accepted the input or both refused it.
    const json::Status parsed = json::TextReader(input).parse_value(full);
    // Every reading starts with a new reader, since a reader moves through its text and cannot be
    // used for a second pass here.
    json::TextReader checker(input);
    const json::Status checked = checker.check_value();
    ASSERT_EQ(parsed.has_value(), checked.has_value()) << input;
    if (parsed) EXPECT_EQ(parsed->text(), checked->text()) << input;
    for (const bool prechecked : {false, true}) {
      // The flag tells the reader that its text is already known to be valid UTF-8, so it may be
      // set only for inputs that pass this test.
      if (prechecked && !platform::is_valid_utf8(input)) continue;
      // Starting with a bracket already in the buffer shows that the copy appends and leaves
      // earlier content alone.
      std::string copied = "[";
      const json::Status copy = json::TextReader(input, prechecked).copy_compact(copied);
      ASSERT_EQ(parsed.has_value(), copy.has_value()) << input;
      // The copy must match the text written from the full value, so it too has to sort keys, keep
      // the last duplicate and rewrite numbers: `{"b":1,"a":2,"b":3}` becomes `{"a":2,"b":3}`.
      // After a fault only the message is compared, not what was copied.
      if (parsed) EXPECT_EQ(parsed->text(), copy->text()) << input;
      else EXPECT_EQ(copied, "[" + json::to_compact(full)) << input;
    }
    if (!platform::is_valid_utf8(input)) continue;
    json::Value prechecked;
    const json::Status again = json::TextReader(input, true).parse_value(prechecked);
    ASSERT_EQ(parsed.has_value(), again.has_value()) << input;
    if (parsed) EXPECT_EQ(parsed->text(), again->text()) << input;
    else EXPECT_EQ(full, prechecked) << input;
  }
}

// The elements of an array copied as one pass copies them, reading
// the array at `parts` places at once where it is large enough; then the
// array's end and what follows it.
struct ElementsCopy {
  // Holds the elements without the array's brackets, and stays empty when the elements are only
  // checked.
  std::string out;
  std::string status;
};
ElementsCopy copy_elements(const std::string& text, unsigned parts, bool utf8_checked, bool only_check = false) {
  json::TextReader r(text, utf8_checked);
  ElementsCopy c;
  // Stores the outcome of a step and returns true when the reading may go on. Callers stop at the
  // first false, so a later step cannot overwrite the first fault.
  const auto note = [&c](const json::Status& s) {
    c.status = s ? s->text() : "<ok>";
    return !s;
  };
  EXPECT_EQ(r.skip_ws(), '[');
  if (!note(r.enter())) return c;
  r.eat();
  // The reader must stand just past the opening bracket here, which is why `enter` and `eat` come
  // first.
  const json::Status copied = only_check ? r.check_elements(parts) : r.copy_compact_elements(c.out, parts);
  // Runs before the result is looked at, so that `enter` is matched even when the copy has failed.
  r.leave();
  if (!note(copied) || !note(r.end_seq())) return c;
  // Reached only once the array has closed properly, so this reports text left after it, such as a
  // second array.
  note(r.end());
  return c;
}

// Element lines of a large indented array, as the store writes them or
// indented otherwise, each element `i` shaped by `element`.
std::string indented_array(std::size_t bytes, const std::function<std::string(std::size_t)>& element,
                           std::size_t* count = nullptr) {
  std::string text = "[";
  std::size_t i = 0;
  // `bytes` is a lower bound: the loop ends once the text has reached it, and the last element may
  // run past.
  for (; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += "\n    " + element(i);
  }
  if (count) *count = i;
  // This ending is four bytes long, and a caller that cuts it off to put another in its place
  // relies on that length.
  return text + "\n  ]";
}

// No element is already in compact form: keys are unsorted, `k` appears twice, and `2.50`, `-0`,
// `1e2` and the escapes test rewriting. The length varies with `i % 700`, so element starts do not
// fall at regular distances.
std::string message_element(std::size_t i) {
  return "{\n      \"z\": " + std::to_string(i) + ",\n      \"a\": [\n        \"" + std::string(i % 700, 'x') +
         " caf\xc3\xa9 \\u00e9 \\/ \\\"q\\\"\",\n        {\"k\": 1, \"k\": 2.50, \"b\": -0, \"a\": 1e2}\n      ],\n"
         "      \"m\": []\n    }";
}

TEST(JsonParser, ArrayCopiedInPiecesAgreesWithOnePass) {
  // Large enough for two pieces, and for four.
  constexpr std::size_t kTwo = 9u << 19, kFour = 17u << 19;
  std::size_t count = 0;
  // Has to be built first, because it sets `count`, from which the places of the later faults are
  // worked out.
  const std::string plain = indented_array(kTwo, message_element, &count);
  const auto with_at = [](std::size_t at, std::string odd) {
    // The captures are copies because the returned function outlives the parameters. Elements
    // before `at` equal those of `plain`, which went on past that index, so the odd element is
    // always reached.
    return [at, odd](std::size_t i) { return i == at ? odd : message_element(i); };
  };
  // The outer array counts as a level too: 126 brackets inside it make 127 and pass, while 127
  // make 128 and fail. Faults near the end matter because a reader working on a later piece may
  // meet them first, yet the message must be that of one pass.
  const std::vector<std::string> texts = {
      plain,
      indented_array(kFour, message_element),
      // Every line at the elements' own indentation: the places where the
      // text would be cut are inside elements.
      indented_array(kFour,
                     [](std::size_t i) {
                       return "{\n    \"b\": [\n    " + std::to_string(i) + ",\n    \"" + std::string(i % 900, 'y') +
                              "\"\n    ],\n    \"a\": 1\n    }";
                     }),
      // Scalars and nested arrays as elements.
      indented_array(kTwo,
                     [](std::size_t i) {
                       return i % 3 == 0   ? "\"" + std::string(i % 500, 's') + "\""
                              : i % 3 == 1 ? std::string("[\n      1.5,\n      [],\n      {}\n    ]")
                                           : std::string("null");
                     }),
      // Faults early, in the middle, late.
      indented_array(kTwo, with_at(3, "tru")),
      indented_array(kTwo, with_at(count / 2, "{\n      \"n\": 01\n    }")),
      indented_array(kTwo, with_at(count - 20, "{\n      \"s\": \"\\q\"\n    }")),
      indented_array(kTwo, with_at(count - 20, "{\n      \"n\": 1,\n    }")),
      indented_array(kTwo, with_at(count - 30, "\"\xff\"")),
      // Nesting up to the limit and past it, late in the array.
      indented_array(kTwo, with_at(count - 30, std::string(126, '[') + std::string(126, ']'))),
      indented_array(kTwo, with_at(count - 30, std::string(127, '[') + std::string(127, ']'))),
      // A comma before the closing bracket; the text ends inside the array.
      plain.substr(0, plain.size() - 4) + ",\n  ]",
      plain.substr(0, plain.size() - 5000),
      // Text after the array, with lines as its elements' would be.
      plain + ",\n    1",
      plain + plain,
  };
  for (const std::string& text : texts) {
    const bool prechecked = platform::is_valid_utf8(text);
    // One part is the reference for the cut readings below, and is itself compared with a copy of
    // the whole text when it succeeds.
    const ElementsCopy one = copy_elements(text, 1, prechecked);
    if (one.status == "<ok>") {
      std::string whole;
      ASSERT_FALSE(json::TextReader(text, prechecked).copy_compact(whole));
      // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing both texts, which are
      // megabytes long.
      EXPECT_TRUE("[" + one.out + "]" == whole);
    }
    for (const unsigned parts : {2u, 4u}) {
      const ElementsCopy cut = copy_elements(text, parts, prechecked);
      // Status covers the position as well as the kind of fault, so a piece has to report lines
      // and columns counted from the start of the whole text.
      ASSERT_EQ(cut.status, one.status) << parts << " " << text.substr(0, 200);
      if (one.status == "<ok>") EXPECT_TRUE(cut.out == one.out) << parts;
    }
    // Only checking gives the same faults, in one pass and in pieces.
    for (const unsigned parts : {1u, 4u}) EXPECT_EQ(copy_elements(text, parts, prechecked, true).status, one.status);
  }
}

TEST(RecordReader, ObjectAndArrayFormsFromParsedValues) {
  // Missing fields are reported in declared order, so `{}` names `path`. An unknown key is
  // skipped, but an extra array element is refused even though both fields are already filled.
  const std::vector<Case> cases = {
      {"{\"path\":\"p\",\"sha256\":\"s\",\"extra\":[1]}", "<ok>"},
      {"{}", "missing field `path`"},
      {"{\"sha256\":\"s\"}", "missing field `path`"},
      {"{\"path\":\"p\"}", "missing field `sha256`"},
      {"[\"p\",\"s\"]", "<ok>"},
      {"[\"p\"]", "invalid length 1, expected struct PriorRead with 2 elements"},
      {"[]", "invalid length 0, expected struct PriorRead with 2 elements"},
      {"[\"p\",\"s\",\"t\"]", "invalid length 3, expected fewer elements in array"},
      {"\"p\"", "invalid type: string \"p\", expected struct PriorRead"},
      {"null", "invalid type: null, expected struct PriorRead"},
      {"{\"path\":1,\"sha256\":\"s\"}", "invalid type: integer `1`, expected a string"},
      {"{\"path\":null,\"sha256\":\"s\"}", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<PriorRead>(c.input), c.message) << c.input;
}

TEST(RecordReader, TextFormSeesDuplicatesAndPositions) {
  // A duplicate is reported at the end of the repeated key, before its value: the second `"path"`
  // covers columns 13 to 18. A third array element is a syntax fault at its first byte here,
  // column 10, whereas a parsed value gives its length as 3.
  const std::vector<Case> cases = {
      {"{\"path\":\"a\",\"path\":\"b\",\"sha256\":\"c\"}", "duplicate field `path` at line 1 column 18"},
      {"{\"path\":\"a\"}", "missing field `sha256` at line 1 column 12"},
      {"[\"a\"]", "invalid length 1, expected struct PriorRead with 2 elements at line 1 column 5"},
      {"[\"a\",\"b\",\"c\"]", "trailing characters at line 1 column 10"},
      {"\"s\"", "invalid type: string \"s\", expected struct PriorRead at line 1 column 3"},
      {"{\"path\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"path\":\"a\",\"sha256\":\"b\"} x", "trailing characters at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<PriorRead>(c.input), c.message) << c.input;
  // The unknown member stands between the two required ones, so the reader has to pass its whole
  // nested value to find `sha256`.
  auto ok = codec::from_text<PriorRead>("{\"path\":\"src/a.rs\",\"skip\":{\"deep\":[[[]]]},\"sha256\":\"ab\"}");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->path, "src/a.rs");
  EXPECT_EQ(ok->sha256, "ab");
}

// Skipped members go unbounded by default (as serde_json skips them); the
// bounded reader agrees with the parser of the same text on what is too deep.
TEST(RecordReader, SkippedMembersAndTheNestingLimit) {
  // The surrounding object takes one level, so 126 arrays make 127 and fit, and 127 arrays make
  // 128 and are one too deep.
  for (int arrays : {126, 127, 1000}) {
    const std::string text = "{\"path\":\"a\",\"skip\":" + std::string(arrays, '[') + std::string(arrays, ']') +
                             ",\"sha256\":\"b\"}";
    auto parsed = json::parse(text);
    auto bounded = codec::from_text_depth_bounded<PriorRead>(text);
    EXPECT_TRUE(codec::from_text<PriorRead>(text).ok()) << arrays;
    EXPECT_EQ(bounded.ok(), parsed.ok()) << arrays;
    EXPECT_EQ(bounded.ok(), arrays < 127) << arrays;
    if (!bounded) {
      // Only the wording is compared, so the position in the message is left open.
      EXPECT_NE(bounded.message().find("recursion limit exceeded"), std::string::npos) << bounded.message();
    }
  }
}

TEST(RecordReader, StrictRecordsNameTheirKeys) {
  EXPECT_EQ(value_error<One>("{\"a\":\"x\",\"z\":1}"), "unknown field `z`, expected `a`");
  EXPECT_EQ(value_error<Two>("{\"a\":\"x\",\"z\":1}"), "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(value_error<Empty>("{\"z\":1}"), "unknown field `z`, there are no fields");
  EXPECT_EQ(value_error<Gap>("{\"x\":\"1\",\"y\":\"2\",\"z\":3}"), "<ok>");  // lenient record skips it
}

TEST(RecordReader, DefaultsOnlyForAbsentKeysAndTrailingElements) {
  // The parsed value is a temporary that is gone after this statement; the record can be used
  // below because its strings are its own.
  auto gap = codec::from_value<Gap>(json::parse("{\"x\":\"1\",\"y\":\"2\"}").value());
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->d, "dflt");
  // A null counts as present, so the default does not step in and the value is checked as a
  // string.
  EXPECT_EQ(value_error<Gap>("{\"x\":\"1\",\"d\":null,\"y\":\"2\"}"), "invalid type: null, expected a string");
  // The array passes over the defaulted field and fails at the next one.
  EXPECT_EQ(value_error<Gap>("[\"1\"]"), "invalid length 2, expected struct Gap with 3 elements");
  auto arr = codec::from_value<Gap>(json::parse("[\"1\",\"d\",\"2\"]").value());
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->d, "d");
  // An optional field is an element like any other in the array form.
  EXPECT_EQ(value_error<WithOptional>("[]"), "invalid length 0, expected struct WithOptional with 2 elements");
  // The null fills the place of `note`, and `list`, being defaulted and last, may be absent.
  auto opt = codec::from_value<WithOptional>(json::parse("[null]").value());
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->note.has_value());
}

TEST(RecordReader, NumberRanges) {
  // Integer rows lie one past a limit. 2 to the power 63 still fits u64, so it is named as an
  // integer, but 2 to the power 64 has become a double and is printed as `18446744073709552000`.
  // `3.0` stays a floating point value although it prints as `3`. Floats accept the integer 1, and
  // f32 takes `1e300` without a range error.
  const std::vector<Case> cases = {
      {"{\"u8\":256}", "invalid value: integer `256`, expected u8"},
      {"{\"u16\":65536}", "invalid value: integer `65536`, expected u16"},
      {"{\"u32\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"u32\":-1}", "invalid value: integer `-1`, expected u32"},
      {"{\"u32\":2.5}", "invalid type: floating point `2.5`, expected u32"},
      {"{\"u32\":3.0}", "invalid type: floating point `3`, expected u32"},
      {"{\"u64\":18446744073709551616}", "invalid type: floating point `18446744073709552000`, expected u64"},
      {"{\"i32\":2147483648}", "invalid value: integer `2147483648`, expected i32"},
      {"{\"i32\":-2147483649}", "invalid value: integer `-2147483649`, expected i32"},
      {"{\"i64\":9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"i64\":\"1\"}", "invalid type: string \"1\", expected i64"},
      {"{\"f64\":true}", "invalid type: boolean `true`, expected f64"},
      {"{\"u8\":255,\"u16\":65535,\"u32\":4294967295,\"u64\":18446744073709551615,\"i32\":-2147483648,"
       "\"i64\":-9223372036854775808,\"f64\":1,\"f32\":1e300}",
       "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Numbers>(c.input), c.message) << c.input;
}

TEST(RecordReader, EnumerationForms) {
  // A variant without data may be written as a map with one key whose value is null; any other
  // value fails as not being a unit.
  auto front = codec::from_value<Role>(json::parse("{\"front\":null}").value());
  ASSERT_TRUE(front.ok());
  EXPECT_EQ(*front, Role::Front);
  EXPECT_EQ(*codec::from_text<Role>("\"coding\""), Role::Coding);
  const std::vector<Case> value_cases = {
      {"{\"front\":null,\"coding\":null}", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"\"x\"", "unknown variant `x`, expected `front` or `coding`"},
      {"{\"front\":1}", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_error<Role>(c.input), c.message) << c.input;
  EXPECT_EQ(text_error<Role>("\"x\""), "unknown variant `x`, expected `front` or `coding` at line 1 column 3");
  // Writing uses the string form, whichever of the two forms was read.
  EXPECT_EQ(codec::to_compact(Role::Coding), "\"coding\"");
}

TEST(RecordReader, ListsStopAtTheFirstBadElement) {
  using List = std::vector<PriorRead>;
  // The message describes the bad element but not its index, and no partial list is returned.
  EXPECT_EQ(value_error<List>("[{\"path\":\"a\",\"sha256\":\"b\"},42]"),
            "invalid type: integer `42`, expected struct PriorRead");
  EXPECT_EQ(value_error<List>("{}"), "invalid type: map, expected a sequence");
  auto empty = codec::from_value<List>(json::parse("[]").value());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Array and object forms may be mixed within one list, and the unknown `id` is skipped.
  auto msgs = codec::from_value<std::vector<FrontConversationMessage>>(
      json::parse("[[\"user\",\"salut\"],{\"role\":\"assistant\",\"content\":\"bonjour\",\"id\":7}]").value());
  ASSERT_TRUE(msgs.ok()) << msgs.message();
  EXPECT_EQ((*msgs)[0].content, "salut");
  EXPECT_EQ((*msgs)[1].role, "assistant");
  EXPECT_EQ(value_error<std::vector<FrontConversationMessage>>("[[]]"),
            "invalid length 0, expected struct FrontConversationMessage with 2 elements");
}

TEST(ReferenceToken, TrimsOnlyTheSeventeenMarksAtTheEdges) {
  // Together the rows place each of the seventeen marks at an edge. The dot inside `main.rs` stays
  // because trimming stops at the first other character from either side, and a token made only of
  // marks becomes empty.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"(main.rs),", "main.rs"},
      {"...", ""},
      {"src/lib.rs:", "src/lib.rs"},
      {"fichier.txt.", "fichier.txt"},
      {"\xc2\xab" "main.rs" "\xc2\xbb", "\xc2\xab" "main.rs" "\xc2\xbb"},  // guillemets stay
      {"`{[<'\"a\"'>]}`!?;", "a"},
      {"-flag_", "-flag_"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_reference_token(in), out) << in;
  // Asked one by one because the rows above show few of these characters at an edge. The guillemet
  // is passed as one code point, not as its two UTF-8 bytes.
  for (char32_t c : {U'/', U'\\', U'-', U'_', U'*', U'=', U'@', U'#', U'&', U'|', U'~', U' ', U'\u00ab'})
    EXPECT_FALSE(is_reference_edge_punctuation(c));
}

}  // namespace
}  // namespace mvd
