/*
 * Checks the sending of inventory sections over HTTP and the local copy that decides whether a
 * section is sent again. PublishInventory merges a section with the identity from the
 * configuration and posts it to the path of its type. PublishSection puts change detection around
 * that: it sends when the section differs from the stored text or when forced, and stores the new
 * text only after a success. The tests read both sides, the requests recorded by the development
 * service and the text in the database.
 */
#include "inventory/publish.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database.h"
#include "dev_service.h"
#include "files.h"
#include "inventory/change_detection.h"
#include "server.h"
#include "test_root.h"

namespace ombrix::inventory {
namespace {

const char kSystemPath[] = "/equipment/inventory_system_update.json";
const char kHardwarePath[] = "/equipment/inventory_hardware_update.json";

// Gives each test its own installation root, development service and freshly opened database, with
// the equipment registered.
class InventoryPublish : public ::testing::Test {
 protected:
  // The service must be up before the configuration is written, because its port goes into the
  // file. CloseDB comes first so that a database left open elsewhere in the process is not used by
  // this test.
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    CloseDB();
    ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
    ASSERT_TRUE(CreateTables().ok());
    writeConf(true);
  }
  void TearDown() override { CloseDB(); }

  void writeConf(bool registered) {
    // Doubled braces are literal ones for fmt. Without registration the "id" and "uuid" members
    // are missing altogether, not empty.
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 5, "org_id": 3,
        "token": "segredo-123", "log_level": 6{}}})",
        dev_.Port(), registered ? R"(, "id": 17, "uuid": "abc")" : ""));
  }
  Json requests(const std::string& path) const {
    Json out = Json::array();
    for (const auto& r : dev_.Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  std::string stored(const std::string& key) const { return GetInventoryData(key).value(); }

  // Must stay declared before dev_, which is built from its path; members are also destroyed in
  // reverse order, so the service goes before the folder.
  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
};

const Json kOS{
    {"operating_system", {{"kernel", "6.1.0"}, {"name", "debian x86_64"}, {"version", "12"}}},
    {"os_type", "linux"}};

TEST_F(InventoryPublish, OneFlatBodyWithTheAuthenticationMembers) {
  ASSERT_TRUE(PublishInventory(kSystem, kOS).ok());
  const Json reqs = requests(kSystemPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  // The raw body is compared, which fixes the compact form and the alphabetical order of the
  // members. The section's members lie beside the identity, not under a key of their own.
  EXPECT_EQ(reqs[0]["body"],
            fmt::format(
                R"({{"client_id":5,"equipment_id":17,"equipment_uuid":"abc","name":"{}",)"
                R"("operating_system":{{"kernel":"6.1.0","name":"debian x86_64","version":"12"}},)"
                R"("org_id":3,"os_type":"linux","token":"segredo-123"}})",
                HostName()))
      << reqs[0]["body"];
}

TEST_F(InventoryPublish, TheSectionWinsAClash) {
  ASSERT_TRUE(PublishInventory(kHardware, Json{{"token", "da-secao"}}).ok());
  const Json reqs = requests(kHardwarePath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["token"], "da-secao");
}

TEST_F(InventoryPublish, UnregisteredOrWithoutTypeSendsNothing) {
  writeConf(false);
  Error err = PublishInventory(kSystem, kOS);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Tipo de inventario ou registro do equipamento não encontrado");
  writeConf(true);
  err = PublishInventory("", kOS);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Tipo de inventario ou registro do equipamento não encontrado");
  EXPECT_TRUE(dev_.Requests().empty());
}

TEST_F(InventoryPublish, AnAnswerOtherThan200IsAnError) {
  // The rule applies to one request. The error carries the status line and not the body "quebrou".
  dev_.Script({{"path", kSystemPath}, {"status", 500}, {"body", "quebrou"}, {"times", 1}});
  Error err = PublishInventory(kSystem, kOS);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "500 Internal Server Error");
  EXPECT_NE(
      root_.TodayLog().find(" - ERROR - Ocorreu um erro ao tentar publicar o inventário de system"),
      std::string::npos);
}

TEST_F(InventoryPublish, TransportFailure) {
  // Port 1 is expected to have no listener, so the connection itself fails and there is no HTTP
  // status to report.
  root_.WriteConf(R"({"host": "127.0.0.1", "port": 1, "ssl": false, "client_id": 5, "org_id": 3,
                     "token": "t", "id": 17, "uuid": "abc", "log_level": 6})");
  ASSERT_FALSE(PublishInventory(kHardware, kOS).ok());
  EXPECT_NE(root_.TodayLog().find("Ocorreu um erro ao tentar publicar o inventário de hardware"),
            std::string::npos);
}

