/*
 * Checks that a small PriorRead record reads from JSON text.
 */
#include <gtest/gtest.h>
#include "records/prior_read.hpp"
TEST(Smoke, ParsesPriorRead) {
  auto r = mvd::codec::from_text<mvd::PriorRead>(R"({"path":"a","sha256":"b"})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->path, "a");
}
