/*
 * Checks the system side of the inventory: the distribution's identity, the number of pending
 * updates and the remote access tools. Parsers are first fed fixture texts directly. The same
 * texts then come from fake programs, to cover the choice of tool and the handling of a failed
 * exit through ToolRunner. Absent tools and unreadable input must give zeros, false or empty
 * strings.
 */
#include <gtest/gtest.h>

#include "test_root.h"

#include "fake_path.h"
#include "inventory/system/os_info.h"
#include "inventory/system/ra_tools.h"
#include "inventory/system/updates.h"
#include "inventory_fixture.h"

namespace ombrix::inventory::system {
namespace {

using testing::Fixture;
using testing::FixturePath;

TEST(InventoryOS, OSReleaseWithQuotedValues) {
  testing::TestRoot logRoot;
  const std::string u = Fixture("os-release_ubuntu22.04.txt");
  // "ID" is also the ending of "VERSION_ID", so a key has to match as a whole name for the two
  // lookups to differ.
  EXPECT_EQ(OSReleaseValue(u, "ID"), "ubuntu");
  EXPECT_EQ(OSReleaseValue(u, "VERSION_ID"), "22.04");
  const std::string r = Fixture("os-release_rocky9.txt");
  EXPECT_EQ(OSReleaseValue(r, "ID"), "rocky");
  EXPECT_EQ(OSReleaseValue(r, "VERSION_ID"), "9.3");
  const std::string d = Fixture("os-release_debian12.txt");
  EXPECT_EQ(OSReleaseValue(d, "ID"), "debian");
  EXPECT_EQ(OSReleaseValue(d, "VERSION_ID"), "12");
  EXPECT_EQ(OSReleaseValue("NAME=x\n", "ID"), "");
}

TEST(InventoryOS, SnapshotOfThisMachine) {
  testing::TestRoot logRoot;
  const OSSnapshot s = ReadOSSnapshot();
  EXPECT_FALSE(s.DistributionID.empty());
  EXPECT_FALSE(s.KernelRelease.empty());
  EXPECT_EQ(s.Machine, "x86_64");
}

TEST(InventoryUpdates, AptHeaderAndSecurityLines) {
  testing::TestRoot logRoot;
  // Three upgradable packages, one from a security pocket: the header counts as a patch.
  const UpdateCounts c = CountAptLines(Fixture("apt_upgradable_3lines.txt"));
  EXPECT_EQ(c.Patch, 3u);
  EXPECT_EQ(c.Security, 1u);
  const UpdateCounts d = CountAptLines(Fixture("apt_upgradable_debian12.txt"));
  // The two counts do not overlap: 153 lines are 115 security and 38 other ones.
  EXPECT_EQ(d.Patch + d.Security, 153u);
  EXPECT_EQ(d.Security, 115u);  // lines of "bookworm-security" packages
  EXPECT_EQ(CountAptLines("").Patch, 0u);
  // Lines are counted, not line ends: the blank one in the middle and the unterminated last one
  // both count.
  EXPECT_EQ(CountAptLines("a\n\nb").Patch, 3u);
}

TEST(InventoryUpdates, YumCountsNewlines) {
  testing::TestRoot logRoot;
  EXPECT_EQ(CountNewlines(Fixture("yum_updateinfo_list.txt")), 4u);
  EXPECT_EQ(CountNewlines(Fixture("yum_updateinfo_list_sec.txt")), 2u);
  // Unlike the apt count, this one counts line ends, so text without one gives 0.
  EXPECT_EQ(CountNewlines("no newline"), 0u);
}

TEST(InventoryUpdates, AptThroughItsProgram) {
  testing::TestRoot logRoot;
  testing::FakePath fake(::testing::TempDir() + "/fake-apt", false);
  // cat is called by its full path, so the script does not depend on the search path in force
  // while it runs.
  fake.Program("apt", "/bin/cat '" + FixturePath("apt_upgradable_3lines.txt") + "'\n");
  const UpdateCounts c = CountPendingUpdates(ToolRunner());
  EXPECT_EQ(c.Patch, 3u);  // the header, snapd and tzdata
  EXPECT_EQ(c.Security, 1u);
}

TEST(InventoryUpdates, YumWinsOverApt) {
  testing::TestRoot logRoot;
  testing::FakePath fake(::testing::TempDir() + "/fake-yum", false);
  fake.Program("apt", "echo apt >&2; exit 3\n");
  // The fourth argument selects the answer: "sec" gives the security list, other calls the full
  // one. The counts 4 and 2 can only come from yum, as the fake apt fails.
  fake.Program("yum", "if [ \"$4\" = sec ]; then /bin/cat '" +
                          FixturePath("yum_updateinfo_list_sec.txt") + "'; else /bin/cat '" +
                          FixturePath("yum_updateinfo_list.txt") + "'; fi\n");
  const UpdateCounts c = CountPendingUpdates(ToolRunner());
  EXPECT_EQ(c.Patch, 4u);
  EXPECT_EQ(c.Security, 2u);
}

TEST(InventoryUpdates, NeitherToolOrAFailingOne) {
  testing::TestRoot logRoot;
  {
    // The inner block ends the life of this fake path before the next one is set up.
    testing::FakePath fake(::testing::TempDir() + "/fake-none", false);
    const UpdateCounts c = CountPendingUpdates(ToolRunner());
    EXPECT_EQ(c.Patch, 0u);
    EXPECT_EQ(c.Security, 0u);
  }
  testing::FakePath fake(::testing::TempDir() + "/fake-apt-fails", false);
  // The header is printed before the failure. Had the output been counted in spite of the exit
  // status, Patch would be 1.
  fake.Program("apt", "echo 'Listing...'; exit 100\n");
  const UpdateCounts c = CountPendingUpdates(ToolRunner());
  EXPECT_EQ(c.Patch, 0u);
  EXPECT_EQ(c.Security, 0u);
}

TEST(InventoryRATools, X11vncVersionThroughFilterVersion) {
  testing::TestRoot logRoot;
  testing::FakePath fake(::testing::TempDir() + "/fake-x11vnc", false);
  fake.Program("x11vnc", "/bin/cat '" + FixturePath("x11vnc_version.txt") + "'\n");
  const Json o = RAToolsObject(ToolRunner());
  EXPECT_EQ(o, (Json{{"splashtop", false},
                     {"st_suuid", ""},
                     {"st_version", ""},
                     {"vnc_html", true},
                     {"vnc_version", "0.9.16"}}));
}

TEST(InventoryRATools, WithoutX11vncOrWithAFailingOne) {
  testing::TestRoot logRoot;
  {
    testing::FakePath fake(::testing::TempDir() + "/fake-no-x11vnc", false);
    const Json o = RAToolsObject(ToolRunner());
    EXPECT_EQ(o["vnc_html"], false);
    EXPECT_EQ(o["vnc_version"], "");
    EXPECT_FALSE(o.contains("st_permission"));
  }
  testing::FakePath fake(::testing::TempDir() + "/fake-bad-x11vnc", false);
  fake.Program("x11vnc", "echo 'x11vnc: 0.9.16'; exit 1\n");
  const Json o = RAToolsObject(ToolRunner());
  // Being installed and having a readable version are separate facts: the program was found, but
  // its failed exit discards the version it printed.
  EXPECT_EQ(o["vnc_html"], true);
  EXPECT_EQ(o["vnc_version"], "");
}

TEST(InventoryRATools, SplashtopPropertyList) {
  testing::TestRoot logRoot;
  const splashtopInfo info = ParseSplashtopPlist(Fixture("splashtop_streamer.plist"));
  EXPECT_EQ(info.STP.UUIDString, "5A3E9B7C-1F2D-4E6A-8B9C-0D1E2F3A4B5C");
  EXPECT_EQ(info.STP.GlobalLookupVersion, "3.6.2.0");
  // STP holds a string where a dictionary is expected, which leaves the fields empty.
  const splashtopInfo bad =
      ParseSplashtopPlist("<plist><dict><key>STP</key><string>x</string></dict></plist>");
  EXPECT_EQ(bad.STP.UUIDString, "");
  EXPECT_EQ(ParseSplashtopPlist("não é xml").STP.GlobalLookupVersion, "");
  EXPECT_EQ(ParseSplashtopPlist("").STP.UUIDString, "");
}

// A value with NUL bytes in it (found by fuzzing) is read up to the first one instead of ending
// the process.
TEST(InventoryRATools, SplashtopPropertyListWithNulBytesInAValue) {
  testing::TestRoot logRoot;
  // The length is given because construction from a plain literal would stop at the first NUL: 4
  // characters, one control byte, 3 NULs and 6 characters make 14.
  const std::string value("5A3E\x15\0\0\0A-8B9C", 14);
  const std::string xml =
      "<plist version=\"1.0\"><dict><key>STP</key><dict><key>UUIDString</key><string>" + value +
      "</string><key>GlobalLookupVersion</key><string>3.6</string></dict></dict></plist>";
  const splashtopInfo info = ParseSplashtopPlist(xml);
  EXPECT_EQ(info.STP.UUIDString, "5A3E\x15");
  // The key after the damaged value is still read, so the NUL bytes shorten one value without
  // ending the parse.
  EXPECT_EQ(info.STP.GlobalLookupVersion, "3.6");
}

}  // namespace
}  // namespace ombrix::inventory::system
