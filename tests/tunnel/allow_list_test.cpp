/*
 * Runs a table of allow lists against host:port targets, each with targets that must be permitted
 * and refused.
 */
#include "tunnel/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemvo::tunnel {
namespace {

TEST(AllowList, Matching) {
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> permitted;
    std::vector<std::string> refused;
  };
  // An empty list permits everything, even text without a colon. Ports compare as text, so 022 is
  // not 22. A star stands only for a whole host or port, so *.lan matches just itself. Case is
  // ignored for ASCII letters only.
  const std::vector<Case> cases = {
      {{}, {"db:5432", "nocolon", ""}, {}},
      {{"*:*"}, {"db:5432", ":"}, {"localhost"}},
      {{"LocalHost:22"}, {"localhost:22", "LOCALHOST:22"}, {"localhost:2222", "localhost:022"}},
      {{"*:80"}, {"10.0.0.5:80"}, {"10.0.0.5:080"}},
      {{"db:*"}, {"DB:1", "db:"}, {"db2:1"}},
      {{"[::1]:22"}, {"[::1]:22"}, {"::1:22"}},
      {{"::1:22"}, {"::1:22"}, {"[::1]:22"}},
      {{"*.lan:443"}, {"*.lan:443", "*.LAN:443"}, {"a.lan:443"}},
      {{"db"}, {}, {"db:5432", "db"}},
      {{"db", "*:5432"}, {"db:5432"}, {"db:5433"}},
      {{"Ä:1"}, {"Ä:1"}, {"ä:1"}},
      {{"db:5432"}, {"db:5432"}, {"db:53", " db:5432", "db :5432"}},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.permitted) EXPECT_TRUE(target_allowed(c.list, t)) << t;
    for (const auto& t : c.refused) EXPECT_FALSE(target_allowed(c.list, t)) << t;
  }
}

}  // namespace
}  // namespace pemvo::tunnel
