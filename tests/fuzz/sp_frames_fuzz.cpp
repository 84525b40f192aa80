// The tray channel's framing as a peer sends it: the connection header, then frames. The stream
// goes through a real socket pair in pieces of a size the input chooses, and what the connection
// hands over must be exactly what a plain reading of the whole stream gives: the same frames, in
// order, and an error exactly when the stream breaks the rules within what was sent.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sp_ipc.h"

using namespace ombrix;

namespace {

constexpr size_t kMaxFrame = 1024;

uint64_t loadLength(std::string_view s) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(s[1 + i]);
  return n;
}

// The frames a plain reading of stream finds, and whether the stream breaks the rules before
// its end (a wrong header, a frame of another type, a length above the limit).
struct Reading {
  std::vector<std::string> frames;
  bool broken = false;
};

Reading readPlainly(std::string_view stream, uint16_t peer) {
  Reading r;
  if (stream.size() < 8) return r;
  auto protocol = sp::ReadConnectionHeader(stream.substr(0, 8));
  if (!protocol.ok() || protocol.value() != peer) {
    r.broken = true;
    return r;
  }
  stream.remove_prefix(8);
  while (stream.size() >= 9) {
    if (stream[0] != 0x01) {
      r.broken = true;
      return r;
    }
    const uint64_t length = loadLength(stream);
    if (length > kMaxFrame) {
      r.broken = true;
      return r;
    }
    if (stream.size() - 9 < length) break;
    r.frames.emplace_back(stream.substr(9, length));
    stream.remove_prefix(9 + length);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: which side reads (its low bit) and the size of the pieces written.
  const bool respondent = data[0] & 1;
  const size_t piece = std::max<size_t>(1, data[0] >> 1);
  const std::string_view stream = fuzz::Text(data + 1, size - 1);
  const uint16_t self = respondent ? sp::kRespondent : sp::kSurveyor;
  const uint16_t peer = respondent ? sp::kSurveyor : sp::kRespondent;

  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair");
  UniqueFd other(fds[1]);
  sp::Conn conn(UniqueFd(fds[0]), self, peer, kMaxFrame);

  std::vector<std::string> frames;
  Error err;
  size_t sent = 0;
  while (sent < stream.size() && err.ok()) {
    const size_t n = std::min(piece, stream.size() - sent);
    fuzz::Check(
        ::send(other.get(), stream.data() + sent, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n),
        "send");
    sent += n;
    err = conn.Read(frames);
  }
  const Reading expected = readPlainly(stream.substr(0, sent), peer);
  fuzz::Check(frames == expected.frames, "the frames differ from a plain reading of the stream");
  fuzz::Check(err.ok() != expected.broken, "an error differs from a plain reading of the stream");
  bool headerTaken = false;
  if (sent >= 8) {
    auto protocol = sp::ReadConnectionHeader(stream.substr(0, 8));
    headerTaken = protocol.ok() && protocol.value() == peer;
  }
  fuzz::Check(conn.Ready() == headerTaken, "the connection header was taken wrongly");

  // Whatever a frame holds, its backtrace split is whole words, ends at the survey id and keeps
  // the rest as the body.
  for (const auto& frame : frames) {
    auto msg = sp::SplitBacktrace(frame);
    if (!msg.ok()) continue;
    const auto& m = msg.value();
    fuzz::Check(m.backtrace.size() % 4 == 0 && m.backtrace.size() <= sp::kMaxHops * 4,
                "a backtrace of broken words");
    fuzz::Check(m.backtrace.size() + m.body.size() == frame.size() &&
                    frame.compare(m.backtrace.size(), std::string::npos, m.body) == 0,
                "the body is not the rest of the frame");
    fuzz::Check((m.surveyId & sp::kSurveyIdBit) != 0, "a survey id without its high bit");
    const auto id = sp::SurveyIdHeader(m.surveyId);
    fuzz::Check(m.backtrace.substr(m.backtrace.size() - 4) == std::string_view(id.data(), 4),
                "the survey id is not the last word");
  }

  // What this side queues, the other reads back as the same frames.
  if (!frames.empty() && err.ok() && conn.Ready()) {
    for (const auto& frame : frames) conn.Queue("", frame);
    fuzz::Check(conn.Flush().ok(), "flush");
    std::string back(8 + frames.size() * 9 + kMaxFrame * frames.size(), '\0');
    const ssize_t n = ::recv(other.get(), back.data(), back.size(), 0);
    fuzz::Check(n >= 8, "the connection header was not sent");
    back.resize(static_cast<size_t>(n));
    const Reading echoed = readPlainly(back, self);
    fuzz::Check(!echoed.broken && echoed.frames == frames, "queued frames do not read back");
  }
  return 0;
}
