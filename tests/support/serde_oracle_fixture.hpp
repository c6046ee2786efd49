// A test fixture speaking to the serde_json oracle: each case is read by our
// reader and by serde_json from the same text, and both answers (the record
// written back compactly, or the error text) must match.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dev_dependency.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"

namespace mvd::test {

struct OracleAnswer {
  bool ok;
  std::string out;
  bool operator==(const OracleAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const OracleAnswer& a) {
  return os << (a.ok ? "ok: " : "err: ") << a.out;
}

class SerdeOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = serde_oracle_path();
    if (!path) MVD_SKIP_FOR_DEV_DEPENDENCY() << "serde oracle not built (needs cargo); ./dev builds it";
    proc_ = std::make_unique<LineProcess>(std::vector<std::string>{*path});
    ASSERT_TRUE(proc_->running());
  }

 public:
  OracleAnswer theirs(const std::string& mode, const std::string& text) {
    std::string req;
    json::Writer w(req, false);
    w.begin_object();
    w.key("mode");
    w.string(mode);
    w.key("text");
    w.string(text);
    w.end_object();
    auto line = proc_->ask(req);
    if (!line) return {false, "<no answer from oracle>"};
    auto v = json::parse(*line);
    if (!v || !v->get("ok") || !v->get_string("out")) return {false, "<bad oracle line> " + *line};
    return {v->get("ok")->as_bool(), *v->get_string("out")};
  }

 private:
  std::unique_ptr<LineProcess> proc_;
};

// A case pins the start of the expected answer too, so that a change on both
// sides at once cannot pass unnoticed.
struct OracleCase {
  std::string text;
  std::string expect;  // "ok: ..." or "err: ..." prefix
};

template <class Ours>
void expect_agreement(SerdeOracleTest& t, const std::string& mode, const std::vector<OracleCase>& cases, Ours ours) {
  for (const auto& c : cases) {
    const OracleAnswer mine = ours(c.text);
    EXPECT_EQ(mine, t.theirs(mode, c.text)) << c.text;
    std::ostringstream shown;
    shown << mine;
    EXPECT_EQ(shown.str().rfind(c.expect, 0), 0u) << c.text << "\n  gave " << shown.str();
  }
}

}  // namespace mvd::test
