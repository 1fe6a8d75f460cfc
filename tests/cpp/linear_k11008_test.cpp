// The K = 11008 matrix-vector routine, launched directly on device buffers.
//
// The reference below is written independently of the routine: scalar
// binary16 arithmetic (every product and sum rounded on its own) in the
// routine's order: per work-item 16 lanes over its chunks l0, l0 + 11, ...;
// a 16-lane tree per slot; the fixed combination of the 11 slots and the zero
// slot per column.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "linear/qlinear_kernels.h"

#include "kernel_test_support.h"

namespace {

using sycl::half;
constexpr uint32_t K = 11008;


// The launch geometry of the K = 11008 path: {11 * ceil(N / 4), 4} / {11, 4},
// formed in 64 bits.
sycl::nd_range<2> k11008_range(uint64_t N) {
  const uint64_t groups = (N + 3) >> 2;
  return sycl::nd_range<2>(sycl::range<2>(11 * groups, 4), sycl::range<2>(11, 4));
}

class K11008 : public CheckedRuntimeTest {
 protected:
  sycl::queue q_;
};


std::vector<half> random_halves(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<half> v(count);
  for (half& h : v) h = half(dist(gen));
  return v;
}

// out[m][n] in the routine's binary16 order; w is [N][K], x is [M][K].
half reference(const std::vector<half>& w, const std::vector<half>& x, uint32_t m, uint32_t n) {
  half p[12];
  for (uint32_t t = 0; t < 11; ++t) {
    half a[16];
    for (half& h : a) h = half(0.0f);
    for (uint32_t c = t; c < 86; c += 11)
      for (uint32_t k = 0; k < 8; ++k)
        for (uint32_t i = 0; i < 16; ++i) {
          const uint32_t e = 128 * c + 16 * k + i;
          a[i] = a[i] + w[size_t(n) * K + e] * x[size_t(m) * K + e];
        }
    p[t] = (((a[0] + a[8]) + (a[4] + a[12])) + ((a[2] + a[10]) + (a[6] + a[14]))) +
           (((a[1] + a[9]) + (a[5] + a[13])) + ((a[3] + a[11]) + (a[7] + a[15])));
  }
  p[11] = half(0.0f);
  return (((p[0] + p[4]) + p[8]) + ((p[2] + p[6]) + p[10])) + (((p[1] + p[5]) + p[9]) + ((p[3] + p[7]) + p[11]));
}

constexpr uint16_t kSentinel = 0x7e5a;  // a NaN the routine never produces from finite data

std::vector<half> sentinel_halves(size_t count) { return std::vector<half>(count, half::from_bits(kSentinel)); }

// Runs the routine on fresh buffers of exactly [N][K], [M][K] and [M][N].
std::vector<half> run(sycl::queue& q, const std::vector<half>& w, const std::vector<half>& x, uint32_t M,
                      uint32_t N) {
  device_buffer<half> dw(q, w.size()), dx(q, x.size()), dout(q, size_t(M) * N);
  dw.upload(w);
  dx.upload(x);
  dout.upload(sentinel_halves(size_t(M) * N));
  const qlinear_k11008_kernel<half> kernel{dw.get(), dx.get(), dout.get(), M};
  q.submit([&](sycl::handler& h) { h.parallel_for(k11008_range(N), kernel); }).wait();
  return dout.download();
}

void expect_matches_reference(const std::vector<half>& out, const std::vector<half>& w, const std::vector<half>& x,
                              uint32_t M, uint32_t N) {
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < N; ++n) {
      const half want = reference(w, x, m, n);
      const half got = out[size_t(m) * N + n];
      ASSERT_EQ(got.bits(), want.bits()) << "out[" << m << "][" << n << "] = " << float(got) << ", want "
                                         << float(want);
    }
}

// ---------------------------------------------------------------- results

class K11008Rows : public K11008, public ::testing::WithParamInterface<uint32_t> {};

// Random data, bit-exact; the input buffer holds exactly M rows and the output
// exactly M x N elements, so checked mode refuses any access past row M - 1.
TEST_P(K11008Rows, MatchesOrderedReference) {
  const uint32_t M = GetParam();
  const uint32_t N = 12;  // three work-groups: the output row stride is 12
  const auto w = random_halves(size_t(N) * K, 1000 + M);
  const auto x = random_halves(size_t(M) * K, 2000 + M);
  const auto out = run(q_, w, x, M, N);
  expect_matches_reference(out, w, x, M, N);
}

INSTANTIATE_TEST_SUITE_P(RowCounts, K11008Rows, ::testing::Values(1u, 3u, 4u, 5u, 7u, 8u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "M" + std::to_string(info.param);
                         });

TEST_F(K11008, SingleGroup) {
  const uint32_t M = 2, N = 4;
  const auto w = random_halves(size_t(N) * K, 7);
  const auto x = random_halves(size_t(M) * K, 8);
  expect_matches_reference(run(q_, w, x, M, N), w, x, M, N);
}

