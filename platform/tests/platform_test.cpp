// Tests of the host runtime and the ESIMD subset that the kernels stand on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "../src/runtime/group_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Requests beyond what an allocator can give return null, as without ASan,
// rather than ending the process: the tests ask for such sizes on purpose.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace esimd = sycl::ext::intel::esimd;
namespace xesimd = sycl::ext::intel::experimental::esimd;
using sycl::half;

namespace {

half h(double x) { return half(static_cast<float>(x)); }
float f(half x) { return static_cast<float>(x); }

// Restores the default execution options and checked mode after a test.
struct options_guard {
  sycl_host::execution_options saved = sycl_host::get_execution_options();
  bool checked = sycl_host::checked_mode();
  ~options_guard() {
    sycl_host::set_execution_options(saved);
    sycl_host::set_checked_mode(checked);
  }
};

template <typename F>
sycl::exception expect_sycl_error(F&& f) {
  try {
    f();
  } catch (const sycl::exception& e) {
    return e;
  }
  ADD_FAILURE() << "no sycl::exception was thrown";
  return sycl::exception(sycl::make_error_code(sycl::errc::success), "none");
}

// ---------------------------------------------------------------- binary16 arithmetic

struct half_case {
  const char* what;
  char op;
  double a, b, expected;
};

class HalfArithmetic : public ::testing::TestWithParam<half_case> {};

TEST_P(HalfArithmetic, ScalarAndEveryLaneRoundOnce) {
  const half_case c = GetParam();
  const half a = h(c.a), b = h(c.b);
  ASSERT_EQ(double(f(a)), c.a) << "operand not representable";
  auto apply = [&](auto x, auto y) { return c.op == '+' ? x + y : c.op == '*' ? x * y : c.op == '-' ? x - y : x / y; };
  const half scalar = apply(a, b);
  const float expected = static_cast<float>(c.expected);
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(f(scalar))) << c.what;
  } else {
    EXPECT_EQ(f(scalar), expected) << c.what;
    EXPECT_EQ(std::signbit(f(scalar)), std::signbit(expected)) << c.what;
  }
  // 67 lanes: the wide, the 16-lane and the scalar tails of the vector paths.
  esimd::simd<half, 67> va(a), vb(b);
  const esimd::simd<half, 67> vr = apply(va, vb);
  const esimd::simd<half, 67> vs = apply(va, b);
  for (int i = 0; i < 67; ++i) {
    EXPECT_EQ(vr[i].bits(), scalar.bits()) << c.what << " lane " << i;
    EXPECT_EQ(vs[i].bits(), scalar.bits()) << c.what << " broadcast lane " << i;
  }
}

const double p10 = std::ldexp(1.0, -10);

