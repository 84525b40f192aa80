#include "command_msg.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(CommandMSG, ReplyEncodesAllKeysInOrder) {
  CommandMSG reply{.Action = "list_processes",
                   .EquipmentID = "17",
                   .EquipmentUUID = "abc",
                   .OrganizationID = "4",
                   .Param = "[{\"name\":\"a<b>&c\"}]",
                   .Type = "web"};
  EXPECT_EQ(
      EncodeCommand(reply),
      R"({"action":"list_processes","content":"","equipment_id":"17","equipment_uuid":"abc",)"
      R"("file_name":"","file_url":"","_host":"","_message":"","name":"","organization_id":"4",)"
      R"("pid":0,"param":"[{\"name\":\"a\u003cb\u003e\u0026c\"}]","rmm_session_pwd":"",)"
      R"("_remote_action":"","remote_socket":"","req_perm":"","script_action_id":0,)"
      R"("script_type":"","should_be_installed":false,"timeout":"","type":"web","version":0,)"
      R"("_title":"","_text":""})");
}

TEST(CommandMSG, DecodeRoundTrip) {
  CommandMSG in{.Action = "run_script",
                .Content = "#!/bin/sh\necho oi",
                .Name = "x",
                .PID = -5,
                .ScriptActionID = 9007199254740993,
                .ScriptType = "sh",
                .ShouldBeInstalled = true,
                .Timeout = "30",
                .Version = 3,
                .Title = "t",
                .Text = "<>"};
  auto [out, err] = DecodeCommand(EncodeCommand(in));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(EncodeCommand(out), EncodeCommand(in));
}

TEST(CommandMSG, FieldErrorsLeaveTheOtherFieldsFilled) {
  struct Case {
    const char* json;
    bool error;
    std::string action, timeout;
    int32_t pid;
  } cases[] = {
      {R"({"action": "run_script", "timeout": 30})", true, "run_script", "", 0},
      {R"({"action": "kill_process", "pid": 4294967296})", true, "kill_process", "", 0},
      {R"({"action": "kill_process", "pid": -2147483648})", false, "kill_process", "", INT32_MIN},
      {R"({"action": "kill_process", "pid": "12"})", true, "kill_process", "", 0},
      {R"({"action": "kill_process", "pid": 1.5})", true, "kill_process", "", 0},
      {R"({"Action": "reboot"})", false, "reboot", "", 0},
      {R"({"ACTION": "a", "action": "b"})", false, "b", "", 0},
      {R"({"action": null, "unknown": [1], "timeout": "10"})", false, "", "10", 0},
  };
  for (const auto& c : cases) {
    auto [msg, err] = DecodeCommand(c.json);
    EXPECT_EQ(!err.ok(), c.error) << c.json;
    EXPECT_EQ(msg.Action, c.action) << c.json;
    EXPECT_EQ(msg.Timeout, c.timeout) << c.json;
    EXPECT_EQ(msg.PID, c.pid) << c.json;
  }
}

TEST(CommandMSG, NotAnObject) {
  for (const char* bad : {"", "not json", "[1]", "\"run_script\"", "{\"action\":"}) {
    auto [msg, err] = DecodeCommand(bad);
    EXPECT_FALSE(err.ok()) << bad;
    EXPECT_EQ(msg.Action, "");
  }
}

}  // namespace
}  // namespace ombrix
