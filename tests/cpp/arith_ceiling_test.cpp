// The benchmarks' arithmetic-ceiling loops (bench/arith_ceiling.h) against the
// kernels on small shapes: the same result bits, or a loop has slipped from
// its kernel's order of operations and its figure is not that kernel's
// ceiling. Operand scales include ones whose products and sums are binary16
// subnormals or overflow, where rounding kept in single precision takes its
// other path. Every form of binary16 arithmetic this build compiles is
// checked, not only the one its own path times: the f16c form runs on any
// AVX2 machine, so the release build checks it too. A form that stepped over
// 16 lanes and computed fewer would report a ceiling for work it never did.
#include <gtest/gtest.h>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attention/sdp_fp16_long_kernel.h"
#include "attention/sdp_fp16_short_kernel.h"
#include "attention/sdp_fp32_kernel.h"
#include "bench/arith_ceiling.h"
#include "bench/host_info.h"
#include "linear/qlinear_kernels.h"

#include "kernel_test_support.h"

namespace {

using sycl::half;
namespace ceiling = vantrel::ceiling;
using vantrel::bench::values;

template <typename T>
void expect_same_bits(const std::vector<T>& kernel, const std::vector<T>& loop, const char* form) {
  ASSERT_EQ(kernel.size(), loop.size());
  for (size_t i = 0; i < kernel.size(); ++i)
    ASSERT_EQ(std::memcmp(&kernel[i], &loop[i], sizeof(T)), 0)
        << form << ", element " << i << ": kernel " << float(kernel[i]) << ", loop " << float(loop[i]);
}

// Runs f(H{}) for every form of binary16 arithmetic the loops have on this build.
template <typename F>
void for_each_form(F f) {
  std::apply([&](auto... h) { (f(h), ...); }, ceiling::every_form{});
}

// Each step of a form on 16 lanes whose upper eight differ from the lower
// eight, against sycl::half's own operators lane by lane: every lane it
// steps over is computed, and rounded as the kernels round it.
TEST(ArithCeilingForms, EveryFormComputesAllSixteenLanes) {
  half a[16], b[16];
  for (int i = 0; i < 16; ++i) {
    a[i] = half(0.3f + 0.71f * float(i) - (i >= 8 ? 9.0f : 0.0f));
    b[i] = half(1.9f - 0.37f * float(i) + (i >= 8 ? 0.013f : 0.0f));
  }
  for_each_form([&](auto h) {
    using H = decltype(h);
    SCOPED_TRACE(H::name);
    half r[16];
    H::store(r, H::load(a));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i].bits(), a[i].bits()) << "load and store, lane " << i;
    H::store(r, add(H::load(a), H::load(b)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i].bits(), half(a[i] + b[i]).bits()) << "add, lane " << i;
    H::store(r, mul(H::load(a), H::load(b)));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i].bits(), half(a[i] * b[i]).bits()) << "mul, lane " << i;
    H::store(r, add(H::zero(), mul(H::load(a), H::broadcast(b[11]))));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i].bits(), half(a[i] * b[11]).bits()) << "broadcast, lane " << i;
    // The folds: 8 + 8, 4 + 4, 2 + 2, 1 + 1.
    half l[16];
    std::copy(a, a + 16, l);
    for (int width = 8; width >= 1; width /= 2)
      for (int i = 0; i < width; ++i) l[i] = l[i] + l[i + width];
    EXPECT_EQ(ceiling::fold16(H::load(a)).bits(), l[0].bits()) << "fold";
  });
}

class ArithCeiling : public CheckedRuntimeTest {
 protected:
  sycl::queue q_;
};

struct linear_case {
  uint32_t K, M, N;
  float w_scale, x_scale;
};

