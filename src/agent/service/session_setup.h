// The agent's broker session as the service runs it: which recurring jobs its scheduler runs,
// what starts after every connection, and where command messages go.
#pragma once

#include <string>

#include "session/broker_session.h"

namespace ombrix {

// "@every 6h", or "@every 2m" in a development build.
std::string EquipmentQuerySchedule();

// The options of the agent's session.
BrokerSessionOptions AgentSessionOptions();

// Creates the process-wide session and starts its Run as a task of its own.
void StartBrokerSession();

}  // namespace ombrix
