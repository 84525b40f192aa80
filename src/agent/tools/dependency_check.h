// The dependency check: the server says per equipment whether VNC and Splashtop remote access are
// wanted, and the agent installs or removes them to match; the same check keeps the chat
// application and the consent dialog present and current.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "inventory/run_tool.h"
#include "result.h"
#include "tools/chat_update_info.h"

namespace ombrix::dependencies {

struct CheckAnswer {
  bool vnc = false;        // "go_to_remote"
  bool splashtop = false;  // "splashtop_remote_access"
};

// The server's answer: an object whose two members count only when they are JSON true.
Result<CheckAnswer> DecodeCheckAnswer(std::string_view body);

// Starts a named task (Go by default; a test joins what it starts).
using TaskStarter = std::function<void(std::string name, std::function<void()> work)>;

// Asks the server and starts the four follow-ups (Splashtop, VNC, chat, consent dialog) as tasks
// of their own, without waiting for them. The tasks hold what they use: their own copy of
// tools, the runner of the remote-access tools' inventory, and a share of the
// chat's update information.
void Check(const TaskStarter& start, const inventory::ToolRunner& tools,
           const std::shared_ptr<chat::UpdateInfoCache>& chat_update_info);
void Check(const inventory::ToolRunner& tools,
           const std::shared_ptr<chat::UpdateInfoCache>& chat_update_info);

}  // namespace ombrix::dependencies