INSTANTIATE_TEST_SUITE_P(
    Table, HalfArithmetic,
    ::testing::Values(
        half_case{"tie to even stays", '+', 2048, 1, 2048},
        half_case{"tie to even rounds up", '+', 2050, 1, 2052},
        half_case{"overflow to infinity", '+', 65504, 16, INFINITY},
        half_case{"largest finite stays", '+', 65504, 15, 65504},
        half_case{"product underflows to zero", '*', std::ldexp(1.0, -12), std::ldexp(1.0, -13), 0},
        half_case{"subnormal product", '*', 3 * std::ldexp(1.0, -13), std::ldexp(1.0, -12), std::ldexp(1.0, -23)},
        half_case{"product rounded before the add", '*', 1 + p10, 1 + 3 * p10, 1 + 4 * p10},
        half_case{"negative zero", '*', -1, 0, -0.0},
        half_case{"inf minus inf", '-', INFINITY, INFINITY, NAN},
        half_case{"division rounds", '/', 1, 3, 0.333251953125}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(HalfArithmetic, NoFusedMultiplyAdd) {
  // Exact: -1 + (1 + 2^-10)(1 + 3 * 2^-10) = 2^-8 + 3 * 2^-20; the rounded
  // product is 1 + 2^-8, so separate operations give exactly 2^-8.
  const half a = h(1 + p10), b = h(1 + 3 * p10), c = h(-1);
  EXPECT_EQ(f(c + a * b), std::ldexp(1.0f, -8));
  esimd::simd<half, 32> acc(c);
  acc += esimd::simd<half, 32>(a) * b;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(f(acc[i]), std::ldexp(1.0f, -8));
}

TEST(HalfConversion, FloatRoundTripAndNearestEven) {
  EXPECT_EQ(h(1.0 + std::ldexp(1.0, -11)).bits(), h(1.0).bits());  // tie: even mantissa kept
  EXPECT_EQ(h(1.0 + 3 * std::ldexp(1.0, -11)).bits(), h(1.0 + std::ldexp(1.0, -9)).bits());
  EXPECT_EQ(h(65520.0).bits(), 0x7c00);  // halfway to the next binade rounds to infinity
  esimd::simd<float, 40> x;
  for (int i = 0; i < 40; ++i) x[i] = 1.0f + i * 0.0001f;
  const esimd::simd<half, 40> hx = x;
  const esimd::simd<float, 40> back = hx;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(hx[i].bits(), half(x[i]).bits());
    EXPECT_EQ(back[i], f(half(x[i])));
  }
}

TEST(SimdViews, SelectAssignAccumulateAndBitCast) {
  esimd::simd<half, 64> v(h(0), h(1));  // 0, 1, 2, ...
  esimd::simd<half, 16> odd = v.select<16, 2>(1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f(odd[i]), 2 * i + 1);
  v.select<16, 1>(16) += v.select<16, 1>(0);  // lanes 16..31 become 16 + 2i
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f(v[16 + i]), 16 + 2 * i);
  v.select<4, 1>(60) = h(7);
  for (int i = 60; i < 64; ++i) EXPECT_EQ(f(v[i]), 7);
  auto words = v.bit_cast_view<uint32_t>();
  static_assert(std::is_same_v<decltype(words), esimd::simd<uint32_t, 32>>);
  uint32_t w0;
  std::memcpy(&w0, v.data(), 4);
  EXPECT_EQ(words[0], w0);
  v.bit_cast_view<uint32_t>()[0] = 0x3c003c00u;  // two halves of 1.0, written through the view
  EXPECT_EQ(f(v[0]), 1);
  EXPECT_EQ(f(v[1]), 1);
}

TEST(SimdViews, FreshVectorsArePoisonedInCheckedModeAndZeroOnRequest) {
  options_guard guard;
  sycl_host::set_checked_mode(true);
  esimd::simd<half, 8> fresh;
  esimd::simd<float, 4> fresh_f;
  const esimd::simd<half, 8> zero(half(0.0f));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(std::isnan(f(fresh[i])));
    EXPECT_EQ(zero[i].bits(), 0);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(fresh_f[i]));
}

// ---------------------------------------------------------------- parallel_for checks

struct noop_kernel {
  void operator()(sycl::nd_item<2>) const {}
};

struct range_case {
  size_t g0, g1, l0, l1, o0, o1;
  bool ok;
  const char* message;  // nullptr when ok
};

const char* const kRange =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";
const char* const kOffset =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable offset check.";
constexpr size_t kMax = 2147483647;

class RangeCheck : public ::testing::TestWithParam<range_case> {};

TEST_P(RangeCheck, LimitsAndMessages) {
  const range_case c = GetParam();
  sycl::queue q;
  auto submit = [&] {
    q.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<2>({c.g0, c.g1}, {c.l0, c.l1}, {c.o0, c.o1}), noop_kernel{});
    });
  };
  if (c.ok) {
    EXPECT_NO_THROW(submit());
    q.wait();
    return;
  }
  const sycl::exception e = expect_sycl_error(submit);
  EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::nd_range));
  EXPECT_EQ(e.code().value(), 4);
  EXPECT_STREQ(e.what(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeCheck,
    ::testing::Values(range_case{0, 4, 11, 4, 0, 0, true, nullptr},           // empty global range
                      range_case{64, 0, 64, 1, 0, 0, true, nullptr},          // no row blocks
                      range_case{kMax + 1, 1, 1, 1, 0, 0, false, kRange},     // one dimension too big
                      range_case{65536, 65536, 1, 1, 0, 0, false, kRange},    // product too big
                      range_case{64, 1, kMax + 1, 1, 0, 0, false, kRange},    // local value
                      range_case{64, 1, 64, 1, kMax + 1, 0, false, kOffset},  // offset value
                      range_case{64, 1, 64, 1, 65536, 65536, false, kOffset},  // offset product
                      range_case{64, 1, 64, 1, kMax - 10, 0, false, kRange}),  // global + offset
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ParallelFor, LargestRangeIsAccepted) {
  // Checked without running 2^31 work-items.
  const size_t global[2] = {kMax - 63, 1}, local[2] = {64, 1}, offset[2] = {0, 0};
  EXPECT_NO_THROW(sycl::detail::check_nd_range(global, local, offset));
}

TEST(ParallelFor, SecondActionIsRefused) {
  sycl::queue q;
  const sycl::exception e = expect_sycl_error([&] {
    q.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), noop_kernel{});
      cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), noop_kernel{});
    });
  });
  EXPECT_EQ(e.code().value(), 1);
  EXPECT_STREQ(e.what(),
               "Attempt to set multiple actions for the command group. Command group must consist of a single "
               "kernel or explicit memory operation.");
}

