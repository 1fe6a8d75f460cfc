// The K = 4096 matrix-vector routine, launched directly on device buffers of
// exactly the operands' sizes with checked mode on: a read past the last
// input row or a write past the output is an error of the launch.
//
// The reference is written independently of the routine: scalar binary16
// arithmetic (every product and sum rounded on its own) in the routine's
// order: per work-item l a chain over k = 64 l .. 64 l + 63 starting from 0,
// then ((E0 + O0) + (E1 + O1)) over the 64 partial results, E / O the even /
// odd work-items of each half, each added left to right.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "linear/qlinear_kernels.h"

#include "kernel_test_support.h"

namespace {

using sycl::half;
constexpr uint32_t K = 4096;


// The launch geometry of the K = 4096 path: {64 * ceil(N / 16), ceil(M / 128)} / {64, 1}.
sycl::nd_range<2> k4096_range(uint64_t M, uint64_t N) {
  return sycl::nd_range<2>(sycl::range<2>(64 * ((N + 15) >> 4), (M + 127) >> 7), sycl::range<2>(64, 1));
}


// The blocked layout [N / 16][K][16] of a weight matrix w [N][K].
template <typename T>
std::vector<T> blocked(const std::vector<T>& w, uint32_t N) {
  std::vector<T> b(w.size());
  for (uint32_t n = 0; n < N; ++n)
    for (uint32_t k = 0; k < K; ++k) b[size_t(n / 16) * 16 * K + size_t(k) * 16 + n % 16] = w[size_t(n) * K + k];
  return b;
}

// out[m][n] in the routine's binary16 order; w is [N][K], x is [M][K].
half reference(const std::vector<half>& w, const std::vector<half>& x, uint32_t m, uint32_t n) {
  half p[64];
  for (uint32_t l = 0; l < 64; ++l) {
    p[l] = half(0.0f);
    for (uint32_t j = 0; j < 64; ++j) p[l] = p[l] + w[size_t(n) * K + 64 * l + j] * x[size_t(m) * K + 64 * l + j];
  }
  auto left_to_right = [&](uint32_t first) {
    half s = p[first];
    for (uint32_t i = first + 2; i < first + 32; i += 2) s = s + p[i];
    return s;
  };
  return (left_to_right(0) + left_to_right(1)) + (left_to_right(32) + left_to_right(33));
}

template <typename T>
std::vector<T> random_values(size_t count, uint32_t seed, double scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-scale, scale);
  std::vector<T> v(count);
  for (T& e : v) e = T(dist(gen));
  return v;
}

// binary16 values of T elements, as the routine reads them.
template <typename T>
std::vector<half> as_halves(const std::vector<T>& v) {
  std::vector<half> h(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if constexpr (std::is_same_v<T, double>)
      h[i] = vantrel::fp16_from_double(v[i]);
    else
      h[i] = half(static_cast<float>(v[i]));
  }
  return h;
}

// Runs the routine for T on fresh buffers of exactly [N / 16][K][16], [M][K] and [M][N].
template <typename T>
std::vector<T> run(sycl::queue& q, const std::vector<T>& w, const std::vector<T>& x, uint32_t M, uint32_t N) {
  device_buffer<T> wd(q, blocked(w, N)), xd(q, x), od(q, std::vector<T>(size_t(M) * N, T(-7.0f)));
  q.submit([&](sycl::handler& h) {
     h.parallel_for(k4096_range(M, N), qlinear_k4096_kernel<T>{wd.get(), xd.get(), od.get(), M});
   }).wait();
  return od.download();
}

class K4096 : public CheckedRuntimeTest {
 protected:
  sycl::queue q_;
};

// ---------------------------------------------------------------- random data, every row count and resume order

using Order = std::tuple<sycl_host::resume_order, uint64_t>;
class K4096Random : public K4096, public ::testing::WithParamInterface<std::tuple<uint32_t, uint32_t, Order>> {};

TEST_P(K4096Random, BitExactWithTheOrderedReference) {
  const auto [M, N, order] = GetParam();
  sycl_host::set_execution_options({3, std::get<0>(order), std::get<1>(order)});
  const auto w = random_values<half>(size_t(N) * K, 11 + N, 0.05);
  const auto x = random_values<half>(size_t(M) * K, 23 + M, 1.0);
  const auto out = run(q_, w, x, M, N);
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < N; ++n)
      ASSERT_EQ(out[size_t(m) * N + n].bits(), reference(w, x, m, n).bits()) << "row " << m << " column " << n;
}

