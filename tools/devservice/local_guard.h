// Who may use the dashboard and the control interface: programs and pages of this machine that
// address it by a loopback name. The service sends commands to root agents and scripts their
// answers, so a page of another site open in the same browser must change nothing: neither
// through a simple cross-site post (a form, a text/plain fetch) nor through a host name of its
// own that it points at 127.0.0.1 (DNS rebinding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exchange.h"

namespace ombrix::devservice {

struct LocalSite {
  std::string scheme;  // "http" or "https", as the service speaks
  int port = 0;        // the port the service listens on
  std::string key;     // when set, every change must carry "Authorization: Bearer KEY"
};

// True for "localhost", an IPv4 address in 127.0.0.0/8 and the IPv6 loopback (without
// brackets).
bool IsLoopbackName(std::string_view name);

// The refusal of a request to the dashboard or the control interface, or none. Every request
// needs a loopback Host with the service's port; one that changes state (any method but GET,
// HEAD and OPTIONS) also needs a JSON body, an Origin (when sent) equal to this site, and the key
// when the service has one. A WebSocket handshake needs the Origin (when sent) equal to this site.
std::optional<Answer> RefuseForeign(const Incoming& request, const LocalSite& site);

}  // namespace ombrix::devservice
