// Half-precision single-query attention for caches longer than 128 positions.
//
// One work-group of 64 work-items per (head, batch row) streams the cache in
// blocks of 64 positions, one position per work-item. Each block's weights and
// value rows pass through shared local memory to work-items 0..7, which each
// accumulate one 16-column output segment over all blocks in registers; the
// same 16640 bytes of shared local memory serve every block.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "attention/sdp_kernel_common.h"

struct sdp_fp16_long_kernel : sdp_fp16_kernel_args {
  static constexpr uint32_t slm_bytes = 16640;  // 64 value rows of 256 bytes, 64 weights
  static constexpr uint32_t weight_stage = 16384;

  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    using namespace sdp_kernel_detail;
    using esimd::simd;
    using sycl::half;

    esimd::slm_init<slm_bytes>();

    const uint32_t h = static_cast<uint32_t>(item.get_group(0));
    const uint32_t b = static_cast<uint32_t>(item.get_group(1));
    const uint32_t t = static_cast<uint32_t>(item.get_local_linear_id());
    const int32_t L = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
    const int32_t n_blocks = static_cast<int32_t>(static_cast<uint32_t>(L) + 63u) >> 6;

    simd<uint32_t, 64> q_dw = load_row_dwords(q, 2 * (b * 4096 + h * 128));
    simd<half, 128>& q_row = q_dw.bit_cast_view<half>();

    // Byte offset of this work-item's row in the current block (k and v alike).
    uint32_t row_offset = 256 * t + 2 * (b * static_cast<uint32_t>(k_stride0) + h * static_cast<uint32_t>(k_stride1));
    simd<float, 16> weighted_value_sum(0.0f);
    simd<float, 16> weight_sum(0.0f);

    for (int32_t c = 0; c < n_blocks; ++c) {
      const int32_t pos = static_cast<int32_t>(t) + 64 * c;
      float weight = 0.0f;
      simd<uint32_t, 64> v_dw(0u);  // zero row past the end of the cache
      if (pos < L) {
        simd<uint32_t, 64> k_dw = load_row_dwords(reinterpret_cast<const uint8_t*>(k), row_offset);
        v_dw = load_row_dwords(v, row_offset);
        weight = exp_weight_of(static_cast<float>(ordered_score(q_row, k_dw.bit_cast_view<half>())));
      }
      simd<half, 128>& v_row = v_dw.bit_cast_view<half>();
      slm_store_float(weight_stage + 4 * t, weight);
#pragma GCC unroll 8
      for (uint32_t s = 0; s < 8; ++s) esimd::slm_block_store<half, 16>(2048 * s + 32 * t, lanes_of<16>(v_row, 16 * s));
      row_offset += 16384;

      esimd::barrier();

      if (t < 8) {
        simd<float, 64> w = esimd::slm_block_load<float, 64>(weight_stage);
        // Segment t of the block's 64 rows, eight rows (one 256-byte load) at a
        // time; the rows are added in increasing order.
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          simd<float, 128> rows(esimd::slm_block_load<half, 128>(2048 * t + 256 * i));
#pragma GCC unroll 8
          for (int r = 0; r < 8; ++r) weighted_value_sum += lanes_of<16>(rows, 16 * r) * w[8 * i + r];
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) weight_sum += lanes_of<16>(w, 16 * i);
      }

      esimd::barrier();
    }

    if (t >= 8) return;

    const float inv = 1.0f / fold_halves(weight_sum);
    const simd<half, 16> result(weighted_value_sum * inv);
    const uint32_t out_element = b * 4096 + h * 128 + 16 * t;
    xesimd::lsc_block_store<uint32_t, 8, lsc_data_size::default_size, cache_hint::write_back, cache_hint::write_back>(
        reinterpret_cast<uint32_t*>(out + static_cast<uint64_t>(out_element)), result.bit_cast_view<uint32_t>());
  }
};
