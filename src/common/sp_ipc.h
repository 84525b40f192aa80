// The Scalability Protocols' IPC transport, spoken directly on non-blocking Unix stream sockets.
//
// A connection opens with an 8-byte header from each side: "\0SP\0", the sender's protocol
// number (16 bits, big-endian) and two zero bytes. A side whose peer announces a protocol other
// than the one it pairs with drops the connection. Every message then travels as one frame: the
// type byte 0x01, the length of what follows (64 bits, big-endian), the SP header words and the
// body. For SURVEYOR and RESPONDENT the header is the backtrace: 32-bit words, the last of which
// (the survey id) has its high bit set; a respondent echoes it in front of its reply.
//
// No thread and no timer lives here: the owners poll the descriptors themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "unique_resource.h"

namespace ombrix::sp {

inline constexpr uint16_t kSurveyor = 98;
inline constexpr uint16_t kRespondent = 99;
// The longest backtrace accepted (the usual hop limit), so at most this many header words.
inline constexpr size_t kMaxHops = 8;
// High bit of the last backtrace word, which marks the survey id.
inline constexpr uint32_t kSurveyIdBit = 0x80000000u;

// The texts of the channel's errors. They are the words that the logs and the tools around the
// channel have always shown for these cases.
Error TimedOut();
Error Canceled();
Error Closed();
Error AddressInUse();
Error ConnectionRefused();
Error ProtocolError();
Error MessageTooLarge();
Error ConnectionShutdown();

// The 8-byte connection header announcing protocol.
std::array<char, 8> ConnectionHeader(uint16_t protocol);
// The protocol a received connection header announces, or an error when it is not one.
Result<uint16_t> ReadConnectionHeader(std::string_view header);

// A message's backtrace (the SP header) and its body.
struct Message {
  std::string_view backtrace;
  std::string_view body;
  uint32_t surveyId = 0;
};
// Splits a received message at the end of its backtrace: words up to and including the first
// with the high bit set, at most kMaxHops of them. Fails when there is no such word.
Result<Message> SplitBacktrace(std::string_view frame);
// The 4-byte header of a new survey.
std::array<char, 4> SurveyIdHeader(uint32_t id);

// One established connection: the header exchange, then frames in both directions. Reads and
// writes never block; the owner polls fd() for POLLIN, and for POLLOUT while WantsWrite().
class Conn {
 public:
  // Queues this side's connection header at once. Frames longer than max_frame (header words
  // and body together) make the peer's connection fail when their length is read.
  Conn(UniqueFd fd, uint16_t self, uint16_t peer, size_t max_frame);

  int fd() const { return fd_.get(); }
  // Whether the peer's connection header arrived and named the expected protocol.
  bool Ready() const { return ready_; }

  // Reads what the socket holds and appends each complete frame's content (header words and
  // body) to frames. An error means the connection is over: the peer closed it (even in the
  // middle of a frame), spoke another protocol, sent a bad frame or one above the limit.
  Error Read(std::vector<std::string>& frames);

  // Queues one frame holding header and body.
  void Queue(std::string_view header, std::string_view body);
  // Writes as much of what is queued as the socket takes; an error means the connection broke.
  Error Flush();
  bool WantsWrite() const { return outPos_ < out_.size(); }
  // Bytes queued and not yet written.
  size_t Pending() const { return out_.size() - outPos_; }

 private:
  Error parse(std::vector<std::string>& frames);

  UniqueFd fd_;
  uint16_t peer_;
  size_t maxFrame_;
  bool ready_ = false;
  std::string in_;
  size_t inPos_ = 0;
  std::string out_;
  size_t outPos_ = 0;
};

}  // namespace ombrix::sp