// M = 0: the weights are read, nothing is stored and the (empty) input is never touched.
TEST_F(K11008, NoRowsStoresNothing) {
  const uint32_t N = 8;
  const auto w = random_halves(size_t(N) * K, 3);
  device_buffer<half> dw(q_, w.size()), dx(q_, 0), dout(q_, 64);
  dw.upload(w);
  dout.upload(sentinel_halves(64));
  const qlinear_k11008_kernel<half> kernel{dw.get(), dx.get(), dout.get(), 0};
  q_.submit([&](sycl::handler& h) { h.parallel_for(k11008_range(N), kernel); }).wait();
  for (half h : dout.download()) ASSERT_EQ(h.bits(), kSentinel);
}

// The second row_group (rows 4 to 7) reuses the shared local memory of the
// first; whatever order the work-items resume from a barrier in, every row
// must come out right.
struct resume_case {
  sycl_host::resume_order order;
  uint64_t seed;
};

void PrintTo(const resume_case& c, std::ostream* os) {
  *os << "order " << static_cast<int>(c.order) << ", seed " << c.seed;
}

class K11008Resume : public K11008, public ::testing::WithParamInterface<resume_case> {};

TEST_P(K11008Resume, EveryRowCorrect) {
  sycl_host::execution_options o = sycl_host::get_execution_options();
  o.order = GetParam().order;
  o.seed = GetParam().seed;
  sycl_host::set_execution_options(o);
  const uint32_t M = 8, N = 8;
  const auto w = random_halves(size_t(N) * K, 11);
  const auto x = random_halves(size_t(M) * K, 12);
  expect_matches_reference(run(q_, w, x, M, N), w, x, M, N);
}

INSTANTIATE_TEST_SUITE_P(Orders, K11008Resume,
                         ::testing::Values(resume_case{sycl_host::resume_order::in_order, 0},
                                           resume_case{sycl_host::resume_order::reverse, 0},
                                           resume_case{sycl_host::resume_order::random, 1},
                                           resume_case{sycl_host::resume_order::random, 2},
                                           resume_case{sycl_host::resume_order::random, 3}),
                         [](const ::testing::TestParamInfo<resume_case>& info) {
                           switch (info.param.order) {
                             case sycl_host::resume_order::in_order: return std::string("in_order");
                             case sycl_host::resume_order::reverse: return std::string("reverse");
                             case sycl_host::resume_order::random: break;
                           }
                           return "random_seed" + std::to_string(info.param.seed);
                         });

// ---------------------------------------------------------------- launch range

// The range the K = 11008 launch builds, computed in 64 bits, against the
// runtime's integer-limit check: 44 * ceil(N / 4) may not exceed 2^31 - 1.
// The handler records the launch without running it.
struct range_case {
  uint64_t N;
  bool accepted;
};

void PrintTo(const range_case& c, std::ostream* os) {
  *os << "N " << c.N << (c.accepted ? ", accepted" : ", refused");
}

class K11008Range : public K11008, public ::testing::WithParamInterface<range_case> {};

TEST_P(K11008Range, IntegerLimit) {
  const range_case c = GetParam();
  const qlinear_k11008_kernel<half> kernel{nullptr, nullptr, nullptr, 1};
  sycl::handler h(q_.get_device());
  if (c.accepted) {
    h.parallel_for(k11008_range(c.N), kernel);
    EXPECT_EQ(h.recorded().global[0], 11 * ((c.N + 3) / 4));
    EXPECT_EQ(h.recorded().global[1], 4u);
    return;
  }
  try {
    h.parallel_for(k11008_range(c.N), kernel);
    FAIL() << "N = " << c.N << " was accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::nd_range);
    EXPECT_STREQ(e.what(),
                 "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable "
                 "range check.");
  }
  EXPECT_EQ(h.recorded().type, sycl::detail::command::kind::none);
}

// 195,225,784 is the largest accepted N. 1,600,000,000 would wrap to a small
// positive count if 11 * ceil(N / 4) were formed in 32 bits.
INSTANTIATE_TEST_SUITE_P(Boundary, K11008Range,
                         ::testing::Values(range_case{0, true}, range_case{195225784, true},
                                           range_case{195225785, false}, range_case{1600000000, false}),
                         [](const ::testing::TestParamInfo<range_case>& info) {
                           return "N" + std::to_string(info.param.N);
                         });

// A refused submission enqueues nothing and leaves no launch in the trace.
TEST_F(K11008, RefusedRangeSubmitsNothing) {
  const qlinear_k11008_kernel<half> kernel{nullptr, nullptr, nullptr, 1};
  sycl::detail::set_launch_trace(true);
  EXPECT_THROW(q_.submit([&](sycl::handler& h) { h.parallel_for(k11008_range(195225785), kernel); }),
               sycl::exception);
  q_.wait();
  EXPECT_TRUE(sycl::detail::take_launch_trace().empty());
  sycl::detail::set_launch_trace(false);
}

}  // namespace