struct fp64_only_kernel {
  void operator()(sycl::nd_item<2>) const {}
};
const bool fp64_image_registered = [] {
  sycl::detail::register_device_image({"spir64", {sycl::aspect::fp16, sycl::aspect::fp64}, {{"optLevel", 2}},
                                       {sycl::detail::kernel_name_of<fp64_only_kernel>()}});
  return true;
}();

TEST(ParallelFor, KernelNeedingAMissingAspectIsRefused) {
  ASSERT_TRUE(fp64_image_registered);
  sycl::queue no_fp64(sycl::device(0, {sycl::aspect::gpu, sycl::aspect::fp16}));
  const sycl::exception e = expect_sycl_error([&] {
    no_fp64.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), fp64_only_kernel{}); });
  });
  EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::feature_not_supported));
  sycl::queue full;  // the stand-in devices have fp64
  full.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), fp64_only_kernel{}); });
  full.wait();
}

TEST(ParallelFor, LaunchTraceRecordsNameRangesAndLocation) {
  sycl::queue q;
  sycl::detail::set_launch_trace(true);
  q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({128, 2}, {64, 1}), noop_kernel{}); },
           sycl::detail::code_location("some_file", "some_function", 423, 25));
  q.wait();
  const auto trace = sycl::detail::take_launch_trace();
  sycl::detail::set_launch_trace(false);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kernel_name, "(anonymous namespace)::noop_kernel");
  EXPECT_EQ(trace[0].global[0], 128u);
  EXPECT_EQ(trace[0].global[1], 2u);
  EXPECT_EQ(trace[0].local[0], 64u);
  EXPECT_EQ(trace[0].function, "some_function");
  EXPECT_EQ(trace[0].line, 423u);
  EXPECT_EQ(trace[0].column, 25u);
}

// ---------------------------------------------------------------- execution

// 64 work-items pass values around a ring through shared local memory, with a
// barrier between every write and read; the result depends on every barrier.
struct ring_kernel {
  uint32_t* out;
  int rounds;
  void operator()(sycl::nd_item<2> item) const {
    esimd::slm_init<64 * 4>();
    const uint32_t lid = static_cast<uint32_t>(item.get_local_id(0));
    uint32_t value = lid * 2654435761u + static_cast<uint32_t>(item.get_group(0));
    for (int r = 0; r < rounds; ++r) {
      esimd::slm_scatter<uint32_t, 1>(esimd::simd<uint32_t, 1>(lid * 4), esimd::simd<uint32_t, 1>(value));
      esimd::barrier();
      const uint32_t left = esimd::slm_block_load<uint32_t, 1>(((lid + 63) % 64) * 4)[0];
      value = value * 31u + left;
      esimd::barrier();
    }
    esimd::simd<uint32_t, 1> v(value);
    esimd::block_store<uint32_t, 1>(out + item.get_global_id(0), v);
  }
};

std::vector<uint32_t> run_ring(sycl_host::resume_order order, int pool, uint64_t seed, int rounds = 24) {
  options_guard guard;
  sycl_host::set_execution_options({pool, order, seed});
  sycl::queue q;
  const size_t groups = 11;
  uint32_t* out = sycl::malloc_device<uint32_t>(64 * groups, q);
  q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({64 * groups, 1}, {64, 1}), ring_kernel{out, rounds}); });
  q.wait();
  std::vector<uint32_t> result(out, out + 64 * groups);
  sycl::free(out, q);
  return result;
}

