/*
 * Checks the naming of PCI devices from an id database and the listing of devices and graphics
 * cards from a sysfs tree. The trees are built under a temporary root out of folders and symbolic
 * links, as the listing functions follow links such as "subsystem" and "device" to find what a
 * device is. One PciNames object serves both listings, and an id it cannot resolve becomes
 * "unknown" without making the listing fail.
 */
#include "inventory/hardware/pci.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix::inventory::hardware {
namespace {

// Read from the machine that runs the tests, so the names expected below depend on the database
// installed there.
const char kDebianIds[] = "/usr/share/misc/pci.ids";

// A device folder with its ids and its bus as the kernel links it.
void device(const std::string& dir, const char* vendor, const char* dev, const std::string& bus) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(bus);
  std::ofstream(dir + "/vendor") << vendor << "\n";
  std::ofstream(dir + "/device") << dev << "\n";
  // Creating a link throws if its name is taken, so a folder can be passed only once per tree.
  std::filesystem::create_directory_symlink(bus, dir + "/subsystem");
}

TEST(InventoryPci, NamesFromDebiansDatabase) {
  testing::TestRoot logRoot;
  const PciNames names(kDebianIds);
  ASSERT_TRUE(names.Loaded());
  EXPECT_EQ(names.Vendor(0x8086), "Intel Corporation");
  EXPECT_EQ(names.Device(0x8086, 0x7020), "82371SB PIIX3 USB [Natoma/Triton II]");
  EXPECT_EQ(names.Device(0x1af4, 0x1001), "Virtio block device");
  // Ids the database does not hold.
  EXPECT_EQ(names.Vendor(0xfff0), "unknown");
  EXPECT_EQ(names.Device(0x8086, 0xfff0), "unknown");
}

TEST(InventoryPci, NoOrBrokenDatabaseGivesUnknown) {
  testing::TestRoot logRoot;
  const PciNames none("");
  EXPECT_FALSE(none.Loaded());
  EXPECT_EQ(none.Vendor(0x8086), "unknown");
  const PciNames missing("/nao/existe/pci.ids");
  EXPECT_EQ(missing.Device(0x8086, 0x7020), "unknown");
  const std::string broken = ::testing::TempDir() + "/broken.ids";
  std::ofstream(broken) << "8086  Intel\n\tzz bad line\n";
  const PciNames damaged(broken);  // logged, not fatal
  // Whether the damaged text loads at all is left open: if it does, the good first line must have
  // survived, otherwise the vendor is unknown.
  EXPECT_EQ(damaged.Vendor(0x8086), damaged.Loaded() ? "Intel" : "unknown");
  std::filesystem::remove(broken);
}

TEST(InventoryPci, DevicesAndCardsOfATree) {
  testing::TestRoot logRoot;
  const std::string root = ::testing::TempDir() + "/pci-root";
  const std::string devs = root + "/sys/devices/pci0000:00";
  const std::string pci = root + "/sys/bus/pci";
  device(devs + "/0000:00:02.0", "0x8086", "0x1912", pci);  // HD Graphics 530
  device(devs + "/0000:00:1f.3", "0x8086", "0xa170", pci);  // 100 Series HD Audio Controller
  device(devs + "/0000:00:1f.6", "0xfff0", "0x0001", pci);  // not in the database
  // virtio-gpu: the card's device is the virtio device below the PCI function.
  device(devs + "/0000:00:04.0", "0x1af4", "0x1050", pci);
  // This folder sits on the virtio bus and has ids of its own. The card must be described by its
  // parent, the PCI function 0000:00:04.0 with device id 0x1050.
  device(devs + "/0000:00:04.0/virtio0", "0x1af4", "0x0010", root + "/sys/bus/virtio");
  std::filesystem::create_directories(root + "/sys/bus/pci/devices");
  // The links are made out of address order, so the order checked below has to come from sorting
  // by address: 02.0, 04.0, 1f.3, 1f.6.
  for (const char* a : {"0000:00:1f.6", "0000:00:02.0", "0000:00:04.0", "0000:00:1f.3"}) {
    std::filesystem::create_directory_symlink(devs + "/" + a, root + "/sys/bus/pci/devices/" + a);
  }
  std::filesystem::create_directories(root + "/sys/class/drm/card0");
  std::filesystem::create_directory_symlink(devs + "/0000:00:02.0",
                                            root + "/sys/class/drm/card0/device");
  // A connector entry shares the "card" prefix but is not a card. Counting it would add to the two
  // cards expected below.
  std::filesystem::create_directories(root + "/sys/class/drm/card0-HDMI-A-1");
  std::filesystem::create_directories(root + "/sys/class/drm/card1");
  std::filesystem::create_directory_symlink(devs + "/0000:00:04.0/virtio0",
                                            root + "/sys/class/drm/card1/device");
  // A card without any PCI device (a platform display): left out.
  std::filesystem::create_directories(root + "/sys/devices/platform/display");
  std::filesystem::create_directories(root + "/sys/class/drm/card2");
  std::filesystem::create_directory_symlink(root + "/sys/devices/platform/display",
                                            root + "/sys/class/drm/card2/device");
  std::filesystem::create_directories(root + "/sys/class/drm/renderD128");

  const PciNames names(kDebianIds);
  auto list = ListPciDevices(names, root);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Address, "0000:00:02.0");
  EXPECT_EQ((*list)[1].Address, "0000:00:04.0");
  EXPECT_EQ((*list)[2].Product, "100 Series/C230 Series Chipset Family HD Audio Controller");
  EXPECT_EQ((*list)[3].Vendor, "unknown");
  EXPECT_EQ((*list)[3].Product, "unknown");

  auto cards = ListGraphicsCards(names, root);
  ASSERT_TRUE(cards.ok());
  // Five entries lie in the drm folder, and two remain: the connector, the platform display and
  // the render node drop out.
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].Vendor, "Intel Corporation");
  EXPECT_EQ((*cards)[0].Product, "HD Graphics 530");
  EXPECT_EQ((*cards)[1].Address, "0000:00:04.0");
  EXPECT_EQ((*cards)[1].Vendor, "Red Hat, Inc.");
  EXPECT_EQ((*cards)[1].Product, "Virtio 1.0 GPU");
  // No drm folder at all: no card, no error.
  auto none = ListGraphicsCards(names, root + "/nada");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ombrix::inventory::hardware
