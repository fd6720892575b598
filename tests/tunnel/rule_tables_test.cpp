#include "tunnel/rule_tables.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace pemvo::tunnel {
namespace {

HttpRule rule(int64_t id, std::string name, std::string service) {
  return HttpRule{.id = id, .name = std::move(name), .path = "", .service = std::move(service),
                  .origin = {}};
}

TEST(RuleTables, ReplacementSortsRulesByTheAllowList) {
  base::log::Capture capture("warn");
  auto tables = new_rule_tables(nullptr);
  const std::vector<std::string> allow = {"127.0.0.1:*"};

  tables->replace({rule(1, "web", "127.0.0.1:80"), rule(2, "db", "db:5432")}, allow);
  EXPECT_EQ(tables->allowed_count(), 1u);
  EXPECT_EQ(tables->allowed_rule(1)->name, "web");
  EXPECT_EQ(tables->refused_target(2), "db:5432");
  EXPECT_FALSE(tables->allowed_rule(2));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.contains(
      "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕 rule=db target=db:5432"));

  // The next list replaces, never merges: rule 2 is now allowed, its refusal
  // is gone, and the later of two rules with one id wins.
  tables->replace({rule(2, "db", "127.0.0.1:5432"), rule(2, "db2", "127.0.0.1:5433")}, allow);
  EXPECT_EQ(tables->allowed_count(), 1u);
  EXPECT_EQ(tables->allowed_rule(2)->name, "db2");
  EXPECT_FALSE(tables->allowed_rule(1));
  EXPECT_FALSE(tables->refused_target(2));

  tables->replace({}, allow);
  EXPECT_EQ(tables->allowed_count(), 0u);
}

TEST(RuleTables, EmptyAllowListLetsEveryRuleThrough) {
  base::log::Capture capture("warn");
  auto tables = new_rule_tables(nullptr);
  tables->replace({rule(1, "a", "db:1"), rule(2, "b", "anything")}, {});
  EXPECT_EQ(tables->allowed_count(), 2u);
  EXPECT_TRUE(capture.lines().empty());
}

// A connection's view keeps the tables it took until they are replaced.
TEST(RuleTables, ViewTakesTheTablesAgainOnlyAfterAReplacement) {
  auto tables = new_rule_tables(nullptr);
  RuleView view;
  EXPECT_TRUE(view.current(*tables).allowed.empty());
  tables->replace({rule(1, "web", "127.0.0.1:80")}, {});
  const RuleSet& first = view.current(*tables);
  EXPECT_EQ(first.allowed.at(1).name, "web");
  EXPECT_EQ(&view.current(*tables), &first);

  tables->replace({rule(1, "web2", "127.0.0.1:81")}, {});
  // Still whole for the request that looked it up.
  EXPECT_EQ(first.allowed.at(1).name, "web");
  EXPECT_EQ(view.current(*tables).allowed.at(1).name, "web2");
}

}  // namespace
}  // namespace pemvo::tunnel
