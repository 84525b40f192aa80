#include "service/session_setup.h"

#include "build_config.h"
#include "inventory/cycle.h"
#include "json_text.h"
#include "selfupdate.h"
#include "session/registration.h"
#include "tools/dependency_check.h"

namespace ombrix {

std::string EquipmentQuerySchedule() {
  return ParseBool(build::kDev).value_or(false) ? "@every 2m" : "@every 6h";
}

CommandContext SessionParts::Commands(BrokerClient& publisher,
                                      decltype(CommandContext::survey) survey) {
  return CommandContext{.publisher = publisher,
                        .survey = std::move(survey),
                        .scripts = scripts.actions,
                        .inventory = inventory,
                        .chatUpdateInfo = chatUpdateInfo,
                        .vncSessions = vncSessions,
                        .chats = chats};
}

EquipmentQueryParts SessionParts::EquipmentQuery() const {
  return EquipmentQueryParts{
      .startInventory = [sources = inventory](bool force) { inventory::Start(sources, force); },
      .tools = inventory->tools,
      .collectors = collectors};
}

BrokerSessionOptions AgentSessionOptions(const SessionParts& parts) {
  BrokerSessionOptions o;
  auto query = [queryParts = parts.EquipmentQuery()] { EquipmentGet(queryParts); };
  auto checkDependencies = [tools = parts.inventory->tools, updateInfo = parts.chatUpdateInfo] {
    dependencies::Check(tools, updateInfo);
  };
  o.scheduled.push_back({EquipmentQuerySchedule(), "consulta do equipamento", query});
  o.scheduled.push_back({"@every 8h", "atualização", [] { update::Run(); }});
  o.scheduled.push_back({"@every 3h", "verificação de dependências", checkDependencies});
  // A build on trial after an update has proved itself once it is online.
  o.onOnline = [] { update::ConfirmTrial(); };
  // Shortly after each connection: the dependency check, then the equipment query.
  o.afterConnect.push_back({"verificação de dependências", checkDependencies});
  o.afterConnect.push_back({"consulta do equipamento", query});
  return o;
}

AgentSession::AgentSession(BrokerSessionOptions options, decltype(CommandContext::survey) survey,
                           SessionParts& parts) {
  // No message arrives before Run, and by then the dispatcher exists.
  options.onCommand = [this](BrokerClient&, const BrokerMessage& message) {
    dispatcher_->Handle(message);
  };
  Liveness* liveness = options.liveness;
  session_ = std::make_unique<BrokerSession>(std::move(options));
  dispatcher_ = std::make_unique<Dispatcher>(parts.Commands(*session_, std::move(survey)));
  if (liveness) dispatcher_->Watch(*liveness);
}

AgentSession::~AgentSession() {
  // Commands arriving meanwhile are dropped by the stopped dispatcher.
  dispatcher_->Stop();
  session_.reset();
}

}  // namespace ombrix
