#include "inventory/system/ra_tools.h"

#include <plist/plist.h>
#include <string.h>

#include <cstdint>
#include <memory>

#include "child_process.h"
#include "files.h"
#include "log.h"

namespace ombrix::inventory::system {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::string stringMember(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
  // By pointer and length: a string holding a NUL byte stops plist_get_string_val on an
  // assertion, which would end the agent over a file's content. libplist keeps such a value up
  // to its first NUL, zero-filled to the length it read.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  return value ? std::string(value, ::strnlen(value, length)) : "";
}

}  // namespace

splashtopInfo ParseSplashtopPlist(std::string_view xml) {
  splashtopInfo info;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  PlistPtr owner(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return info;
  plist_t stp = plist_dict_get_item(root, "STP");
  if (!stp || plist_get_node_type(stp) != PLIST_DICT) return info;
  info.STP.UUIDString = stringMember(stp, "UUIDString");
  info.STP.GlobalLookupVersion = stringMember(stp, "GlobalLookupVersion");
  return info;
}

Json RAToolsObject(const ToolRunner& tools) {
  Json o{{"st_suuid", ""}, {"st_version", ""}, {"vnc_version", ""}};
  const bool vnc = LookPath("x11vnc").has_value();
  o["vnc_html"] = vnc;
  if (vnc) {
    if (auto out = tools.RunCommandBounded({"x11vnc", "--version"}); out.ok()) {
      o["vnc_version"] = FilterVersion(out.value());
    } else {
      LogError("Ocorreu um erro ao tentar obter a versao do VNC", out.error());
    }
  }
  const bool splashtop = DirExist(kSplashtopApp);
  o["splashtop"] = splashtop;
  if (splashtop) {
    if (auto text = ReadFile(kSplashtopPlist, 16 * 1024 * 1024); text.ok()) {
      const splashtopInfo info = ParseSplashtopPlist(text.value());
      o["st_suuid"] = info.STP.UUIDString;
      o["st_version"] = info.STP.GlobalLookupVersion;
    } else {
      LogError("Ocorreu um erro ao tentar obter as informações do Splashtop: ", text.error());
    }
    o["st_permission"] = true;
  }
  return o;
}

}  // namespace ombrix::inventory::system
