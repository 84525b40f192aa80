/*
 * Checks how an interface becomes a JSON object and that the real interfaces of the machine can be
 * listed. getIfaceInfo receives its gateway lookup as a function, so the first two tests can
 * replace it and record whether, and for which name, it was called.
 */
#include "inventory/hardware/network.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix::inventory::hardware {
namespace {

TEST(InventoryNetwork, AddressesCutAtTheSlashAndJoined) {
  testing::TestRoot logRoot;
  std::vector<std::string> asked;
  auto route = [&](const std::string& name) {
    asked.push_back(name);
    return std::string("192.168.0.1");
  };
  const Json o = getIfaceInfo(
      Interface{
          .Name = "eth0", .MAC = "52:54:00:12:34:56", .Addrs = {"192.168.0.10/24", "fe80::1/64"}},
      route);
  EXPECT_EQ(o, (Json{{"gateway", "192.168.0.1"},
                     {"ipv4", "192.168.0.10, fe80::1"},
                     {"mac", "52:54:00:12:34:56"},
                     {"name", "eth0"}}));
  EXPECT_EQ(asked, std::vector<std::string>{"eth0"});
}

TEST(InventoryNetwork, NoAddressNoGatewayMember) {
  testing::TestRoot logRoot;
  bool asked = false;
  // Without an address the lookup is not called at all, and the "gateway" member is left out
  // instead of being empty like "ipv4" and "mac".
  const Json o = getIfaceInfo(Interface{.Name = "wlan0"}, [&](const std::string&) {
    asked = true;
    return std::string();
  });
  EXPECT_EQ(o, (Json{{"ipv4", ""}, {"mac", ""}, {"name", "wlan0"}}));
  EXPECT_FALSE(asked);
}

TEST(InventoryNetwork, InterfacesOfThisMachine) {
  testing::TestRoot logRoot;
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok());
  bool loopback = false;
  for (const auto& i : list.value()) {
    if (i.Name == "lo") {
      loopback = i.Loopback;
      EXPECT_NE(std::find(i.Addrs.begin(), i.Addrs.end(), "127.0.0.1/8"), i.Addrs.end());
    }
    if (!i.MAC.empty()) {
      // Six pairs of hex digits and five separators make 17 characters.
      EXPECT_EQ(i.MAC.size(), 17u) << i.MAC;
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace ombrix::inventory::hardware
