// One line of a change's review: its kind and its text. Shown in the review
// of a change set and inside the candidate files of a task result.
#pragma once

#include <string>

#include "records/codec/codec.hpp"

namespace mvd {

struct ReviewLine {
  std::string kind;
  std::string text;

  friend bool operator==(const ReviewLine&, const ReviewLine&) = default;

  static constexpr auto json_fields() {
    return codec::record<ReviewLine>("ReviewLine", codec::field("kind", &ReviewLine::kind),
                                     codec::field("text", &ReviewLine::text));
  }
};

}  // namespace mvd
