#include "inventory/hardware/cpu.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_root.h"

#include "inventory_fixture.h"

namespace ombrix::inventory::hardware {
namespace {

using testing::Fixture;

TEST(InventoryCpu, CpuInfoOfThisMachine) {
  const std::string text = Fixture("cpuinfo_vm.txt");
  const auto blocks = ParseCpuInfo(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].at("vendor_id"), "GenuineIntel");
  EXPECT_EQ(blocks[0].at("model name"), "Intel(R) Xeon(R) Processor");
  EXPECT_EQ(blocks[0].at("cpu MHz"), "2600.000");
  EXPECT_EQ(blocks[1].at("processor"), "1");
  EXPECT_EQ(CountLogicalProcessors(text), 2);
  // One socket with two cores.
  EXPECT_EQ(CountCoresFromCpuInfo(blocks), 2);
}

TEST(InventoryCpu, LogicalProcessorsNeedANumericValue) {
  EXPECT_EQ(
      CountLogicalProcessors("processor\t: 0\nprocessor\t: x\nProcessor\t: ARMv7\nprocessor : 3\n"),
      2);
  EXPECT_EQ(CountStatCpus("cpu  1 2 3\ncpu0 1 2\ncpu1 3 4\ncpux 1\nintr 5\n"), 2);
}

TEST(InventoryCpu, CoresAreSummedOverSockets) {
  const auto blocks = ParseCpuInfo(
      "processor : 0\nphysical id : 0\ncpu cores : 4\n\nprocessor : 1\nphysical id : 0\ncpu cores "
      ": 4\n\n"
      "processor : 2\nphysical id : 1\ncpu cores : 6\n");
  EXPECT_EQ(CountCoresFromCpuInfo(blocks), 10);
}

TEST(InventoryCpu, SensorsCoreZeroGivesItsTemperature) {
  const auto chips = ParseSensors(Fixture("sensors_coretemp.txt"));
  // The wrapped "(crit = ...)" line has no ":" and so opens a chip of its own (sensors wraps it
  // so).
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_EQ(chips[0].Name, "coretemp-isa-0000");
  EXPECT_EQ(chips[0].Entries[0].first, "Adapter");
  EXPECT_EQ(chips[0].Entries[2].first, "Core 0");
  EXPECT_EQ(chips[0].Entries[2].second, "+45.0°C  (high = +80.0°C, crit = +100.0°C)");
  EXPECT_EQ(TemperatureFromSensors(chips), "45.0");
}

TEST(InventoryCpu, SensorsCpuEntryAndMissingEntries) {
  EXPECT_EQ(TemperatureFromSensors(ParseSensors(Fixture("sensors_thinkpad_cpu.txt"))), "53.0");
  // No "CPU" or "Core 0" entry: no temperature.
  EXPECT_EQ(TemperatureFromSensors(
                ParseSensors("acpitz-acpi-0\nAdapter: ACPI interface\ntemp1: +27.8°C\n")),
            "");
  EXPECT_EQ(TemperatureFromSensors(ParseSensors("")), "");
  // The value is cut at the first "ºC" (masculine ordinal), as the readings have it.
  EXPECT_EQ(TemperatureFromSensors(ParseSensors("chip\nCPU: 1ºC 55.5\n")), "");
  EXPECT_EQ(TemperatureFromSensors(ParseSensors("chip\nCPU: 61.5ºC 55.5\n")), "61.5");
}

TEST(InventoryCpu, FrequencyFromCpufreqOrCpuinfo) {
  const std::string root = ::testing::TempDir() + "/cpufreq-root";
  std::filesystem::create_directories(root + "/sys/devices/system/cpu/cpu0/cpufreq");
  std::ofstream(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") << "4600000\n";
  EXPECT_DOUBLE_EQ(ProcessorMHz(root, 0, "800.000"), 4600.0);
  // kHz read as Hz by a broken driver: divided once more.
  std::ofstream(root + "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") << "4600000000\n";
  EXPECT_DOUBLE_EQ(ProcessorMHz(root, 0, "800.000"), 4600.0);
  EXPECT_DOUBLE_EQ(ProcessorMHz(root, 1, "2600.000"), 2600.0);
  std::filesystem::remove_all(root);
}

TEST(InventoryCpu, CoresFromTopology) {
  const std::string root = ::testing::TempDir() + "/topology-root";
  for (int i = 0; i < 4; ++i) {
    const std::string dir = root + "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology";
    std::filesystem::create_directories(dir);
    // Two cores with two threads each.
    std::ofstream(dir + "/core_cpus_list") << (i < 2 ? "0-1\n" : "2-3\n");
  }
  EXPECT_EQ(CountPhysicalCores(root, {}), 2);
  std::filesystem::remove_all(root);
}

TEST(InventoryCpu, ObjectOfThisMachine) {
  testing::TestRoot logRoot;
  const Json o = CpuObject("", "45.0");
  EXPECT_EQ(o["temperature"], "45.0");
  EXPECT_GT(o["logical_processor"].get<int>(), 0);
  EXPECT_GT(o["core"].get<int>(), 0);
  EXPECT_TRUE(o["speed"].is_number());
  EXPECT_TRUE(o["name"].is_string());
  EXPECT_TRUE(o["manufacturer"].is_string());
}

}  // namespace
}  // namespace ombrix::inventory::hardware
