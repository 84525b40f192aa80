#include "socket_tuning.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unique_resource.h"

namespace ombrix::testing {
namespace {

struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  UniqueFd Dial() const {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return c;
  }
};

TEST(TcpTuning, OnlySocketsToThePeerPortGetNoDelay) {
  Listener broker, other;
  UniqueFd to_broker = broker.Dial();
  UniqueFd to_other = other.Dial();
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_FALSE(NoDelay(to_broker.get()));

  EXPECT_EQ(SetNoDelayForPeerPort(static_cast<uint16_t>(broker.port)), 1);
  EXPECT_TRUE(NoDelay(to_broker.get()));
  EXPECT_FALSE(NoDelay(to_other.get()));
  EXPECT_FALSE(NoDelay(broker.fd.get()));  // the listening socket has no peer
  EXPECT_FALSE(NoDelay(udp.get()));
  EXPECT_FALSE(NoDelay(0));  // not a socket at all
}

}  // namespace
}  // namespace ombrix::testing
