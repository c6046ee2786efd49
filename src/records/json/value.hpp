// mvd_records_json (src/records/json/): JSON values, the text reader and the
// writers. Calls only mvd_platform.
//
// json::Value: a generic JSON value. Objects keep one entry per key, sorted
// byte-wise ascending (a later duplicate replaces an earlier one), which is
// also the order in which they are written back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mvd::json {

class Value;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number as the parser holds it: non-negative integers as u64,
// negative ones as i64, everything else (fractions, exponents, integers
// beyond 64 bits) as f64.
class Number {
 public:
  enum class Form : std::uint8_t { PosInt, NegInt, Float };
  Number() = default;
  static Number from_u64(std::uint64_t v) { Number n; n.form_ = Form::PosInt; n.u_ = v; return n; }
  static Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n; n.form_ = Form::NegInt; n.i_ = v; return n;
  }
  static Number from_f64(double v) { Number n; n.form_ = Form::Float; n.f_ = v; return n; }

  Form form() const { return form_; }
  bool is_u64() const { return form_ == Form::PosInt; }
  bool is_i64() const { return form_ == Form::NegInt || (form_ == Form::PosInt && u_ <= INT64_MAX); }
  bool is_f64() const { return form_ == Form::Float; }
  std::uint64_t u64() const { return u_; }
  std::int64_t i64() const { return form_ == Form::NegInt ? i_ : static_cast<std::int64_t>(u_); }
  double f64() const {
    switch (form_) {
      case Form::PosInt: return static_cast<double>(u_);
      case Form::NegInt: return static_cast<double>(i_);
      default: return f_;
    }
  }
  friend bool operator==(const Number& a, const Number& b);

 private:
  Form form_ = Form::PosInt;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

struct Member;

class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces, keeping the keys sorted.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // For the parser: appends in document order, then sorts once.
  void append_unsorted(std::string key, Value value);
  // Appends a member whose value the caller fills in place.
  Value& append_slot(std::string key);
  // Takes members in document order (the parser's exact-size list).
  void adopt_unsorted(std::vector<Member> members);
  void finish_unsorted();

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value();
  Value(std::nullptr_t);  // NOLINT
  Value(bool b);  // NOLINT
  Value(int v);  // NOLINT
  Value(long v);  // NOLINT
  Value(long long v);  // NOLINT
  Value(unsigned v);  // NOLINT
  Value(unsigned long v);  // NOLINT
  Value(unsigned long long v);  // NOLINT
  Value(double v);  // NOLINT
  Value(Number n);  // NOLINT
  Value(const char* s);  // NOLINT
  Value(std::string s);  // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(Array a);  // NOLINT
  Value(Object o);  // NOLINT

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Convenience lookups; nullptr when this is not an object or lacks the key.
  const Value* get(std::string_view key) const;
  // The string under key, or nullptr.
  const std::string* get_string(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, once Member is complete, so that every compiler accepts
// the recursive layout.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(int v) : data_(Number::from_i64(v)) {}
inline Value::Value(long v) : data_(Number::from_i64(v)) {}
inline Value::Value(long long v) : data_(Number::from_i64(v)) {}
inline Value::Value(unsigned v) : data_(Number::from_u64(v)) {}
inline Value::Value(unsigned long v) : data_(Number::from_u64(v)) {}
inline Value::Value(unsigned long long v) : data_(Number::from_u64(v)) {}
inline Value::Value(double v) : data_(Number::from_f64(v)) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

}  // namespace mvd::json
