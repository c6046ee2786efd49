#include "records/json/value.hpp"

#include <algorithm>

namespace mvd::json {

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
  members_.push_back(Member{std::move(key), std::move(value)});
}

// Sorts by key; of equal keys the one written last wins.
void Object::finish_unsorted() {
  if (members_.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < members_.size(); ++i) {
    if (!(members_[i - 1].key < members_[i].key)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> unique;
  unique.reserve(members_.size());
  for (auto& m : members_) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  members_ = std::move(unique);
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = get(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace mvd::json
