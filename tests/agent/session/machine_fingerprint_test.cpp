#include "session/machine_fingerprint.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files.h"
#include "test_root.h"

namespace ombrix {
namespace {

constexpr char kID[] = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr char kOtherID[] = "9f0e4c1b2a7d4e3f8c6b5a4d3e2f1a0b";
constexpr char kUUID[] = "4c4c4544-0051-3510-8057-b7c04f4e3732";
constexpr char kOtherUUID[] = "ec2a1f0e-5b4d-11ee-8c99-0242ac120002";

TEST(MachineFingerprint, NormalFormsAndPlaceholders) {
  struct Case {
    const char* text;
    const char* machineID;
    const char* productUUID;
  };
  const Case cases[] = {
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", kID, ""},
      {"  4C4C4544-0051-3510-8057-B7C04F4E3732 \n", "", kUUID},
      {"", "", ""},
      {"uninitialized\n", "", ""},
      {"00000000000000000000000000000000", "", ""},
      {"3d1219c7c4c5404aaa1f6d2a48adfd", "", ""},  // cut short
      {"00000000-0000-0000-0000-000000000000", "", ""},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "", ""},
      {"03000200-0400-0500-0006-000700080009", "", ""},
      {"00020003-0004-0005-0006-000700080009", "", ""},
      {"12345678-1234-5678-90AB-CDDEEFAABBCC", "", ""},
      {"Not Settable", "", ""},
      {"4c4c4544x0051-3510-8057-b7c04f4e3732", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalMachineID(c.text), c.machineID);
    EXPECT_EQ(NormalProductUUID(c.text), c.productUUID);
  }
}

TEST(MachineFingerprint, ComparisonCountsOnlyPartsReadableOnBothSides) {
  struct Case {
    const char* name;
    MachineFingerprint stored, now;
    bool other;
    MachineFingerprint kept;
  };
  const MachineFingerprint both{kID, kUUID};
  const Case cases[] = {
      {"equal", both, both, false, both},
      {"other machine id", both, {kOtherID, kUUID}, true, {kOtherID, kUUID}},
      {"other firmware uuid", both, {kID, kOtherUUID}, true, {kID, kOtherUUID}},
      {"both differ", both, {kOtherID, kOtherUUID}, true, {kOtherID, kOtherUUID}},
      // A firmware with a placeholder (or a /sys without DMI) reads as empty: no change, and
      // what was kept stays for a later comparison.
      {"uuid unreadable now", both, {kID, ""}, false, both},
      {"uuid unreadable then", {kID, ""}, both, false, both},
      {"uuid unreadable on both", {kID, ""}, {kID, ""}, false, {kID, ""}},
      {"machine id unreadable now, uuid differs", both, {"", kOtherUUID}, true, {kID, kOtherUUID}},
      {"nothing readable now", both, {}, false, both},
      {"nothing kept", {}, both, false, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cmp = CompareFingerprints(c.stored, c.now);
    EXPECT_EQ(cmp.OtherMachine, c.other);
    EXPECT_EQ(cmp.Kept, c.kept);
  }
}

TEST(MachineFingerprint, ReadsBelowARootAndKeepsItForRootAlone) {
  testing::TestRoot root;
  const std::string machine = root.Root() + "/machine";
  std::filesystem::create_directories(machine + "/etc");
  std::filesystem::create_directories(machine + "/sys/class/dmi/id");
  std::ofstream(machine + "/etc/machine-id") << kID << "\n";
  std::ofstream(machine + "/sys/class/dmi/id/product_uuid")
      << "03000200-0400-0500-0006-000700080009\n";
  const MachineFingerprint read = ReadMachineFingerprint(machine);
  EXPECT_EQ(read, (MachineFingerprint{kID, ""}));

  const std::string file = FingerprintFile();
  EXPECT_EQ(file, root.Root() + "/etc/machine.json");
  auto none = LoadFingerprint(file);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(StoreFingerprint(file, {kID, kUUID}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto loaded = LoadFingerprint(file);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (MachineFingerprint{kID, kUUID}));

  // A kept placeholder (an edited file) is as unreadable as one read now.
  std::ofstream(file, std::ios::trunc)
      << R"({"machine_id": "00000000000000000000000000000000", "product_uuid": 5})";
  loaded = LoadFingerprint(file);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(**loaded, MachineFingerprint{});
  std::ofstream(file, std::ios::trunc) << "{ damaged";
  EXPECT_FALSE(LoadFingerprint(file).ok());
}

}  // namespace
}  // namespace ombrix
