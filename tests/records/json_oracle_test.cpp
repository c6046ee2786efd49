// Differential check against serde_json, whose reader messages, positions
// and float forms are the ones our files and peers were written against.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/prior_read.hpp"
#include "records/test_role.hpp"
#include "support/line_process.hpp"
#include "support/dev_dependency.hpp"

namespace mvd {
namespace {

// Mixes a plain number, an optional text and a list with a default, read under the strict rule.
// The oracle's record for the same modes has to match it, its name included, since serde puts that
// name into some messages.
struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::vector<std::uint64_t> c;
  static constexpr auto json_fields() {
    return codec::strict_record<Strict>("Strict", codec::field("a", &Strict::a), codec::field("b", &Strict::b),
                                        codec::defaulted("c", &Strict::c));
  }
};

using test::Role;

// Equality covers the text as well as the flag, so two refusals agree only when their messages
// match to the letter, positions included.
struct Answer {
  bool ok;
  std::string out;
  bool operator==(const Answer&) const = default;
};

// Lets gtest print both sides of a mismatch readably.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok: " : "err: ") << a.out;
}

// Reads straight from the text into T, so syntax faults and misfits are met in one pass, in the
// order they stand.
template <class T, class Show>
Answer from_text(const std::string& text, Show show) {
  auto r = codec::from_text<T>(text);
  if (!r) return {false, r.message()};
  return {true, show(*r)};
}

// Parses to a json::Value first and builds T from that, which can give another outcome for the
// same text. With serde_json, a repeated "path" is an error when a record is read from text, while
// a value has kept the last one and reads fine.
template <class T, class Show>
Answer from_value(const std::string& text, Show show) {
  auto v = json::parse(text);
  if (!v) return {false, v.message()};
  auto r = codec::from_value<T>(*v);
  if (!r) return {false, r.message()};
  return {true, show(*r)};
}

auto written = [](const auto& v) { return codec::to_compact(v); };
// Joins both members so that a swap or a loss of either changes the answer.
auto prior = [](const PriorRead& p) { return p.path + "|" + p.sha256; };
auto role = [](Role r) { return std::string(r == Role::Front ? "Front" : "Coding"); };

// The mode picks how the text is read and how the result is shown. The names are shared with the
// oracle, so a new mode needs support on both sides. An unknown one comes back as a refusal that
// names it.
Answer ours(const std::string& mode, const std::string& text) {
  if (mode == "value_compact") {
    auto v = json::parse(text);
    return v ? Answer{true, json::to_compact(*v)} : Answer{false, v.message()};
  }
  if (mode == "value_pretty") {
    auto v = json::parse(text);
    return v ? Answer{true, json::to_pretty(*v)} : Answer{false, v.message()};
  }
  if (mode == "value_then_prior_read") return from_value<PriorRead>(text, prior);
  if (mode == "text_prior_read") return from_text<PriorRead>(text, prior);
  if (mode == "text_strict") return from_text<Strict>(text, written);
  if (mode == "value_strict") return from_value<Strict>(text, written);
  if (mode == "text_enum") return from_text<Role>(text, role);
  if (mode == "value_enum") return from_value<Role>(text, role);
  // On this side the same as text_f64; the separate name is for the list of float forms at the
  // end.
  if (mode == "f64_write") return from_text<double>(text, written);
// Adds two modes for one type. `name` must be a string literal, because it is joined to the prefix
// at compile time: "text_" "u8" gives "text_u8".
#define PRIM(T, name)                                                           \
  if (mode == "text_" name) return from_text<T>(text, written);                \
  if (mode == "value_" name) return from_value<T>(text, written);
  PRIM(std::uint8_t, "u8")
  PRIM(std::uint16_t, "u16")
  PRIM(std::uint32_t, "u32")
  PRIM(std::uint64_t, "u64")
  PRIM(std::int32_t, "i32")
  PRIM(std::int64_t, "i64")
  PRIM(float, "f32")
  PRIM(double, "f64")
#undef PRIM
  return {false, "unknown mode " + mode};
}

class SerdeOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = test::serde_oracle_path();
    if (!path) MVD_SKIP_FOR_DEV_DEPENDENCY() << "serde oracle not built (needs cargo); ./dev builds it";
    proc_ = std::make_unique<test::LineProcess>(std::vector<std::string>{*path});
    // A fatal failure in SetUp keeps the test body from running, so theirs() is not reached
    // without a live process.
    ASSERT_TRUE(proc_->running());
  }

  // Asks the oracle one question on one line. The text travels inside a JSON string, so its own
  // line breaks are escaped and cannot split the request; for the same reason it has to be valid
  // UTF-8.
  Answer theirs(const std::string& mode, const std::string& text) {
    std::string req;
    json::Writer w(req, false);
    w.begin_object();
    w.key("mode");
    w.string(mode);
    w.key("text");
    w.string(text);
    w.end_object();
    auto line = proc_->ask(req);
    // A broken exchange becomes a refusal in angle brackets, so it shows up as a mismatch and is
    // not taken for a matching error.
    if (!line) return {false, "<no answer from oracle>"};
    auto v = json::parse(*line);
    if (!v || !v->get("ok") || !v->get_string("out")) return {false, "<bad oracle line> " + *line};
    return {v->get("ok")->as_bool(), *v->get_string("out")};
  }

  void agree(const std::string& mode, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      // Not fatal, so one mismatch does not hide those in the rest of the list.
      EXPECT_EQ(ours(mode, t), theirs(mode, t)) << "mode " << mode << " text " << t;
    }
  }

  std::unique_ptr<test::LineProcess> proc_;
};

