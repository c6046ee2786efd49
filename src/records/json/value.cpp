/*
 * Compares JSON numbers and keeps an object's members in one vector ordered by key, so lookups,
 * inserts and erases are binary searches. A parser can instead append members in document order,
 * but finish_unsorted must then run before any lookup, since lower_bound relies on the order.
 * Value's getters turn a wrong kind or a missing key into nullptr.
 */
#include "records/json/value.hpp"

#include <algorithm>

namespace mvd::json {

// The form counts too: integer 1 and float 1.0 differ, while from_i64(5) equals from_u64(5)
// because from_i64 stores non-negative values as PosInt.
bool operator==(const Number& a, const Number& b) {
  if (a.form_ != b.form_) return false;
  switch (a.form_) {
    case Number::Form::PosInt: return a.u_ == b.u_;
    case Number::Form::NegInt: return a.i_ == b.i_;
    default: return a.f_ == b.f_;
  }
}

namespace {
struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const { return std::string_view(m.key) < k; }
};
}  // namespace

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.key, m.value);
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// The returned reference, like the pointers from find, lasts only until a member is next inserted
// or erased, since that shifts or reallocates the vector.
Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

void Object::append_unsorted(std::string key, Value value) {
  append_slot(std::move(key)) = std::move(value);
}

Value& Object::append_slot(std::string key) {
  // Most objects are small: one allocation covers them.
  if (members_.capacity() == 0) members_.reserve(8);
  members_.push_back(Member{std::move(key), Value()});
  return members_.back().value;
}

void Object::adopt_unsorted(std::vector<Member> members) { members_ = std::move(members); }

// Sorts by key; of equal keys the one written last wins.
void Object::finish_unsorted() {
  const std::size_t n = members_.size();
  if (n < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    // Strict less-than, so equal neighbours also count as unsorted and reach the merging step
    // below.
    if (!(members_[i - 1].key < members_[i].key)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (n <= 32) {
    // Insertion sort in place: stable, and no buffer for the common case.
    for (std::size_t i = 1; i < n; ++i) {
      if (!by_key(members_[i], members_[i - 1])) continue;
      Member m = std::move(members_[i]);
      std::size_t j = i;
      while (j > 0 && by_key(m, members_[j - 1])) {
        members_[j] = std::move(members_[j - 1]);
        --j;
      }
      members_[j] = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), by_key);
  }
  // Both sorts are stable, so equal keys still stand in document order and overwriting the kept
  // value leaves the last one: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (out > 0 && members_[out - 1].key == members_[i].key) {
      members_[out - 1].value = std::move(members_[i].value);
    } else {
      if (out != i) members_[out] = std::move(members_[i]);
      ++out;
    }
  }
  members_.resize(out);
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// as_object would throw on another kind, hence the check first.
const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = get(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace mvd::json
