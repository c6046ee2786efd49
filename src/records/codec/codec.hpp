// mvd_records_codec (src/records/codec/): the record codec kit: fields
// declared once, readers and writers made from them. Calls mvd_records_json
// and mvd_platform.
//
// The record codec kit. A record declares its fields once:
//
//   struct PriorRead {
//     std::string path;
//     std::string sha256;
//     static constexpr auto json_fields() {
//       return codec::record<PriorRead>("PriorRead",
//           codec::field("path", &PriorRead::path),
//           codec::field("sha256", &PriorRead::sha256));
//     }
//   };
//
// and gets from it the object reader (duplicate, missing and, for strict
// records, unknown fields), the array-form reader, and both writers in
// declared order. Enumerations declare their names once in EnumNames<E>.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/source.hpp"
#include "records/json/number_format.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd::codec {

// Required: the key must be there. Optional: absent gives none. Defaulted:
// absent takes the default. RequiredNullable: the key must be there, and
// null gives none (object and array forms alike).
enum class Presence : std::uint8_t { Required, Optional, Defaulted, RequiredNullable };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  Presence presence = Presence::Required;
  M (*make_default)() = nullptr;  // nullptr: value-initialised
  bool omit_empty = false;        // writers leave the key out when empty/none

  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
};

// A field whose absence is an error (or none, for std::optional members).
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// A std::optional field whose key must be present; null means none.
template <class R, class M>
constexpr Field<R, M> nullable(std::string_view key, M R::*member) {
  static_assert(is_optional<M>::value, "nullable fields hold a std::optional");
  return Field<R, M>{key, member, Presence::RequiredNullable};
}

// A field that takes a default when its key is absent (or, in the array
// form, when the array ends before it).
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member, M (*make)() = nullptr) {
  return Field<R, M>{key, member, Presence::Defaulted, make};
}

template <class R, class... F>
struct RecordDesc {
  std::string_view name;
  bool strict;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
  static constexpr std::size_t size = sizeof...(F);
};

// Unknown keys are skipped.
template <class R, class... F>
constexpr RecordDesc<R, F...> record(std::string_view name, F... fields) {
  return RecordDesc<R, F...>{name, false, std::tuple<F...>(fields...), {fields.key...}};
}
// Unknown keys are refused.
template <class R, class... F>
constexpr RecordDesc<R, F...> strict_record(std::string_view name, F... fields) {
  return RecordDesc<R, F...>{name, true, std::tuple<F...>(fields...), {fields.key...}};
}

// Specialise with `static constexpr std::array<std::string_view, N> names`,
// in the order of the enumerators (0, 1, 2, ...).
template <class E>
struct EnumNames;

template <class T>
concept Record = requires { T::json_fields(); };
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <class T, class = void>
struct Codec;

