#include "tray_app.h"

#include <gtest/gtest.h>

#include "scheduler.h"

namespace ombrix::tray {
namespace {

ConfData registered() {
  ConfData c;
  c.ID = 12;
  c.UUID = "eq-uuid";
  c.OrgID = 7;
  c.Token = "tok";
  c.ClientID = 99;
  c.Host = "srv.example";
  return c;
}

TEST(TicketListURL, ThreeCases) {
  ConfData unregistered = registered();
  unregistered.ID = 0;
  ConfData noOrg = registered();
  noOrg.OrgID = 0;
  ConfData noUuid = registered();
  noUuid.UUID = "";
  ConfData plain = registered();
  plain.SSL = "false";
  struct Case {
    const char* name;
    ConfData conf;
    Json user;
    std::string want;
  };
  const Case cases[] = {
      {"user record", registered(), Json{{"id", 1234567}, {"uuid", "u-1"}},
       "https://web.example/r/equipment/ticket_list/1234567/u-1/7"},
      {"large id stays decimal", registered(), Json{{"id", 123456789012}, {"uuid", "u-1"}},
       "https://web.example/r/equipment/ticket_list/123456789012/u-1/7"},
      {"http when ssl is false", plain, Json{{"id", 5}, {"uuid", "u"}},
       "http://web.example/r/equipment/ticket_list/5/u/7"},
      {"user record without uuid", registered(), Json{{"id", 1}},
       "https://web.example/equipment/ticket/#/list/12/eq-uuid/7"},
      {"null uuid is absent", registered(), Json{{"id", 1}, {"uuid", nullptr}},
       "https://web.example/equipment/ticket/#/list/12/eq-uuid/7"},
      {"empty user record", registered(), Json::object(),
       "https://web.example/equipment/ticket/#/list/12/eq-uuid/7"},
      {"equipment id 0", unregistered, Json{{"id", 1}, {"uuid", "u"}},
       "https://srv.example/r/equipment/install_error/tok/99"},
      {"organization 0", noOrg, Json::object(),
       "https://srv.example/r/equipment/install_error/tok/99"},
      {"no equipment uuid", noUuid, Json::object(),
       "https://srv.example/r/equipment/install_error/tok/99"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TicketListURLFor(c.conf, c.user, "web.example"), c.want) << c.name;
  }
}

TEST(TrayMenu, EntriesWithAndWithoutHostName) {
  auto named = MenuEntries("estacao-01");
  ASSERT_EQ(named.size(), 3U);
  EXPECT_EQ(named[0].label, "estacao-01");
  EXPECT_FALSE(named[0].enabled);
  EXPECT_TRUE(named[0].separator_after);
  EXPECT_EQ(named[1].label, "Abrir Ticket");
  EXPECT_EQ(named[1].tooltip, "Abrir ticket de suporte para este computador");
  EXPECT_EQ(named[1].action, MenuAction::OpenTicket);
  EXPECT_EQ(named[2].label, "Downloads");
  EXPECT_EQ(named[2].tooltip,
            "Abrir a pasta contendo os arquivos enviados pelo Dashboard do equipamento");
  EXPECT_EQ(named[2].action, MenuAction::Downloads);

  auto unnamed = MenuEntries("");
  ASSERT_EQ(unnamed.size(), 2U);
  EXPECT_EQ(unnamed[0].label, "Abrir Ticket");
  EXPECT_FALSE(unnamed[0].separator_after);
}

TEST(TrayJobs, TableParsesAndOnlyTheNameCheckFollowsTheDevelopmentFlag) {
  for (bool dev : {false, true}) {
    const auto table = JobTable(dev);
    ASSERT_EQ(table.size(), 6U);
    for (const auto& job : table) {
      EXPECT_TRUE(Schedule::Parse(job.spec).ok()) << job.spec;
    }
    EXPECT_EQ(table[0].spec, "@every 2m");
    EXPECT_EQ(table[1].spec, "@every 6h");
    EXPECT_EQ(table[2].spec, "@every 3h");
    EXPECT_EQ(table[3].spec, "1 0 * * *");
    EXPECT_EQ(table[4].spec, "@every 5h");
    EXPECT_EQ(table[5].spec, dev ? "@every 2m" : "@every 1h");
  }
}

TEST(TrayJobs, LogRotationRunsAtSecondOneOfEveryHour) {
  auto s = Schedule::Parse("1 0 * * *");
  ASSERT_TRUE(s.ok());
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = 13;
  tm.tm_min = 30;
  tm.tm_isdst = -1;
  const auto start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const auto next = s->Next(start);
  const std::time_t t = std::chrono::system_clock::to_time_t(next);
  std::tm got{};
  localtime_r(&t, &got);
  EXPECT_EQ(got.tm_hour, 14);
  EXPECT_EQ(got.tm_min, 0);
  EXPECT_EQ(got.tm_sec, 1);
}

}  // namespace
}  // namespace ombrix::tray
