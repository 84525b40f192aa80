// The browser's VNC viewer reaches the repeater through the dashboard: a WebSocket on the
// service's own port whose binary frames carry the viewer's side of the RFB stream. The bytes
// are copied both ways until either side ends; the close frame tells the page why.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::devservice {

// The socket of the connection with these addresses among the process's descriptors, or -1.
// The HTTP library hands its handlers the request but not its socket; the pair of addresses
// names the connection uniquely.
int FindConnectionSocket(const std::string& localAddress, int localPort,
                         const std::string& remoteAddress, int remotePort);

struct BridgeEnd {
  uint16_t code = 0;   // the close code sent to the browser (0: the browser ended first)
  std::string reason;  // what the page shows
};

// Sends the handshake's answer, then copies between the browser's WebSocket and the repeater's
// socket until either closes or stopping is set; closes neither descriptor. Both are made
// non-blocking.
BridgeEnd RunViewerBridge(int browser, int repeater, std::string handshake,
                          const std::atomic<bool>& stopping);

// Sends the handshake's answer and at once a close frame with the reason: the page learns why
// there is no session, which a refused handshake would not tell it.
void RefuseViewer(int browser, std::string handshake, uint16_t code, std::string_view reason);

}  // namespace ombrix::devservice
