#include "websocket.h"

#include <openssl/evp.h>

#include <array>

#include "text_codec.h"

namespace ombrix::devservice {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kControlLimit = 125;

// True when the comma-separated header value lists the token (any case, blanks around).
bool listsToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    const size_t end = std::min(value.find(',', start), value.size());
    std::string_view item = value.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (SameName(item, token)) return true;
    start = end + 1;
  }
  return false;
}

// A key is the Base64 form of 16 bytes: 22 characters and "==".
bool isClientKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (const char c : key.substr(0, 22)) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) return false;
  }
  return true;
}

bool validCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// The longest prefix of at most limit bytes that does not cut a UTF-8 character.
std::string_view wholeCharacters(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  const std::string joined = std::string(key) + std::string(kAcceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_sha1(), nullptr);
  return EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), static_cast<size_t>(length)));
}

bool AsksForWebSocket(const Incoming& request) {
  const auto upgrade = request.Header("Upgrade");
  return request.method == "GET" && upgrade && listsToken(*upgrade, "websocket");
}

Handshake AnswerHandshake(const Incoming& request, std::string_view subprotocol) {
  Handshake out;
  const auto connection = request.Header("Connection");
  if (!AsksForWebSocket(request) || !connection || !listsToken(*connection, "upgrade")) {
    out.refusal = ErrorAnswer(400, "expected a WebSocket handshake (Upgrade: websocket)");
    return out;
  }
  if (request.Header("Sec-WebSocket-Version").value_or("") != "13") {
    Answer answer = ErrorAnswer(426, "only WebSocket version 13 is spoken here");
    answer.headers.emplace_back("Sec-WebSocket-Version", "13");
    out.refusal = std::move(answer);
    return out;
  }
  const auto key = request.Header("Sec-WebSocket-Key");
  if (!key || !isClientKey(*key)) {
    out.refusal = ErrorAnswer(400, "the handshake needs a Sec-WebSocket-Key of 16 bytes");
    return out;
  }
  const auto offered = request.Header("Sec-WebSocket-Protocol");
  const bool chosen = offered && listsToken(*offered, subprotocol);
  if (offered && !chosen) {
    out.refusal =
        ErrorAnswer(400, "the only subprotocol spoken here is " + std::string(subprotocol));
    return out;
  }
  out.response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAccept(*key) + "\r\n";
  if (chosen) out.response += "Sec-WebSocket-Protocol: " + std::string(subprotocol) + "\r\n";
  out.response += "\r\n";
  return out;
}

std::string EncodeFrame(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | static_cast<uint8_t>(opcode)));
  const uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  }
  frame.append(payload);
  return frame;
}

std::string EncodeClose(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(wholeCharacters(reason, kControlLimit - 2));
  return EncodeFrame(WsOpcode::kClose, payload);
}

WsEvent FrameDecoder::fail(uint16_t code, std::string why) {
  finished_ = true;
  buffer_.clear();
  WsEvent event;
  event.kind = WsEvent::Kind::kError;
  event.code = code;
  event.error = std::move(why);
  return event;
}

WsEvent FrameDecoder::Next() {
  if (finished_ || buffer_.size() < 2) return {};
  const auto byte = [this](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
  const bool fin = (byte(0) & 0x80) != 0;
  if ((byte(0) & 0x70) != 0) return fail(ws_close::kProtocolError, "reserved bits are set");
  const uint8_t opcode = byte(0) & 0x0F;
  if ((byte(1) & 0x80) == 0) return fail(ws_close::kProtocolError, "client frames must be masked");
  uint64_t size = byte(1) & 0x7F;
  size_t header = 2;
  if (size == 126) {
    header = 4;
    if (buffer_.size() < header) return {};
    size = (uint64_t{byte(2)} << 8) | byte(3);
  } else if (size == 127) {
    header = 10;
    if (buffer_.size() < header) return {};
    size = 0;
    for (size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
    if (size >> 63) return fail(ws_close::kProtocolError, "the frame length is out of range");
  }

  const bool control = (opcode & 0x08) != 0;
  if (control) {
    if (opcode > 0xA) return fail(ws_close::kProtocolError, "unknown control opcode");
    if (!fin) return fail(ws_close::kProtocolError, "control frames cannot be fragmented");
    if (size > kControlLimit) return fail(ws_close::kProtocolError, "control frame too long");
  } else {
    if (opcode > 0x2) return fail(ws_close::kProtocolError, "unknown data opcode");
    if (opcode == 0x0 && !fragmented_) {
      return fail(ws_close::kProtocolError, "continuation without a message");
    }
    if (opcode != 0x0 && fragmented_) {
      return fail(ws_close::kProtocolError, "new message inside a fragmented one");
    }
    if (size > frameLimit_) return fail(ws_close::kTooBig, "frame larger than the limit");
  }

  const size_t total = header + 4 + static_cast<size_t>(size);
  if (buffer_.size() < total) return {};
  const std::string_view mask(buffer_.data() + header, 4);
  std::string payload = buffer_.substr(header + 4, static_cast<size_t>(size));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  buffer_.erase(0, total);

  WsEvent event;
  event.payload = std::move(payload);
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::kPing:
      event.kind = WsEvent::Kind::kPing;
      return event;
    case WsOpcode::kPong:
      event.kind = WsEvent::Kind::kPong;
      return event;
    case WsOpcode::kClose: {
      if (event.payload.size() == 1) return fail(ws_close::kProtocolError, "close code cut short");
      event.kind = WsEvent::Kind::kClose;
      event.code = ws_close::kNoStatus;
      if (event.payload.size() >= 2) {
        event.code = static_cast<uint16_t>((static_cast<uint8_t>(event.payload[0]) << 8) |
                                           static_cast<uint8_t>(event.payload[1]));
        if (!validCloseCode(event.code)) return fail(ws_close::kProtocolError, "bad close code");
        event.payload.erase(0, 2);
      }
      finished_ = true;
      return event;
    }
    default:
      break;
  }
  // A data frame: the message's kind comes from its first frame.
  const WsOpcode kind = opcode == 0x0 ? *fragmented_ : static_cast<WsOpcode>(opcode);
  fragmented_ = fin ? std::nullopt : std::optional<WsOpcode>(kind);
  event.kind = kind == WsOpcode::kText ? WsEvent::Kind::kText : WsEvent::Kind::kData;
  return event;
}

}  // namespace ombrix::devservice
