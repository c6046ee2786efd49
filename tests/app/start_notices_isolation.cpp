// Each test of this executable starts with no start notices: a notice one
// test's start reported (a backup's recovery, a journal kept) is not
// another test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/start_notices.hpp"
#include "support/reset_between_tests.hpp"

namespace mvd {
namespace {

const test::ResetBetweenTests<clear_start_notices_for_tests> kFreshStartNotices;

// The two run in this order in one process: the first leaves a notice that
// the second must not find.
TEST(StartNoticesIsolation, ATestsStartReportsItsNotice) {
  report_start_notice("Restauration interrompue : l'état précédent a été rétabli.");
  EXPECT_EQ(start_notices(), std::vector<std::string>{"Restauration interrompue : l'état précédent a été rétabli."});
}

TEST(StartNoticesIsolation, TheNextTestFindsNone) { EXPECT_EQ(start_notices(), std::vector<std::string>{}); }

}  // namespace
}  // namespace mvd
