// sycl::half on the host: IEEE 754 binary16 storage with every arithmetic
// operation rounded once, to nearest even. CPUs with AVX512-FP16 use their
// binary16 instructions; elsewhere each operation is computed in single
// precision and rounded to binary16. Products of two binary16 values are exact
// in float, and float carries more than twice binary16's precision plus two
// bits, so that single rounding gives the correctly rounded binary16 result of
// each add, subtract, multiply and divide too: exactly what the device's
// native half instructions produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__F16C__) || defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {

inline float half_bits_to_float(uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t man = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exp = 113;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((man & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
#endif
}

inline uint16_t float_to_half_bits(float f) {
#if defined(__F16C__)
  return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
#else
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u)  // inf or NaN (NaN stays quiet NaN)
    return sign | (absx > 0x7f800000u ? 0x7e00u : 0x7c00u);
  if (absx >= 0x477ff000u)  // rounds to beyond 65504
    return sign | 0x7c00u;
  if (absx < 0x38800000u) {  // result is subnormal or zero
    if (absx < 0x33000000u) return sign;  // below half the smallest subnormal
    const uint32_t e = absx >> 23;
    const uint32_t m = (absx & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126 - e;  // 14 + (113 - e) - 1 ... computed for 2^-24 units
    const uint32_t q = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    uint32_t r = q + ((rem > halfway || (rem == halfway && (q & 1u))) ? 1u : 0u);
    return sign | static_cast<uint16_t>(r);
  }
  uint32_t r = absx - 0x38000000u;  // rebias exponent
  const uint32_t rem = r & 0x1fffu;
  r >>= 13;
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
  return sign | static_cast<uint16_t>(r);
#endif
}

#if defined(__AVX512F__)
// 16 float lanes rounded to binary16 precision, nearest even, kept as float:
// the value that a conversion to binary16 and back gives, for code that keeps
// binary16 values widened between operations (each still rounded on its own).
// Results in binary16's normal range (2^-14 <= |x| < 65520) and zeros are
// rounded with integer operations on the float's bits: add 0x0fff plus the
// lowest kept bit, clear the 13 dropped bits; a carry steps into the exponent,
// as it should. That is about a third of the latency of the two conversions on
// a dependent chain. Any other lane (subnormal result, overflow, infinity,
// NaN) sends the whole vector through the two conversions.
inline __m512 round_to_binary16_ps(__m512 x) {
  const __m512i bits = _mm512_castps_si512(x);
  const __m512i mag = _mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff));
  const __mmask16 outside =
      _mm512_cmpge_epu32_mask(_mm512_sub_epi32(mag, _mm512_set1_epi32(0x38800000)),
                              _mm512_set1_epi32(0x477ff000 - 0x38800000)) &
      _mm512_test_epi32_mask(mag, mag);
  // Zero-masked forms throughout: GCC 12's unmasked ones start from an
  // undefined vector and warn that it is used uninitialized.
  if (__builtin_expect(outside != 0, 0))
    return _mm512_maskz_cvtph_ps(0xffff, _mm512_maskz_cvtps_ph(0xffff, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m512i kept_lsb = _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, bits, 13), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_add_epi32(bits, _mm512_add_epi32(kept_lsb, _mm512_set1_epi32(0x0fff)));
  return _mm512_castsi512_ps(_mm512_and_si512(rounded, _mm512_set1_epi32(~0x1fff)));
}
#endif

#if defined(__AVX2__) && defined(__F16C__)
// The same for 8 float lanes with AVX2 (the F16C lanes' width): lanes in
// binary16's normal range and zeros rounded with integer operations, any other
// lane sends the vector through the two conversions.
inline __m256 round_to_binary16_ps(__m256 x) {
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i mag = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
  // Unsigned mag - 2^-14 >= 65520 - 2^-14 (AVX2 has no unsigned compare: max_epu32), zeros excepted.
  const __m256i offset = _mm256_sub_epi32(mag, _mm256_set1_epi32(0x38800000));
  const __m256i above = _mm256_cmpeq_epi32(_mm256_max_epu32(offset, _mm256_set1_epi32(0x477ff000 - 0x38800000)), offset);
  const __m256i outside = _mm256_andnot_si256(_mm256_cmpeq_epi32(mag, _mm256_setzero_si256()), above);
  if (__builtin_expect(!_mm256_testz_si256(outside, outside), 0))
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const __m256i kept_lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 13), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_add_epi32(bits, _mm256_add_epi32(kept_lsb, _mm256_set1_epi32(0x0fff)));
  return _mm256_castsi256_ps(_mm256_and_si256(rounded, _mm256_set1_epi32(~0x1fff)));
}
#endif

}  // namespace detail

class half {
 public:
  half() = default;
  half(float f) : bits_(detail::float_to_half_bits(f)) {}  // NOLINT: implicit like the device type
  half(double d) : half(static_cast<float>(d)) {}           // NOLINT
  half(int i) : half(static_cast<float>(i)) {}              // NOLINT
  operator float() const { return detail::half_bits_to_float(bits_); }  // NOLINT

  static half from_bits(uint16_t b) {
    half h;
    h.bits_ = b;
    return h;
  }
  uint16_t bits() const { return bits_; }

  half& operator+=(half o) { return *this = *this + o; }
  half& operator-=(half o) { return *this = *this - o; }
  half& operator*=(half o) { return *this = *this * o; }
  half& operator/=(half o) { return *this = *this / o; }
  half operator-() const { return from_bits(bits_ ^ 0x8000u); }

#if defined(__AVX512FP16__)
  // The CPU's own binary16 instructions: one rounding each, as below.
  friend half operator+(half a, half b) { return from_native(a.native() + b.native()); }
  friend half operator-(half a, half b) { return from_native(a.native() - b.native()); }
  friend half operator*(half a, half b) { return from_native(a.native() * b.native()); }
  friend half operator/(half a, half b) { return from_native(a.native() / b.native()); }
#else
  friend half operator+(half a, half b) { return half(float(a) + float(b)); }
  friend half operator-(half a, half b) { return half(float(a) - float(b)); }
  friend half operator*(half a, half b) { return half(float(a) * float(b)); }
  friend half operator/(half a, half b) { return half(float(a) / float(b)); }
#endif
  friend bool operator==(half a, half b) { return float(a) == float(b); }
  friend bool operator!=(half a, half b) { return float(a) != float(b); }
  friend bool operator<(half a, half b) { return float(a) < float(b); }
  friend bool operator>(half a, half b) { return float(a) > float(b); }
  friend bool operator<=(half a, half b) { return float(a) <= float(b); }
  friend bool operator>=(half a, half b) { return float(a) >= float(b); }

 private:
#if defined(__AVX512FP16__)
  _Float16 native() const { return __builtin_bit_cast(_Float16, bits_); }
  static half from_native(_Float16 x) { return from_bits(__builtin_bit_cast(uint16_t, x)); }
#endif
  uint16_t bits_ = 0;
};

static_assert(sizeof(half) == 2, "binary16 is two bytes");

}  // namespace _V1
}  // namespace sycl
