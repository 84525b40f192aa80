#include "inventory/change_detection.h"

#include <gtest/gtest.h>

#include "database_test.h"

namespace ombrix::inventory {
namespace {

using InventoryChangeDetection = testing::DatabaseTest;

TEST_F(InventoryChangeDetection, KeyOrderIsNeverAChange) {
  ASSERT_TRUE(
      Update("board",
             Json::parse(R"({"motherboard": {"model": "B", "bios": "1", "manufacturer": "M"}})"))
          .ok());
  EXPECT_FALSE(ShouldUpdate(
      "board",
      Json::parse(R"({"motherboard": {"manufacturer": "M", "bios": "1", "model": "B"}})")));
  EXPECT_TRUE(ShouldUpdate(
      "board",
      Json::parse(R"({"motherboard": {"manufacturer": "M", "bios": "2", "model": "B"}})")));
  // Never stored: a change.
  EXPECT_TRUE(ShouldUpdate("nunca", Json::object()));
}

}  // namespace
}  // namespace ombrix::inventory
