#include "inventory/hardware/disk.h"

#include <gtest/gtest.h>

#include "inventory_fixture.h"

namespace ombrix::inventory::hardware {
namespace {

using testing::Fixture;

std::vector<std::string> points(const std::vector<Mount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) out.push_back(m.MountPoint);
  return out;
}

TEST(InventoryDisk, FilesystemsWithoutNodevPlusZfs) {
  const auto fs = ParseFilesystems(Fixture("filesystems_vm.txt"));
  EXPECT_TRUE(fs.contains("ext4"));
  EXPECT_TRUE(fs.contains("zfs"));
  EXPECT_TRUE(fs.contains("squashfs"));
  EXPECT_FALSE(fs.contains("tmpfs"));
  EXPECT_FALSE(fs.contains("proc"));
  EXPECT_FALSE(fs.contains("nodev"));
}

TEST(InventoryDisk, ThisMachineListsOnlyItsRoot) {
  const auto mounts = FilterMounts(ParseMountinfo(Fixture("mountinfo_vm.txt")),
                                   ParseFilesystems(Fixture("filesystems_vm.txt")));
  ASSERT_EQ(points(mounts), std::vector<std::string>{"/"});
  EXPECT_EQ(mounts[0].Device, "/dev/vda");
  EXPECT_EQ(mounts[0].FSType, "ext4");
}

TEST(InventoryDisk, DesktopTmpfsSquashfsIsoNoneAndNetworkAreLeftOut) {
  const auto all = ParseMountinfo(Fixture("mountinfo_ubuntu_desktop.txt"));
  ASSERT_EQ(all.size(), 17u);
  const auto mounts =
      FilterMounts(all, ParseFilesystems(Fixture("filesystems_ubuntu_desktop.txt")));
  // The same file system mounted twice is listed under each mount point; an escaped blank is
  // decoded.
  EXPECT_EQ(points(mounts), (std::vector<std::string>{"/", "/boot/efi", "/media/ana/Backup Externo",
                                                      "/srv/fotos"}));
  for (const auto& m : mounts) {
    EXPECT_NE(m.FSType, "tmpfs");
    EXPECT_NE(m.FSType, "squashfs");
  }
}

TEST(InventoryDisk, OlderMountTable) {
  const auto m = ParseMounts("/dev/sda1 / ext4 rw,relatime 0 0\ntmpfs /run tmpfs rw 0 0\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Device, "/dev/sda1");
  EXPECT_EQ(m[1].FSType, "tmpfs");
}

TEST(InventoryDisk, UseHasTwoDecimals) {
  EXPECT_EQ(UsePercent(0, 0), "0.00");
  EXPECT_EQ(UsePercent(3752, 6248), "37.52");
  EXPECT_EQ(UsePercent(1, 2), "33.33");
  EXPECT_EQ(UsePercent(5, 0), "100.00");
}

TEST(InventoryDisk, ObjectOfThisMachine) {
  auto mounts = ReadMounts();
  ASSERT_TRUE(mounts.ok()) << mounts.error().Text();
  const Json disk = DiskObject(mounts.value());
  ASSERT_TRUE(disk.contains("/")) << disk.dump();
  EXPECT_EQ(disk["/"]["name"], "/");
  EXPECT_TRUE(disk["/"]["size"].is_number_unsigned());
  EXPECT_TRUE(disk["/"]["use"].is_string());
  // A mount point that cannot be queried is left out.
  EXPECT_TRUE(DiskObject({Mount{.Device = "/dev/x", .MountPoint = "/nao/existe", .FSType = "ext4"}})
                  .empty());
}

}  // namespace
}  // namespace ombrix::inventory::hardware
