// The arithmetic ceiling of each kernel: its exact arithmetic written as a
// plain C++ loop, with nothing of the execution model around it.
//
// Each loop forms the same dependent chains in the same order as its kernel
// (every binary16 product and sum rounded on its own, float operations
// unfused, the same folds and the same exp2), so it produces the kernel's
// result bits; a test checks that. Work-groups are handed out to the threads
// one at a time, to whichever is free, as the kernels' pool hands them out
// (a fixed share per thread would leave the whole run waiting for a thread
// that shares its core with another process), and each group's work-items
// run one after another. What is left out is everything a kernel pays for on
// top of its arithmetic: copies into simd values, shared local memory,
// barriers and fiber switches.
//
// binary16 arithmetic takes the lane form of the kernels' own binary16 path
// (esimd.hpp) in this build, at its fastest exact variant:
//   native     16 lanes of the CPU's binary16 instructions (AVX512-FP16);
//   converted  16 lanes in single precision (AVX-512), values kept widened
//              between operations and each result rounded to binary16
//              precision in place (sycl::detail::round_to_binary16_ps) or by
//              a conversion there and back;
//   f16c       the same in runs of 8 lanes (AVX2 and F16C), as the portable
//              build's kernels compute;
//   otherwise  scalar sycl::half, as the kernels then compute too.
// A loop that timed a slower form than its kernel's would be no ceiling: the
// kernel would run above it.
#pragma once

#include <sycl/sycl.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__AVX512F__) || (defined(__AVX2__) && defined(__F16C__))
#include <immintrin.h>
#endif

#include "attention/sdp_kernel_common.h"
#include "bench/team.h"

