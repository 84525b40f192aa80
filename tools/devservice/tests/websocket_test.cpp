// WebSocket framing and the viewer bridge, over socket pairs instead of a browser.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange.h"
#include "text_codec.h"
#include "viewer_bridge.h"
#include "websocket.h"

namespace ombrix::devservice {
namespace {

using Kind = WsEvent::Kind;

// A client frame: byte0 as given (FIN, RSV, opcode), masked unless told otherwise.
std::string clientFrame(uint8_t byte0, std::string_view payload, bool masked = true) {
  std::string frame(1, static_cast<char>(byte0));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  const uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(maskBit | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  }
  const std::string mask = "\x37\xfa\x21\x3d";
  if (masked) frame += mask;
  for (size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  }
  return frame;
}

std::string closePayload(uint16_t code, std::string_view reason = "") {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out + std::string(reason);
}

struct Seen {
  Kind kind;
  std::string payload;
  uint16_t code = 0;
};

std::vector<Seen> decodeAll(FrameDecoder& decoder) {
  std::vector<Seen> out;
  for (WsEvent e = decoder.Next(); e.kind != Kind::kNeedMore; e = decoder.Next()) {
    out.push_back({e.kind, e.kind == Kind::kError ? e.error : e.payload, e.code});
    if (e.kind == Kind::kError || e.kind == Kind::kClose) break;
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Seen> expected;  // an error's payload is not compared
  size_t limit = kWebSocketFrameLimit;
};

TEST(WebSocketDecoder, ClientFramesTable) {
  const std::string big(200, 'b');
  const std::string huge(70000, 'h');
  const std::vector<DecodeCase> cases = {
      {"binary", clientFrame(0x82, "abc"), {{Kind::kData, "abc"}}},
      {"empty binary", clientFrame(0x82, ""), {{Kind::kData, ""}}},
      {"16-bit length", clientFrame(0x82, big), {{Kind::kData, big}}},
      {"64-bit length", clientFrame(0x82, huge), {{Kind::kData, huge}}},
      {"text", clientFrame(0x81, "hi"), {{Kind::kText, "hi"}}},
      {"fragments with a ping between",
       clientFrame(0x02, "ab") + clientFrame(0x89, "p") + clientFrame(0x80, "cd"),
       {{Kind::kData, "ab"}, {Kind::kPing, "p"}, {Kind::kData, "cd"}}},
      {"fragmented text stays text",
       clientFrame(0x01, "a") + clientFrame(0x80, "b"),
       {{Kind::kText, "a"}, {Kind::kText, "b"}}},
      {"pong", clientFrame(0x8A, "x"), {{Kind::kPong, "x"}}},
      {"close with code and reason",
       clientFrame(0x88, closePayload(1000, "bye")),
       {{Kind::kClose, "bye", 1000}}},
      {"close without code", clientFrame(0x88, ""), {{Kind::kClose, "", ws_close::kNoStatus}}},
      {"nothing after close",
       clientFrame(0x88, "") + clientFrame(0x82, "late"),
       {{Kind::kClose, "", ws_close::kNoStatus}}},
      {"unmasked", clientFrame(0x82, "abc", false), {{Kind::kError, "", 1002}}},
      {"reserved bit", clientFrame(0xC2, "abc"), {{Kind::kError, "", 1002}}},
      {"reserved data opcode", clientFrame(0x83, "abc"), {{Kind::kError, "", 1002}}},
      {"reserved control opcode", clientFrame(0x8B, ""), {{Kind::kError, "", 1002}}},
      {"continuation first", clientFrame(0x80, "abc"), {{Kind::kError, "", 1002}}},
      {"new message inside a fragmented one",
       clientFrame(0x02, "a") + clientFrame(0x82, "b"),
       {{Kind::kData, "a"}, {Kind::kError, "", 1002}}},
      {"fragmented ping", clientFrame(0x09, "p"), {{Kind::kError, "", 1002}}},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), {{Kind::kError, "", 1002}}},
      {"close code cut short", clientFrame(0x88, "\x03"), {{Kind::kError, "", 1002}}},
      {"close code reserved", clientFrame(0x88, closePayload(1005)), {{Kind::kError, "", 1002}}},
      {"close code out of range", clientFrame(0x88, closePayload(999)), {{Kind::kError, "", 1002}}},
      {"application close code", clientFrame(0x88, closePayload(4000)), {{Kind::kClose, "", 4000}}},
      {"frame above the limit, refused from its header alone",
       clientFrame(0x82, big).substr(0, 4),
       {{Kind::kError, "", ws_close::kTooBig}},
       100},
      {"length with the top bit",
       std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       {{Kind::kError, "", 1002}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then byte by byte: a frame cut anywhere decodes the same.
    for (const bool bytewise : {false, true}) {
      FrameDecoder decoder(c.limit);
      std::vector<Seen> seen;
      if (bytewise) {
        for (const char b : c.bytes) {
          decoder.Feed(std::string_view(&b, 1));
          for (auto& s : decodeAll(decoder)) seen.push_back(std::move(s));
          if (!seen.empty() &&
              (seen.back().kind == Kind::kError || seen.back().kind == Kind::kClose)) {
            break;
          }
        }
      } else {
        decoder.Feed(c.bytes);
        seen = decodeAll(decoder);
      }
      ASSERT_EQ(seen.size(), c.expected.size()) << (bytewise ? "byte by byte" : "whole");
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, c.expected[i].kind);
        EXPECT_EQ(seen[i].code, c.expected[i].code);
        if (c.expected[i].kind != Kind::kError) {
          EXPECT_EQ(seen[i].payload, c.expected[i].payload);
        }
      }
    }
  }
}

// Seeds of the kind a fuzzer would grow: every prefix of a stream mixing all frame kinds, and
// the stream with each byte flipped, must decode without a crash and without reading past what
// was fed.
TEST(WebSocketDecoder, SurvivesCutAndFlippedStreams) {
  const std::string stream = clientFrame(0x02, "ab") + clientFrame(0x89, "ping") +
                             clientFrame(0x80, std::string(300, 'z')) +
                             clientFrame(0x88, closePayload(1000, "end"));
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameDecoder decoder;
    decoder.Feed(stream.substr(0, cut));
    decodeAll(decoder);
  }
  for (size_t at = 0; at < stream.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string changed = stream;
      changed[at] = static_cast<char>(changed[at] ^ flip);
      FrameDecoder decoder(512);
      decoder.Feed(changed);
      const auto seen = decodeAll(decoder);
      for (const auto& s : seen) EXPECT_LE(s.payload.size(), 512u);
    }
  }
}

