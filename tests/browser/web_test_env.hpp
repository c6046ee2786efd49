// A data folder of its own for one web test (the calling thread's
// override), with the settings and privacy files a test writes into it.
#pragma once

#include <string>

#include "app/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

class WebTestData {
 public:
  WebTestData() : scope_(dir_.path()) {}
  void local_only(bool on) const { dir_.write("privacy.json", on ? R"({"local_only": true})" : R"({"local_only": false})"); }
  void settings(const std::string& json) const { dir_.write("web-search.json", json); }
  std::string settings_text() const { return dir_.read("web-search.json"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedDataDirOverride scope_;
};

}  // namespace mvd::test
