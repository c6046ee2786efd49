#include "records/codec/source.hpp"

#include "records/json/text_reader.hpp"
#include "records/json/writer.hpp"

namespace mvd::codec {
namespace {

using json::Kind;
using json::TextReader;

// --- text ---------------------------------------------------------------

class TextSource final : public Source {
 public:
  TextSource(std::string_view text, bool utf8_checked) : r_(text, utf8_checked) {}
  TextReader& reader() { return r_; }

  Status read_string(std::string& out) override {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    if (c == '"') {
      r_.eat();
      return r_.parse_str(out);
    }
    return r_.peek_invalid_type("a string");
  }

  Status read_bool(bool& out) override {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    if (c == 't') {
      r_.eat();
      out = true;
      return r_.parse_ident("rue");
    }
    if (c == 'f') {
      r_.eat();
      out = false;
      return r_.parse_ident("alse");
    }
    return r_.peek_invalid_type("a boolean");
  }

  Status read_number(std::string_view expected, NumberVisitor visit) override {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    Status result;
    json::Number n;
    if (c == '-') {
      r_.eat();
      JSON_TRY(r_.parse_integer(false, n));
      result = visit(n);
    } else if (c >= '0' && c <= '9') {
      JSON_TRY(r_.parse_integer(true, n));
      result = visit(n);
    } else {
      result = r_.peek_invalid_type(expected);
    }
    return r_.fix_position(std::move(result));
  }

  Status read_option(bool& some) override {
    if (r_.skip_ws() == 'n') {
      r_.eat();
      some = false;
      return r_.parse_ident("ull");
    }
    some = true;
    return {};
  }

  class Seq final : public SeqAccess {
   public:
    explicit Seq(TextSource& s) : s_(s) {}
    Status next(bool& has, Source*& element) override {
      JSON_TRY(s_.r_.has_next_element(first_, has));
      element = &s_;
      return {};
    }

   private:
    TextSource& s_;
    bool first_ = true;
  };

  class Map final : public MapAccess {
   public:
    explicit Map(TextSource& s) : s_(s) {}
    Status next_key(bool& has, std::string& key) override {
      JSON_TRY(s_.r_.has_next_key(first_, has));
      if (!has) return {};
      s_.r_.eat();
      return s_.r_.parse_str(key);
    }
    Status value(Source*& source) override {
      JSON_TRY(s_.r_.parse_object_colon());
      source = &s_;
      return {};
    }
    Status skip_value() override {
      JSON_TRY(s_.r_.parse_object_colon());
      return s_.r_.ignore_value();
    }

   private:
    TextSource& s_;
    bool first_ = true;
  };

  // After the opening bracket was peeked. The closing bracket is read even
  // after a failure, as the position of the reported fault depends on it.
  Status visit_array(SeqVisitor visit) {
    JSON_TRY(r_.enter());
    r_.eat();
    Seq seq(*this);
    Status inner = visit(seq);
    r_.leave();
    Status closing = r_.end_seq();
    return inner ? std::move(inner) : std::move(closing);
  }

  Status read_seq(SeqVisitor visit) override {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    Status result;
    if (c == '[') {
      result = visit_array(visit);
    } else {
      result = r_.peek_invalid_type("a sequence");
    }
    return r_.fix_position(std::move(result));
  }

  Status read_struct(std::string_view expecting, MapVisitor map, SeqVisitor seq) override {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    Status result;
    if (c == '[') {
      result = visit_array(seq);
    } else if (c == '{') {
      JSON_TRY(r_.enter());
      r_.eat();
      Map access(*this);
      Status inner = map(access);
      r_.leave();
      Status closing = r_.end_map();
      result = inner ? std::move(inner) : std::move(closing);
    } else {
      result = r_.peek_invalid_type(expecting);
    }
    return r_.fix_position(std::move(result));
  }

