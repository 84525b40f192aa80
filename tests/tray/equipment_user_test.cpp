#include "equipment_user.h"

#include <gtest/gtest.h>

#include "tray_fixture.h"

namespace ombrix::user {
namespace {

TEST(RegistrationAnswer, Decoding) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id": 42, "uuid": "a-b"})", true},
      {R"({"id": 42, "uuid": "a-b", "other": 1})", true},
      {R"({"id": 42})", false},
      {R"({"uuid": "a-b"})", false},
      {R"({"id": "42", "uuid": "a-b"})", false},
      {R"({"id": 42, "uuid": ""})", false},
      {R"([1,2])", false},
      {"<html>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRegistration(c.body).ok(), c.ok) << c.body;
  auto r = DecodeRegistration(R"({"id": 1234567, "uuid": "u"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 1234567);
  EXPECT_EQ(r->uuid, "u");
}

class EquipmentUserTest : public testing::TrayFixture {
 protected:
  Json posts(const std::string& path) {
    Json out = Json::array();
    for (const auto& r : service_->Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
};

TEST_F(EquipmentUserTest, FirstStartCreatesTheFileWithTwoMembers) {
  EXPECT_FALSE(DataPresent());
  service_->Script({{"path", "/equipment_users/get_or_create.json"},
                    {"status", 200},
                    {"body", R"({"id": 42, "uuid": "a-b"})"}});
  ASSERT_TRUE(Upsert().ok());
  EXPECT_EQ(Read(paths().UserConfFile), "{\n\"id\": 42,\n\"uuid\": \"a-b\"\n}");
  EXPECT_TRUE(posts("/equipment_users/update_info.json").empty());
  const Json sent = posts("/equipment_users/get_or_create.json");
  ASSERT_EQ(sent.size(), 1U);
  const Json body = sent[0]["json"];
  EXPECT_EQ(body["json"], "true");
  EXPECT_EQ(body["token"], "tok");
  EXPECT_EQ(body["equipment_id"], 12);
  EXPECT_FALSE(body["user_name"].get<std::string>().empty());
  EXPECT_FALSE(body.contains("user_id"));
}

TEST_F(EquipmentUserTest, UnrelatedKeyKept) {
  WriteFile(paths().UserConfFile, "{\n\"tema\": \"escuro\"\n}");
  ASSERT_TRUE(GetOrCreate().ok());
  const Json stored = ReadUserConf();
  EXPECT_EQ(stored["tema"], "escuro");
  EXPECT_TRUE(stored["id"].is_number_integer());
  EXPECT_TRUE(stored["uuid"].is_string());
}

TEST_F(EquipmentUserTest, StoredRecordIsUpdated) {
  ASSERT_TRUE(GetOrCreate().ok());
  const Json stored = ReadUserConf();
  ASSERT_TRUE(Upsert().ok());
  const Json updates = posts("/equipment_users/update_info.json");
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0]["json"]["user_id"], stored["id"]);
  EXPECT_EQ(updates[0]["json"]["user_uuid"], stored["uuid"]);
  EXPECT_EQ(posts("/equipment_users/get_or_create.json").size(), 1U);
}

TEST_F(EquipmentUserTest, FailedUpdateFallsBackToGetOrCreate) {
  WriteFile(paths().UserConfFile, "{\n\"id\": 9,\n\"uuid\": \"old\"\n}");
  service_->Script({{"path", "/equipment_users/update_info.json"}, {"status", 500}});
  service_->Script({{"path", "/equipment_users/get_or_create.json"},
                    {"status", 200},
                    {"body", R"({"id": 10, "uuid": "new"})"}});
  ASSERT_TRUE(Upsert().ok());
  EXPECT_EQ(ReadUserConf(), (Json{{"id", 10}, {"uuid", "new"}}));
  const std::string log = root_.TodayLog();
  const auto at = log.find("Ocorreu um erro ao tentar atualizar as informações do usuário:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find("500 Internal Server Error", at), std::string::npos);
}

TEST_F(EquipmentUserTest, RefusalCarriesStatusAndBody) {
  service_->Script({{"path", "/equipment_users/get_or_create.json"},
                    {"status", 422},
                    {"body", "usuario invalido"}});
  Error err = GetOrCreate();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "422 Unprocessable Entity - usuario invalido");
  EXPECT_FALSE(FileExist(paths().UserConfFile));
}

TEST_F(EquipmentUserTest, AnswerWithoutUserWritesNothing) {
  service_->Script({{"path", "/equipment_users/get_or_create.json"},
                    {"status", 200},
                    {"body", R"({"status": "ok"})"}});
  EXPECT_FALSE(GetOrCreate().ok());
  EXPECT_FALSE(FileExist(paths().UserConfFile));
  EXPECT_FALSE(DataPresent());
}

TEST_F(EquipmentUserTest, NullCountsAsAbsentZeroAsPresent) {
  WriteFile(paths().UserConfFile, R"({"id": null, "uuid": "x"})");
  EXPECT_FALSE(DataPresent());
  WriteFile(paths().UserConfFile, R"({"id": 0, "uuid": ""})");
  EXPECT_TRUE(DataPresent());
}

TEST_F(EquipmentUserTest, NoHomeMeansNothingWritten) {
  Paths p = paths();
  p.UserConfDir.clear();
  p.UserConfFile.clear();
  SetPaths(p);
  WriteUserConf(Json{{"id", 1}});
  EXPECT_NE(root_.TodayLog().find("Caminho para o arquivo de configuração do usuário vazio"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix::user
