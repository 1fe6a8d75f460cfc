// The three attention kernels, launched directly on device buffers under
// checked mode (every global block access checked against the allocations,
// fresh shared local memory poisoned with NaN).
//
// The reference below is written independently of the kernels: scalar
// binary16 arithmetic for the half dot products (every product and sum
// rounded on its own) in the kernels' order: 16 lanes over elements l,
// l + 16, ..., l + 112, folded by halves; float weights; float sums of weight
// times value in increasing position order; weight sums in the lane pattern
// of each kernel (8 lanes for the short kernel, 16 for the others).
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "attention/sdp_fp16_long_kernel.h"
#include "attention/sdp_fp16_short_kernel.h"
#include "attention/sdp_fp32_kernel.h"

#include "kernel_test_support.h"

namespace {

using sycl::half;
constexpr int D = 128;

float scale_constant() {
  const uint32_t bits = 0x3E029076u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Folds lanes by halves: n lanes -> n / 2 -> ... -> 1, lane i + lane i + n/2.
template <typename T>
T fold_halves(std::vector<T> lanes) {
  for (size_t n = lanes.size() / 2; n >= 1; n /= 2)
    for (size_t i = 0; i < n; ++i) lanes[i] = lanes[i] + lanes[i + n];
  return lanes[0];
}

template <typename T>
T ordered_dot(const T* q, const T* k) {
  std::vector<T> acc(16, T(0.0f));
  for (int i = 0; i < 8; ++i)
    for (int l = 0; l < 16; ++l) acc[l] = acc[l] + q[16 * i + l] * k[16 * i + l];
  return fold_halves(acc);
}

// One head's attention over rows[0..L) with the kernel's summation pattern.
// `weight_lanes` is the number of lanes the weight sum is spread over.
template <typename T>
std::vector<T> reference_head(const T* q, const std::vector<const T*>& k_rows, const std::vector<const T*>& v_rows,
                              int weight_lanes) {
  const size_t L = k_rows.size();
  std::vector<float> acc(D, 0.0f);
  std::vector<float> lanes(weight_lanes, 0.0f);
  for (size_t p = 0; p < L; ++p) {
    const float score = static_cast<float>(ordered_dot(q, k_rows[p]));
    const float w = std::exp2(score * scale_constant());
    for (int d = 0; d < D; ++d) acc[d] = acc[d] + w * static_cast<float>(v_rows[p][d]);
    lanes[p % weight_lanes] = lanes[p % weight_lanes] + w;
  }
  const float inv = 1.0f / fold_halves(lanes);
  std::vector<T> out(D);
  for (int d = 0; d < D; ++d) out[d] = T(acc[d] * inv);
  return out;
}

template <typename T>
uint32_t bits_of(T x) {
  if constexpr (sizeof(T) == 2) {
    return static_cast<half>(x).bits();
  } else {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
  }
}


class SdpKernels : public CheckedRuntimeTest {
 protected:
  sycl::queue queue_;
};

template <typename T>
std::vector<T> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = T(dist(gen));
  return v;
}

// A half-precision case: q [bsz][heads][128], k and v [bsz][heads][capacity][128]
// of which the first kv_len positions are the cache; the rest is NaN.
struct fp16_case {
  uint64_t bsz, heads, kv_len, capacity;
};

std::string name_of(const fp16_case& c) {
  return "bsz" + std::to_string(c.bsz) + "_h" + std::to_string(c.heads) + "_L" + std::to_string(c.kv_len) + "_cap" +
         std::to_string(c.capacity);
}

// Runs the half kernel that the launcher would choose for the case and
// returns the output of all heads.
std::vector<half> run_fp16(sycl::queue& queue, const fp16_case& c, const std::vector<half>& q,
                           const std::vector<half>& k, const std::vector<half>& v) {
  device_buffer<half> qb(queue, q.size()), kb(queue, k.size()), vb(queue, v.size());
  device_buffer<half> ob(queue, c.bsz * c.heads * D);
  qb.upload(q);
  kb.upload(k);
  vb.upload(v);
  const uint64_t s1 = c.capacity * D, s0 = c.heads * s1;
  const sdp_fp16_kernel_args args{reinterpret_cast<const uint8_t*>(qb.get()), kb.get(),
                                  reinterpret_cast<const uint8_t*>(vb.get()), ob.get(), c.kv_len, s0, s1};
  if (c.kv_len > 128) {
    const sycl::nd_range<2> r(sycl::range<2>(c.heads * 64, c.bsz), sycl::range<2>(64, 1));
    queue.submit([&](sycl::handler& h) { h.parallel_for(r, sdp_fp16_long_kernel{args}); });
  } else {
    const sycl::nd_range<2> r(sycl::range<2>(c.heads * c.kv_len, c.bsz), sycl::range<2>(c.kv_len, 1));
    queue.submit([&](sycl::handler& h) { h.parallel_for(r, sdp_fp16_short_kernel{args}); });
  }
  queue.wait();
  return ob.download();
}

void check_fp16_case(sycl::queue& queue, const fp16_case& c) {
  SCOPED_TRACE(name_of(c));
  const size_t cache = c.bsz * c.heads * c.capacity * D;
  const auto q = random_values<half>(c.bsz * c.heads * D, 1 + uint32_t(c.kv_len));
  auto k = random_values<half>(cache, 2 + uint32_t(c.kv_len));
  auto v = random_values<half>(cache, 3 + uint32_t(c.kv_len));
  const half nan = half::from_bits(0x7e00);
  for (uint64_t bh = 0; bh < c.bsz * c.heads; ++bh)
    for (uint64_t p = c.kv_len; p < c.capacity; ++p)
      for (int d = 0; d < D; ++d) k[(bh * c.capacity + p) * D + d] = v[(bh * c.capacity + p) * D + d] = nan;

  const std::vector<half> out = run_fp16(queue, c, q, k, v);
  const int weight_lanes = c.kv_len > 128 ? 16 : 8;
  for (uint64_t bh = 0; bh < c.bsz * c.heads; ++bh) {
    std::vector<const half*> k_rows, v_rows;
    for (uint64_t p = 0; p < c.kv_len; ++p) {
      k_rows.push_back(&k[(bh * c.capacity + p) * D]);
      v_rows.push_back(&v[(bh * c.capacity + p) * D]);
    }
    const std::vector<half> expect = reference_head(&q[bh * D], k_rows, v_rows, weight_lanes);
    for (int d = 0; d < D; ++d)
      ASSERT_EQ(bits_of(out[bh * D + d]), bits_of(expect[d])) << "head row " << bh << " column " << d;
  }
}

TEST_F(SdpKernels, HalfKernelsMatchOrderedReference) {
  const fp16_case cases[] = {
      {1, 1, 1, 1},   {1, 3, 3, 3},   {1, 2, 7, 9},    {1, 1, 8, 8},     {1, 2, 9, 12},  {1, 1, 63, 63},
      {2, 32, 64, 70}, {1, 3, 127, 127}, {1, 2, 128, 128}, {1, 2, 129, 133}, {1, 1, 192, 192}, {2, 32, 193, 193},
      {1, 1, 300, 310},
  };
  for (const fp16_case& c : cases) check_fp16_case(queue_, c);
}

// Short caches below 8 positions have fewer work-items than output segments
// and than padding rows; with poisoned shared local memory every segment must
// still come out right, under every barrier resume order.
TEST_F(SdpKernels, ShortKernelPaddingUnderEveryResumeOrder) {
  for (auto order : {sycl_host::resume_order::in_order, sycl_host::resume_order::reverse,
                     sycl_host::resume_order::random}) {
    sycl_host::set_execution_options({2, order, 7});
    for (uint64_t L : {1, 2, 3, 4, 5, 7})
      check_fp16_case(queue_, {1, 2, L, L});
  }
}

TEST_F(SdpKernels, ShortKernelSingleRowReturnsValueRow) {
  const fp16_case c{1, 1, 1, 1};
  const auto q = random_values<half>(D, 11);
  const auto k = random_values<half>(D, 12);
  const auto v = random_values<half>(D, 13, -100.0f, 100.0f);
  const std::vector<half> out = run_fp16(queue_, c, q, k, v);
  for (int d = 0; d < D; ++d) EXPECT_EQ(float(out[d]), float(v[d])) << d;
}

// Single precision: packed [bsz][32 or heads][kv_len][128].
struct fp32_case {
  uint64_t bsz, heads, kv_len;
};

TEST_F(SdpKernels, FloatKernelMatchesOrderedReference) {
  const fp32_case cases[] = {{1, 1, 1}, {1, 5, 10}, {1, 2, 64}, {1, 3, 65}, {2, 32, 128}, {1, 2, 200}};
  for (const fp32_case& c : cases) {
    SCOPED_TRACE("bsz" + std::to_string(c.bsz) + "_h" + std::to_string(c.heads) + "_L" + std::to_string(c.kv_len));
    const size_t cache = c.bsz * c.heads * c.kv_len * D;
    const auto q = random_values<float>(c.bsz * c.heads * D, 21);
    const auto k = random_values<float>(cache, 22);
    const auto v = random_values<float>(cache, 23);
    device_buffer<float> qb(queue_, q.size()), kb(queue_, cache), vb(queue_, cache), ob(queue_, c.bsz * c.heads * D);
    qb.upload(q);
    kb.upload(k);
    vb.upload(v);
    const sdp_fp32_kernel kernel{{reinterpret_cast<const uint8_t*>(qb.get()), reinterpret_cast<const uint8_t*>(kb.get()),
                                  reinterpret_cast<const uint8_t*>(vb.get()), reinterpret_cast<uint8_t*>(ob.get()),
                                  c.kv_len}};
    const sycl::nd_range<2> r(sycl::range<2>(c.heads * 64, c.bsz), sycl::range<2>(64, 1));
    queue_.submit([&](sycl::handler& h) { h.parallel_for(r, kernel); });
    queue_.wait();
    const std::vector<float> out = ob.download();
    for (uint64_t bh = 0; bh < c.bsz * c.heads; ++bh) {
      std::vector<const float*> k_rows, v_rows;
      for (uint64_t p = 0; p < c.kv_len; ++p) {
        k_rows.push_back(&k[(bh * c.kv_len + p) * D]);
        v_rows.push_back(&v[(bh * c.kv_len + p) * D]);
      }
      const std::vector<float> expect = reference_head(&q[bh * D], k_rows, v_rows, 16);
      for (int d = 0; d < D; ++d)
        ASSERT_EQ(bits_of(out[bh * D + d]), bits_of(expect[d])) << "head row " << bh << " column " << d;
    }
  }
}

// Reading one position past the cache would leave the allocation: checked
// mode turns that into an error, so an exact-size cache passing proves the
// kernels never read beyond kv_len (covered above with capacity == kv_len);
// here the opposite: a kernel given a cache one row short must be caught.
TEST_F(SdpKernels, CheckedModeCatchesAShortCache) {
  const fp16_case c{1, 1, 130, 130};
  device_buffer<half> qb(queue_, D), kb(queue_, (c.kv_len - 1) * D), vb(queue_, c.kv_len * D), ob(queue_, D);
  const sdp_fp16_kernel_args args{reinterpret_cast<const uint8_t*>(qb.get()), kb.get(),
                                  reinterpret_cast<const uint8_t*>(vb.get()), ob.get(), c.kv_len, 0, 0};
  const sycl::nd_range<2> r(sycl::range<2>(64, 1), sycl::range<2>(64, 1));
  queue_.submit([&](sycl::handler& h) { h.parallel_for(r, sdp_fp16_long_kernel{args}); });
  EXPECT_THROW(queue_.wait(), sycl::exception);
}

}  // namespace