TEST_F(InventoryPublish, StoredTextIsMapToStringAfterASuccessOnly) {
  PublishSection(kSystem, "os", kOS, false, "Inventário de SO: ");
  EXPECT_EQ(requests(kSystemPath).size(), 1u);
  EXPECT_EQ(stored("os"), MapToString(kOS).value());
  EXPECT_EQ(stored("os"),
            "{\n\"operating_system\": {\n\"kernel\": \"6.1.0\",\n\"name\": \"debian "
            "x86_64\",\n\"version\": \"12\"\n},\n"
            "\"os_type\": \"linux\"\n}");
  EXPECT_NE(root_.TodayLog().find(" - DEBUG - Inventário de SO: "), std::string::npos);

  // Unchanged and not forced: nothing sent.
  PublishSection(kSystem, "os", kOS, false, "");
  EXPECT_EQ(requests(kSystemPath).size(), 1u);
  EXPECT_FALSE(ShouldUpdate("os", kOS));
  // Forced: sent again.
  PublishSection(kSystem, "os", kOS, true, "");
  EXPECT_EQ(requests(kSystemPath).size(), 2u);

  // A failed publication leaves the stored copy as it was, so the change goes again.
  Json moved = kOS;
  moved["operating_system"]["kernel"] = "6.1.1";
  // Fails one request only. It still counts as received, which makes three, and the retry below
  // gets the normal answer and is the fourth.
  dev_.Script({{"path", kSystemPath}, {"status", 500}, {"times", 1}});
  PublishSection(kSystem, "os", moved, false, "");
  EXPECT_EQ(requests(kSystemPath).size(), 3u);
  EXPECT_EQ(stored("os"), MapToString(kOS).value());
  EXPECT_TRUE(ShouldUpdate("os", moved));
  PublishSection(kSystem, "os", moved, false, "");
  EXPECT_EQ(requests(kSystemPath).size(), 4u);
  EXPECT_EQ(stored("os"), MapToString(moved).value());
}

TEST_F(InventoryPublish, UnregisteredStoresNothing) {
  writeConf(false);
  // Forcing skips the comparison with the stored text, not the need for a registration.
  PublishSection(kHardware, "cpu", Json{{"cpu", {{"core", 2}}}}, true, "");
  EXPECT_EQ(stored("cpu"), "");
  EXPECT_TRUE(dev_.Requests().empty());
}

TEST_F(InventoryPublish, MachineTextsThatAreNotUTF8AreMadeValid) {
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD in the key as well as in the
  // value, and both the request and the stored text carry the replacement.
  PublishSection(kHardware, "disk", Json{{"disk", {{"/mnt/\xff", {{"name", "/mnt/\xff"}}}}}}, true,
                 "");
  const Json reqs = requests(kHardwarePath);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].contains("json")) << reqs[0]["body"];
  EXPECT_EQ(reqs[0]["json"]["disk"]["/mnt/\uFFFD"]["name"], "/mnt/\uFFFD");
  EXPECT_EQ(stored("disk"),
            "{\n\"disk\": {\n\"/mnt/\uFFFD\": {\n\"name\": \"/mnt/\uFFFD\"\n}\n}\n}");
}

}  // namespace
}  // namespace ombrix::inventory
