// What the three single-query attention kernels share: their argument
// records, the score scale, the ordered dot product of a query with a key row
// and the folding of lanes.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

// Argument record of both half-precision kernels: device addresses first, then
// the cache length and k's batch and head strides (in elements; v shares them).
struct sdp_fp16_kernel_args {
  const uint8_t* q;
  const sycl::half* k;
  const uint8_t* v;
  sycl::half* out;
  uint64_t kv_len;
  uint64_t k_stride0;
  uint64_t k_stride1;
};

// Argument record of the single-precision kernel: k and v are packed, so no strides.
struct sdp_fp32_kernel_args {
  const uint8_t* q;
  const uint8_t* k;
  const uint8_t* v;
  uint8_t* out;
  uint64_t kv_len;
};

// Every score is multiplied by this before the base-2 exponential. It is the
// kernels' fixed constant (bits 0x3E029076), near but not equal to log2(e)/sqrt(128).
inline constexpr float sdp_log2e_scale = 0.1275042f;
static_assert(__builtin_bit_cast(uint32_t, sdp_log2e_scale) == 0x3E029076u, "scale constant bits");

namespace sdp_kernel_detail {

namespace esimd = sycl::ext::intel::esimd;
namespace xesimd = sycl::ext::intel::experimental::esimd;
using xesimd::cache_hint;
using xesimd::lsc_data_size;

// One 256-byte row (64 dwords) of global memory, through L1 and L3.
SYCL_ESIMD_FUNCTION inline esimd::simd<uint32_t, 64> load_row_dwords(const uint8_t* base, uint32_t byte_offset) {
  return xesimd::lsc_block_load<uint32_t, 64, lsc_data_size::default_size, cache_hint::cached, cache_hint::cached>(
      reinterpret_cast<const uint32_t*>(base + byte_offset));
}

// Lanes [offset, offset + n) of a vector, referenced in place rather than copied.
template <int n, typename T, int N>
SYCL_ESIMD_FUNCTION inline esimd::simd<T, n>& lanes_of(esimd::simd<T, N>& v, int offset) {
  return v.template select<n, 1>(offset).template bit_cast_view<T>();
}

// q . k over 128 elements in the precision of T (binary16: every multiply and
// add rounded to binary16): lane l of a 16-lane accumulator sums the products
// of elements l, l + 16, ..., l + 112 in that order, then the lanes are folded
// by halves (8, 4, 2, 1).
template <typename T>
SYCL_ESIMD_FUNCTION inline T ordered_score(esimd::simd<T, 128>& q, esimd::simd<T, 128>& k) {
  esimd::simd<T, 16> acc(T(0.0f));
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) acc += lanes_of<16>(q, 16 * i) * lanes_of<16>(k, 16 * i);
  esimd::simd<T, 8> a8 = lanes_of<8>(acc, 0) + lanes_of<8>(acc, 8);
  esimd::simd<T, 4> a4 = lanes_of<4>(a8, 0) + lanes_of<4>(a8, 4);
  esimd::simd<T, 2> a2 = lanes_of<2>(a4, 0) + lanes_of<2>(a4, 2);
  return a2[0] + a2[1];
}

// Folds 16 or 8 float lanes by halves down to one sum.
template <int N>
SYCL_ESIMD_FUNCTION inline float fold_halves(esimd::simd<float, N>& v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    esimd::simd<float, N / 2> h = lanes_of<N / 2>(v, 0) + lanes_of<N / 2>(v, N / 2);
    return fold_halves(h);
  }
}

// Unnormalised attention weight of a score: no maximum is subtracted.
SYCL_ESIMD_FUNCTION inline float exp_weight_of(float score) { return esimd::native_exp2(score * sdp_log2e_scale); }

// Stores one 32-bit float to shared local memory (one-element scatter).
SYCL_ESIMD_FUNCTION inline void slm_store_float(uint32_t byte_offset, float value) {
  esimd::slm_scatter<float, 1>(esimd::simd<uint32_t, 1>(byte_offset), esimd::simd<float, 1>(value));
}

}  // namespace sdp_kernel_detail
