#include "web_routes.h"

#include <filesystem>
#include <string_view>

#include "web_api.h"

namespace ombrix::devservice {

namespace {

using nlohmann::json;

Answer okAnswer() {
  return JsonAnswer(200, {{"status", "ok"}});
}

Answer notJson() {
  return ErrorAnswer(400, "body is not a JSON object");
}

// A route as the table writes it: without its leading slash.
std::string_view tableRoute(std::string_view route) {
  while (route.starts_with('/')) route.remove_prefix(1);
  return route;
}

// Whether a request arrived at the address of the programs' table.
bool is(const std::string& route, const char* address) {
  return tableRoute(route) == webapi::Route(address);
}

bool isInventoryRoute(const std::string& route, std::string& type) {
  // Worked out when called: GCC cannot evaluate it at compile time in the sanitizer build.
  const std::string_view prefix = webapi::RoutePrefix(webapi::kInventoryUpdate);
  const std::string_view suffix = webapi::RouteSuffix(webapi::kInventoryUpdate);
  const std::string_view path = tableRoute(route);
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  type = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return type.find('/') == std::string::npos;
}

// The program of an update information document the agent or the tray asks for:
// "ombrix-agent" for core/main/agent_update/ombrix-agent/linux-amd64.json; empty for any other
// route or platform.
std::string updateInfoProgram(const std::string& route) {
  const std::string_view prefix = webapi::RoutePrefix(webapi::kAgentUpdateInfo);
  const std::string_view suffix = webapi::RouteSuffix(webapi::kAgentUpdateInfo);
  const std::string_view path = tableRoute(route);
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return {};
  }
  const std::string_view fields =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const auto slash = fields.find('/');
  if (slash == std::string_view::npos || fields.substr(slash + 1) != "linux") return {};
  return std::string(fields.substr(0, slash));
}

// The pages the tray opens in the user's browser.
bool isWebPage(const std::string& route) {
  const std::string_view path = tableRoute(route);
  for (const char* page :
       {webapi::kTicketListPage, webapi::kTicketListPageLegacy, webapi::kInstallErrorPage}) {
    if (path.starts_with(webapi::RoutePrefix(page))) return true;
  }
  return false;
}

// A log upload as stored: text fields by name, files with their content.
json logUpload(const Incoming& request) {
  json fields = json::object();
  json files = json::array();
  for (const auto& part : request.parts) {
    if (part.filename.empty()) {
      fields[part.name] = part.content;
      continue;
    }
    json file = {{"field", part.name},
                 {"filename", part.filename},
                 {"content_type", part.contentType},
                 {"size", part.content.size()}};
    PutBytes(file, "content", part.content);
    files.push_back(std::move(file));
  }
  return {{"fields", std::move(fields)}, {"files", std::move(files)}};
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Answer webPage(const Incoming& request) {
  // The tray opens these in the user's browser; a page that names itself is all a demo needs.
  return TextAnswer(200,
                    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Ombrix</title>"
                    "</head><body><p>Ombrix development service: " +
                        htmlEscape(request.rawPath) + "</p></body></html>\n",
                    "text/html; charset=utf-8");
}

}  // namespace

Answer WebRoutes::Respond(const Incoming& request) const {
  if (request.method == "POST") return respondToPost(request);
  if (request.method == "GET" || request.method == "HEAD") return respondToGet(request);
  return ErrorAnswer(405, "method not served");
}

Answer WebRoutes::respondToPost(const Incoming& request) const {
  const json body = ParseJson(request.body);
  const bool isObject = body.is_object();
  const auto storeIn = [&](const char* list) {
    if (!isObject) return notJson();
    state_.Append(list, body);
    return okAnswer();
  };

  const std::string& route = request.route;
  if (is(route, webapi::kEquipmentReg)) {
    return isObject ? JsonAnswer(200, state_.RegisterEquipment(body)) : notJson();
  }
  if (is(route, webapi::kEquipmentGet)) {
    // A text is sent bare (the agent knows a few bare action words); anything else as JSON.
    const json answer = state_.EquipmentGetAnswer();
    return answer.is_string()
               ? TextAnswer(200, answer.get<std::string>(), "text/plain; charset=utf-8")
               : JsonAnswer(200, answer);
  }
  if (std::string type; isInventoryRoute(route, type)) {
    if (!isObject) return notJson();
    state_.StoreInventory(type, body);
    return okAnswer();
  }
  if (is(route, webapi::kScriptActionUpdate)) return storeIn("script_results");
  if (is(route, webapi::kRemoteAccessInfo)) return storeIn("current_users");
  if (is(route, webapi::kRemoteConfirmation)) return storeIn("remote_confirmations");
  if (is(route, webapi::kLogFileDownload)) {
    // A log file comes as a form; a failure to send one comes as JSON with error and file_name.
    if (request.multipart) {
      state_.Append("log_uploads", logUpload(request));
      return okAnswer();
    }
    if (!isObject) return notJson();
    state_.Append("log_uploads", {{"error_report", body}});
    return okAnswer();
  }
  if (is(route, webapi::kCheckDependencies)) {
    return JsonAnswer(200, state_.DependenciesAnswer());
  }
  if (is(route, webapi::kUserGetOrCreate)) {
    return isObject ? JsonAnswer(200, state_.GetOrCreateUser(body)) : notJson();
  }
  if (is(route, webapi::kUserUpdateInfo)) {
    if (!isObject) return notJson();
    return state_.UpdateUser(body) ? okAnswer() : ErrorAnswer(404, "unknown equipment user");
  }
  return ErrorAnswer(404, "unknown request");
}

Answer WebRoutes::respondToGet(const Incoming& request) const {
  const std::string& route = request.route;
  // A file in the folder always wins, so a test can replace any default below.
  if (files_.Has(route)) return files_.Serve(route);

  if (is(route, webapi::kMonitoringYml)) {
    return TextAnswer(200, state_.MonitoringYaml(), "application/yaml");
  }
  if (is(route, webapi::kWhitelabelIcon)) {
    // Icons live in the folder equipment/whitelabel_icon under the name the tray asks for.
    const auto icon = std::filesystem::path(request.Param("icon")).filename().string();
    if (icon.empty() || icon == "..") return ErrorAnswer(404, "no icon named");
    return files_.Serve(route + "/" + icon);
  }
  if (isWebPage(route)) return webPage(request);
  // Without a newer build in the folder, the programs' channels offer the version each runs:
  // the service's way of saying that no update is available. The programs check that the
  // digest has the length of one before they compare versions; as nothing is offered for
  // download, it is all zeros.
  const std::string program = updateInfoProgram(route);
  const char* version = program == "ombrix-agent"  ? OMBRIX_AGENT_VERSION
                        : program == "ombrix-tray" ? OMBRIX_TRAY_VERSION
                                                   : nullptr;
  if (version != nullptr) {
    return JsonAnswer(200, {{"Version", version},
                            {"Sha256", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                            {"Md5Sum", ""}});
  }
  return files_.Serve(route);
}

}  // namespace ombrix::devservice
