// Half-precision single-query attention for caches of 1 to 128 positions.
//
// One work-group per (head, batch row) with one work-item per cache position.
// Each work-item scores its own key row, then stages its weight and its value
// row in shared local memory; after the single barrier, output segment s
// (columns 16s .. 16s + 15) is accumulated over the whole staged cache. The
// cache is padded with zero rows and zero weights up to a multiple of 8 so
// that the segments are read in eight-row groups.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "attention/sdp_kernel_common.h"

struct sdp_fp16_short_kernel : sdp_fp16_kernel_args {
  // 260 bytes per position (a 256-byte value row and a 4-byte weight) for 128 positions.
  static constexpr uint32_t slm_bytes = 33280;

  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    using namespace sdp_kernel_detail;
    using esimd::simd;
    using sycl::half;

    esimd::slm_init<slm_bytes>();

    const uint32_t h = static_cast<uint32_t>(item.get_group(0));
    const uint32_t b = static_cast<uint32_t>(item.get_group(1));
    const uint32_t t = static_cast<uint32_t>(item.get_local_linear_id());
    const uint32_t L = static_cast<uint32_t>(kv_len);
    const uint32_t kv_pad = (L + 7) & 0x7FF8;  // L rounded up to a multiple of 8
    const uint32_t n_padding = kv_pad - L;
    const uint32_t n_groups = kv_pad >> 3;
    // value_stage: 8 segment areas of 32 * kv_pad bytes; weight_stage after them.
    const uint32_t segment_area = 32 * kv_pad;
    const uint32_t weight_stage = 256 * kv_pad;

    // Query of (b, h): 32 heads of 128 per batch row. Key and value rows share one offset.
    const uint32_t q_offset = 2 * (b * 4096 + h * 128);
    const uint32_t row_offset = 256 * t + 2 * (b * static_cast<uint32_t>(k_stride0) + h * static_cast<uint32_t>(k_stride1));
    simd<uint32_t, 64> q_dw = load_row_dwords(q, q_offset);
    simd<uint32_t, 64> k_dw = load_row_dwords(reinterpret_cast<const uint8_t*>(k), row_offset);
    simd<uint32_t, 64> v_dw = load_row_dwords(v, row_offset);
    simd<half, 128>& v_row = v_dw.bit_cast_view<half>();

    const half score = ordered_score(q_dw.bit_cast_view<half>(), k_dw.bit_cast_view<half>());
    const float weight = exp_weight_of(static_cast<float>(score));

    slm_store_float(weight_stage + 4 * t, weight);
#pragma GCC unroll 8
    for (uint32_t s = 0; s < 8; ++s)
      esimd::slm_block_store<half, 16>(segment_area * s + 32 * t, lanes_of<16>(v_row, 16 * s));

    // Padding rows L .. kv_pad - 1: zero value segments and zero weights. Work-item
    // t takes padding rows t, t + L, t + 2L, ... so that caches shorter than the
    // padding (L below 4) still get every row zeroed.
    const simd<half, 16> zero_segment(half(0.0f));
    for (uint32_t j = t; j < n_padding; j += L) {
      const uint32_t row = L + j;
#pragma GCC unroll 8
      for (uint32_t s = 0; s < 8; ++s) esimd::slm_block_store<half, 16>(segment_area * s + 32 * row, zero_segment);
      slm_store_float(weight_stage + 4 * row, 0.0f);
    }

    esimd::barrier();

    // Work-item s produces output segment s; with fewer than 8 work-items the
    // segments without a work-item of their own index go round the group.
    for (uint32_t s = t; s < 8; s += L) {
      simd<float, 16> weighted_value_sum(0.0f);
      simd<float, 8> weight_sum(0.0f);
      for (uint32_t j = 0; j < n_groups; ++j) {
        // Segment s of the eight rows 8j .. 8j + 7, and their weights.
        simd<float, 128> rows(esimd::slm_block_load<half, 128>(segment_area * s + 256 * j));
        simd<float, 8> w = esimd::slm_block_load<float, 8>(weight_stage + 32 * j);
#pragma GCC unroll 8
        for (int r = 0; r < 8; ++r) weighted_value_sum += lanes_of<16>(rows, 16 * r) * w[r];
        weight_sum += w;
      }
      const float inv = 1.0f / fold_halves(weight_sum);
      const simd<half, 16> result(weighted_value_sum * inv);
      const uint32_t out_element = b * 4096 + h * 128 + 16 * s;
      xesimd::lsc_block_store<uint32_t, 8, lsc_data_size::default_size, cache_hint::write_back, cache_hint::write_back>(
          reinterpret_cast<uint32_t*>(out + static_cast<uint64_t>(out_element)), result.bit_cast_view<uint32_t>());
    }
  }
};
