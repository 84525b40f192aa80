#include "inventory/cache.h"

#include <gtest/gtest.h>

namespace ombrix::inventory {
namespace {

using namespace std::chrono_literals;

TEST(InventoryCache, EntriesLiveFiveMinutes) {
  auto now = std::chrono::steady_clock::time_point{};
  Cache cache(5min, 10min, [&] { return now; });
  EXPECT_FALSE(cache.Read("ommessenger-update-info").second);
  cache.Update("ommessenger-update-info", std::string("v1"));
  auto [value, found] = cache.Read("ommessenger-update-info");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::any_cast<std::string>(value), "v1");
  now += 4min + 59s;
  EXPECT_TRUE(cache.Read("ommessenger-update-info").second);
  now += 1s;
  EXPECT_FALSE(cache.Read("ommessenger-update-info").second);
}

TEST(InventoryCache, UpdateReplacesAndRenews) {
  auto now = std::chrono::steady_clock::time_point{};
  Cache cache(5min, 10min, [&] { return now; });
  cache.Update("k", 1);
  now += 4min;
  cache.Update("k", 2);
  now += 4min;
  auto [value, found] = cache.Read("k");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::any_cast<int>(value), 2);
}

TEST(InventoryCache, ExpiredEntriesArePurgedEveryTenMinutes) {
  auto now = std::chrono::steady_clock::time_point{};
  Cache cache(5min, 10min, [&] { return now; });
  cache.Update("a", 1);
  now += 6min;
  cache.Update("b", 2);
  EXPECT_EQ(cache.Size(), 2u);  // "a" expired but not yet purged
  now += 4min;
  EXPECT_FALSE(cache.Read("a").second);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(InventoryCache, TheAgentsInstanceWithItsDefaults) {
  Cache cache;
  cache.Update("ommessenger-update-info", 7);
  EXPECT_EQ(std::any_cast<int>(cache.Read("ommessenger-update-info").first), 7);
}

}  // namespace
}  // namespace ombrix::inventory