  Status variant_name(std::span<const std::string_view> names, std::size_t& index) {
    int c = r_.skip_ws();
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    Status result;
    if (c == '"') {
      r_.eat();
      std::string name;
      JSON_TRY(r_.parse_str(name));
      result = lookup(names, name, index);
    } else {
      result = r_.peek_invalid_type("variant identifier");
    }
    return r_.fix_position(std::move(result));
  }

  static Status lookup(std::span<const std::string_view> names, std::string_view name, std::size_t& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return json::custom_fault(json::unknown_variant(name, names));
  }

  Status read_enum(std::span<const std::string_view> names, std::size_t& index) override {
    int c = r_.skip_ws();
    if (c == '"') return variant_name(names, index);
    if (c < 0) return r_.peek_error("EOF while parsing a value");
    if (c != '{') return r_.peek_error("expected value");
    JSON_TRY(r_.enter());
    r_.eat();
    Status inner = [&]() -> Status {
      JSON_TRY(variant_name(names, index));
      JSON_TRY(r_.parse_object_colon());
      int d = r_.skip_ws();
      if (d < 0) return r_.peek_error("EOF while parsing a value");
      if (d == 'n') {
        r_.eat();
        return r_.parse_ident("ull");
      }
      return r_.peek_invalid_type("unit");
    }();
    r_.leave();
    JSON_TRY(inner);
    int e = r_.skip_ws();
    if (e == '}') {
      r_.eat();
      return {};
    }
    if (e < 0) return r_.error("EOF while parsing an object");
    return r_.error("expected value");
  }

  Status read_any(json::Value& out) override { return r_.parse_value(out); }
  Status skip_any() override { return r_.check_value(); }
  Status copy_compact(std::string& out) override { return r_.copy_compact(out); }
  Status copy_compact_items(std::string& out, unsigned parts) override {
    return read_seq([&](SeqAccess&) { return r_.copy_compact_elements(out, parts); });
  }
  Status skip_items(unsigned parts) override {
    return read_seq([&](SeqAccess&) { return r_.check_elements(parts); });
  }

  Status visit_value(ValueVisitor visit) override {
    json::Value v;
    JSON_TRY(r_.parse_value(v));
    return r_.fix_position(visit(v));
  }

 private:
  TextReader r_;
};

// --- parsed value -------------------------------------------------------

std::string unexpected(const json::Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return json::describe_number(v.as_number());
    case Kind::String: return json::describe_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "";
}

Status type_fault(const json::Value& v, std::string_view expected) {
  return json::custom_fault(json::invalid_type(unexpected(v), expected));
}

class ValueSeq;
class ValueMap;

class ValueSource final : public Source {
 public:
  ValueSource() = default;
  explicit ValueSource(const json::Value* v) : v_(v) {}
  void reset(const json::Value* v) { v_ = v; }

  Status read_string(std::string& out) override {
    if (!v_->is_string()) return type_fault(*v_, "a string");
    out = v_->as_string();
    return {};
  }
  Status read_bool(bool& out) override {
    if (!v_->is_bool()) return type_fault(*v_, "a boolean");
    out = v_->as_bool();
    return {};
  }
  Status read_number(std::string_view expected, NumberVisitor visit) override {
    if (!v_->is_number()) return type_fault(*v_, expected);
    return visit(v_->as_number());
  }
  Status read_option(bool& some) override {
    some = !v_->is_null();
    return {};
  }

  Status visit_array(SeqVisitor visit);

  Status read_seq(SeqVisitor visit) override {
    if (!v_->is_array()) return type_fault(*v_, "a sequence");
    return visit_array(visit);
  }

  Status read_struct(std::string_view expecting, MapVisitor map, SeqVisitor seq) override;

