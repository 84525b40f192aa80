// A test with an installation root of its own and a fresh local database in it, open for
// writing.
#pragma once

#include <gtest/gtest.h>

#include "database.h"
#include "test_root.h"

namespace ombrix::testing {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseDB();
    ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
    ASSERT_TRUE(CreateTables().ok());
  }
  void TearDown() override { CloseDB(); }

  TestRoot root_;
};

}  // namespace ombrix::testing