// Texts cut off or spoiled at successive points, then escapes and surrogate pairs, number forms
// and whole documents. Limits come with their neighbour: 18446744073709551615 is the largest
// 64-bit unsigned value and the next text is one more. No outcome is listed, as the oracle decides
// it.
const std::vector<std::string> kSyntax = {
    "", " ", "nul", "nulx", "tru", "t", "fals", "x", "[", "[1", "[1,", "[1,]", "[1 2]", "{", "{\"a\"", "{\"a\":",
    "{\"a\":1", "{\"a\":1,", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "\"abc", "\"a\\", "\"\\x\"",
    "\"\\u12\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\udc00\"",
    "\"\\ud83d\\ude00\"", "\"tab\there\"", "\"nul\x01\"", "01", "-", "-x", "1.", "1.x", "1e", "1e+", "1ex", "1.5e3x",
    "[1]x", "{} {}", "1 2", "\n\n  [\n 1,\n  ]", "[\"a\",\n\"b\"\n,]", "1e400", "-1e400", "1e-400", "1e99999999999",
    "0e99999999999", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
    "-9223372036854775809", "-0", "-0.0", "0.1", "123456789012345678901234567890", "[[[[]]]]", "{\"b\":1,\"a\":2}",
    "{\"a\":1,\"a\":2}", "[true,false,null]", "\"\\u00e9\\/\\b\\f\\r\"", "[1.5,2e3,-4.25e-2,1e17,1e-7,7.0,1e16]",
    "{\"x\":[],\"y\":{}}", "[{\"a\":[1,{\"b\":null}]}]", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"", "\x7f",
};

TEST_F(SerdeOracle, GenericParseAndWriteAgree) {
  agree("value_compact", kSyntax);
  agree("value_pretty", kSyntax);
}

// Strings long enough to be scanned several bytes at a time, with the
// byte that ends a run (quote, escape, control, end of text) at every offset
// of such a step; and faults inside containers that already hold members,
// nested ones among them, as the reader keeps those aside until the close.
std::vector<std::string> long_string_and_container_cases() {
  std::vector<std::string> out;
  const std::vector<std::string> stops = {"\"", "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00",
                                          "\x01", "\t", "\\x", "\\u12", "\xc3\xa9", "\\ud800"};
  // Leads of 0 to 17 bytes put the stop at each offset of an 8- or 16-byte step and just beyond
  // it. With 12 stops in three forms and one extra text, that makes 37 cases per lead.
  for (std::size_t lead = 0; lead < 18; ++lead) {
    const std::string run(lead, 'a');
    for (const auto& stop : stops) {
      out.push_back("\"" + run + stop + "bcdefghijklmnopq\"");
      out.push_back("[\"" + run + stop + "\"]");
      // No closing quote is added, so the text ends right after the stop. For the quote itself
      // this is a complete string.
      out.push_back("\"" + run + stop);
    }
    // A two-byte character and two escapes between equal runs, so that later runs start at shifted
    // offsets.
    out.push_back("\"" + run + "\xc3\xa9" + run + "\\\"\\\\\"" + run + "\"");
  }
  for (const char* t : {"[1,[2,[3,4],5],{\"a\":[6,7]},8,", "[1,[2,[3,4],5],{\"a\":[6,7]},8,x]",
                        "[1,[2,[3,4],5],{\"a\":[6,7]},8,]", "[1,[2,[3,4],5],{\"a\":[6,7,}]}]",
                        "{\"b\":{\"y\":1,\"x\":[1,2]},\"a\":{\"z\":2,\"z\":3},\"c\":[{\"q\":1},{\"p\":",
                        "{\"b\":{\"y\":1,\"x\":[1,2]},\"a\":{\"z\":2,\"z\":3},\"c\":[{\"q\":1},{\"p\":2}]}",
                        "{\"b\":{\"y\":1,\"x\":[1,2]},\"a\":{\"z\":2,\"z\":3},\"a\":[{\"q\":1}],\"c\":[]}",
                        "[[1,2],[3,[4,[5,{\"k\":[6,\"s\"]}]]],[],{},[{}],[[]]]",
                        "[{\"a\":1,\"b\":2},{\"a\":1,\"b\":2,},{\"a\":1}]", "{\"a\":[1,2],\"b\":[3,4 5]}"})
    out.push_back(t);
  // Depth up to the limit, with siblings beside the deepest point.
  for (int depth : {126, 127, 128, 129}) {
    // Plain arrays on both sides of serde_json's recursion limit of 128, with two numbers at the
    // deepest point.
    out.push_back(std::string(depth, '[') + "1,2" + std::string(depth, ']'));
    std::string nested;
    // Each round opens an object and an array, so 126 rounds already nest 252 levels. The limit is
    // met while the outer arrays hold a 0 that the reader has set aside.
    for (int i = 0; i < depth; ++i) nested += "{\"k\":[0,";
    nested += "1";
    for (int i = 0; i < depth; ++i) nested += "]}";
    out.push_back(nested);
  }
  return out;
}

