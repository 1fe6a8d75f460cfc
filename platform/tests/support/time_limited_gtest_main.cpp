// The main of the C++ test binaries: googletest's, plus a time limit on every
// test case. A case that runs past it (a hang, say) ends the run with a
// failure status and a line on stderr that names it:
//   <Suite.Case> exceeded its time limit of N s
// rather than holding the binary until an outer timeout that names nothing.
//
// The limit is well above the slowest case of the sanitizer build; the
// environment variable VANTREL_TEST_TIME_LIMIT (whole seconds) replaces it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr long default_limit_seconds = 600;

long limit_seconds() {
  const char* text = std::getenv("VANTREL_TEST_TIME_LIMIT");
  if (!text || !*text) return default_limit_seconds;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0 || seconds > 1000000) {
    std::fprintf(stderr, "VANTREL_TEST_TIME_LIMIT must be a whole number of seconds (1 to 1000000), not \"%s\"\n",
                 text);
    std::exit(2);
  }
  return seconds;
}

// A watchdog thread, armed when a case starts and disarmed when it ends.
class time_limit : public testing::EmptyTestEventListener {
 public:
  explicit time_limit(long seconds) : seconds_(seconds), watchdog_([this] { watch(); }) {}
  ~time_limit() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    watchdog_.join();
  }

  void OnTestStart(const testing::TestInfo& test) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    armed_ = true;
    changed_.notify_one();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    changed_.notify_one();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        expire();
      }
    }
  }

  // Called with the lock held; the hung case may hold anything else, so no
  // lock is waited for: what stdout holds goes out only if it is free.
  [[noreturn]] void expire() const {
    const std::string line = name_ + " exceeded its time limit of " + std::to_string(seconds_) + " s\n";
    if (ftrylockfile(stdout) == 0) {
      fflush_unlocked(stdout);
      funlockfile(stdout);
    }
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(EXIT_FAILURE);
  }

  const long seconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool stop_ = false;
  std::thread watchdog_;  // last: starts once the members above exist
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  auto* limit = new time_limit(limit_seconds());
  listeners.Append(limit);
  const int result = RUN_ALL_TESTS();
  listeners.Release(limit);
  delete limit;
  return result;
}
