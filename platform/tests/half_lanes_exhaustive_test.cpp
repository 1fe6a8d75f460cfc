// Every binary16 lane path that this build has, checked for all 2^32 operand
// pairs of add and of multiply against the correctly rounded result: the
// exact sum or product in double (both are exact there), rounded to binary16
// at the quantum of its binade (2^-24 below 2^-14) with the FPU's
// round-to-nearest-even, infinity beyond 65504.
//
// NaN: a NaN result must be a NaN; its sign and payload are not compared. The
// device's half instructions make no promise about them either, and the
// kernels never tell one NaN from another. Every other result, including the
// sign of a zero, must match bit for bit.
#include <gtest/gtest.h>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using sycl::half;
namespace ed = sycl::ext::intel::esimd::detail;

double power_of_two(int e) {  // |e| < 1023
  const uint64_t bits = static_cast<uint64_t>(1023 + e) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

double reference(double exact) {
  if (std::isnan(exact)) return exact;
  const double mag = std::fabs(exact);
  if (mag == 0 || std::isinf(mag)) return exact;
  uint64_t bits;
  std::memcpy(&bits, &mag, sizeof bits);
  // mag = m 2^e with m in [1, 2); binary16 keeps 10 bits after the point, and
  // nothing below 2^-24. The exact operands are normal doubles.
  const int e = static_cast<int>(bits >> 52) - 1023;
  const int quantum = std::max(e - 10, -24);
  const double r = std::rint(mag * power_of_two(-quantum)) * power_of_two(quantum);
  return std::copysign(r > 65504.0 ? INFINITY : r, exact);
}

// Bits of the binary16 value `exact` (exactly representable, or NaN).
uint16_t bits_of(double exact) { return half(static_cast<float>(exact)).bits(); }

bool is_nan(uint16_t h) { return (h & 0x7fffu) > 0x7c00u; }
bool same(uint16_t got, uint16_t want) { return got == want || (is_nan(got) && is_nan(want)); }

// One lane function: r[i] = op(a[i * sa], b[i * sb]) for i < n.
template <typename Op>
using lane_fn = void (*)(const half*, int, const half*, int, half*, int, Op);

#if defined(VANTREL_CONVERTED_BINARY16_LANES)
// Binary16 values kept widened in float between operations, each result
// rounded in place (round_to_binary16_ps), 16 lanes at a time.
template <typename Op>
void widened(const half* a, int sa, const half* b, int sb, half* r, int n, Op op) {
  for (int j = 0; j < n; j += 16) {
    alignas(64) half x[16] = {}, y[16] = {}, z[16];
    const int m = std::min(16, n - j);
    for (int l = 0; l < m; ++l) {
      x[l] = a[(j + l) * sa];
      y[l] = b[(j + l) * sb];
    }
    const __m512 w = sycl::detail::round_to_binary16_ps(op(ed::widen16(x), ed::widen16(y)));
    ed::narrow16(z, w);
    std::memcpy(r + j, z, 2 * m);
  }
}
#endif

#if defined(__AVX2__) && defined(__F16C__)
// The same in runs of 8 lanes (AVX2), the width of the F16C lanes.
template <typename Op>
void widened8(const half* a, int sa, const half* b, int sb, half* r, int n, Op op) {
  for (int j = 0; j < n; j += 8) {
    alignas(32) half x[8] = {}, y[8] = {}, z[8];
    const int m = std::min(8, n - j);
    for (int l = 0; l < m; ++l) {
      x[l] = a[(j + l) * sa];
      y[l] = b[(j + l) * sb];
    }
    const __m256 wx = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(x)));
    const __m256 wy = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(y)));
    const __m256 w = sycl::detail::round_to_binary16_ps(op(wx, wy));
    _mm_store_si128(reinterpret_cast<__m128i*>(z), _mm256_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    std::memcpy(r + j, z, 2 * m);
  }
}
#endif

struct path {
  const char* name;
  lane_fn<ed::add_op> add;
  lane_fn<ed::mul_op> mul;
};

