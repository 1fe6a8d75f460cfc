// Single-precision single-query attention for caches of any length.
//
// The work decomposition of the long half-precision kernel, in float: one
// work-group of 64 work-items per (head, batch row) walks the packed cache
// [bsz][32][kv_len][128] in blocks of 64 positions; weights and value rows go
// through shared local memory to work-items 0..7, which accumulate one
// 16-column output segment each.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "attention/sdp_kernel_common.h"

struct sdp_fp32_kernel : sdp_fp32_kernel_args {
  static constexpr uint32_t slm_bytes = 33024;  // 64 value rows of 512 bytes, 64 weights
  static constexpr uint32_t weight_stage = 32768;

  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    using namespace sdp_kernel_detail;
    using esimd::simd;

    esimd::slm_init<slm_bytes>();

    const uint32_t h = static_cast<uint32_t>(item.get_group(0));
    const uint32_t b = static_cast<uint32_t>(item.get_group(1));
    const uint32_t t = static_cast<uint32_t>(item.get_local_linear_id());
    const int32_t L = static_cast<int32_t>(static_cast<uint32_t>(kv_len));
    const uint32_t head_row = 32 * b + h;
    const int32_t n_blocks = static_cast<int32_t>(static_cast<uint32_t>(L) + 63u) >> 6;

    // A 512-byte row is two 256-byte block loads.
    auto load_row = [](const uint8_t* base, uint32_t byte_offset) {
      simd<float, 128> row;
      lanes_of<64>(row, 0) = load_row_dwords(base, byte_offset).bit_cast_view<float>();
      lanes_of<64>(row, 64) = load_row_dwords(base, byte_offset + 256).bit_cast_view<float>();
      return row;
    };

    simd<float, 128> q_row = load_row(q, 512 * head_row);
    uint32_t row_offset = 512 * (head_row * static_cast<uint32_t>(L) + t);
    simd<float, 16> weighted_value_sum(0.0f);
    simd<float, 16> weight_sum(0.0f);

    for (int32_t c = 0; c < n_blocks; ++c) {
      const int32_t pos = static_cast<int32_t>(t) + 64 * c;
      float weight = 0.0f;
      simd<float, 128> v_row(0.0f);  // zero row past the end of the cache
      if (pos < L) {
        simd<float, 128> k_row = load_row(k, row_offset);
        v_row = load_row(v, row_offset);
        weight = exp_weight_of(ordered_score(q_row, k_row));
      }
      slm_store_float(weight_stage + 4 * t, weight);
#pragma GCC unroll 8
      for (uint32_t s = 0; s < 8; ++s) esimd::slm_block_store<float, 16>(4096 * s + 64 * t, lanes_of<16>(v_row, 16 * s));
      row_offset += 32768;

      esimd::barrier();

      if (t < 8) {
        simd<float, 64> w = esimd::slm_block_load<float, 64>(weight_stage);
        // Rows 0..31 of segment t, then rows 32..63, 2 KiB at a time.
#pragma GCC unroll 2
        for (int part = 0; part < 2; ++part) {
          simd<float, 512> staging;
#pragma GCC unroll 8
          for (int i = 0; i < 8; ++i)
            lanes_of<64>(staging, 64 * i) = esimd::slm_block_load<float, 64>(4096 * t + 2048 * part + 256 * i);
#pragma GCC unroll 32
          for (int r = 0; r < 32; ++r) weighted_value_sum += lanes_of<16>(staging, 16 * r) * w[32 * part + r];
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) weight_sum += lanes_of<16>(w, 16 * i);
      }

      esimd::barrier();
    }

    if (t >= 8) return;

    const float inv = 1.0f / fold_halves(weight_sum);
    simd<float, 16> result = weighted_value_sum * inv;
    xesimd::lsc_block_store<uint32_t, 16, lsc_data_size::default_size, cache_hint::write_back, cache_hint::write_back>(
        reinterpret_cast<uint32_t*>(out + 4 * static_cast<uint64_t>(128 * head_row + 16 * t)),
        result.bit_cast_view<uint32_t>());
  }
};
