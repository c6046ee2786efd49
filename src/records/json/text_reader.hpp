// TextReader: the byte-level JSON scanner. It reads in the manner of a pull
// parser so that record readers can stream over a text and report faults at
// the exact point they occur; the generic parser (parse.hpp) is built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/fault.hpp"
#include "records/json/value.hpp"

namespace mvd::json {

inline constexpr int kRecursionLimit = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  // `utf8_checked`: the caller has already found the whole text valid UTF-8,
  // so strings are not checked again.
  TextReader(std::string_view text, bool utf8_checked) : text_(text), utf8_checked_(utf8_checked) {}
  // Holds skipped values to the nesting limit too. Off by default: the
  // record readers skip unknown members at any depth, as serde_json does.
  void bound_skipped_depth() { bound_skipped_depth_ = true; }

  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  int next() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }
  // Skips white space; returns the next byte without consuming it (-1 at end).
  int skip_ws();

  // A fault at the last consumed byte, or at the next byte.
  Fault error(std::string_view message) const;
  Fault peek_error(std::string_view message) const;
  // Gives an unpositioned fault the current position.
  Fault fix_position(Fault f) const;
  Status fix_position(Status s) const;

  Status parse_ident(std::string_view rest);
  // After the optional '-' was consumed.
  Status parse_integer(bool positive, Number& out);
  // After the opening quote was consumed.
  Status parse_str(std::string& out);
  Status ignore_value();
  // A generic value (objects sorted, later duplicates win).
  Status parse_value(Value& out);
  // One value read by parse_value's rules, faults included, without keeping it.
  Status check_value();
  // One value read by parse_value's rules and appended to `out` as the
  // compact writer writes what parse_value gives, without building it.
  Status copy_compact(std::string& out);
  // After the '[' of an array was consumed: its elements, each appended to
  // `out` as copy_compact appends it, commas between, up to the closing
  // bracket (left unread). A large indented text is cut at lines that start
  // an element of this array and the pieces are read at once, on up to
  // `parts` threads; when a cut proves not to be such a line, or anything
  // fails, the array is read again in one pass, so the result and any fault
  // are always that pass's.
  Status copy_compact_elements(std::string& out, unsigned parts);
  // The same steps, the elements only checked as check_value checks them.
  Status check_elements(unsigned parts);

  // The structural steps of arrays and objects.
  Status has_next_element(bool& first, bool& has);
  Status has_next_key(bool& first, bool& has);
  Status parse_object_colon();
  Status end_seq();
  Status end_map();
  Status end();

  // Depth accounting for '[' and '{' (the check happens before the bracket
  // is consumed).
  Status enter();
  void leave() { ++remaining_depth_; }

  // "invalid type: <what comes next>, expected <expected>", consuming a
  // scalar as it is described.
  Fault peek_invalid_type(std::string_view expected);

 private:
  Fault at(std::size_t index, std::string_view message) const;
  Status advance_member(int close, std::string_view comma_or_end, std::string_view eof, bool& first, bool& end,
                        int& c);
  Status parse_number_tail(bool positive, std::size_t start, std::uint64_t significand, bool is_float,
                           Number& out);
  Status finish_float(bool positive, std::size_t start, Number& out);
  Status ignore_str();
  template <class Out>
  Status read_str(Out& out);
  // A string read by parse_str's rules without keeping it.
  Status check_str();
  Status walk_value(std::string* out);
  // A string read by parse_str's rules, appended as the writer writes it.
  Status copy_str(std::string& out);
  std::size_t written_escape_at(std::size_t i) const;
  bool copy_written_number(std::string& out);
  // Puts the members of an object copied from `first` in key order, the
  // last of equal keys kept, as an object parsed and written again has them.
  void order_members(std::string& out, std::size_t base);
  // Elements from here as copy_compact_elements appends them, up to the
  // closing bracket or, with a `stop`, up to the element that starts there:
  // `landed` tells whether the pass came to exactly the place asked for.
  // No `out`: only checked.
  Status copy_elements_until(std::string* out, std::size_t stop, bool& landed);
  // The cut reading; false (nothing appended, nothing consumed) when the
  // text cannot be cut or any piece did not come out right.
  bool copy_elements_in_parts(std::string* out, unsigned parts);

  std::string_view text_;
  bool utf8_checked_ = false;
  std::size_t index_ = 0;
  int remaining_depth_ = kRecursionLimit;
  bool bound_skipped_depth_ = false;
  std::string scratch_;
  // Elements and members of the containers being parsed, nested ones above
  // their parents': each container is moved out at its close into a list of
  // exactly its size.
  std::vector<Value> element_stack_;
  std::vector<Member> member_stack_;
  // The members of the objects being copied: the key and where the member's
  // text lies in the output.
  struct CopiedMember {
    std::string_view plain_key;  // the key's own text, when it has no escapes
    std::string decoded_key;     // else the key decoded
    bool escaped = false;
    std::size_t begin = 0, end = 0;
    std::string_view key() const { return escaped ? std::string_view(decoded_key) : plain_key; }
  };
  std::vector<CopiedMember> copied_stack_;
  std::vector<std::size_t> order_;
  std::string reorder_;
};

}  // namespace mvd::json
