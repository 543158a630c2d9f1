#include "extension/tables_client.h"

#include <gtest/gtest.h>

#include "tests/standins/osqueryd/standin_harness.h"

namespace zarvo::extension {
namespace {

using namespace std::chrono_literals;

class TablesClientTest : public zarvo::testing::StandinDaemonTest {};

TEST_F(TablesClientTest, AQueryThatTimedOutDoesNotBreakTheNextOnes) {
  // The 1500 ms delay is longer than the 1 s timeout given to Open below, so the first query
  // fails. The second uses the same TablesClient and can succeed only over a fresh connection.
  Script(R"({"queries": {"select slow;": {"delay_ms": 1500, "rows": []},
                         "select 1;": {"rows": [{"1": "1"}]}}})");
  ASSERT_TRUE(daemon_.Start());
  auto client = TablesClient::Open(socket_, 1s);
  ASSERT_TRUE(client) << client.error().Message();

  auto slow = (*client)->QueryRaw("select slow;");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("transport error in query"))
      << slow.error().Message();

  auto next = (*client)->QueryRaw("select 1;");
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_EQ(next->rows.size(), 1u);
  EXPECT_EQ(next->rows[0].at("1"), "1");
}

}  // namespace
}  // namespace zarvo::extension
