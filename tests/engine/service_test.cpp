// The engine as the supervised accounts' service: whom it takes reports from,
// and how many.
#include "engine/service.h"

#include <gtest/gtest.h>

#include "engine/reports/report_rate.h"

namespace lumarkin::filter {
namespace {

TEST(Service, SupervisedUidsOfTheList) {
  EXPECT_EQ(
      ParseSupervisedUids("# list\nservice 998\nuid 1001\n uid 1002 \nuid x\nuids 7\nuid -3\n"),
      (std::set<uid_t>{1001, 1002}));
  EXPECT_TRUE(ParseSupervisedUids("").empty());
}

// Each profile's service takes its own accounts; a uid's first line decides.
TEST(Service, SupervisedUidsOfAProfile) {
  const std::string list =
      "service 998\nuid 1001\nuid 1002 small\nuid 1003 teen\nuid 1004 small\n"
      "uid 1003 small\nuid 1005 Small\n";
  struct Case {
    const char* profile;
    std::set<uid_t> uids;
  } cases[] = {{"", {1001}}, {"small", {1002, 1004}}, {"teen", {1003}}, {"none", {}}};
  for (const Case& c : cases) EXPECT_EQ(ParseSupervisedUids(list, c.profile), c.uids) << c.profile;
}

TEST(Service, EachUidWithinItsRate) {
  ReportRate rate(10, 5);  // 10 a second, 5 at once
  int passed = 0;
  for (int i = 0; i < 20; ++i) passed += rate.Admit(1001, 100.0) ? 1 : 0;
  EXPECT_EQ(passed, 5) << "a burst beyond the bucket";
  EXPECT_TRUE(rate.Admit(1002, 100.0)) << "another uid has a bucket of its own";
  EXPECT_FALSE(rate.Admit(1001, 100.05));
  EXPECT_TRUE(rate.Admit(1001, 100.2)) << "refilled at the rate";
  std::map<uid_t, std::uint64_t> refused = rate.TakeRefused();
  EXPECT_EQ(refused, (std::map<uid_t, std::uint64_t>{{1001, 16}}));
  EXPECT_TRUE(rate.TakeRefused().empty()) << "told once";
}

}  // namespace
}  // namespace lumarkin::filter
