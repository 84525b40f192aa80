/*
 * Checks two independent ways of learning about a machine's memory: the text that dmidecode prints
 * and the raw SMBIOS table. The text goes through ParseDmidecode into records, and MemoryObject
 * turns those into the JSON section, adding a speed handed in by its caller. SMBIOSMemorySpeed
 * takes a speed from the binary table, and ReadSnapshot arrives at the same figure through a
 * directory tree. Malformed, cut or empty input has to end in skipped records, zeros or empty
 * strings, not in an exception.
 */
#include "inventory/hardware/memory.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "inventory/hardware/snapshot.h"
#include "inventory_fixture.h"

namespace ombrix::inventory::hardware {
namespace {

using testing::Fixture;

TEST(InventoryMemory, DmidecodeRecordsAndLists) {
  const auto records = ParseDmidecode(Fixture("dmidecode_desktop_4slots.txt"));
  ASSERT_EQ(records.size(), 9u);  // types 0, 1, 16, four 17, 19 and 127
  EXPECT_EQ(records[0].Handle, "0x0000");
  EXPECT_EQ(records[0].Type, 0);
  EXPECT_EQ(records[0].Size, 26);
  EXPECT_EQ(records[0].Title, "BIOS Information");
  // A value that dmidecode prints as a list is kept as one string under its field name, with two
  // tabs between the items and none before the first.
  EXPECT_EQ(
      records[0].Fields.at("Characteristics"),
      "PCI is supported\t\tAPM is supported\t\tBIOS is upgradeable\t\tBIOS shadowing is allowed\t\t"
      "Boot from CD is supported\t\tSelectable boot is supported");
  EXPECT_EQ(records[0].Fields.at("BIOS Revision"), "5.17");
  EXPECT_EQ(RecordsOfType(records, 17).size(), 4u);
  EXPECT_EQ(RecordsOfType(records, 19).size(), 1u);
}

TEST(InventoryMemory, EmptySlotsCountButAreNotListed) {
  // The 3200 passed here comes back unchanged as the number in "speed", whereas the "speed" inside
  // a module is a string taken from its own record.
  const Json m = MemoryObject(ParseDmidecode(Fixture("dmidecode_desktop_4slots.txt")), 3200);
  EXPECT_EQ(m["slots"], "4");
  EXPECT_EQ(m["actual"], 16777216u);  // Range Size: 16 GB
  EXPECT_EQ(m["speed"], 3200u);
  // Named by position among all type-17 records: slots 0 and 2 are empty.
  const Json& mem = m["memories"];
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_FALSE(mem.contains("0"));
  EXPECT_FALSE(mem.contains("2"));
  EXPECT_EQ(mem["1"], (Json{{"bankLabel", "BANK 1"},
                            {"capacity", 8388608u},
                            {"manufacturer", "Kingston"},
                            {"partNumber", "KF432C16BB/8"},
                            {"speed", "3200"},
                            {"type", "DDR4"}}));
  EXPECT_EQ(mem["3"]["bankLabel"], "BANK 3");
}

TEST(InventoryMemory, OlderDmidecodeClockSpeed) {
  const Json m = MemoryObject(ParseDmidecode(Fixture("dmidecode_3.2_clock_speed.txt")), 0);
  EXPECT_EQ(m["slots"], "1");
  EXPECT_EQ(m["actual"], 3u * 1048576u);
  // 4096 * 1048576 is 2^32, one more than a 32-bit unsigned value can hold, so the capacity has to
  // be carried in 64 bits.
  EXPECT_EQ(m["memories"]["0"]["capacity"], 4096ull * 1048576ull);
  EXPECT_EQ(m["memories"]["0"]["speed"], "2400");
  EXPECT_EQ(m["memories"]["0"]["bankLabel"], "Not Specified");
}

TEST(InventoryMemory, NoRecords) {
  EXPECT_TRUE(ParseDmidecode(Fixture("dmidecode_no_smbios_vm.txt")).empty());
  EXPECT_TRUE(ParseDmidecode("").empty());
  // A record with a malformed header is skipped.
  EXPECT_TRUE(ParseDmidecode("Handle 0x1, DMI type x, 4 bytes\nTitle\n\tA: b\n").empty());
  // Found by fuzzing: a type or size beyond an int threw out of the inventory.
  EXPECT_TRUE(ParseDmidecode("Handle 0x1, DMI type 17555555555555555555, 4 bytes\nTitle\n\tA: b\n")
                  .empty());
  EXPECT_TRUE(
      ParseDmidecode("Handle 0x1, DMI type 17, 99999999999 bytes\nTitle\n\tA: b\n").empty());
  // Without records the object keeps its members: the slot count is the string "0", the total is
  // the number 0 and the module list is empty.
  const Json m = MemoryObject({}, 0);
  EXPECT_EQ(m["actual"], 0u);
  EXPECT_EQ(m["slots"], "0");
  EXPECT_TRUE(m["memories"].empty());
}

TEST(InventoryMemory, MebibyteCountTakesTheFirstDigits) {
  // The number is multiplied by 1048576 and the unit does not change the factor: "8 GB" gives 8 *
  // 1048576 = 8388608, and the MB inputs below are scaled in the same way.
  EXPECT_EQ(MebibyteCount("8 GB"), 8388608u);
  EXPECT_EQ(MebibyteCount("16 GB"), 16777216u);
  // Found by fuzzing: a number beyond 64 bits threw out of the inventory, one beyond 2^44 wrapped.
  EXPECT_EQ(MebibyteCount("99999999999999999999999 MB"), 0u);
  // This count is 2^44, and 2^44 * 2^20 = 2^64 no longer fits 64 bits, so the answer is 0. The
  // next input, 2^44 - 1, is the largest that still fits.
  EXPECT_EQ(MebibyteCount("17592186044416 MB"), 0u);
  EXPECT_EQ(MebibyteCount("17592186044415 MB"), 17592186044415ull * 1048576ull);
  EXPECT_EQ(MebibyteCount("No Module Installed"), 0u);
  EXPECT_EQ(MebibyteCount(""), 0u);
}

TEST(InventoryMemory, DmidecodeIsLookedUpInTheSbinFolders) {
  const std::string base = ::testing::TempDir() + "/dmidecode-dirs";
  std::filesystem::create_directories(base + "/a/dmidecode");  // a folder does not count
  std::filesystem::create_directories(base + "/b");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // search. It has no execute permission, which the lookup does not ask for.
  std::ofstream(base + "/b/dmidecode") << "#!/bin/sh\n";
  auto found = FindDmidecode({base + "/a", base + "/b"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), base + "/b/dmidecode");
  auto missing = FindDmidecode({base + "/a"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "Unable to find the 'dmidecode' binary");
  std::filesystem::remove_all(base);
}

TEST(InventorySnapshot, SMBIOSSpeedOfTheFirstInstalledModule) {
  // Skips the empty slot, the unknown size and the size with bit 15 set.
  EXPECT_EQ(SMBIOSMemorySpeed(Fixture("smbios_dmi_table.bin")), 3200u);
  EXPECT_EQ(SMBIOSMemorySpeed(""), 0u);
  // Cut in the middle of a structure: what came before holds no module.
  const std::string table = Fixture("smbios_dmi_table.bin");
  EXPECT_EQ(SMBIOSMemorySpeed(table.substr(0, 60)), 0u);
}

TEST(InventorySnapshot, ShortStructuresAndZeroSpeedAreSkipped) {
  std::string t;
  // Appends one type-17 structure to the table. The length must be at least 2, because the type
  // and length bytes are written unconditionally; a word is written only if the structure reaches
  // its last byte.
  auto add17 = [&](uint8_t length, uint16_t size, uint16_t speed) {
    std::string s(length, '\0');
    s[0] = 17;
    s[1] = static_cast<char>(length);
    if (length > 0x0D) {
      s[0x0C] = static_cast<char>(size & 0xFF);
      s[0x0D] = static_cast<char>(size >> 8);
    }
    if (length > 0x16) {
      s[0x15] = static_cast<char>(speed & 0xFF);
      s[0x16] = static_cast<char>(speed >> 8);
    }
    // Two NUL bytes stand for an empty string area. They end the structure, and a reader needs
    // them to find the start of the next one.
    t += s + std::string(2, '\0');
  };
  // Length 0x15 makes 0x14 the last offset, so the speed word at 0x15 is absent, although the size
  // says that a module is installed.
  add17(0x15, 1024, 0);     // SMBIOS 2.2: no speed word
  add17(0x17, 1024, 0);     // speed 0
  // Words are stored low byte first: 1600 is 0x0640, so 0x40 goes to offset 0x15 and 0x06 to 0x16.
  add17(0x17, 2048, 1600);  // counts
  EXPECT_EQ(SMBIOSMemorySpeed(t), 1600u);
}

TEST(InventorySnapshot, ReadFromATree) {
  const std::string root = ::testing::TempDir() + "/dmi-root";
  std::filesystem::create_directories(root + "/sys/class/dmi/id");
  std::filesystem::create_directories(root + "/sys/firmware/dmi/tables");
  std::ofstream(root + "/sys/class/dmi/id/sys_vendor") << "Dell Inc.\n";
  std::ofstream(root + "/sys/class/dmi/id/board_name") << "  0X8DXD \n";
  // Overwriting lets the copy succeed even if an earlier run stopped before removing the tree.
  std::filesystem::copy_file(testing::FixturePath("smbios_dmi_table.bin"),
                             root + "/sys/firmware/dmi/tables/DMI",
                             std::filesystem::copy_options::overwrite_existing);
  const Snapshot s = ReadSnapshot(root);
  EXPECT_EQ(s.SysVendor, "Dell Inc.");
  // Blanks and the line end are trimmed on both sides. The serial checked next has no file in this
  // tree and reads as an empty string.
  EXPECT_EQ(s.BoardName, "0X8DXD");
  EXPECT_EQ(s.ProductSerial, "");
  EXPECT_EQ(s.MemorySpeed, 3200u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ombrix::inventory::hardware
