/*
 * Walks the pointer text one token at a time from the root, undoing the escapes before the token
 * is used as a member name or an array index.
 */
#include "records/json/pointer.hpp"

#include <algorithm>
#include <string>

namespace mvd::json {
namespace {

// The reference token with its escapes undone; false for a bad escape.
bool unescape(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
      continue;
    }
    if (i + 1 == token.size()) return false;
    const char next = token[++i];
    if (next == '0') out += '~';
    else if (next == '1') out += '/';
    else return false;
  }
  return true;
}

const Value* element(const Array& array, std::string_view token) {
  // Nineteen digits at most, since 9999999999999999999 still fits in 64 bits and the sum below
  // can't wrap.
  if (token.empty() || token.size() > 19) return nullptr;
  if (token.size() > 1 && token.front() == '0') return nullptr;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

const Value* pointer(const Value& root, std::string_view pointer_text) {
  if (pointer_text.empty()) return &root;
  if (pointer_text.front() != '/') return nullptr;
  const Value* at = &root;
  std::string token;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(pointer_text.find('/', start), pointer_text.size());
    if (!unescape(pointer_text.substr(start, end - start), token)) return nullptr;
    if (at->is_object()) at = at->as_object().find(token);
    else if (at->is_array()) at = element(at->as_array(), token);
    else return nullptr;
    if (!at) return nullptr;
    // A pointer ending in a slash gets here with one more, empty token: "/a/" looks up the member
    // named "" in "a".
    if (end == pointer_text.size()) return at;
    start = end + 1;
  }
}

// Casting const away is sound because root itself came in as non-const.
Value* pointer(Value& root, std::string_view pointer_text) {
  return const_cast<Value*>(pointer(static_cast<const Value&>(root), pointer_text));
}

}  // namespace mvd::json
