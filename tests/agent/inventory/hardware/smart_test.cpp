/*
 * Checks three steps towards the disk section: reading the health status out of smartctl text,
 * finding disks and their models in a tree, and turning rows into JSON. Models come from the udev
 * data file named after the disk's device number, so a disk without such a file is still listed,
 * with the model "unknown".
 */
#include "inventory/hardware/smart.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "inventory_fixture.h"

namespace ombrix::inventory::hardware {
namespace {

using testing::Fixture;

TEST(InventorySmart, StatusOfTheTestResultLine) {
  EXPECT_EQ(ParseSmartStatus(Fixture("smartctl_H_ata_passed.txt")), "PASSED");
  EXPECT_EQ(ParseSmartStatus(Fixture("smartctl_H_ata_failed.txt")), "FAILED!");
  // SCSI disks print no "test result" line.
  EXPECT_EQ(ParseSmartStatus(Fixture("smartctl_H_scsi_ok.txt")), "");
  // When several lines match, the last one wins, so ONE is replaced by TWO.
  EXPECT_EQ(ParseSmartStatus("a test result: ONE\nTest Result: no\nother test result: TWO\n"),
            "TWO");
  EXPECT_EQ(ParseSmartStatus("test result without colon"), "test result without colon");
}

TEST(InventorySmart, UdevModel) {
  EXPECT_EQ(UdevProperty(Fixture("udev_data_b8_0.txt"), "ID_MODEL"), "Samsung_SSD_860_EVO_500GB");
  EXPECT_EQ(UdevProperty(Fixture("udev_data_b8_0.txt"), "ID_VENDOR"), "");
}

TEST(InventorySmart, DisksOfATree) {
  const std::string root = ::testing::TempDir() + "/block-root";
  // loop0 gets no "dev" file and must not be listed. The number 8:0 leads sda to the udev file
  // b8:0, while nvme0n1 has a number but no udev file.
  for (const char* d : {"sda", "loop0", "nvme0n1"})
    std::filesystem::create_directories(root + "/sys/block/" + d);
  std::ofstream(root + "/sys/block/sda/dev") << "8:0\n";
  std::ofstream(root + "/sys/block/nvme0n1/dev") << "259:0\n";
  std::filesystem::create_directories(root + "/run/udev/data");
  std::filesystem::copy_file(testing::FixturePath("udev_data_b8_0.txt"),
                             root + "/run/udev/data/b8:0",
                             std::filesystem::copy_options::overwrite_existing);
  auto disks = ListDisks(root);
  ASSERT_TRUE(disks.ok());
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].Name, "nvme0n1");
  EXPECT_EQ((*disks)[0].Model, "unknown");
  EXPECT_EQ((*disks)[1].Name, "sda");
  EXPECT_EQ((*disks)[1].Model, "Samsung_SSD_860_EVO_500GB");
  // A tree without the block folder is an error, not an empty list.
  EXPECT_FALSE(ListDisks(root + "/nada").ok());
  std::filesystem::remove_all(root);
}

TEST(InventorySmart, RowsAsTheSection) {
  // No rows give a JSON null, not an empty array.
  EXPECT_TRUE(SmartArray({}).is_null());
  EXPECT_EQ(SmartArray({{"/dev/sda", "M", "PASSED"}}),
            Json::array({Json{{"identifier", "/dev/sda"}, {"model", "M"}, {"status", "PASSED"}}}));
}

}  // namespace
}  // namespace ombrix::inventory::hardware