TEST(Barriers, SameBitsUnderEveryResumeOrderAndPoolSize) {
  const auto reference = run_ring(sycl_host::resume_order::in_order, 1, 0);
  // The value is a function of every neighbour's history: check it is not trivially constant.
  EXPECT_NE(reference[0], reference[1]);
  EXPECT_EQ(run_ring(sycl_host::resume_order::reverse, 3, 0), reference);
  EXPECT_EQ(run_ring(sycl_host::resume_order::random, 8, 1), reference);
  EXPECT_EQ(run_ring(sycl_host::resume_order::random, 2, 12345), reference);
}

// Without barriers each work-item runs to its end when first resumed, so the
// last to write its local id is the last one the scheduler resumed.
struct last_to_run_kernel {
  uint32_t* last;  // one per group
  void operator()(sycl::nd_item<2> item) const {
    last[item.get_group(0)] = static_cast<uint32_t>(item.get_local_id(0));
  }
};

std::vector<uint32_t> last_to_run(sycl_host::resume_order order, uint64_t seed) {
  options_guard guard;
  sycl_host::set_execution_options({3, order, seed});
  sycl::queue q;
  const size_t groups = 64;
  uint32_t* last = sycl::malloc_device<uint32_t>(groups, q);
  q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({16 * groups, 1}, {16, 1}), last_to_run_kernel{last}); });
  q.wait();
  std::vector<uint32_t> result(last, last + groups);
  sycl::free(last, q);
  return result;
}

// The orders that the tests above compare really differ.
TEST(Barriers, ResumeOrdersDiffer) {
  EXPECT_EQ(last_to_run(sycl_host::resume_order::in_order, 0), std::vector<uint32_t>(64, 15));
  EXPECT_EQ(last_to_run(sycl_host::resume_order::reverse, 0), std::vector<uint32_t>(64, 0));
  for (uint64_t seed : {1u, 2u}) {
    const auto random = last_to_run(sycl_host::resume_order::random, seed);
    // 64 groups shuffled apart: many different work-items come last (15 always, or 0 always, is not random).
    EXPECT_GE(std::set<uint32_t>(random.begin(), random.end()).size(), 8u) << "seed " << seed;
  }
}

struct divergent_kernel {
  void operator()(sycl::nd_item<2> item) const {
    if (item.get_local_id(0) != 5) esimd::barrier();
  }
};

TEST(Barriers, DivergentBarrierIsReportedNotHung) {
  sycl::queue q;
  sycl::event e = q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({64, 1}, {16, 1}), divergent_kernel{}); });
  const sycl::exception err = expect_sycl_error([&] { e.wait(); });
  EXPECT_EQ(err.code(), sycl::make_error_code(sycl::errc::kernel));
  EXPECT_NE(std::string(err.what()).find("work-item (5, 0)"), std::string::npos) << err.what();
  expect_sycl_error([&] { q.wait(); });  // the queue reports it once as well
  EXPECT_NO_THROW(q.wait());             // ... and only once
}

// Declares shared local memory, passes a barrier and notes the thread it ran on.
struct note_thread_kernel {
  std::thread::id* ran_on;
  void operator()(sycl::nd_item<2> item) const {
    esimd::slm_init<64>();
    esimd::barrier();
    if (item.get_local_linear_id() == 0) *ran_on = std::this_thread::get_id();
  }
};

// A thread that runs no kernel has no group to wait for or to share memory
// with, before a kernel and after one (the thread's record of the group it
// ran goes back to "none"). The check after the kernel runs as a host task on
// the queue's worker, the thread that ran the kernel's work-groups: with a
// pool of one thread no helper takes part. (Helpers run nothing but
// work-groups, so no code can reach their record outside a kernel.)
TEST(Barriers, BarrierAndSharedLocalMemoryOutsideAKernelAreErrors) {
  const auto check = [] {
    const sycl::exception barrier = expect_sycl_error([] { esimd::barrier(); });
    EXPECT_EQ(barrier.code(), sycl::make_error_code(sycl::errc::kernel));
    EXPECT_STREQ(barrier.what(), "barrier outside a kernel");
    const sycl::exception slm = expect_sycl_error([] { esimd::slm_init<64>(); });
    EXPECT_EQ(slm.code(), sycl::make_error_code(sycl::errc::kernel));
    EXPECT_STREQ(slm.what(), "slm_init outside a kernel");
  };
  check();
  options_guard guard;
  sycl_host::set_execution_options({1, sycl_host::resume_order::in_order, 0});
  sycl::queue q;
  std::thread::id kernel_thread, task_thread;
  q.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<2>({4, 1}, {4, 1}), note_thread_kernel{&kernel_thread});
  });
  q.submit([&](sycl::handler& cgh) {
    cgh.host_task([&] {
      task_thread = std::this_thread::get_id();
      check();
    });
  });
  q.wait();
  EXPECT_EQ(task_thread, kernel_thread) << "the check did not run where the kernel ran";
  EXPECT_NE(kernel_thread, std::this_thread::get_id());
}

