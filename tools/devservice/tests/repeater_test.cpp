// The repeater's side for viewers inside the process (the browser's bridge), against a server
// that connects over loopback as x11vnc does.
#include "repeater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::devservice {
namespace {

using namespace std::chrono_literals;

// A random address of 127.0.0.0/8: the server port is fixed, and test processes run side by side.
std::string randomLoopbackAddress() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
         std::to_string(octet(rng));
}

std::string idBlock(const std::string& id) {
  std::string block = "ID:" + id;
  block.resize(kRepeaterBlockSize, '\0');
  return block;
}

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int connectServer(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRepeaterServerPort);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// What arrives within the time, up to size bytes; shorter when the peer closes.
std::string receive(int fd, size_t size, std::chrono::milliseconds within = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (out.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), size - out.size()), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closes within the time (bytes before the close are skipped).
bool closedWithin(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char chunk[4096];
    if (::recv(fd, chunk, sizeof(chunk), 0) <= 0) return true;
  }
  return false;
}

class AttachedViewerTest : public ::testing::Test {
 protected:
  // Another process may hold port 5500 of the address drawn: draw again.
  void SetUp() override {
    std::optional<std::string> bound = "no address tried";
    for (int attempt = 0; attempt < 20 && bound; ++attempt) {
      settings.address = randomLoopbackAddress();
      owned = std::make_unique<Repeater>(settings);
      bound = owned->Bind();
    }
    ASSERT_EQ(bound, std::nullopt);
    ASSERT_EQ(owned->Start(), std::nullopt);
  }

  RepeaterSettings settings{.address = "", .viewerPort = 0, .wait = 1500ms, .pairs = 2};
  std::unique_ptr<Repeater> owned;
  Repeater& repeater() { return *owned; }
};

TEST_F(AttachedViewerTest, JoinsTheServerWithItsIdAndEndsWithIt) {
  auto viewer = repeater().AttachViewer("4321");
  ASSERT_TRUE(viewer.socket) << viewer.error;
  Socket server(connectServer(settings.address));
  ASSERT_GE(server.fd, 0);
  sendAll(server.fd, idBlock("4321") + "RFB 003.008\n");
  // No greeting of the repeater: the first bytes are the server's.
  EXPECT_EQ(receive(viewer.socket->Fd(), 12), "RFB 003.008\n");
  sendAll(viewer.socket->Fd(), "RFB 003.008\n");
  EXPECT_EQ(receive(server.fd, 12), "RFB 003.008\n");

  // The bridge going away closes the server's connection.
  viewer.socket.reset();
  EXPECT_TRUE(closedWithin(server.fd, 10s));
}

TEST_F(AttachedViewerTest, IsDroppedWithoutAServerAndNeverJoinsAnotherId) {
  auto viewer = repeater().AttachViewer("1111");
  ASSERT_TRUE(viewer.socket) << viewer.error;
  Socket server(connectServer(settings.address));
  sendAll(server.fd, idBlock("2222") + "RFB 003.008\n");
  EXPECT_EQ(receive(viewer.socket->Fd(), 1, 500ms), "");
  EXPECT_TRUE(closedWithin(viewer.socket->Fd(), 10s));
}

TEST_F(AttachedViewerTest, RefusesIdsThatNoBlockCouldCarry) {
  for (const std::string& id : {std::string(), std::string("12 34"), std::string("12\n34"),
                                std::string(kRepeaterBlockSize - 2, '7')}) {
    const auto viewer = repeater().AttachViewer(id);
    EXPECT_FALSE(viewer.socket) << id;
    EXPECT_FALSE(viewer.error.empty());
  }
  repeater().Stop();
  EXPECT_EQ(repeater().AttachViewer("4321").error, "the repeater is not running");
}

TEST(RepeaterBlock, NamesTheIdBeforeThePadding) {
  EXPECT_EQ(ParseRepeaterBlock(idBlock("abc-1")), "abc-1");
  EXPECT_EQ(ParseRepeaterBlock(idBlock("1234").substr(0, 100)), std::nullopt);
  EXPECT_EQ(ParseRepeaterBlock(std::string(kRepeaterBlockSize, 'x')), std::nullopt);
  EXPECT_EQ(ParseRepeaterBlock(idBlock("")), std::nullopt);
}

}  // namespace
}  // namespace ombrix::devservice