  Status read_enum(std::span<const std::string_view> names, std::size_t& index) override {
    const std::string* name = nullptr;
    const json::Value* payload = nullptr;
    if (v_->is_string()) {
      name = &v_->as_string();
    } else if (v_->is_object()) {
      const auto& o = v_->as_object();
      if (o.size() != 1) return json::custom_fault(json::invalid_value("map", "map with a single key"));
      name = &o.begin()->key;
      payload = &o.begin()->value;
    } else {
      return type_fault(*v_, "string or map");
    }
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        index = i;
        found = true;
        break;
      }
    }
    if (!found) return json::custom_fault(json::unknown_variant(*name, names));
    if (payload && !payload->is_null()) return type_fault(*payload, "unit");
    return {};
  }

  Status read_any(json::Value& out) override {
    out = *v_;
    return {};
  }
  Status skip_any() override { return {}; }
  Status copy_compact(std::string& out) override {
    json::Writer(out, false).value(*v_);
    return {};
  }
  Status visit_value(ValueVisitor visit) override { return visit(*v_); }

 private:
  const json::Value* v_ = nullptr;
};

class ValueSeq final : public SeqAccess {
 public:
  explicit ValueSeq(const json::Array& a) : a_(a) {}
  Status next(bool& has, Source*& element) override {
    has = i_ < a_.size();
    if (has) {
      current_.reset(&a_[i_++]);
      element = &current_;
    }
    return {};
  }
  std::size_t remaining() const { return a_.size() - i_; }

 private:
  const json::Array& a_;
  std::size_t i_ = 0;
  ValueSource current_;
};

class ValueMap final : public MapAccess {
 public:
  explicit ValueMap(const json::Object& o) : it_(o.begin()), end_(o.end()) {}
  Status next_key(bool& has, std::string& key) override {
    has = it_ != end_;
    if (has) {
      key = it_->key;
      current_.reset(&it_->value);
      ++it_;
    }
    return {};
  }
  Status value(Source*& source) override {
    source = &current_;
    return {};
  }
  Status skip_value() override { return {}; }

 private:
  json::Object::const_iterator it_, end_;
  ValueSource current_;
};


Status ValueSource::visit_array(SeqVisitor visit) {
  ValueSeq seq(v_->as_array());
  JSON_TRY(visit(seq));
  if (seq.remaining() != 0)
    return json::custom_fault(json::invalid_length(v_->as_array().size(), "fewer elements in array"));
  return {};
}

Status ValueSource::read_struct(std::string_view expecting, MapVisitor map, SeqVisitor seq) {
  if (v_->is_array()) return visit_array(seq);
  if (v_->is_object()) {
    ValueMap access(v_->as_object());
    return map(access);
  }
  return type_fault(*v_, expecting);
}

}  // namespace

Status Source::copy_compact_items(std::string& out, unsigned) {
  return read_seq([&](SeqAccess& seq) -> Status {
    for (bool first = true;; first = false) {
      bool has = false;
      Source* element = nullptr;
      JSON_TRY(seq.next(has, element));
      if (!has) return {};
      if (!first) out += ',';
      JSON_TRY(element->copy_compact(out));
    }
  });
}

Status Source::skip_items(unsigned) {
  return read_seq([&](SeqAccess& seq) -> Status {
    for (;;) {
      bool has = false;
      Source* element = nullptr;
      JSON_TRY(seq.next(has, element));
      if (!has) return {};
      JSON_TRY(element->skip_any());
    }
  });
}

Status read_text(std::string_view text, FunctionRef<Status(Source&)> read, bool utf8_checked) {
  TextSource source(text, utf8_checked);
  JSON_TRY(read(source));
  return source.reader().end();
}

Status read_text_depth_bounded(std::string_view text, FunctionRef<Status(Source&)> read) {
  TextSource source(text, false);
  source.reader().bound_skipped_depth();
  JSON_TRY(read(source));
  return source.reader().end();
}

Status read_value(const json::Value& value, FunctionRef<Status(Source&)> read) {
  ValueSource source(&value);
  return read(source);
}

}  // namespace mvd::codec
