/*
 * Pins the JSON written for compose service rows, singly and as a list. The expected texts are
 * spelled out in full, so a change in member order, escaping or empty values fails here; one row
 * is also read back through the codec to show that nothing is lost.
 */
#include "records/compose_service_row.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvd {
namespace {

ComposeServiceRow web_row() {
  return ComposeServiceRow{"web", "app-web-1", "running", "healthy", {{"80", "8080"}, {"443", "8443"}}, "nginx:1.25"};
}

TEST(ComposeServiceRow, MembersInTheirOrder) {
  EXPECT_EQ(compose_service_row_json(web_row()),
            R"({"service":"web","container":"app-web-1","state":"running","health":"healthy",)"
            R"("ports":[{"container":"80","published":"8080"},{"container":"443","published":"8443"}],)"
            R"("image":"nginx:1.25"})");
}

// An empty health and an empty port list are written as "" and [], so a reader finds the same six
// members in each row.
TEST(ComposeServiceRow, NoPortsIsAnEmptyArrayBeforeTheImage) {
  ComposeServiceRow row{"db", "app-db-1", "exited", "", {}, "postgres:16"};
  EXPECT_EQ(compose_service_row_json(row),
            R"({"service":"db","container":"app-db-1","state":"exited","health":"","ports":[],"image":"postgres:16"})");
}

TEST(ComposeServiceRow, TextsAreEscapedAndTheOrderHolds) {
  ComposeServiceRow row{"we\"b\\1", "c\n1", "running", "", {{"80/tcp", "0.0.0.0:80"}}, "img"};
  const std::string text = compose_service_row_json(row);
  EXPECT_EQ(text, R"({"service":"we\"b\\1","container":"c\n1","state":"running","health":"",)"
                  R"("ports":[{"container":"80/tcp","published":"0.0.0.0:80"}],"image":"img"})");
  // The text reads back to the same row.
  auto back = codec::from_text<ComposeServiceRow>(text);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, row);
}

// The order db, web, cache is not alphabetical, so sorting by service would show. The list must
// hold exactly the single-row texts, joined by commas without spaces.
TEST(ComposeServiceRow, AListKeepsItsOrder) {
  ComposeServiceRow db{"db", "app-db-1", "running", "starting", {}, "postgres:16"};
  ComposeServiceRow cache{"cache", "app-cache-1", "running", "", {{"6379", ""}}, "redis:7"};
  EXPECT_EQ(compose_service_rows_json({}), "[]");
  EXPECT_EQ(compose_service_rows_json({db, web_row(), cache}),
            "[" + compose_service_row_json(db) + "," + compose_service_row_json(web_row()) + "," +
                compose_service_row_json(cache) + "]");
}

}  // namespace
}  // namespace mvd
