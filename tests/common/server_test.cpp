#include "server.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "test_root.h"

namespace ombrix {
namespace {

TEST(Server, WebAddress) {
  struct Case {
    const char* conf;
    std::string want;
  } cases[] = {
      {R"({"host": "a.example,b.example", "ssl": true})", "https://a.example"},
      {R"({"host": "a.example,b.example", "ssl": true, "port": 8443})", "https://a.example:8443"},
      {R"({"host": "h", "ssl": "false", "port": "80"})", "http://h"},
      {R"({"host": "h", "port": "80"})", "https://h:80"},
      {R"({"host": "h", "ssl": "true", "port": 443})", "https://h"},
      {R"({"host": "h", "ssl": false, "port": 443})", "http://h:443"},
      {R"({"host": "h", "ssl": null})", "https://h"},
      {R"({"host": "h", "ssl": "ture"})", "https://h"},
      {R"({"host": "h", "ssl": 0, "port": 8080})", "http://h:8080"},
      {R"({"host": "h", "ssl": "F"})", "http://h"},
      {R"({"ssl": false})", std::string("http://") + build::kDefaultHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OmbrixURLOf(ConfData::FromJSON(Json::parse(c.conf))), c.want) << c.conf;
  }
}

TEST(Server, BrokerAddress) {
  struct Case {
    const char* conf;
    std::string want;
  } cases[] = {
      {R"({"broker_host": "m", "broker_ssl": 0})", "tcp://m:8893"},
      {R"({"broker_host": "m,n", "broker_port": "1883", "broker_ssl": "false"})", "tcp://m:1883"},
      {R"({"broker_host": "m", "broker_port": 8883})", "ssl://m:8883"},
      {R"({})", std::string("ssl://") + build::kDefaultBrokerHost + ":8893"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrokerURLOf(ConfData::FromJSON(Json::parse(c.conf))), c.want) << c.conf;
  }
}

TEST(Server, AuthFieldsMonitoringAndShortcut) {
  testing::TestRoot root(R"({"client_id": 3, "id": 9007199254740993, "uuid": "u", "org_id": 4,
    "token": "t", "monitoring_beat": "1", "shortcut_name": "Chamados"})");
  const Json auth = GetAuthString();
  EXPECT_EQ(auth["client_id"], 3);
  EXPECT_EQ(auth["equipment_id"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(auth["equipment_uuid"], "u");
  EXPECT_EQ(auth["org_id"], 4);
  EXPECT_EQ(auth["token"], "t");
  EXPECT_EQ(auth["name"], HostName());
  EXPECT_EQ(auth.size(), 6u);
  EXPECT_TRUE(GetMonitoring());
  EXPECT_EQ(ShortcutFileName(Read()), "Chamados.desktop");
  EXPECT_EQ(ShortcutFileName(ConfData{}), "Tickets.desktop");
  for (const char* raw : {"true", "\"T\"", "1", "\"1\""}) EXPECT_EQ(RawBool(raw), true) << raw;
  for (const char* raw : {"null", "", "\"ture\"", "2"}) EXPECT_FALSE(RawBool(raw)) << raw;
}

}  // namespace
}  // namespace ombrix