struct slow_kernel {
  std::atomic<int>* finished;
  void operator()(sycl::nd_item<2>) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished->store(1);
  }
};

struct throwing_kernel {
  void operator()(sycl::nd_item<2> item) const {
    if (item.get_global_id(0) == 3) throw std::runtime_error("kernel failed on purpose");
  }
};

TEST(Queue, SubmitReturnsBeforeTheKernelEndsAndRunsInOrder) {
  sycl::queue q;
  std::atomic<int> finished{0};
  const auto start = std::chrono::steady_clock::now();
  sycl::event e = q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), slow_kernel{&finished}); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_FALSE(e.is_complete());
  std::atomic<int> seen{-1};
  sycl::event after = q.submit([&](sycl::handler& cgh) { cgh.host_task([&] { seen = finished.load(); }); });
  after.wait();
  EXPECT_EQ(seen.load(), 1);  // in order: the host task ran after the kernel
  EXPECT_TRUE(e.is_complete());
}

TEST(Queue, KernelExceptionSurfacesAtWait) {
  sycl::queue q;
  sycl::event e = q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({8, 1}, {4, 1}), throwing_kernel{}); });
  EXPECT_THROW(e.wait(), std::runtime_error);
  EXPECT_THROW(q.wait(), std::runtime_error);
  // Later work still runs.
  std::atomic<int> ran{0};
  q.submit([&](sycl::handler& cgh) { cgh.host_task([&] { ran = 1; }); }).wait();
  EXPECT_EQ(ran.load(), 1);
}