TEST_F(ArithCeiling, ForwardLoopsGiveTheKernelsBits) {
  const linear_case cases[] = {
      {4096, 1, 32, 0.05f, 1.0f},   {4096, 5, 48, 0.05f, 1.0f},   {4096, 8, 16, 0.05f, 1.0f},
      {4096, 3, 16, 2e-3f, 1e-2f},  {4096, 2, 16, 30.0f, 30.0f},  {11008, 1, 8, 0.05f, 1.0f},
      {11008, 6, 12, 0.05f, 1.0f},  {11008, 8, 4, 2e-3f, 1e-2f}, {11008, 3, 4, 30.0f, 30.0f},
  };
  for (const linear_case& c : cases) {
    SCOPED_TRACE("K" + std::to_string(c.K) + "_M" + std::to_string(c.M) + "_N" + std::to_string(c.N) + "_scale" +
                 std::to_string(c.w_scale));
    // Weights as the kernel reads them: blocked [N / 16][4096][16] for K = 4096.
    const auto w = values<half>(size_t(c.N) * c.K, 7 + c.M, c.w_scale);
    const auto x = values<half>(size_t(c.M) * c.K, 9 + c.N, c.x_scale);
    device_buffer<half> wd(q_, w), xd(q_, x), od(q_, size_t(c.M) * c.N);
    std::vector<half> loop(size_t(c.M) * c.N);
    if (c.K == 4096) {
      const sycl::nd_range<2> r(sycl::range<2>(64 * (c.N / 16), (c.M + 127) / 128), sycl::range<2>(64, 1));
      q_.submit([&](sycl::handler& h) { h.parallel_for(r, qlinear_k4096_kernel<half>{wd.get(), xd.get(), od.get(), c.M}); })
          .wait();
      for_each_form([&](auto h) {
        const ceiling::k4096<decltype(h)> k{w.data(), x.data(), loop.data(), c.M, c.N};
        ceiling::run_groups(k.groups(), 3, 1, [&](size_t g) { k.group(g); });
        expect_same_bits(od.download(), loop, decltype(h)::name);
      });
    } else {
      const sycl::nd_range<2> r(sycl::range<2>(11 * (c.N / 4), 4), sycl::range<2>(11, 4));
      q_.submit([&](sycl::handler& h) { h.parallel_for(r, qlinear_k11008_kernel<half>{wd.get(), xd.get(), od.get(), c.M}); })
          .wait();
      for_each_form([&](auto h) {
        const ceiling::k11008<decltype(h)> k{w.data(), x.data(), loop.data(), c.M, c.N};
        ceiling::run_groups(k.groups(), 3, 1, [&](size_t g) { k.group(g); });
        expect_same_bits(od.download(), loop, decltype(h)::name);
      });
    }
  }
}

struct sdp_case {
  bool half_precision;
  uint32_t bsz, L;
  float scale;
};

TEST_F(ArithCeiling, AttentionLoopsGiveTheKernelsBits) {
  const sdp_case cases[] = {
      {true, 1, 5, 1.0f},   {true, 2, 128, 1.0f},  {true, 1, 37, 4.0f},  {true, 1, 129, 1.0f},
      {true, 2, 300, 1.0f}, {true, 1, 200, 0.02f}, {false, 1, 10, 1.0f}, {false, 2, 200, 1.0f},
  };
  for (const sdp_case& c : cases) {
    SCOPED_TRACE(std::string(c.half_precision ? "half" : "float") + "_bsz" + std::to_string(c.bsz) + "_L" +
                 std::to_string(c.L) + "_scale" + std::to_string(c.scale));
    const size_t heads = size_t(c.bsz) * 32, cache = heads * c.L * 128;
    auto check = [&](auto zero) {
      using T = decltype(zero);
      const auto q = values<T>(heads * 128, 1 + c.L, c.scale), k = values<T>(cache, 2 + c.L, c.scale),
                 v = values<T>(cache, 3 + c.L, 1.0f);
      device_buffer<T> qb(q_, q), kb(q_, k), vb(q_, v), ob(q_, heads * 128);
      if constexpr (std::is_same_v<T, half>) {
        const sdp_fp16_kernel_args args{reinterpret_cast<const uint8_t*>(qb.get()), kb.get(),
                                        reinterpret_cast<const uint8_t*>(vb.get()), ob.get(), c.L,
                                        uint64_t(32) * c.L * 128, uint64_t(c.L) * 128};
        if (c.L > 128) {
          const sycl::nd_range<2> r(sycl::range<2>(32 * 64, c.bsz), sycl::range<2>(64, 1));
          q_.submit([&](sycl::handler& h) { h.parallel_for(r, sdp_fp16_long_kernel{args}); });
        } else {
          const sycl::nd_range<2> r(sycl::range<2>(32 * c.L, c.bsz), sycl::range<2>(c.L, 1));
          q_.submit([&](sycl::handler& h) { h.parallel_for(r, sdp_fp16_short_kernel{args}); });
        }
      } else {
        const sdp_fp32_kernel kernel{{reinterpret_cast<const uint8_t*>(qb.get()),
                                      reinterpret_cast<const uint8_t*>(kb.get()),
                                      reinterpret_cast<const uint8_t*>(vb.get()), reinterpret_cast<uint8_t*>(ob.get()),
                                      c.L}};
        const sycl::nd_range<2> r(sycl::range<2>(32 * 64, c.bsz), sycl::range<2>(64, 1));
        q_.submit([&](sycl::handler& h) { h.parallel_for(r, kernel); });
      }
      q_.wait();
      std::vector<T> loop(heads * 128);
      for_each_form([&](auto h) {
        const ceiling::sdp<T, decltype(h)> s{q.data(), k.data(), v.data(), loop.data(), c.bsz, c.L};
        ceiling::run_groups(s.groups(), 3, 1, [&](size_t g) { s.group(g); });
        expect_same_bits(ob.download(), loop, decltype(h)::name);
      });
    };
    if (c.half_precision)
      check(half(0.0f));
    else
      check(0.0f);
  }
}

}  // namespace
