// Element access of the binary16 matrix-vector kernels.
//
// The kernels compute in binary16 whatever element type T the tensors hold.
// These two helpers move a block of N consecutive T elements between global
// memory and a binary16 vector:
//   - T = sycl::half: exactly one block load / block store of the N halves
//     (N / 2 32-bit words) at that address, the device's own access, checked
//     against the live allocations in checked mode;
//   - T = float or double: the block of N * sizeof(T) bytes is moved the same
//     way, each element is rounded to binary16 (nearest even, one rounding)
//     as it is read, and each binary16 result is widened exactly to T as it
//     is written.
// `p` is the byte address of the block's first T element; it must be a
// multiple of 4 bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

namespace vantrel {

// binary16 nearest to d, rounded once. Going through float with the usual
// rounding could round twice (a double just above a binary16 tie can become
// the tie in float and then round to even); instead the float keeps the
// double's inexactness in its last bit (round to odd), which the final
// rounding to binary16 then resolves correctly.
inline sycl::half fp16_from_double(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) != d && d == d) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // The float was rounded away from zero: step back towards zero first.
    if (static_cast<double>(f < 0 ? -f : f) > (d < 0 ? -d : d)) --bits;
    bits |= 1u;
    std::memcpy(&f, &bits, sizeof f);
  }
  return sycl::half(f);
}

template <typename T>
inline constexpr bool is_fp16_element = std::is_same_v<T, sycl::half>;

template <typename T, int N, sycl::ext::intel::experimental::esimd::cache_hint L1,
          sycl::ext::intel::experimental::esimd::cache_hint L3>
SYCL_ESIMD_FUNCTION inline sycl::ext::intel::esimd::simd<sycl::half, N> load_as_half(const uint8_t* p) {
  namespace x = sycl::ext::intel::experimental::esimd;
  using sycl::ext::intel::esimd::simd;
  static_assert(is_fp16_element<T> || std::is_same_v<T, float> || std::is_same_v<T, double>,
                "the kernels read binary16, float or double elements");
  static_assert(N * sizeof(T) % 4 == 0, "blocks move whole 32-bit words");
  constexpr int words = static_cast<int>(N * sizeof(T) / 4);
  if constexpr (is_fp16_element<T>) {
    // The block of N / 2 words, taken as N halves.
    return x::lsc_block_load<sycl::half, N, x::lsc_data_size::default_size, L1, L3>(
        reinterpret_cast<const sycl::half*>(p));
  } else {
    const simd<uint32_t, words> w = x::lsc_block_load<uint32_t, words, x::lsc_data_size::default_size, L1, L3>(
        reinterpret_cast<const uint32_t*>(p));
    if constexpr (std::is_same_v<T, float>) {
      return simd<sycl::half, N>(w.template bit_cast_view<float>());
    } else {
      simd<sycl::half, N> r;
      for (int i = 0; i < N; ++i) {
        double d;
        std::memcpy(&d, w.data() + 2 * i, sizeof d);
        r[i] = fp16_from_double(d);
      }
      return r;
    }
  }
}

template <typename T, int N, sycl::ext::intel::experimental::esimd::cache_hint L1,
          sycl::ext::intel::experimental::esimd::cache_hint L3>
SYCL_ESIMD_FUNCTION inline void store_from_half(uint8_t* p, const sycl::ext::intel::esimd::simd<sycl::half, N>& v) {
  namespace x = sycl::ext::intel::experimental::esimd;
  using sycl::ext::intel::esimd::simd;
  static_assert(is_fp16_element<T> || std::is_same_v<T, float> || std::is_same_v<T, double>,
                "the kernels write binary16, float or double elements");
  static_assert(N * sizeof(T) % 4 == 0, "blocks move whole 32-bit words");
  constexpr int words = static_cast<int>(N * sizeof(T) / 4);
  uint32_t* dst = reinterpret_cast<uint32_t*>(p);
  if constexpr (is_fp16_element<T>) {
    x::lsc_block_store<uint32_t, words, x::lsc_data_size::default_size, L1, L3>(
        dst, v.template bit_cast_view<uint32_t>());
  } else if constexpr (std::is_same_v<T, float>) {
    const simd<float, N> f(v);
    x::lsc_block_store<uint32_t, words, x::lsc_data_size::default_size, L1, L3>(
        dst, f.template bit_cast_view<uint32_t>());
  } else {
    simd<uint32_t, words> w;
    for (int i = 0; i < N; ++i) {
      const double d = static_cast<float>(v[i]);
      std::memcpy(w.data() + 2 * i, &d, sizeof d);
    }
    x::lsc_block_store<uint32_t, words, x::lsc_data_size::default_size, L1, L3>(dst, w);
  }
}

}  // namespace vantrel
