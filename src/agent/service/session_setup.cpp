#include "service/session_setup.h"

#include "build_config.h"
#include "commands/dispatcher.h"
#include "json_text.h"
#include "selfupdate.h"
#include "session/registration.h"
#include "tasks.h"

namespace ombrix {

std::string EquipmentQuerySchedule() {
  return ParseBool(build::kDev).value_or(false) ? "@every 2m" : "@every 6h";
}

BrokerSessionOptions AgentSessionOptions() {
  BrokerSessionOptions o;
  o.scheduled.push_back(
      {EquipmentQuerySchedule(), "consulta do equipamento", [] { EquipmentGet(); }});
  o.scheduled.push_back({"@every 8h", "atualização", [] { update::Run(); }});
  o.afterConnect.push_back({"consulta do equipamento", [] { EquipmentGet(); }});
  o.onCommand = commandHandler;
  return o;
}

void StartBrokerSession() {
  // Lives as long as the process: the client's tasks and the dispatcher use it to the end.
  static BrokerSession* session = new BrokerSession(AgentSessionOptions());
  Go("sessão com o servidor", [] { session->Run(); });
}

}  // namespace ombrix