TEST(WebSocketEncoder, LengthForms) {
  struct Case {
    size_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string frame = EncodeFrame(WsOpcode::kBinary, std::string(c.size, 'x'));
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    EXPECT_EQ(frame.size(), c.head.size() + c.size);
  }
}

TEST(WebSocketEncoder, CloseReasonFitsAControlFrameInWholeCharacters) {
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";  // é, two bytes each
  const std::string frame = EncodeClose(1013, reason);
  ASSERT_GE(frame.size(), 4u);
  const size_t length = static_cast<uint8_t>(frame[1]);
  EXPECT_LE(length, 125u);
  EXPECT_EQ(frame.size(), 2 + length);
  EXPECT_EQ(frame.substr(2, 2), "\x03\xf5");
  EXPECT_TRUE(IsValidUtf8(frame.substr(4)));
  EXPECT_EQ(frame.size() - 4, 122u);
}

Incoming handshakeRequest(HeaderList headers, std::string method = "GET") {
  Incoming in;
  in.method = std::move(method);
  in.headers = std::move(headers);
  return in;
}

TEST(WebSocketHandshake, AnswersTable) {
  const HeaderList good = {{"Upgrade", "websocket"},
                           {"Connection", "keep-alive, Upgrade"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const auto with = [&](std::string name, std::string value) {
    HeaderList headers;
    for (const auto& h : good) {
      if (!SameName(h.first, name)) headers.push_back(h);
    }
    if (!value.empty()) headers.emplace_back(name, value);
    return headers;
  };
  struct Case {
    const char* name;
    Incoming request;
    int refusal;  // 0: accepted
    bool namesSubprotocol = false;
  };
  const std::vector<Case> cases = {
      {"plain", handshakeRequest(good), 0},
      {"offers binary among others",
       handshakeRequest(with("Sec-WebSocket-Protocol", "base64, binary")), 0, true},
      {"offers only another subprotocol", handshakeRequest(with("Sec-WebSocket-Protocol", "chat")),
       400},
      {"old version", handshakeRequest(with("Sec-WebSocket-Version", "8")), 426},
      {"no key", handshakeRequest(with("Sec-WebSocket-Key", "")), 400},
      {"key of the wrong size", handshakeRequest(with("Sec-WebSocket-Key", "c2hvcnQ=")), 400},
      {"no upgrade in Connection", handshakeRequest(with("Connection", "keep-alive")), 400},
      {"no Upgrade header", handshakeRequest(with("Upgrade", "")), 400},
      {"POST", handshakeRequest(good, "POST"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake h = AnswerHandshake(c.request, "binary");
    if (c.refusal) {
      ASSERT_TRUE(h.refusal.has_value());
      EXPECT_EQ(h.refusal->status, c.refusal);
      continue;
    }
    ASSERT_FALSE(h.refusal.has_value());
    EXPECT_TRUE(h.response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_TRUE(h.response.ends_with("\r\n\r\n"));
    // The key and answer of RFC 6455's own example.
    EXPECT_NE(h.response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
              std::string::npos);
    EXPECT_EQ(h.response.find("Sec-WebSocket-Protocol: binary\r\n") != std::string::npos,
              c.namesSubprotocol);
  }
}

// --- The bridge -------------------------------------------------------------------------------

struct ServerFrame {
  uint8_t opcode;
  std::string payload;
};

// The server's frames in bytes read so far (unmasked, FIN set), after the handshake's head.
std::vector<ServerFrame> serverFrames(std::string bytes) {
  std::vector<ServerFrame> out;
  const size_t head = bytes.find("\r\n\r\n");
  if (head != std::string::npos) bytes.erase(0, head + 4);
  size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    uint64_t size = byte(1) & 0x7F;
    size_t header = 2;
    if (size == 126) {
      header = 4;
      if (bytes.size() - at < header) break;
      size = (uint64_t{byte(2)} << 8) | byte(3);
    } else if (size == 127) {
      header = 10;
      if (bytes.size() - at < header) break;
      size = 0;
      for (size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
    }
    if (bytes.size() - at < header + size) break;
    out.push_back({static_cast<uint8_t>(byte(0) & 0x0F), bytes.substr(at + header, size)});
    at += header + size;
  }
  return out;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, browser_), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, repeater_), 0);
  }
  void TearDown() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {browser_[0], browser_[1], repeater_[0], repeater_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void start() {
    thread_ = std::thread([this] {
      end_ = RunViewerBridge(browser_[1], repeater_[1], "HTTP/1.1 101 test\r\n\r\n", stopping_);
      done_ = true;
    });
  }

  // Reads from fd until pred holds for what was read, at most 5 seconds.
  template <typename Pred>
  std::string readUntil(int fd, std::string& got, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  std::vector<ServerFrame> browserFramesUntil(size_t count) {
    readUntil(browser_[0], fromBridge_,
              [&](const std::string& bytes) { return serverFrames(bytes).size() >= count; });
    return serverFrames(fromBridge_);
  }

  void joinBridge() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done_) << "the bridge did not end";
    thread_.join();
  }

  void send(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int browser_[2] = {-1, -1};   // [0] the test's browser, [1] the bridge's side
  int repeater_[2] = {-1, -1};  // [0] the test's repeater, [1] the bridge's side
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  BridgeEnd end_;
  std::thread thread_;
  std::string fromBridge_;
};

TEST_F(BridgeTest, CopiesBothWaysAnswersPingsAndReportsTheServersEnd) {
  start();
  send(repeater_[0], "RFB 003.008\n");
  auto frames = browserFramesUntil(1);
  EXPECT_TRUE(fromBridge_.starts_with("HTTP/1.1 101 test\r\n\r\n"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x2);
  EXPECT_EQ(frames[0].payload, "RFB 003.008\n");

  // The viewer's answer split over two fragments arrives as one byte stream.
  send(browser_[0], clientFrame(0x02, "RFB 003") + clientFrame(0x80, ".008\n"));
  std::string atRepeater;
  readUntil(repeater_[0], atRepeater, [](const std::string& b) { return b.size() >= 12; });
  EXPECT_EQ(atRepeater, "RFB 003.008\n");

  send(browser_[0], clientFrame(0x89, "are you there"));
  frames = browserFramesUntil(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].opcode, 0xA);
  EXPECT_EQ(frames[1].payload, "are you there");

  ::close(repeater_[0]);
  repeater_[0] = -1;
  frames = browserFramesUntil(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].opcode, 0x8);
  EXPECT_EQ(frames[2].payload.substr(0, 2), "\x03\xe8");  // 1000
  EXPECT_NE(frames[2].payload.find("VNC server ended"), std::string::npos);
  send(browser_[0], clientFrame(0x88, closePayload(1000)));
  joinBridge();
  EXPECT_EQ(end_.code, 1000);
}

// How a session ends and what the page is told, by who ends it.
TEST_F(BridgeTest, RepeaterClosingBeforeAnyServerSaysNoServerCame) {
  start();
  ::close(repeater_[0]);
  repeater_[0] = -1;
  const auto frames = browserFramesUntil(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload.substr(0, 2), "\x03\xf5");  // 1013
  EXPECT_NE(frames[0].payload.find("no VNC server"), std::string::npos);
  joinBridge();
}

TEST_F(BridgeTest, BrowserCloseIsAnsweredAndEndsTheBridge) {
  start();
  send(browser_[0], clientFrame(0x88, closePayload(1000, "bye")));
  const auto frames = browserFramesUntil(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x8);
  EXPECT_EQ(frames[0].payload, closePayload(1000));
  joinBridge();
  EXPECT_EQ(end_.code, 0);
}

TEST_F(BridgeTest, TextAndBrokenFramesCloseWithTheirCodes) {
  start();
  send(browser_[0], clientFrame(0x81, "text"));
  const auto frames = browserFramesUntil(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.substr(0, 2), "\x03\xeb");  // 1003
  joinBridge();
  EXPECT_EQ(end_.code, ws_close::kUnsupportedData);
}

TEST_F(BridgeTest, UnmaskedFrameIsAProtocolError) {
  start();
  send(browser_[0], clientFrame(0x82, "x", false));
  joinBridge();
  EXPECT_EQ(end_.code, ws_close::kProtocolError);
}

TEST_F(BridgeTest, StoppingServiceClosesWithGoingAway) {
  start();
  stopping_ = true;
  const auto frames = browserFramesUntil(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.substr(0, 2), "\x03\xe9");  // 1001
  joinBridge();
}

TEST_F(BridgeTest, RefusedViewerGetsTheReasonInItsClose) {
  RefuseViewer(browser_[1], "HTTP/1.1 101 test\r\n\r\n", ws_close::kTryAgainLater,
               "too many pairs");
  ::shutdown(browser_[1], SHUT_WR);
  const auto frames = browserFramesUntil(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, closePayload(1013, "too many pairs"));
}

}  // namespace
}  // namespace ombrix::devservice
