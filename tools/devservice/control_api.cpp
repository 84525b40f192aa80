#include "control_api.h"

namespace ombrix::devservice {

namespace {

// Control answers are looked at by people too; indent them.
Answer prettyAnswer(int status, const nlohmann::json& value) {
  Answer answer = JsonAnswer(status, value);
  answer.body = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return answer;
}

Answer cleared(size_t count) {
  return prettyAnswer(200, {{"cleared", count}});
}

}  // namespace

bool ControlApi::Owns(std::string_view route) {
  return route == "/_dev" || route.starts_with("/_dev/");
}

Answer ControlApi::Respond(const Incoming& request) const {
  const std::string& method = request.method;
  const std::string& route = request.route;

  if (route == "/_dev/requests") {
    if (method == "GET") return prettyAnswer(200, log_.List(request.Param("path")));
    if (method == "DELETE") return cleared(log_.Clear());
  } else if (route == "/_dev/script") {
    if (method == "GET") return prettyAnswer(200, scripts_.List());
    if (method == "DELETE") return cleared(scripts_.Clear());
    if (method == "POST") {
      const auto spec = ParseJson(request.body);
      if (spec.is_discarded()) return ErrorAnswer(400, "body is not JSON");
      auto parsed = ParseScript(spec);
      if (!parsed.script) return ErrorAnswer(400, parsed.error);
      const uint64_t id = scripts_.Add(*parsed.script);
      parsed.script->id = id;
      return prettyAnswer(200, ScriptToJson(*parsed.script));
    }
  } else if (route == "/_dev/state") {
    if (method == "GET") return prettyAnswer(200, state_.Snapshot());
    if (method == "DELETE") {
      state_.Reset();
      return prettyAnswer(200, state_.Snapshot());
    }
    if (method == "POST") {
      const auto settings = ParseJson(request.body);
      if (settings.is_discarded()) return ErrorAnswer(400, "body is not JSON");
      if (const auto error = state_.Configure(settings)) return ErrorAnswer(400, *error);
      return prettyAnswer(200, state_.Snapshot());
    }
  } else {
    return ErrorAnswer(404, "unknown control path");
  }
  return ErrorAnswer(405, "method not allowed here");
}

}  // namespace ombrix::devservice