namespace vantrel::ceiling {

using sycl::half;

// ---------------------------------------------------------------- 16 binary16 lanes

// A vector of 16 binary16 values: load, store, zero, broadcast (static
// members), add and mul (each rounded), down<k> (lane i + k to lane i, for
// the folds; the lanes above are not used) and lane0. Each form is defined
// wherever the build's instructions allow it, so that the tests check every
// form against the kernels' bits, whichever path this build's kernels take;
// h16_forms below are those the ceilings time.
#if defined(__AVX512FP16__) && defined(__AVX512VL__)
// 16 lanes of the CPU's binary16 instructions (AVX512-FP16).
struct h16ph {
  static constexpr const char* name = "binary16 instructions";
  __m256h v;
  static h16ph load(const half* p) { return {_mm256_loadu_ph(p)}; }
  static void store(half* p, h16ph x) { _mm256_storeu_ph(p, x.v); }
  static h16ph zero() { return {_mm256_setzero_ph()}; }
  static h16ph broadcast(half x) { return {_mm256_castsi256_ph(_mm256_set1_epi16(static_cast<short>(x.bits())))}; }
};
inline h16ph add(h16ph a, h16ph b) { return {_mm256_add_ph(a.v, b.v)}; }
inline h16ph mul(h16ph a, h16ph b) { return {_mm256_mul_ph(a.v, b.v)}; }
template <int k>
inline h16ph down(h16ph a) {
  __m256i x = _mm256_castph_si256(a.v);
  if constexpr (k == 8)
    x = _mm256_permute2x128_si256(x, x, 0x01);
  else
    x = _mm256_srli_si256(x, 2 * k);
  return {_mm256_castsi256_ph(x)};
}
inline half lane0(h16ph a) {
  return half::from_bits(static_cast<uint16_t>(_mm256_extract_epi16(_mm256_castph_si256(a.v), 0)));
}
#endif

#if defined(__AVX512F__)
// binary16 values held exactly in 16 single-precision lanes (AVX-512). Each
// result is rounded either in place (Widened: integer operations on the
// float, see sycl::detail::round_to_binary16_ps; short latency, more
// instructions) or by a conversion to binary16 and back (fewer instructions,
// longer latency). Which is faster depends on whether a kernel's chains or
// its instruction count limit it; the benchmark measures both and keeps the
// faster.
template <bool Widened>
struct h16w {
  static constexpr const char* name = Widened ? "single precision, rounded in place" : "single precision, converted";
  __m512 v;
  static h16w load(const half* p) {
    return {_mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))};
  }
  static void store(half* p, h16w x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm512_maskz_cvtps_ph(0xffff, x.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  static h16w zero() { return {_mm512_setzero_ps()}; }
  static h16w broadcast(half x) { return {_mm512_set1_ps(static_cast<float>(x))}; }
  static __m512 by_conversion(__m512 x) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm512_maskz_cvtps_ph(0xffff, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
};
// Rounded in place, sums take the short path unless a lane is subnormal or out
// of range, which a running sum rarely is. Products feed the chains from
// outside and are subnormal more often (small weights times small inputs):
// they are always converted, without a data-dependent branch.
template <bool W>
inline h16w<W> add(h16w<W> a, h16w<W> b) {
  const __m512 s = _mm512_add_ps(a.v, b.v);
  if constexpr (W)
    return {sycl::detail::round_to_binary16_ps(s)};
  else
    return {h16w<W>::by_conversion(s)};
}
template <bool W>
inline h16w<W> mul(h16w<W> a, h16w<W> b) {
  return {h16w<W>::by_conversion(_mm512_mul_ps(a.v, b.v))};
}
template <int k, bool W>
inline h16w<W> down(h16w<W> a) {
  // Zero-masked forms with every lane kept: GCC 12's unmasked ones start from
  // an undefined vector and warn that it is used uninitialized.
  if constexpr (k == 8) return {_mm512_maskz_shuffle_f32x4(0xffff, a.v, a.v, 0xEE)};
  if constexpr (k == 4) return {_mm512_maskz_shuffle_f32x4(0xffff, a.v, a.v, 0x01)};
  if constexpr (k == 2) return {_mm512_maskz_permute_ps(0xffff, a.v, 0x0E)};
  if constexpr (k == 1) return {_mm512_maskz_permute_ps(0xffff, a.v, 0x01)};
}
template <bool W>
inline half lane0(h16w<W> a) {
  return half(_mm512_cvtss_f32(a.v));
}
#endif

#if defined(__AVX2__) && defined(__F16C__)
// 16 binary16 values as two runs of 8 single-precision lanes, the width of
// the portable build's F16C lanes. Each result rounded as in 16 lanes: in
// place (Widened, sums only) or by a conversion there and back.
template <bool Widened>
struct h8x2 {
  static constexpr const char* name =
      Widened ? "single precision in 8-lane runs, rounded in place" : "single precision in 8-lane runs, converted";
  __m256 lo, hi;
  static __m256 load8(const half* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static void store8(half* p, __m256 x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  static h8x2 load(const half* p) { return {load8(p), load8(p + 8)}; }
  static void store(half* p, h8x2 x) {
    store8(p, x.lo);
    store8(p + 8, x.hi);
  }
  static h8x2 zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static h8x2 broadcast(half x) {
    const __m256 b = _mm256_set1_ps(static_cast<float>(x));
    return {b, b};
  }
  static __m256 by_conversion(__m256 x) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  static __m256 rounded_sum(__m256 s) {
    if constexpr (Widened)
      return sycl::detail::round_to_binary16_ps(s);
    else
      return by_conversion(s);
  }
};
template <bool W>
inline h8x2<W> add(h8x2<W> a, h8x2<W> b) {
  return {h8x2<W>::rounded_sum(_mm256_add_ps(a.lo, b.lo)), h8x2<W>::rounded_sum(_mm256_add_ps(a.hi, b.hi))};
}
template <bool W>
inline h8x2<W> mul(h8x2<W> a, h8x2<W> b) {
  return {h8x2<W>::by_conversion(_mm256_mul_ps(a.lo, b.lo)), h8x2<W>::by_conversion(_mm256_mul_ps(a.hi, b.hi))};
}
template <int k, bool W>
inline h8x2<W> down(h8x2<W> a) {
  // Lane i + k to lane i for i < k, all that the folds use.
  if constexpr (k == 8) return {a.hi, a.hi};
  if constexpr (k == 4) return {_mm256_permute2f128_ps(a.lo, a.lo, 0x01), a.hi};
  if constexpr (k == 2) return {_mm256_permute_ps(a.lo, 0x0E), a.hi};
  if constexpr (k == 1) return {_mm256_permute_ps(a.lo, 0x01), a.hi};
}
template <bool W>
inline half lane0(h8x2<W> a) {
  return half(_mm256_cvtss_f32(a.lo));
}
#endif

// 16 scalar sycl::half values, each operation rounded by sycl::half's own operators.
struct h16s {
  static constexpr const char* name = "scalar sycl::half";
  half v[16];
  static h16s load(const half* p) {
    h16s r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void store(half* p, h16s x) { std::memcpy(p, x.v, sizeof x.v); }
  static h16s broadcast(half x) {
    h16s r;
    for (half& e : r.v) e = x;
    return r;
  }
  static h16s zero() { return broadcast(half(0.0f)); }
};
inline h16s add(h16s a, h16s b) {
  for (int i = 0; i < 16; ++i) a.v[i] = a.v[i] + b.v[i];
  return a;
}
inline h16s mul(h16s a, h16s b) {
  for (int i = 0; i < 16; ++i) a.v[i] = a.v[i] * b.v[i];
  return a;
}
template <int k>
inline h16s down(h16s a) {
  for (int i = 0; i + k < 16; ++i) a.v[i] = a.v[i + k];
  return a;
}
inline half lane0(h16s a) { return a.v[0]; }

// The lane form of the kernels' own binary16 path (esimd.hpp) in this build,
// with its exact variants; h16 is the default. A loop that timed a slower
// form than its kernel's would be no ceiling: the kernel would run above it.
#if defined(__AVX512FP16__) && defined(__AVX512VL__)
inline constexpr const char* binary16_path = "native";
using h16 = h16ph;
using h16_forms = std::tuple<h16ph>;
#elif defined(__AVX512F__)
inline constexpr const char* binary16_path = "converted";
using h16 = h16w<true>;
using h16_forms = std::tuple<h16w<true>, h16w<false>>;
#elif defined(__AVX2__) && defined(__F16C__)
inline constexpr const char* binary16_path = "f16c";
using h16 = h8x2<true>;
using h16_forms = std::tuple<h8x2<true>, h8x2<false>>;
#else
inline constexpr const char* binary16_path = "element by element";
using h16 = h16s;
using h16_forms = std::tuple<h16s>;
#endif

// Every form this build compiles, for the tests.
using every_form = decltype(std::tuple_cat(
#if defined(__AVX512FP16__) && defined(__AVX512VL__)
    std::tuple<h16ph>{},
#endif
#if defined(__AVX512F__)
    std::tuple<h16w<true>, h16w<false>>{},
#endif
#if defined(__AVX2__) && defined(__F16C__)
    std::tuple<h8x2<true>, h8x2<false>>{},
#endif
    std::tuple<h16s>{}));

// Lanes folded by halves: 8 + 8, 4 + 4, 2 + 2, 1 + 1.
template <typename H>
inline half fold16(H a) {
  a = add(a, down<8>(a));
  a = add(a, down<4>(a));
  a = add(a, down<2>(a));
  return lane0(add(a, down<1>(a)));
}

// ---------------------------------------------------------------- 16 float lanes

#if defined(__AVX512F__)
struct f16x {
  __m512 v;
};
inline f16x fzero() { return {_mm512_setzero_ps()}; }
inline f16x fload(const float* p) { return {_mm512_loadu_ps(p)}; }
inline f16x fload(const half* p) {
  return {_mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))};
}
// acc + x * w per lane, the product rounded first.
inline void multiply_add(f16x& acc, f16x x, float w) {
  acc.v = _mm512_add_ps(acc.v, _mm512_mul_ps(x.v, _mm512_set1_ps(w)));
}
inline void lanes_of(const f16x& x, float* dst) { _mm512_storeu_ps(dst, x.v); }
#elif defined(__AVX2__) && defined(__F16C__)
struct f16x {
  __m256 lo, hi;
};
inline f16x fzero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
inline f16x fload(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
inline f16x fload(const half* p) { return {h8x2<true>::load8(p), h8x2<true>::load8(p + 8)}; }
inline void multiply_add(f16x& acc, f16x x, float w) {
  const __m256 b = _mm256_set1_ps(w);
  acc.lo = _mm256_add_ps(acc.lo, _mm256_mul_ps(x.lo, b));
  acc.hi = _mm256_add_ps(acc.hi, _mm256_mul_ps(x.hi, b));
}
inline void lanes_of(const f16x& x, float* dst) {
  _mm256_storeu_ps(dst, x.lo);
  _mm256_storeu_ps(dst + 8, x.hi);
}
#else
struct f16x {
  float v[16];
};
inline f16x fzero() { return f16x{}; }
template <typename T>
inline f16x fload(const T* p) {
  f16x r;
  for (int i = 0; i < 16; ++i) r.v[i] = static_cast<float>(p[i]);
  return r;
}
inline void multiply_add(f16x& acc, f16x x, float w) {
  for (int i = 0; i < 16; ++i) acc.v[i] = acc.v[i] + x.v[i] * w;
}
inline void lanes_of(const f16x& x, float* dst) { std::memcpy(dst, x.v, sizeof x.v); }
#endif

inline float fold_float(const float* lanes, int n) {
  float l[16];
  std::memcpy(l, lanes, sizeof(float) * n);
  for (int h = n / 2; h >= 1; h /= 2)
    for (int i = 0; i < h; ++i) l[i] = l[i] + l[i + h];
  return l[0];
}

// ---------------------------------------------------------------- running groups

// Runs body(g) for every group g < groups, `passes` times over, on `threads`
// threads, each taking the next group as it becomes free.
template <typename Body>
void run_groups(size_t groups, unsigned threads, int passes, const Body& body) {
  vantrel::bench::team crew(threads);
  vantrel::bench::timed_groups(crew, groups, passes, body);
}

// ---------------------------------------------------------------- forward, K = 4096

// Weights in the blocked layout [N / 16][4096][16], x [M][4096], out [M][N].
template <typename H = h16>
struct k4096 {
  const half* w;
  const half* x;
  half* out;
  uint32_t M, N;

  size_t groups() const { return size_t(N / 16) * ((M + 127) / 128); }
  uint64_t bytes() const { return uint64_t(N) * 4096 * 2; }

  // Work-item lid: R chains of 64 updates over k = 64 lid + j, one per row.
  template <int R>
  void chains(const half* xr, uint32_t gN, H (&part)[4][64]) const {
    for (uint32_t lid = 0; lid < 64; ++lid) {
      const half* tile = w + size_t(gN) * 65536 + size_t(lid) * 1024;
      H acc[R];
      for (int r = 0; r < R; ++r) acc[r] = H::zero();
      for (uint32_t j = 0; j < 64; ++j) {
        const H wj = H::load(tile + 16 * j);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r] = add(acc[r], mul(wj, H::broadcast(xr[r * 4096 + 64 * lid + j])));
      }
      for (int r = 0; r < R; ++r) part[r][lid] = acc[r];
    }
  }

  void group(size_t g) const {
    const uint32_t blocks = N / 16;
    const uint32_t gN = static_cast<uint32_t>(g % blocks), gM = static_cast<uint32_t>(g / blocks);
    const uint32_t first_row = 128 * gM;
    const uint32_t rows = std::min<uint32_t>(128, M - first_row);
    for (uint32_t r0 = 0; r0 < rows; r0 += 4) {
      const uint32_t R = std::min<uint32_t>(4, rows - r0);
      const half* xr = x + size_t(first_row + r0) * 4096;
      H part[4][64];
      switch (R) {
        case 4: chains<4>(xr, gN, part); break;
        case 3: chains<3>(xr, gN, part); break;
        case 2: chains<2>(xr, gN, part); break;
        default: chains<1>(xr, gN, part); break;
      }
      // ((E0 + O0) + (E1 + O1)), E / O the even / odd work-items of each half.
      for (uint32_t r = 0; r < R; ++r) {
        H half_sum[2];
        for (int hb = 0; hb < 2; ++hb) {
          const H* p = part[r] + 32 * hb;
          H e = p[0], o = p[1];
          for (int i = 1; i < 16; ++i) {
            e = add(e, p[2 * i]);
            o = add(o, p[2 * i + 1]);
          }
          half_sum[hb] = add(e, o);
        }
        H::store(out + size_t(first_row + r0 + r) * N + 16 * gN, add(half_sum[0], half_sum[1]));
      }
    }
  }
};

// ---------------------------------------------------------------- forward, K = 11008

// Weights [N][11008], x [M][11008], out [M][N]; N a multiple of 4.
template <typename H = h16>
struct k11008 {
  const half* w;
  const half* x;
  half* out;
  uint32_t M, N;

  static constexpr uint32_t K = 11008;
  size_t groups() const { return N / 4; }
  uint64_t bytes() const { return uint64_t(N) * K * 2; }

  // Work-item l0 of weight row wn: per row of the row group one chain over
  // its chunks l0 + 11 j, eight 16-lane steps each.
  template <int R>
  void chains(H* acc, const half* wn, uint32_t rg, uint32_t l0, uint32_t owned) const {
    H a[R];
    for (int r = 0; r < R; ++r) a[r] = H::zero();
    for (uint32_t j = 0; j < owned; ++j) {
      const uint32_t k0 = 128 * (l0 + 11 * j);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const half* xr = x + size_t(4 * rg + r) * K + k0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) a[r] = add(a[r], mul(H::load(xr + 16 * k), H::load(wn + k0 + 16 * k)));
      }
    }
    for (int r = 0; r < R; ++r) acc[r] = a[r];
  }

  void group(size_t g) const {
    const uint32_t row_groups = (M + 3) / 4;
    for (uint32_t rg = 0; rg < row_groups; ++rg) {
      const uint32_t R = std::min<uint32_t>(4, M - 4 * rg);
      half slot[4][12][4];  // [column][work-item; 11 is the zero slot][row]
      for (auto& c : slot)
        for (auto& t : c)
          for (half& e : t) e = half(0.0f);
      for (uint32_t l1 = 0; l1 < 4; ++l1) {
        const half* wn = w + (4 * g + l1) * size_t(K);
        for (uint32_t l0 = 0; l0 < 11; ++l0) {
          const uint32_t owned = l0 < 9 ? 8 : 7;
          H acc[4];
          switch (R) {
            case 4: chains<4>(acc, wn, rg, l0, owned); break;
            case 3: chains<3>(acc, wn, rg, l0, owned); break;
            case 2: chains<2>(acc, wn, rg, l0, owned); break;
            default: chains<1>(acc, wn, rg, l0, owned); break;
          }
          for (uint32_t r = 0; r < R; ++r) slot[l1][l0][r] = fold16(acc[r]);
        }
      }
      for (uint32_t r = 0; r < R; ++r)
        for (uint32_t c = 0; c < 4; ++c) {
          half q[4];
          for (int t = 0; t < 4; ++t) q[t] = slot[c][t][r] + slot[c][t + 4][r];
          for (int t = 0; t < 4; ++t) q[t] = q[t] + slot[c][t + 8][r];
          const half u0 = q[0] + q[2], u1 = q[1] + q[3];
          out[size_t(4 * rg + r) * N + 4 * g + c] = u0 + u1;
        }
    }
  }
};

// ---------------------------------------------------------------- sdp_forward

// q [bsz][32][128], k and v [bsz][32][L][128] packed, out [bsz][32][128].
template <typename T, typename H = h16>
struct sdp {
  const T* q;
  const T* k;
  const T* v;
  T* out;
  uint32_t bsz, L;

  size_t groups() const { return size_t(bsz) * 32; }
  uint64_t bytes() const { return 2ull * bsz * 32 * L * 128 * sizeof(T); }

  // Unnormalised weight of position p of head row g.
  float weight(size_t g, uint32_t p) const {
    const T* qg = q + g * 128;
    const T* kp = k + (g * L + p) * 128;
    if constexpr (std::is_same_v<T, half>) {
      H acc = H::zero();
      for (int i = 0; i < 8; ++i) acc = add(acc, mul(H::load(qg + 16 * i), H::load(kp + 16 * i)));
      return std::exp2(static_cast<float>(fold16(acc)) * sdp_log2e_scale);
    } else {
      float acc[16] = {};
      for (int i = 0; i < 8; ++i)
        for (int l = 0; l < 16; ++l) acc[l] = acc[l] + qg[16 * i + l] * kp[16 * i + l];
      return std::exp2(fold_float(acc, 16) * sdp_log2e_scale);
    }
  }

  // Segment s (columns 16 s ..) of value row p, as float; zeros past the cache.
  f16x value_segment(size_t g, uint32_t p, int s) const {
    return p < L ? fload(v + (g * L + p) * 128 + 16 * s) : fzero();
  }

  void store(size_t g, int s, const f16x& sum, float inv) const {
    float r[16];
    lanes_of(sum, r);
    for (int i = 0; i < 16; ++i) r[i] = r[i] * inv;
    for (int i = 0; i < 16; ++i) out[g * 128 + 16 * s + i] = T(r[i]);
  }

  void group(size_t g) const {
    if (std::is_same_v<T, half> && L <= 128)
      short_group(g);
    else
      long_group(g);
  }

  // The short half kernel: all weights first, then per segment the staged
  // rows in groups of eight, the weight sum over 8 lanes.
  void short_group(size_t g) const {
    const uint32_t pad = (L + 7) & ~7u;
    float w[128] = {};
    for (uint32_t p = 0; p < L; ++p) w[p] = weight(g, p);
    for (int s = 0; s < 8; ++s) {
      f16x sum = fzero();
      float wsum[8] = {};
      for (uint32_t j = 0; j < pad / 8; ++j) {
        for (int r = 0; r < 8; ++r) multiply_add(sum, value_segment(g, 8 * j + r, s), w[8 * j + r]);
        for (int l = 0; l < 8; ++l) wsum[l] = wsum[l] + w[8 * j + l];
      }
      store(g, s, sum, 1.0f / fold_float(wsum, 8));
    }
  }

  // The long half kernel and the float kernel: blocks of 64 positions, the
  // weights of a block, then each segment over the block's rows in order;
  // the weight sum over 16 lanes.
  void long_group(size_t g) const {
    f16x sum[8];
    for (auto& s : sum) s = fzero();
    float wsum[16] = {};
    for (uint32_t c = 0; c < (L + 63) / 64; ++c) {
      float w[64];
      for (uint32_t t = 0; t < 64; ++t) w[t] = 64 * c + t < L ? weight(g, 64 * c + t) : 0.0f;
      for (int s = 0; s < 8; ++s)
        for (uint32_t r = 0; r < 64; ++r) multiply_add(sum[s], value_segment(g, 64 * c + r, s), w[r]);
      for (int i = 0; i < 4; ++i)
        for (int l = 0; l < 16; ++l) wsum[l] = wsum[l] + w[16 * i + l];
    }
    const float inv = 1.0f / fold_float(wsum, 16);
    for (int s = 0; s < 8; ++s) store(g, s, sum[s], inv);
  }
};

}  // namespace vantrel::ceiling
