#include "inventory/hardware/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "files.h"
#include "log.h"

namespace ombrix::inventory::hardware {
namespace {

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ErrnoError("route ip+net: getifaddrs", errno);
  std::vector<Interface> out;
  std::map<std::string, size_t> index;
  auto entry = [&](const char* name) -> Interface& {
    auto [it, added] = index.try_emplace(name, out.size());
    if (added) out.push_back(Interface{.Name = name});
    return out[it->second];
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface& i = entry(a->ifa_name);
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      for (int k = 0; k < ll->sll_halen && k < 8; ++k) {
        mac += fmt::format("{}{:02x}", k ? ":" : "", ll->sll_addr[k]);
      }
      i.MAC = mac;
    } else if (family == AF_INET || family == AF_INET6) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* src = family == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (::inet_ntop(family, src, text, sizeof text)) {
        i.Addrs.push_back(fmt::format("{}/{}", text, prefixLength(a->ifa_netmask)));
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

Json getIfaceInfo(const Interface& iface,
                  const std::function<std::string(const std::string&)>& route_query) {
  Json o{{"name", iface.Name}, {"mac", iface.MAC}, {"ipv4", ""}};
  if (iface.AddrsFailed) {
    LogEntry{.Level = kError,
             .Msg = fmt::format(
                 "Ocorreu um erro ao obter as informações de IP para a interface {}: ", iface.Name)}
        .New();
  } else {
    LogEntry{.Level = kDebug,
             .Msg = fmt::format("Obtendo informações de IP da interface {}: ", iface.Name),
             .DebugData = FormatValue(Json(iface.Addrs))}
        .New();
  }
  std::string joined;
  for (const auto& a : iface.Addrs) {
    if (!joined.empty()) joined += ", ";
    joined += a.substr(0, a.find('/'));
  }
  o["ipv4"] = joined;
  if (!iface.Addrs.empty()) o["gateway"] = route_query(iface.Name);
  return o;
}

std::string getIfaceGateway(const ToolRunner& tools, const std::string& name) {
  auto out = tools.RunTool({"/sbin/ip", "route", "show", "to", "default", "dev", name});
  if (!out.ok()) {
    LogEntry{.Level = kError,
             .Error = out.error(),
             .Msg = fmt::format(
                 "Ocorreu um erro ao obter as informações de Gateway para a interface {}: ", name)}
        .New();
    return "";
  }
  LogEntry{.Level = kDebug,
           .Msg = fmt::format("Informações de Gateway da interface {}: ", name),
           .DebugData = out.value()}
      .New();
  return FilterIpv4(out.value());
}

}  // namespace ombrix::inventory::hardware
