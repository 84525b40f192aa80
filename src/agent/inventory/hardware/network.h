// Network interfaces for the "network" section.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "inventory/run_tool.h"
#include "json_text.h"
#include "result.h"

namespace ombrix::inventory::hardware {

struct Interface {
  std::string Name;
  bool Loopback = false;
  std::string MAC;                 // lower-case hex bytes joined by ":"; empty when none
  std::vector<std::string> Addrs;  // "address/prefix", in the order the system lists them
  bool AddrsFailed = false;        // the address list could not be read
};

// The machine's interfaces (getifaddrs), in the kernel's order.
Result<std::vector<Interface>> ListInterfaces();

// The object of one interface: "name", "mac", "ipv4" (addresses cut at "/" and joined by ", ")
// and, when it has an address, "gateway": the first dotted quad of what route_query gave.
Json getIfaceInfo(const Interface& iface,
                  const std::function<std::string(const std::string&)>& route_query);

// Runs /sbin/ip route show to default dev NAME and gives the first dotted quad of its output
// (empty when none), logging a failure.
std::string getIfaceGateway(const ToolRunner& tools, const std::string& name);

}  // namespace ombrix::inventory::hardware
