// The record the store tests save: small, ordered by (round, seq), with a
// filler that makes each save write a few kilobytes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd::test {

struct Note {
  std::string text;
  std::uint64_t round = 0;
  std::uint64_t seq = 0;
  std::vector<std::string> lines;

  static constexpr auto json_fields() {
    return codec::record<Note>("Note", codec::field("text", &Note::text), codec::field("round", &Note::round),
                               codec::field("seq", &Note::seq), codec::defaulted("lines", &Note::lines));
  }
  std::tuple<std::uint64_t, std::uint64_t> key() const { return {round, seq}; }
  friend bool operator==(const Note&, const Note&) = default;
};

inline std::string note_text(std::uint64_t round, std::uint64_t seq) {
  return "round " + std::to_string(round) + " seq " + std::to_string(seq);
}

inline Note make_note(std::uint64_t round, std::uint64_t seq, std::size_t filler_lines = 0) {
  Note n{note_text(round, seq), round, seq, {}};
  for (std::size_t i = 0; i < filler_lines; ++i) n.lines.push_back(std::string(120, static_cast<char>('a' + i % 26)));
  return n;
}

}  // namespace mvd::test
