// The JSON control interface under /_dev/: recorded requests, scripted answers, stored state.
#pragma once

#include <string_view>

#include "answer_scripts.h"
#include "exchange.h"
#include "request_log.h"
#include "service_state.h"

namespace ombrix::devservice {

class ControlApi {
 public:
  ControlApi(RequestLog& log, ScriptBook& scripts, ServiceState& state)
      : log_(log), scripts_(scripts), state_(state) {}

  // True for the control paths; those requests are answered here and never recorded.
  static bool Owns(std::string_view route);

  // GET|DELETE /_dev/requests (GET takes ?path=SUBSTRING), GET|POST|DELETE /_dev/script,
  // GET|POST|DELETE /_dev/state.
  Answer Respond(const Incoming& request) const;

 private:
  RequestLog& log_;
  ScriptBook& scripts_;
  ServiceState& state_;
};

}  // namespace ombrix::devservice
