// Every request the programs make to the service's web server, in one place: the programs
// format these addresses, and the development service routes what arrives by the same table
// (Route below). "{}" first in an address is the server address (GetOmbrixURL); paths handed to
// Publish and PublishFiles are joined to it with a "/", so those that begin with "/" arrive with
// two slashes. Header-only and without includes of ours, so that the development service can
// use it without linking the programs' library.
#pragma once

#include <string_view>

namespace ombrix::webapi {

// Registration: POST JSON; answer 200 with a JSON object holding id and uuid.
inline constexpr const char kEquipmentReg[] = "{}/equipment/equipment_reg.json";
// Settings sync: POST JSON; answer 200 with an action word or an action record.
inline constexpr const char kEquipmentGet[] = "{}/equipment/equipment_get.json";
// Inventory, one section per request: POST JSON; answer 200. The second field is the section.
inline constexpr const char kInventoryUpdate[] = "{}/equipment/inventory_{}_update.json";
// Script results: POST JSON through Publish; answer 200.
inline constexpr const char kScriptActionUpdate[] = "/equipment/script_action_update.json";
// The logged-in user: POST JSON through Publish; answer 200.
inline constexpr const char kRemoteAccessInfo[] = "/equipment/remote_access_info";
// Log files: POST multipart through PublishFiles, or a JSON error through Publish; answer 200.
inline constexpr const char kLogFileDownload[] = "/equipment/log_file_download.json";
// Dependency check: POST JSON; answer a JSON object with two booleans (status not looked at).
inline constexpr const char kCheckDependencies[] =
    "{}/equipment/check_dependencies_to_install.json";
// Self-update channels: GET below this address (the channel follows).
inline constexpr const char kAgentUpdate[] = "{}/core/main/agent_update/{}";
// Below a channel: the information document, the patch from one version to another and the
// gzip-compressed executable of a version. The last field is the platform, "linux-amd64".
inline constexpr const char kUpdateInfoDocument[] = "{}/{}.json";
inline constexpr const char kUpdatePatch[] = "{}/patch/{}/{}/{}";
inline constexpr const char kUpdateBinary[] = "{}/bin/{}/{}.gz";
// The information document of a named channel, as the dialog program's check reads it.
inline constexpr const char kAgentUpdateInfo[] = "{}/core/main/agent_update/{}/{}-amd64.json";
// The confirmation dialog program: GET; answer 200 with a program matching its MD5 digest.
inline constexpr const char kConfirmBinary[] =
    "{}/core/main/agent_update/omconfirm/bin/{}/{}-amd64";
// Metrics collector archive and its digest (the same address with ".md5"): GET.
inline constexpr const char kDependencyArchive[] = "{}/agent_desktop/{}/dependencies/{}";
// Metrics collector configuration: GET; answer 200 with a YAML document.
inline constexpr const char kMonitoringYml[] =
    "{}/equipment/monitoring_yml?os={}&equipment_id={}&equipment_uuid={}";
// Chat application update information: GET; a JSON update-information record.
inline constexpr const char kMessengerUpdate[] =
    "{}/core/main/agent_update/ommessenger/update-v2.json";
// Equipment users (tray): POST JSON; answer 200 with id and uuid / answer 200.
inline constexpr const char kUserGetOrCreate[] = "{}/equipment_users/get_or_create.json";
inline constexpr const char kUserUpdateInfo[] = "{}/equipment_users/update_info.json";
// Branded tray icon: GET; answer 200 with the icon file.
inline constexpr const char kWhitelabelIcon[] = "{}/equipment/whitelabel_icon?token={}&icon={}";
// Remote-access answer of the dialog: POST JSON through Publish; the answer is not looked at.
inline constexpr const char kRemoteConfirmation[] = "equipment/remote_confirmation";
// Pages opened in the user's browser.
inline constexpr const char kTicketListPage[] = "{}/r/equipment/ticket_list/{}/{}/{}";
inline constexpr const char kTicketListPageLegacy[] = "{}/equipment/ticket/#/list/{}/{}/{}";
inline constexpr const char kInstallErrorPage[] = "{}/r/equipment/install_error/{}/{}";

// The path an address arrives at, as a server routes it: without the server address ("{}"
// first), the leading slashes, the query and the fragment. "{}/equipment/x.json?a={}" and
// "/equipment/x.json" both give "equipment/x.json".
constexpr std::string_view Route(std::string_view address) {
  if (address.starts_with("{}")) address.remove_prefix(2);
  while (address.starts_with('/')) address.remove_prefix(1);
  return address.substr(0, address.find_first_of("?#"));
}

// The fixed part of a route before its first field: "equipment/inventory_" for
// kInventoryUpdate, "r/equipment/ticket_list/" for kTicketListPage.
constexpr std::string_view RoutePrefix(std::string_view address) {
  const std::string_view route = Route(address);
  return route.substr(0, route.find("{}"));
}

// The fixed part of a route after its last field: "_update.json" for kInventoryUpdate.
constexpr std::string_view RouteSuffix(std::string_view address) {
  const std::string_view route = Route(address);
  const auto field = route.rfind("{}");
  return field == std::string_view::npos ? std::string_view() : route.substr(field + 2);
}

}  // namespace ombrix::webapi
