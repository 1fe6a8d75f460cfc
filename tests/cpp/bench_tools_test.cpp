// The loops behind the benchmarks' ceilings (bench/team.h,
// bench/read_bandwidth.h): a pass hands out every piece of its work exactly
// once, whichever threads take it, and the read bandwidth is that of the
// fastest timed pass. Times come from a clock the test scripts, so that no
// case depends on how busy the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench/arith_ceiling.h"
#include "bench/read_bandwidth.h"
#include "bench/team.h"

namespace {

// A clock whose passes last as long as the test says: team::timed reads it
// once when a pass starts and once when it ends, and the second reading of
// each pass moves it on by that pass's scripted seconds.
struct scripted_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<scripted_clock>;
  static constexpr bool is_steady = true;

  static void script(std::vector<double> seconds) {
    passes = std::move(seconds);
    readings = 0;
    elapsed = duration::zero();
  }
  static time_point now() {
    if (readings++ % 2 == 1)
      elapsed += std::chrono::duration_cast<duration>(std::chrono::duration<double>(passes.at(readings / 2 - 1)));
    return time_point(elapsed);
  }

  static inline std::vector<double> passes;
  static inline size_t readings = 0;
  static inline duration elapsed{};
};

struct fastest_case {
  std::vector<double> seconds;  // the untimed pass first, then the timed ones
  double fastest;
};

TEST(ReadBandwidth, ReportsTheFastestTimedPass) {
  const fastest_case cases[] = {
      {{0.010, 0.004, 0.001, 0.002}, 0.001},  // the fastest in the middle: not the first, last or median
      {{0.010, 0.001, 0.004, 0.002}, 0.001},
      {{0.010, 0.004, 0.002, 0.001}, 0.001},
      {{0.0005, 0.003, 0.002, 0.004}, 0.002},  // the untimed pass, faster still, does not count
  };
  vantrel::bench::memory_reader reader(2, 1u << 20);
  ASSERT_TRUE(reader.allocated());
  for (const fastest_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seconds));
    scripted_clock::script(c.seconds);
    const double gbs = vantrel::bench::fastest_read_gbs<scripted_clock>(reader, int(c.seconds.size()) - 1);
    EXPECT_DOUBLE_EQ(gbs, double(reader.bytes()) / 1e9 / c.fastest);
    EXPECT_EQ(scripted_clock::readings, 2 * c.seconds.size());  // every scripted pass ran, and no other
  }
}

struct buffer_case {
  unsigned threads;
  size_t bytes;
};

TEST(ReadBandwidth, APassReadsEveryElementOnce) {
  const buffer_case cases[] = {
      {1, 1u << 20},
      {3, (5u << 20) + (12u << 10)},  // five whole chunks and a short one
      {8, 256u << 10},                // one short chunk for eight threads
  };
  for (const buffer_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.bytes) + " bytes");
    vantrel::bench::memory_reader reader(c.threads, c.bytes);
    ASSERT_TRUE(reader.allocated());
    std::fill(reader.data(), reader.data() + reader.count(), 1.0f);
    reader.pass_seconds();
    EXPECT_EQ(reader.sum(), double(c.bytes / sizeof(float)));
  }
}

struct groups_case {
  size_t groups;
  unsigned threads;
  int passes;
};

TEST(CeilingGroups, EveryGroupRunsOncePerPass) {
  const groups_case cases[] = {{1, 1, 1}, {7, 3, 2}, {64, 8, 3}, {5, 8, 1}};
  for (const groups_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.groups) + " groups, " + std::to_string(c.threads) + " threads, " +
                 std::to_string(c.passes) + " passes");
    std::vector<std::atomic<int>> runs(c.groups);
    vantrel::ceiling::run_groups(c.groups, c.threads, c.passes, [&](size_t g) { runs.at(g).fetch_add(1); });
    for (size_t g = 0; g < c.groups; ++g) EXPECT_EQ(runs[g].load(), c.passes) << "group " << g;
  }
}

}  // namespace