template <class T>
Status read(Source& src, T& out) {
  return Codec<T>::read(src, out);
}
template <class T>
void write(json::Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// --- scalars -------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Status read(Source& s, std::string& out) { return s.read_string(out); }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static Status read(Source& s, bool& out) { return s.read_bool(out); }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Status read(Source& s, T& out) {
    return s.read_number(int_name<T>(), [&](const json::Number& n) -> Status {
      using L = std::numeric_limits<T>;
      switch (n.form()) {
        case json::Number::Form::PosInt:
          if (n.u64() <= static_cast<std::uint64_t>(L::max())) {
            out = static_cast<T>(n.u64());
            return {};
          }
          break;
        case json::Number::Form::NegInt:
          if constexpr (std::is_signed_v<T>) {
            if (n.i64() >= static_cast<std::int64_t>(L::min())) {
              out = static_cast<T>(n.i64());
              return {};
            }
          }
          break;
        case json::Number::Form::Float:
          return json::custom_fault(json::invalid_type(json::describe_number(n), int_name<T>()));
      }
      return json::custom_fault(json::invalid_value(json::describe_number(n), int_name<T>()));
    });
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct Codec<double> {
  static Status read(Source& s, double& out) {
    return s.read_number("f64", [&](const json::Number& n) -> Status {
      out = n.f64();
      return {};
    });
  }
  static void write(json::Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static Status read(Source& s, float& out) {
    return s.read_number("f32", [&](const json::Number& n) -> Status {
      out = static_cast<float>(n.f64());
      return {};
    });
  }
  static void write(json::Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<json::Value> {
  static Status read(Source& s, json::Value& out) { return s.read_any(out); }
  static void write(json::Writer& w, const json::Value& v) { w.value(v); }
};

// --- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Source& s, std::optional<T>& out) {
    bool some = false;
    JSON_TRY(s.read_option(some));
    if (!some) {
      out.reset();
      return {};
    }
    T v{};
    JSON_TRY(Codec<T>::read(s, v));
    out = std::move(v);
    return {};
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Source& s, std::vector<T>& out) {
    out.clear();
    return s.read_seq([&](SeqAccess& seq) -> Status {
      for (;;) {
        bool has = false;
        Source* element = nullptr;
        JSON_TRY(seq.next(has, element));
        if (!has) return {};
        out.emplace_back();
        JSON_TRY(Codec<T>::read(*element, out.back()));
      }
    });
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

// Text-keyed maps, kept sorted by key. A key given twice is refused, as a
// record's field is; the array form is not a map.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(Source& s, std::map<std::string, T>& out) {
    out.clear();
    auto map_visit = [&](MapAccess& map) -> Status {
      std::string key;
      for (;;) {
        bool has = false;
        JSON_TRY(map.next_key(has, key));
        if (!has) return {};
        if (out.contains(key)) return json::custom_fault(json::duplicate_field(key));
        Source* vs = nullptr;
        JSON_TRY(map.value(vs));
        JSON_TRY(Codec<T>::read(*vs, out[key]));
      }
    };
    auto seq_visit = [](SeqAccess&) -> Status { return json::custom_fault(json::invalid_type("sequence", "a map")); };
    return s.read_struct("a map", map_visit, seq_visit);
  }
  static void write(json::Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

// --- enumerations ------------------------------------------------------------

template <class E>
struct Codec<E, std::enable_if_t<NamedEnum<E>>> {
  static Status read(Source& s, E& out) {
    std::size_t index = 0;
    JSON_TRY(s.read_enum(EnumNames<E>::names, index));
    out = static_cast<E>(index);
    return {};
  }
  static void write(json::Writer& w, E v) { w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

template <NamedEnum E>
constexpr std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// --- records -----------------------------------------------------------------

namespace detail {

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class F>
void apply_default(const F& f, typename F::record_type& out) {
  if (f.make_default) out.*(f.member) = f.make_default();
  else out.*(f.member) = typename F::member_type{};
}

template <class Tuple, class Fn, std::size_t... I>
Status visit_field(const Tuple& t, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  Status s;
  (void)((I == index ? (s = fn(std::get<I>(t)), true) : false) || ...);
  return s;
}

template <class Desc>
const std::string& expecting_text(const Desc& d) {
  static const std::string text = "struct " + std::string(d.name);
  return text;
}
template <class Desc>
const std::string& expecting_len_text(const Desc& d) {
  static const std::string text = [&] {
    std::string t = "struct " + std::string(d.name) + " with ";
    json::append_u64(t, Desc::size);
    return t + (Desc::size == 1 ? " element" : " elements");
  }();
  return text;
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static Status read(Source& s, R& out) {
    static constexpr auto d = R::json_fields();
    using Desc = std::remove_cv_t<decltype(d)>;
    constexpr std::size_t N = Desc::size;
    auto seq = std::make_index_sequence<N>{};

    auto map_visit = [&](MapAccess& map) -> Status {
      std::array<bool, N> seen{};
      std::string key;
      for (;;) {
        bool has = false;
        JSON_TRY(map.next_key(has, key));
        if (!has) break;
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
          if (d.keys[i] == key) {
            index = i;
            break;
          }
        }
        if (index == N) {
          if (d.strict) return json::custom_fault(json::unknown_field(key, d.keys));
          JSON_TRY(map.skip_value());
          continue;
        }
        if (seen[index]) return json::custom_fault(json::duplicate_field(key));
        seen[index] = true;
        Source* vs = nullptr;
        JSON_TRY(map.value(vs));
        JSON_TRY(detail::visit_field(d.fields, index, [&](const auto& f) { return codec::read(*vs, out.*(f.member)); }, seq));
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (seen[i]) continue;
        JSON_TRY(detail::visit_field(d.fields, i, [&](const auto& f) -> Status {
          switch (f.presence) {
            case Presence::Optional: return {};
            case Presence::Defaulted: detail::apply_default(f, out); return {};
            case Presence::Required:
            case Presence::RequiredNullable: break;
          }
          return json::custom_fault(json::missing_field(f.key));
        }, seq));
      }
      return {};
    };

    auto seq_visit = [&](SeqAccess& access) -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        bool has = false;
        Source* element = nullptr;
        JSON_TRY(access.next(has, element));
        JSON_TRY(detail::visit_field(d.fields, i, [&](const auto& f) -> Status {
          if (has) return codec::read(*element, out.*(f.member));
          if (f.presence == Presence::Defaulted) {
            detail::apply_default(f, out);
            return {};
          }
          return json::custom_fault(json::invalid_length(i, detail::expecting_len_text(d)));
        }, seq));
      }
      return {};
    };

    return s.read_struct(detail::expecting_text(d), map_visit, seq_visit);
  }

  static void write(json::Writer& w, const R& v) {
    static constexpr auto d = R::json_fields();
    w.begin_object();
    std::apply([&](const auto&... f) {
      (([&] {
         const auto& member = v.*(f.member);
         if (f.omit_empty && detail::is_empty_value(member)) return;
         w.key(f.key);
         codec::write(w, member);
       }()),
       ...);
    }, d.fields);
    w.end_object();
  }
};

// --- entry points --------------------------------------------------------------

// Reads T from a parsed value; messages carry no position.
template <class T>
Result<T> from_value(const json::Value& v) {
  T out{};
  if (Status s = read_value(v, [&](Source& src) { return codec::read(src, out); })) return Error(s->text());
  return out;
}

// Reads T from JSON text; messages end with " at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
  T out{};
  if (Status s = read_text(text, [&](Source& src) { return codec::read(src, out); })) return Error(s->text());
  return out;
}

// from_text holding skipped members to the nesting limit as well.
template <class T>
Result<T> from_text_depth_bounded(std::string_view text) {
  T out{};
  if (Status s = read_text_depth_bounded(text, [&](Source& src) { return codec::read(src, out); }))
    return Error(s->text());
  return out;
}

// from_text for a text the caller has already found valid UTF-8: the same
// result, without checking each string again.
template <class T>
Result<T> from_valid_utf8_text(std::string_view text) {
  T out{};
  if (Status s = read_text(text, [&](Source& src) { return codec::read(src, out); }, true)) return Error(s->text());
  return out;
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  json::Writer w(out, false);
  codec::write(w, v);
  return out;
}

template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  json::Writer w(out, true);
  codec::write(w, v);
  return out;
}

// A record as a generic value (keys then sorted, as generic values are).
template <class T>
json::Value to_value(const T& v) {
  json::Value out;
  (void)json::parse_into(to_compact(v), out);
  return out;
}

}  // namespace mvd::codec
