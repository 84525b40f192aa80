// The server's side of WebSocket (RFC 6455), as much as the browser's VNC viewer needs: the
// opening handshake, client frames (masked, possibly fragmented, with pings and a close) and
// unmasked server frames. The HTTP library of the service speaks no WebSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange.h"

namespace ombrix::devservice {

// The largest frame a client may send. The viewer sends key, pointer and small setup messages;
// a bigger frame is refused (1009) instead of buffered.
inline constexpr size_t kWebSocketFrameLimit = size_t{1} << 20;

namespace ws_close {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kNoStatus = 1005;  // received only: a close without a code
inline constexpr uint16_t kTooBig = 1009;
inline constexpr uint16_t kInternalError = 1011;
inline constexpr uint16_t kTryAgainLater = 1013;
}  // namespace ws_close

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// True for a request that asks to switch to WebSocket (GET with "Upgrade: websocket").
bool AsksForWebSocket(const Incoming& request);

struct Handshake {
  std::optional<Answer> refusal;  // the HTTP answer when the request is no usable handshake
  std::string response;           // otherwise the whole "101 Switching Protocols" head
};

// Checks a client's opening handshake; the subprotocol is chosen when the client offers it (a
// client that offers others only is refused, as it could not speak ours).
Handshake AnswerHandshake(const Incoming& request, std::string_view subprotocol);

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// One unmasked server frame with FIN set.
std::string EncodeFrame(WsOpcode opcode, std::string_view payload);
// A close frame with a code and a reason cut to what a control frame holds (whole UTF-8
// characters only).
std::string EncodeClose(uint16_t code, std::string_view reason);

// What the decoder found in the client's bytes.
struct WsEvent {
  enum class Kind { kNeedMore, kData, kText, kPing, kPong, kClose, kError };
  Kind kind = Kind::kNeedMore;
  std::string payload;  // unmasked: data, text, ping or pong bytes; the close reason
  uint16_t code = 0;    // kClose: the peer's code (kNoStatus when none); kError: ours to send
  std::string error;    // kError: why, for the close frame's reason
};

// Takes the client's bytes as they come and gives one event per complete frame. Data frames are
// given one by one (a bridge copies bytes; message boundaries do not matter), but the
// fragmentation rules are kept. After an error or a close, nothing more is decoded.
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t frameLimit = kWebSocketFrameLimit) : frameLimit_(frameLimit) {}

  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  WsEvent Next();

 private:
  WsEvent fail(uint16_t code, std::string why);

  size_t frameLimit_;
  std::string buffer_;
  // The kind of the fragmented message in progress: none, text or binary.
  std::optional<WsOpcode> fragmented_;
  bool finished_ = false;
};

}  // namespace ombrix::devservice
