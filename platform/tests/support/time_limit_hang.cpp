// A test binary that exists only to be ended by its time limit (the main in
// time_limited_gtest_main.cpp): its second case never returns. ctest runs it
// under a short limit through expect_time_limit.cmake, which expects the
// failure status and the line that names that case.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

TEST(TimeLimit, EndsInTime) {}

TEST(TimeLimit, Hangs) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  never.wait(lock, [] { return false; });
}
