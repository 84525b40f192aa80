#include "sp_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::sp {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string frame(const std::string& content) {
  std::string s(1, '\x01');
  for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(uint64_t{content.size()} >> (8 * i)));
  return s + content;
}

TEST(SPHeader, AnnouncesTheProtocolBigEndianAndReadsItBack) {
  const auto surveyor = ConnectionHeader(kSurveyor);
  EXPECT_EQ(std::string(surveyor.data(), surveyor.size()), bytes({0, 'S', 'P', 0, 0, 98, 0, 0}));
  const auto odd = ConnectionHeader(0x1234);
  EXPECT_EQ(std::string(odd.data(), odd.size()), bytes({0, 'S', 'P', 0, 0x12, 0x34, 0, 0}));

  struct Case {
    std::string header;
    int protocol;  // -1: not a header
  } cases[] = {
      {bytes({0, 'S', 'P', 0, 0, 99, 0, 0}), 99},
      {bytes({0, 'S', 'P', 0, 0x12, 0x34, 0, 0}), 0x1234},
      {bytes({0, 'S', 'P', 1, 0, 99, 0, 0}), -1},
      {bytes({0, 's', 'P', 0, 0, 99, 0, 0}), -1},
      {bytes({0, 'S', 'P', 0, 0, 99, 0, 1}), -1},  // reserved bytes are zero
      {bytes({0, 'S', 'P', 0, 0, 99, 0}), -1},
      {"GET / HTTP/1.1", -1},
  };
  for (const auto& c : cases) {
    auto p = ReadConnectionHeader(c.header);
    EXPECT_EQ(p.ok() ? p.value() : -1, c.protocol) << testing::PrintToString(c.header);
  }
}

TEST(SPBacktrace, EndsAtTheFirstWordWithTheHighBit) {
  struct Case {
    std::string frame;
    bool ok;
    std::string backtrace;
    std::string body;
    uint32_t id;
  } cases[] = {
      {bytes({0x80, 0, 0, 7}) + "corpo", true, bytes({0x80, 0, 0, 7}), "corpo", 0x80000007},
      {bytes({0x80, 0, 0, 7}), true, bytes({0x80, 0, 0, 7}), "", 0x80000007},
      // A hop through a device: its pipe word comes first.
      {bytes({0, 0, 0, 3, 0xff, 1, 2, 3}) + "x", true, bytes({0, 0, 0, 3, 0xff, 1, 2, 3}), "x",
       0xff010203},
      {bytes({0, 0, 0, 7}) + "corpo", false, "", "", 0},  // no survey id at all
      {bytes({0x80, 0, 0}), false, "", "", 0},            // shorter than one word
      {"", false, "", "", 0},
      // Eight hops are the limit; a ninth word is too many.
      {std::string(28, '\0') + bytes({0x80, 0, 0, 1}), true,
       std::string(28, '\0') + bytes({0x80, 0, 0, 1}), "", 0x80000001},
      {std::string(32, '\0') + bytes({0x80, 0, 0, 1}), false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.frame));
    auto m = SplitBacktrace(c.frame);
    ASSERT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error().Text(), "Protocol error");
      continue;
    }
    EXPECT_EQ(m->backtrace, c.backtrace);
    EXPECT_EQ(m->body, c.body);
    EXPECT_EQ(m->surveyId, c.id);
  }
  const auto id = SurveyIdHeader(0x80abcdef);
  EXPECT_EQ(std::string(id.data(), id.size()), bytes({0x80, 0xab, 0xcd, 0xef}));
}

// One end of a socket pair wrapped in a Conn, the other written to raw by the test.
class SPConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    conn_.emplace(UniqueFd(fds[0]), kSurveyor, kRespondent, 64);
    raw_.reset(fds[1]);
  }
  void write(const std::string& s) {
    ASSERT_EQ(::send(raw_.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  std::string readRaw() {
    std::string got(4096, '\0');
    const ssize_t n = ::recv(raw_.get(), got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
  }
  std::string peerHeader() { return bytes({0, 'S', 'P', 0, 0, 99, 0, 0}); }

  std::optional<Conn> conn_;
  UniqueFd raw_;
};

TEST_F(SPConnTest, SendsItsHeaderFirstAndFramesEachMessage) {
  conn_->Queue(bytes({0x80, 0, 0, 1}), "{}");
  ASSERT_TRUE(conn_->Flush().ok());
  EXPECT_FALSE(conn_->WantsWrite());
  EXPECT_EQ(readRaw(), bytes({0, 'S', 'P', 0, 0, 98, 0, 0}) + frame(bytes({0x80, 0, 0, 1}) + "{}"));
}

TEST_F(SPConnTest, ReadsFramesWhateverPiecesTheyArriveIn) {
  const std::string stream =
      peerHeader() + frame(bytes({0x80, 0, 0, 1}) + "um") + frame("") + frame(std::string(64, 'z'));
  std::vector<std::string> frames;
  for (char c : stream) {  // one byte at a time
    write(std::string(1, c));
    ASSERT_TRUE(conn_->Read(frames).ok());
  }
  EXPECT_TRUE(conn_->Ready());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], bytes({0x80, 0, 0, 1}) + "um");
  EXPECT_EQ(frames[1], "");
  EXPECT_EQ(frames[2], std::string(64, 'z'));  // exactly the limit
}

TEST_F(SPConnTest, AFaultyPeerEndsTheConnection) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::string error;
    size_t frames;
  } cases[] = {
      {"a peer of the wrong protocol", bytes({0, 'S', 'P', 0, 0, 98, 0, 0}), false,
       "Protocol error", 0},
      {"a peer that is not SP at all", "GET / HTTP/1.1\r\n\r\n", false, "Protocol error", 0},
      // Only the length is read: the body is never waited for.
      {"a frame above the limit", peerHeader() + frame(std::string(65, 'x')).substr(0, 9), false,
       "Message too large", 0},
      {"an unknown frame type", peerHeader() + "\x02" + std::string(8, '\0'), false,
       "Protocol error", 0},
      {"a close in the middle of a frame",
       peerHeader() + frame("inteiro") + frame("metade").substr(0, 12), true, "Connection shutdown",
       1},
      {"a close before the header", bytes({0, 'S', 'P'}), true, "Connection shutdown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.sent);
    if (c.close_after) raw_.reset();
    std::vector<std::string> frames;
    Error err = conn_->Read(frames);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(frames.size(), c.frames);  // what came whole before the fault still counts
  }
}

TEST_F(SPConnTest, WritesWhatTheSocketTakesAndTheRestLater) {
  const std::string big(4 * 1024 * 1024, 'b');
  conn_->Queue("", big);
  ASSERT_TRUE(conn_->Flush().ok());
  ASSERT_TRUE(conn_->WantsWrite());  // more than a socket buffer
  std::string got;
  for (int i = 0; i < 100000 && (conn_->WantsWrite() || got.size() < 8 + 9 + big.size()); ++i) {
    got += readRaw();
    ASSERT_TRUE(conn_->Flush().ok());
  }
  EXPECT_FALSE(conn_->WantsWrite());
  EXPECT_EQ(conn_->Pending(), 0u);
  EXPECT_EQ(got, bytes({0, 'S', 'P', 0, 0, 98, 0, 0}) + frame(big));

  raw_.reset();
  conn_->Queue("", "x");
  EXPECT_FALSE(conn_->Flush().ok());  // the peer is gone
}

}  // namespace
}  // namespace ombrix::sp