TEST_F(SerdeOracle, LongStringsAndNestedContainersAgree) {
  const auto cases = long_string_and_container_cases();
  agree("value_compact", cases);
  agree("value_pretty", cases);
}

// The same texts go through both readings, since a record read from text and one read from a value
// can fail at different points and with different messages.
TEST_F(SerdeOracle, RecordReadsAgreeOnTextAndValue) {
  const std::vector<std::string> records = {
      "{\"path\":\"a\",\"sha256\":\"b\"}", "{\"path\":\"a\",\"sha256\":\"b\",\"x\":[1,{\"y\":2}]}",
      "{\"path\":\"a\",\"path\":\"c\",\"sha256\":\"b\"}", "{}", "{\"sha256\":\"b\"}", "{\"path\":\"a\"}",
      "[\"a\",\"b\"]", "[\"a\"]", "[]", "[\"a\",\"b\",\"c\"]", "\"str\"", "null", "1", "true", "{\"path\":1}",
      "{\"path\":null,\"sha256\":\"b\"}", "  {\"path\" : \"a\" ,\n \"sha256\":\"b\" } ", "{\"path\":\"a\",",
      "{\"path\":\"a\" \"sha256\":\"b\"}", "[\"a\",2]", "{\"path\":\"a\",\"sha256\":\"b\"} x",
      "{\"unk\":[[[[[[1]]]]]],\"path\":\"p\",\"sha256\":\"s\"}", "{\"path\":\"a\",\"sha256\":[1,2]}",
  };
  agree("text_prior_read", records);
  agree("value_then_prior_read", records);
  // Covers unknown members before and after a known one, arrays that are too short or too long,
  // and values just outside a type: 4294967296 is one past 32 bits, 18446744073709551616 one past
  // 64.
  const std::vector<std::string> strict = {
      "{\"a\":1}", "{\"a\":1,\"b\":\"x\",\"c\":[1,2]}", "{\"a\":1,\"z\":2}", "{\"z\":2,\"a\":1}", "{\"b\":null}",
      "[1]", "[1,null]", "[1,\"x\",[3]]", "[1,\"x\",[3],4]", "{\"a\":-1}", "{\"a\":4294967296}", "{\"a\":2.5}",
      "{\"a\":1,\"c\":[18446744073709551616]}", "{\"a\":1,\"c\":[-1]}", "{\"a\":1,\"c\":{}}", "{\"a\":1,\"c\":null}",
      "{\"a\":\"1\"}", "{\"a\":1,\"b\":7}", "{\"a\":1, \"a\":2}", "{\"a\":1,\"c\":[1,]}",
  };
  agree("text_strict", strict);
  agree("value_strict", strict);
}

TEST_F(SerdeOracle, EnumsAgree) {
  // serde takes a variant without data either as its name or as an object with that name and null.
  // The rest are near misses: no member, two members, a payload, an unknown name, and broken
  // syntax inside the object.
  const std::vector<std::string> enums = {
      "\"front\"", "\"coding\"", "\"other\"", "{\"front\":null}", "{\"front\":null,\"coding\":null}", "{}",
      "{\"front\":1}", "{\"nope\":null}", "3", "null", "[\"front\"]", "{\"front\":null", "{\"front\" null}",
      "{\"front\":null x}", "{1:null}", "true",
  };
  agree("text_enum", enums);
  agree("value_enum", enums);
}

TEST_F(SerdeOracle, NumbersAgree) {
  // The whole list is run against each type, so a limit of one is an ordinary value for another:
  // 256 is too large for u8 but fits u16. Strings, null and containers check the wrong-type
  // messages.
  const std::vector<std::string> numbers = {
      "0", "255", "256", "-1", "65535", "65536", "4294967295", "4294967296", "18446744073709551615",
      "18446744073709551616", "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775807",
      "-9223372036854775808", "9223372036854775808", "2.5", "3.0", "1e2", "-0", "\"7\"", "null", "[]", "{}",
      "1e400", "0.30000000000000004", "1e20", "1e21", "123456.789", "1e-7", "5e-324", "1.7976931348623157e308",
  };
  // These names must match the PRIM lines in ours(); one without a line there would answer
  // "unknown mode".
  for (const char* t : {"u8", "u16", "u32", "u64", "i32", "i64", "f32", "f64"}) {
    agree(std::string("text_") + t, numbers);
    agree(std::string("value_") + t, numbers);
  }
  // Long mantissas are left out on purpose: we round them correctly, while
  // the oracle's default float parser may land one unit off.
  agree("f64_write", {"7", "7.5", "0.1", "1e17", "1e16", "1e-7", "0.00001", "0.000001", "1.5e300", "-2.5e-10", "100", "1e15", "12345678901234567", "-0.0", "5e-324"});
}

}  // namespace
}  // namespace mvd