std::string order_name(sycl_host::resume_order o) {
  switch (o) {
    case sycl_host::resume_order::in_order: return "InOrder";
    case sycl_host::resume_order::reverse: return "Reverse";
    case sycl_host::resume_order::random: return "Random";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(
    RowsColumnsOrders, K4096Random,
    ::testing::Combine(::testing::Range(1u, 9u), ::testing::Values(16u, 48u),
                       ::testing::Values(Order{sycl_host::resume_order::in_order, 0},
                                         Order{sycl_host::resume_order::reverse, 0},
                                         Order{sycl_host::resume_order::random, 1},
                                         Order{sycl_host::resume_order::random, 2})),
    [](const auto& info) {
      const Order order = std::get<2>(info.param);
      return "M" + std::to_string(std::get<0>(info.param)) + "N" + std::to_string(std::get<1>(info.param)) +
             order_name(std::get<0>(order)) + std::to_string(std::get<1>(order));
    });

// ---------------------------------------------------------------- fixed values

TEST_F(K4096, PartialSumExchangeWorkedValue) {
  // Work-item 0's partial result is 64 * 32 = 2048, every other one 64 / 64 = 1;
  // in the exchange's order the sum is 2096 (exact: 2111).
  std::vector<half> w(16 * K, half(1.0f / 64));
  for (uint32_t n = 0; n < 16; ++n)
    for (uint32_t k = 0; k < 64; ++k) w[size_t(n) * K + k] = half(32.0f);
  const auto out = run(q_, w, std::vector<half>(K, half(1.0f)), 1, 16);
  for (const half& v : out) EXPECT_EQ(float(v), 2096.0f);
}

// More than one row block (never launched by the operator, which stops at 8
// rows): full blocks run 32 row_groups, the last one the rows that remain.
TEST_F(K4096, SeveralRowBlocks) {
  constexpr uint32_t M = 133, N = 16;
  const auto w = random_values<half>(size_t(N) * K, 5, 0.05);
  const auto x = random_values<half>(size_t(M) * K, 6, 1.0);
  const auto out = run(q_, w, x, M, N);
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < N; ++n)
      ASSERT_EQ(out[size_t(m) * N + n].bits(), reference(w, x, m, n).bits()) << "row " << m << " column " << n;
}

// ---------------------------------------------------------------- float and double elements

template <typename T>
class K4096Wide : public K4096 {};
using WideTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(K4096Wide, WideTypes);

// Elements are rounded to binary16 as they are read and the binary16 result
// is stored widened; the buffers are T-sized and checked as such.
TYPED_TEST(K4096Wide, ComputesTheHalfResultOfRoundedElements) {
  using T = TypeParam;
  constexpr uint32_t M = 5, N = 32;
  const auto w = random_values<T>(size_t(N) * K, 31, 0.05);
  const auto x = random_values<T>(size_t(M) * K, 37, 1.0);
  const auto wh = as_halves(w), xh = as_halves(x);
  const auto out = run(this->q_, w, x, M, N);
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t n = 0; n < N; ++n)
      ASSERT_EQ(out[size_t(m) * N + n], static_cast<T>(float(reference(wh, xh, m, n))))
          << "row " << m << " column " << n;
}

TEST(Fp16FromDouble, RoundsOnce) {
  // Just above the tie between 1 and 1 + 2^-10: through float it would become the tie and round to 1.
  EXPECT_EQ(float(vantrel::fp16_from_double(1 + 0x1p-11 + 0x1p-30)), 1 + 0x1p-10f);
  EXPECT_EQ(float(vantrel::fp16_from_double(-(1 + 0x1p-11 + 0x1p-30))), -(1 + 0x1p-10f));
  EXPECT_EQ(float(vantrel::fp16_from_double(1 + 0x1p-11)), 1.0f);  // the tie itself: to even
  EXPECT_EQ(float(vantrel::fp16_from_double(1 + 0x1p-11 - 0x1p-40)), 1.0f);
  EXPECT_EQ(float(vantrel::fp16_from_double(65519.99)), 65504.0f);
  EXPECT_EQ(vantrel::fp16_from_double(65520.0).bits(), 0x7c00);   // rounds to infinity
  EXPECT_EQ(vantrel::fp16_from_double(1e300).bits(), 0x7c00);
  EXPECT_EQ(vantrel::fp16_from_double(0x1p-25 + 0x1p-50).bits(), 0x0001);  // above half the smallest subnormal
  EXPECT_EQ(vantrel::fp16_from_double(0x1p-25).bits(), 0x0000);            // exactly half: to even
  EXPECT_EQ(vantrel::fp16_from_double(-0.0).bits(), 0x8000);
}

}  // namespace
