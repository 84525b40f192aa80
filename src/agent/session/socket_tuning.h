// Socket options for the broker connection that the MQTT library does not set itself.
#pragma once

#include <cstdint>

namespace ombrix {

// Turns Nagle's algorithm off on every TCP socket of this process whose peer port is `port`,
// and returns how many it changed. The MQTT library opens its socket itself and offers no hook
// for its options, so the session calls this once a connection is up. Small MQTT packets (a
// presence report, an acknowledgement) otherwise wait for the peer's delayed ACK. A TCP socket
// of ours to another server on the same port gets the option too, which does it no harm.
int SetNoDelayForPeerPort(uint16_t port);

// Whether a socket has Nagle's algorithm off; false for anything that is not a TCP socket.
bool NoDelay(int fd);

}  // namespace ombrix