// A child forked while the runtime runs has no queue workers and no pool:
// every use of the device refuses with the fork error, and tearing a queue
// down there neither joins nor waits, so the child can always end.
TEST(Fork, ChildOfAStartedRuntimeRefusesTheDeviceAndCanEnd) {
  auto* q = new sycl::queue();
  q->submit([&](sycl::handler& cgh) {
    cgh.host_task([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  });  // in flight at the fork
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a hang ends the child with SIGALRM
    int failed = 0;
    auto refused = [&](int bit, auto&& use) {
      try {
        use();
      } catch (const sycl::exception& e) {
        const std::string what = e.what();
        if (e.code() == sycl::make_error_code(sycl::errc::runtime) && what.find("fork") != std::string::npos &&
            what.find("spawn") != std::string::npos)
          return;
      }
      failed |= bit;
    };
    refused(1, [&] { q->submit([](sycl::handler& cgh) { cgh.host_task([] {}); }); });
    refused(2, [&] { q->wait(); });
    refused(4, [&] { sycl::malloc_device(64, *q); });
    refused(8, [&] { sycl::queue fresh; });
    if (!sycl_host::forked_child()) failed |= 16;
    delete q;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the uses that were not refused";
  EXPECT_FALSE(sycl_host::forked_child());
  EXPECT_NO_THROW(q->wait());
  delete q;
}

// Several failures before one wait are all reported by it, in queue order.
TEST(Queue, EveryFailureBeforeAWaitIsReported) {
  sycl::queue q;
  for (int i = 0; i < 3; ++i)
    q.submit([i](sycl::handler& cgh) {
      cgh.host_task([i] {
        throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "failure " + std::to_string(i));
      });
    });
  const sycl::exception err = expect_sycl_error([&] { q.wait(); });
  EXPECT_EQ(err.code(), sycl::make_error_code(sycl::errc::kernel));  // the first failure's
  const std::string what = err.what();
  EXPECT_LT(what.find("failure 0"), what.find("failure 1"));
  EXPECT_LT(what.find("failure 1"), what.find("failure 2"));
  EXPECT_NE(what.find("failure 2"), std::string::npos) << what;
  EXPECT_NO_THROW(q.wait());
}

// Sizes no allocation can have: within 64 bytes of the largest size_t, where
// rounding up to whole 64-byte blocks would wrap to a tiny block, and sizes
// beyond the 47-bit user address space, which fail under every overcommit mode.
TEST(Memory, AllocationBeyondReachIsNull) {
  sycl::queue q;
  const size_t max = std::numeric_limits<size_t>::max();
  const size_t sizes[] = {max,      max - 1,  max - 2,         max - 31,        max - 32,        max - 61,
                          max - 62, max - 63, max - 64,        max - 65,        max - 127,       max / 2 + 1,
                          max / 2,  size_t(1) << 63, size_t(1) << 56, size_t(1) << 50, size_t(1) << 48};
  for (const size_t bytes : sizes) EXPECT_EQ(sycl::malloc_device(bytes, q), nullptr) << "max - " << max - bytes;
}

// Element counts whose byte size wraps around to a small number.
TEST(Memory, TypedAllocationWhoseByteSizeWrapsIsNull) {
  sycl::queue queue;
  const struct {
    const char* what;
    void* (*allocate)(const sycl::queue&);
  } cases[] = {
      {"2^61 uint64_t (0 bytes)", [](const sycl::queue& q) -> void* { return sycl::malloc_device<uint64_t>(size_t(1) << 61, q); }},
      {"2^61 + 1 uint64_t (8 bytes)",
       [](const sycl::queue& q) -> void* { return sycl::malloc_device<uint64_t>((size_t(1) << 61) + 1, q); }},
      {"2^62 + 16 uint32_t (64 bytes)",
       [](const sycl::queue& q) -> void* { return sycl::malloc_device<uint32_t>((size_t(1) << 62) + 16, q); }},
      {"2^63 + 1 half (2 bytes)", [](const sycl::queue& q) -> void* { return sycl::malloc_device<half>((size_t(1) << 63) + 1, q); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allocate(queue), nullptr) << c.what;
}

// Kernels launched at the same time from the queues of several host threads
// share one pool of threads; each must still get exactly its own groups.
TEST(Pool, KernelsFromSeveralQueuesAtOnceEachRunEveryGroupOnce) {
  options_guard guard;
  const auto reference = run_ring(sycl_host::resume_order::in_order, 1, 0, 6);
  sycl_host::set_execution_options({8, sycl_host::resume_order::in_order, 0});
  std::vector<std::vector<uint32_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] {
      sycl::queue q;
      uint32_t* out = sycl::malloc_device<uint32_t>(64 * 11, q);
      for (int rep = 0; rep < 5; ++rep)
        q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({64 * 11, 1}, {64, 1}), ring_kernel{out, 6}); });
      q.wait();
      r.assign(out, out + 64 * 11);
      sycl::free(out, q);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, reference);
}

struct count_kernel {
  std::atomic<uint32_t>* hits;
  size_t failing_group;  // a group past the range never fails
  void operator()(sycl::nd_item<2> item) const {
    if (item.get_group(0) == failing_group) throw std::runtime_error("group failed on purpose");
    hits[item.get_global_id(0)].fetch_add(1);
  }
};

// Whatever the group count, every work-item runs once; a failure in one
// group reaches the caller once, and the pool runs the next kernel normally.
TEST(Pool, EveryGroupRunsOnceAndAFailureLeavesThePoolUsable) {
  options_guard guard;
  sycl_host::set_execution_options({8, sycl_host::resume_order::in_order, 0});
  sycl::queue q;
  for (size_t groups : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1000}}) {
    std::vector<std::atomic<uint32_t>> hits(groups * 4);
    const sycl::nd_range<2> range({groups * 4, 1}, {4, 1});
    q.submit([&](sycl::handler& cgh) { cgh.parallel_for(range, count_kernel{hits.data(), groups}); }).wait();
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1u) << groups << " groups, work-item " << i;

    sycl::event e = q.submit([&](sycl::handler& cgh) { cgh.parallel_for(range, count_kernel{hits.data(), groups / 2}); });
    EXPECT_THROW(e.wait(), std::runtime_error) << groups << " groups";
    EXPECT_THROW(q.wait(), std::runtime_error);
    EXPECT_NO_THROW(q.wait());
  }
}

