// The answers to the requests that the agent, the tray and the dialog make.
#pragma once

#include "exchange.h"
#include "file_store.h"
#include "service_state.h"

namespace ombrix::devservice {

class WebRoutes {
 public:
  WebRoutes(ServiceState& state, const FileStore& files) : state_(state), files_(files) {}

  Answer Respond(const Incoming& request) const;

 private:
  Answer respondToPost(const Incoming& request) const;
  Answer respondToGet(const Incoming& request) const;

  ServiceState& state_;
  const FileStore& files_;
};

}  // namespace ombrix::devservice
