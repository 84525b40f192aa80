#include "sp_ipc.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ombrix::sp {
namespace {

constexpr char kFrameMessage = 0x01;
constexpr size_t kFramePrefix = 9;
constexpr size_t kReadChunk = 64 * 1024;
// Buffers that held a large message are given back once empty, so an idle channel stays small.
constexpr size_t kKeptCapacity = 64 * 1024;

uint32_t loadWord(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void trim(std::string& buf, size_t& pos) {
  if (pos < buf.size()) return;
  buf.clear();
  pos = 0;
  if (buf.capacity() > kKeptCapacity) buf.shrink_to_fit();
}

}  // namespace

Error TimedOut() {
  return Error::New("Timed out");
}
Error Canceled() {
  return Error::New("Operation canceled");
}
Error Closed() {
  return Error::New("Object closed");
}
Error AddressInUse() {
  return Error::New("Address in use");
}
Error ConnectionRefused() {
  return Error::New("Connection refused");
}
Error ProtocolError() {
  return Error::New("Protocol error");
}
Error MessageTooLarge() {
  return Error::New("Message too large");
}
Error ConnectionShutdown() {
  return Error::New("Connection shutdown");
}

std::array<char, 8> ConnectionHeader(uint16_t protocol) {
  return {0, 'S', 'P', 0, static_cast<char>(protocol >> 8), static_cast<char>(protocol & 0xff),
          0, 0};
}

Result<uint16_t> ReadConnectionHeader(std::string_view header) {
  if (header.size() != 8 || header.substr(0, 4) != std::string_view("\0SP\0", 4) ||
      header[6] != 0 || header[7] != 0) {
    return ProtocolError();
  }
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  return static_cast<uint16_t>((b[4] << 8) | b[5]);
}

Result<Message> SplitBacktrace(std::string_view frame) {
  for (size_t hop = 0; hop < kMaxHops; ++hop) {
    const size_t end = (hop + 1) * 4;
    if (frame.size() < end) break;
    const uint32_t word = loadWord(frame.data() + hop * 4);
    if (word & kSurveyIdBit) {
      return Message{
          .backtrace = frame.substr(0, end), .body = frame.substr(end), .surveyId = word};
    }
  }
  return ProtocolError();
}

std::array<char, 4> SurveyIdHeader(uint32_t id) {
  return {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
          static_cast<char>(id)};
}

Conn::Conn(UniqueFd fd, uint16_t self, uint16_t peer, size_t max_frame)
    : fd_(std::move(fd)), peer_(peer), maxFrame_(max_frame) {
  const auto header = ConnectionHeader(self);
  out_.assign(header.data(), header.size());
}

Error Conn::Read(std::vector<std::string>& frames) {
  for (;;) {
    const size_t used = in_.size();
    in_.resize(used + kReadChunk);
    const ssize_t n = ::recv(fd_.get(), in_.data() + used, kReadChunk, 0);
    in_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      // Parsed as it comes, so a frame above the limit ends the connection at its length.
      if (Error err = parse(frames); !err.ok()) return err;
      continue;
    }
    if (n == 0) return ConnectionShutdown();  // also in the middle of a frame: nothing is kept
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return ErrnoError("recv", errno);
  }
}

Error Conn::parse(std::vector<std::string>& frames) {
  if (!ready_) {
    if (in_.size() - inPos_ < 8) return {};
    auto protocol = ReadConnectionHeader(std::string_view(in_).substr(inPos_, 8));
    if (!protocol.ok()) return protocol.error();
    if (protocol.value() != peer_) return ProtocolError();
    inPos_ += 8;
    ready_ = true;
  }
  while (in_.size() - inPos_ >= kFramePrefix) {
    const char* p = in_.data() + inPos_;
    if (p[0] != kFrameMessage) return ProtocolError();
    const uint64_t length = (uint64_t{loadWord(p + 1)} << 32) | loadWord(p + 5);
    if (length > maxFrame_) return MessageTooLarge();
    if (in_.size() - inPos_ - kFramePrefix < length) break;
    frames.emplace_back(p + kFramePrefix, static_cast<size_t>(length));
    inPos_ += kFramePrefix + length;
  }
  trim(in_, inPos_);
  if (inPos_ > kKeptCapacity) {  // keep the unparsed rest at the front
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  return {};
}

void Conn::Queue(std::string_view header, std::string_view body) {
  const uint64_t length = header.size() + body.size();
  char prefix[kFramePrefix] = {kFrameMessage};
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<char>(length >> (56 - 8 * i));
  out_.append(prefix, kFramePrefix);
  out_.append(header);
  out_.append(body);
}

Error Conn::Flush() {
  while (outPos_ < out_.size()) {
    const ssize_t n = ::send(fd_.get(), out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n > 0) {
      outPos_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return ErrnoError("send", errno);
  }
  trim(out_, outPos_);
  return {};
}

}  // namespace ombrix::sp
