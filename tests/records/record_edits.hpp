// Case tables for strict readers: a valid document, a change made to it, and
// the reader's message that change must give.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"

namespace mvd::test {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The reader's message for a value, or "" when it reads.
template <class T>
std::string value_error(const json::Value& v) {
  auto r = codec::from_value<T>(v);
  return r.ok() ? std::string() : r.message();
}

struct Edit {
  const char* what;
  std::function<void(json::Object&)> apply;
  std::string error;  // "" = reads
};

inline std::function<void(json::Object&)> set(std::string key, std::string value_text) {
  return [=](json::Object& o) { o.set(key, parse_json(value_text)); };
}
// Sets a member of an object member, e.g. capabilities.chat.
inline std::function<void(json::Object&)> set_in(std::string outer, std::string key, std::string value_text) {
  return [=](json::Object& o) { o.find(outer)->as_object().set(key, parse_json(value_text)); };
}
inline std::function<void(json::Object&)> erase(std::vector<std::string> keys) {
  return [=](json::Object& o) {
    for (const auto& k : keys) o.erase(k);
  };
}
inline std::function<void(json::Object&)> erase_in(std::string outer, std::string key) {
  return [=](json::Object& o) { o.find(outer)->as_object().erase(key); };
}

template <class T>
void run_edits(std::string_view base_text, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    json::Value doc = parse_json(base_text);
    e.apply(doc.as_object());
    EXPECT_EQ(value_error<T>(doc), e.error) << e.what;
  }
}

}  // namespace mvd::test
