// A two-variant enumeration for the reader tests, named as the model roles
// are ("front", "coding").
#pragma once

#include <array>
#include <string_view>

#include "records/codec/codec.hpp"

namespace mvd::test {
enum class Role { Front, Coding };
}  // namespace mvd::test

template <>
struct mvd::codec::EnumNames<mvd::test::Role> {
  static constexpr std::array<std::string_view, 2> names = {"front", "coding"};
};