// Every binary16 lane function this build compiles. The element-wise loop
// (sycl::half's scalar operators) is in every build: kernels use those
// operators directly, and it is the lane function of a build without vectors.
std::vector<path> paths_of_this_build() {
  std::vector<path> p;
#if defined(VANTREL_NATIVE_BINARY16_LANES)
  p.push_back({"native binary16 lanes", ed::native_lanes<ed::add_op>, ed::native_lanes<ed::mul_op>});
#endif
#if defined(VANTREL_CONVERTED_BINARY16_LANES)
  p.push_back({"converted lanes", ed::converted_lanes<ed::add_op>, ed::converted_lanes<ed::mul_op>});
  p.push_back({"widened float, rounded in place", widened<ed::add_op>, widened<ed::mul_op>});
#endif
#if defined(VANTREL_F16C_BINARY16_LANES)
  p.push_back({"AVX2 and F16C lanes", ed::f16c_lanes<ed::add_op>, ed::f16c_lanes<ed::mul_op>});
#endif
#if defined(__AVX2__) && defined(__F16C__)
  p.push_back({"widened float in 8-lane runs, rounded in place", widened8<ed::add_op>, widened8<ed::mul_op>});
#endif
  p.push_back({"element-wise sycl::half operators", ed::lanes<half, ed::add_op>, ed::lanes<half, ed::mul_op>});
  return p;
}

// r[i] = a op b[i] for all 65536 b, through one lane function. The runs are
// 25 to 31 lanes long in turn, so that the 16-lane and 8-lane steps and
// partial steps of every length take part; every other run takes its first
// operand as a broadcast lane (stride 0): all of a holds the same value.
template <typename Op>
void apply(lane_fn<Op> f, const half* a, const half* b, half* r, Op op) {
  for (int i = 0, k = 0; i < 65536; ++k) {
    const int n = std::min(25 + k % 7, 65536 - i);
    f(a + i, k % 2, b + i, 1, r + i, n, op);
    i += n;
  }
}

TEST(HalfLanes, TheLanesInUseAreAmongThoseChecked) {
  // A build whose binary16 vectors use a lane function this test does not
  // know would otherwise pass without ever checking it.
  bool add_listed = false, mul_listed = false;
  for (const path& p : paths_of_this_build()) {
    add_listed = add_listed || p.add == ed::binary16_lanes<ed::add_op>;
    mul_listed = mul_listed || p.mul == ed::binary16_lanes<ed::mul_op>;
  }
  EXPECT_TRUE(add_listed && mul_listed) << "this build's binary16 lane function is not among the paths checked";
}

TEST(HalfLanes, AddAndMultiplyCorrectlyRoundedForAllOperandPairs) {
  const std::vector<path> paths = paths_of_this_build();
  std::vector<half> b(65536);
  std::vector<double> wide(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    b[i] = half::from_bits(static_cast<uint16_t>(i));
    wide[i] = static_cast<float>(b[i]);
  }

  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::atomic<uint64_t> mismatches{0};
  std::vector<std::string> first(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<half> a(65536);
      std::vector<uint16_t> want(65536);
      std::vector<std::vector<half>> r(paths.size(), std::vector<half>(65536));
      uint64_t bad = 0;
      for (uint32_t ai = t; ai < 65536; ai += threads) {
        std::fill(a.begin(), a.end(), half::from_bits(static_cast<uint16_t>(ai)));
        const double x = static_cast<float>(a[0]);
        for (int op = 0; op < 2; ++op) {
          for (size_t p = 0; p < paths.size(); ++p) {
            if (op == 0)
              apply(paths[p].add, a.data(), b.data(), r[p].data(), ed::add_op{});
            else
              apply(paths[p].mul, a.data(), b.data(), r[p].data(), ed::mul_op{});
          }
          for (uint32_t bi = 0; bi < 65536; ++bi) {
            const double y = wide[bi];
            want[bi] = bits_of(reference(op == 0 ? x + y : x * y));
          }
          for (size_t p = 0; p < paths.size(); ++p) {
            const uint16_t* got = reinterpret_cast<const uint16_t*>(r[p].data());
            for (uint32_t bi = 0; bi < 65536; ++bi) {
              if (same(got[bi], want[bi])) continue;
              if (bad++ == 0)
                first[t] = std::string(paths[p].name) + ": bits " + std::to_string(ai) + (op == 0 ? " + " : " * ") +
                           std::to_string(bi) + " gave " + std::to_string(got[bi]) + ", want " +
                           std::to_string(want[bi]);
            }
          }
        }
      }
      mismatches += bad;
    });
  }
  for (auto& th : pool) th.join();
  std::string examples;
  for (const auto& s : first)
    if (!s.empty()) examples += s + "\n";
  EXPECT_EQ(mismatches.load(), 0u) << examples;
}

}  // namespace