// Chunks handed out one after another cover every group exactly once, shrink
// as the groups run out, and end in single groups: no thread is left holding
// several groups it has not started while the others have nothing.
TEST(Pool, HandOutCoversEveryGroupOnceAndEndsInSingleGroups) {
  for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    for (size_t groups : {size_t{1}, size_t{7}, size_t{32}, size_t{256}, size_t{4099}}) {
      sycl_host::detail::group_handout handout(groups, threads);
      std::vector<size_t> sizes;
      size_t expected_begin = 0, begin = 0, end = 0;
      while (handout.take(begin, end)) {
        ASSERT_EQ(begin, expected_begin) << groups << " groups, " << threads << " threads";
        ASSERT_GT(end, begin);
        sizes.push_back(end - begin);
        expected_begin = end;
      }
      EXPECT_EQ(expected_begin, groups) << groups << " groups, " << threads << " threads";
      EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << groups << " groups, " << threads << " threads";
      EXPECT_LE(sizes.front(), std::max<size_t>(1, groups / (8 * threads)));
      const size_t tail = std::min(sizes.size(), threads);
      for (size_t i = sizes.size() - tail; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], 1u) << groups << " groups, " << threads << " threads, chunk " << i;
    }
  }
}

// ---------------------------------------------------------------- checked mode

struct load_kernel {
  const uint8_t* p;
  void operator()(sycl::nd_item<2>) const {
    auto v = xesimd::lsc_block_load<uint32_t, 16, xesimd::lsc_data_size::default_size, xesimd::cache_hint::uncached,
                                    xesimd::cache_hint::uncached>(reinterpret_cast<const uint32_t*>(p));
    (void)v;
  }
};

struct slm_kernel {
  uint32_t offset;
  void operator()(sycl::nd_item<2>) const {
    esimd::slm_init<256>();
    auto v = esimd::slm_block_load<uint32_t, 8>(offset);
    (void)v;
  }
};

struct slm_poison_kernel {
  uint32_t* out;
  void operator()(sycl::nd_item<2>) const {
    esimd::slm_init<64>();
    esimd::block_store<uint32_t, 16>(out, esimd::slm_block_load<uint32_t, 16>(0));
  }
};

TEST(CheckedMode, BlockAccessesOutsideAllocationsAreErrors) {
  options_guard guard;
  sycl_host::set_checked_mode(true);
  sycl::queue q;
  uint8_t* buf = sycl::malloc_device<uint8_t>(100, q);
  auto run = [&](const uint8_t* p) {
    return q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), load_kernel{p}); });
  };
  EXPECT_NO_THROW(run(buf + 36).wait());  // bytes 36..99: the last 64 bytes
  for (const uint8_t* bad : {buf + 40, buf + 2}) {
    const sycl::exception e = expect_sycl_error([&] { run(bad).wait(); });
    EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::invalid));
    EXPECT_NE(std::string(e.what()).find(bad == buf + 2 ? "aligned" : "outside"), std::string::npos) << e.what();
  }
  EXPECT_THROW(q.wait(), sycl::exception);  // the queue reports the first failure too
  sycl::free(buf, q);
}

TEST(CheckedMode, FreedMemoryAndSharedLocalMemoryBounds) {
  options_guard guard;
  sycl_host::set_checked_mode(true);
  sycl::queue q;
  uint8_t* buf = sycl::malloc_device<uint8_t>(64, q);
  sycl::free(buf, q);
  expect_sycl_error([&] {
    q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), load_kernel{buf}); }).wait();
  });
  EXPECT_NO_THROW(q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), slm_kernel{224}); }).wait());
  const sycl::exception e = expect_sycl_error([&] {
    q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), slm_kernel{228}); }).wait();
  });
  EXPECT_NE(std::string(e.what()).find("256 bytes of shared local memory"), std::string::npos) << e.what();
  try {
    q.wait();
  } catch (...) {
  }
  uint32_t* out = sycl::malloc_device<uint32_t>(16, q);
  q.submit([&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), slm_poison_kernel{out}); }).wait();
  for (int i = 0; i < 16; ++i) {
    float x;
    std::memcpy(&x, &out[i], 4);
    EXPECT_TRUE(std::isnan(x)) << "fresh shared local memory is poisoned";
  }
  sycl::free(out, q);
}

}  // namespace
