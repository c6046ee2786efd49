// The user's locale taken for the whole process, as GTK takes it at start,
// given back to "C" at the end of the scope.
#pragma once

#include <clocale>

namespace mvd::test {

class UserLocale {
 public:
  UserLocale() { taken_ = std::setlocale(LC_ALL, "") != nullptr; }
  ~UserLocale() { std::setlocale(LC_ALL, "C"); }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace mvd::test
