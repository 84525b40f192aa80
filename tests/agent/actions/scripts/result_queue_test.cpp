#include "actions/scripts/result_queue.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "database.h"
#include "database_test.h"
#include "eventually.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

using ResultQueueTest = testing::DatabaseTest;

// A fault while posting ends one pass, not the worker: the update is posted on a later pass, and
// updates added afterwards are posted too.
TEST_F(ResultQueueTest, TheWorkerOutlivesAFaultInAPost) {
  std::atomic<int> calls{0};
  std::atomic<int> posted{0};
  ScriptUpdateQueue queue({.first_pause = 20ms, .max_pause = 40ms},
                          [&](int64_t, const Json&) -> Error {
                            if (calls++ == 0) throw std::runtime_error("falha inesperada");
                            ++posted;
                            return {};
                          });
  ASSERT_TRUE(queue.Add(1, {{"script_action_id", 1}}).ok());
  ASSERT_TRUE(testing::Eventually([&] { return queue.Pending().value() == 0; }));
  EXPECT_EQ(posted.load(), 1);
  ASSERT_TRUE(queue.Add(2, {{"script_action_id", 2}}).ok());
  ASSERT_TRUE(testing::Eventually([&] { return queue.Pending().value() == 0; }));
  EXPECT_EQ(posted.load(), 2);
  EXPECT_NE(root_.TodayLog().find("ERROR - Falha no reenvio das ações de script: falha inesperada"),
            std::string::npos)
      << root_.TodayLog();
}

}  // namespace
}  // namespace ombrix
