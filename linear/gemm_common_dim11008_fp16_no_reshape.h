// Matrix-vector routine of the K = 11008 linear kernel.
//
// out[m][n] = sum over k < 11008 of input[m][k] * weights[n][k], in binary16,
// for every row m < M and every column n < n_padded, with the weights in their
// plain row-major layout [N][11008] (one weight row per output column).
//
// Launch geometry the routine relies on: local range {11, 4}, global range
// {11 * G, 4} (G work-groups along dimension 0, exactly one along dimension 1).
// A work-group serves the 4 output columns 4 * g0 .. 4 * g0 + 3, one per local
// index l1; the 11 work-items of a column (local index l0) split the 11008
// elements of a row into 86 k_chunks of 128 elements, work-item l0 owning the
// chunks l0 + 11 * j. The output row stride is n_padded = 4 * G, so the caller
// must pass N as a multiple of 4 for the result to be the dense [M][N] matrix.
//
// Numerics: every binary16 product and sum is rounded on its own, in exactly
// the order written below; results are bit-reproducible.
//
// The buffers hold elements of type T. For T = sycl::half they are moved with
// 32-bit block loads and stores; float and double elements are rounded to
// binary16 as they are read and the binary16 result is converted to T when it
// is stored (element_io.h), so the arithmetic is the same for every T.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "linear/element_io.h"

namespace vantrel::k11008 {

inline constexpr uint32_t kDim = 11008;        // reduction length K, built in
inline constexpr uint32_t kChunk = 128;        // elements per k_chunk
inline constexpr uint32_t kChunks = kDim / kChunk;  // 86 k_chunks per row
inline constexpr uint32_t kItemsPerColumn = 11;     // local range of dimension 0
inline constexpr uint32_t kColumnsPerGroup = 4;     // local range of dimension 1
inline constexpr uint32_t kMaxChunksPerItem = 8;    // ceil(86 / 11)
inline constexpr uint32_t kRowsPerGroup = 4;        // rows of one row_group
// Shared local memory: per column 11 partial_sum_slots of 4 halves plus one zero slot.
inline constexpr uint32_t kSlotBytes = 8;
inline constexpr uint32_t kColumnSlmBytes = 12 * kSlotBytes;                 // 96
inline constexpr uint32_t kSlmBytes = kColumnsPerGroup * kColumnSlmBytes;    // 384
inline constexpr uint32_t kZeroSlotByte = kItemsPerColumn * kSlotBytes;      // 88

static_assert(kChunks == 86 && kChunks == 7 * kItemsPerColumn + 9, "86 chunks over 11 work-items");

}  // namespace vantrel::k11008

template <typename T>
SYCL_ESIMD_FUNCTION inline void gemmCommonDim11008Fp16NoReshape(const uint8_t* weights, const uint8_t* input,
                                                                uint8_t* out, int M, sycl::nd_item<2>& item) {
  namespace esimd = sycl::ext::intel::esimd;
  namespace xesimd = sycl::ext::intel::experimental::esimd;
  using esimd::simd;
  using sycl::half;
  using xesimd::cache_hint;
  using namespace vantrel::k11008;
  constexpr uint32_t elem_bytes = sizeof(T);

  esimd::slm_init<kSlmBytes>();

  const uint32_t l0 = static_cast<uint32_t>(item.get_local_id(0));
  const uint32_t l1 = static_cast<uint32_t>(item.get_local_id(1));
  const uint32_t g0 = static_cast<uint32_t>(item.get_group(0));
  const uint32_t G = static_cast<uint32_t>(item.get_group_range(0));
  const uint32_t n = kColumnsPerGroup * g0 + l1;  // output column and weight row of this work-item
  const uint32_t n_padded = kColumnsPerGroup * G;
  const uint32_t Mi = static_cast<uint32_t>(M);
  // Work-items 0..8 own 8 chunks, 9 and 10 own 7: 86 = 7 * 11 + 9.
  const uint32_t owned_chunks = l0 < kChunks - 7 * kItemsPerColumn ? 8 : 7;

  // Weight register: chunk j (k = 128 * (l0 + 11 j) ..) of weight row n at
  // halves 128 j .. 128 j + 127, loaded once and reused for every row.
  simd<half, kMaxChunksPerItem * kChunk> W;
  for (uint32_t j = 0; j < owned_chunks; ++j) {
    // Element offset kDim * n + 128 * l0 + 1408 * j, as a 32-bit byte offset.
    const uint32_t offset = elem_bytes * (kDim * n + kChunk * l0 + kItemsPerColumn * kChunk * j);
    W.template select<kChunk, 1>(kChunk * j) =
        vantrel::load_as_half<T, kChunk, cache_hint::cached, cache_hint::uncached>(weights + offset);
  }
  const simd<half, kMaxChunksPerItem * kChunk>& Wc = W;

  // Row indices of the first row_group; 4 is added per row_group.
  const simd<uint32_t, 4> baseOffsetInc4(0u, 1u);
  // Its first two entries are the word indices of the two words of a partial_sum_slot.
  constexpr uint32_t baseOffsetInc2[4] = {0, 1, 0, 0};
  simd<uint32_t, 2> slot_words;
  simd<uint32_t, 2> zero_words;
  for (int e = 0; e < 2; ++e) {
    slot_words[e] = 4 * (2 * l0 + baseOffsetInc2[e]) + kColumnSlmBytes * l1;
    zero_words[e] = 4 * baseOffsetInc2[e] + kZeroSlotByte + kColumnSlmBytes * l1;
  }

  // ceil(Mi / 4) row_groups for Mi >= 0 (arithmetic shift, unsigned compare).
  const uint32_t row_group_count = static_cast<uint32_t>(static_cast<int32_t>(Mi + 3u) >> 2);
  for (uint32_t rg = 0; rg < row_group_count; ++rg) {
    const simd<uint32_t, 4> rows = baseOffsetInc4 + simd<uint32_t, 4>(kRowsPerGroup * rg);
    bool valid[kRowsPerGroup];
    for (uint32_t r = 0; r < kRowsPerGroup; ++r) valid[r] = rows[r] < Mi;

    // Accumulator: 16 lanes per row of the row_group, row r at lanes 16 r.
    simd<half, kRowsPerGroup * 16> A(half(0.0f));
    const simd<half, kRowsPerGroup * 16>& Ac = A;
    for (uint32_t j = 0; j < owned_chunks; ++j) {
      const uint32_t chunk_offset = elem_bytes * (kRowsPerGroup * kDim * rg + kChunk * l0 +
                                                  kItemsPerColumn * kChunk * j);
      const simd<half, kChunk> w = Wc.template select<kChunk, 1>(kChunk * j);
      for (uint32_t r = 0; r < kRowsPerGroup; ++r) {
        if (!valid[r]) continue;  // rows at or past M are never read
        // Eight 16-lane steps k = 0..7 in order, product and sum each rounded:
        // A[16r + i] = A[16r + i] + W[128j + 16k + i] * x[16k + i], x being this
        // chunk of row 4 rg + r.
        const uint32_t row_offset = elem_bytes * kDim * r;
        const simd<half, kChunk> x =
            vantrel::load_as_half<T, kChunk, cache_hint::cached, cache_hint::cached>(input + chunk_offset +
                                                                                     row_offset);
        simd<half, 16> acc = Ac.template select<16, 1>(16 * r);
        for (int k = 0; k < 8; ++k) acc += x.template select<16, 1>(16 * k) * w.template select<16, 1>(16 * k);
        A.template select<16, 1>(16 * r) = acc;
      }
    }

    // Reduce each row's 16 lanes: 8 + 8, 4 + 4, 2 + 2, 1 + 1.
    simd<half, kRowsPerGroup> s;
    for (uint32_t r = 0; r < kRowsPerGroup; ++r) {
      const simd<half, 16> v16 = Ac.template select<16, 1>(16 * r);
      const simd<half, 8> v8 = v16.template select<8, 1>(0) + v16.template select<8, 1>(8);
      const simd<half, 4> v4 = v8.template select<4, 1>(0) + v8.template select<4, 1>(4);
      const simd<half, 2> v2 = v4.template select<2, 1>(0) + v4.template select<2, 1>(2);
      s[r] = v2[0] + v2[1];
    }

    // partial_sum_slot of (l0, l1): rows 0 and 1 in the first word, 2 and 3 in the second.
    esimd::slm_scatter<uint32_t, 2>(slot_words, s.template bit_cast_view<uint32_t>());
    if (l0 == 0) esimd::slm_scatter<uint32_t, 2>(zero_words, simd<uint32_t, 2>(0u));
    esimd::barrier();

    // Work-item (0, 0) combines the 11 slots (and the zero slot) of each column.
    if (l0 == 0 && l1 == 0) {
      simd<half, kSlmBytes / 2> P;  // P[48 c + 4 t + r]: row r of slot t of column c
      P.template select<128, 1>(0) = esimd::slm_block_load<half, 128>(0);
      P.template select<64, 1>(128) = esimd::slm_block_load<half, 64>(256);
      const simd<half, kSlmBytes / 2>& Pc = P;
      simd<half, kColumnsPerGroup * kRowsPerGroup> Y;  // Y[4 r + c]: row r of column c
      for (uint32_t c = 0; c < kColumnsPerGroup; ++c) {
        const uint32_t base = 48 * c;
        // q_t = p_t + p_(t+4), then q_t + p_(t+8), for t = 0..3 (one 4-lane vector each).
        simd<half, 16> q = Pc.template select<16, 1>(base) + Pc.template select<16, 1>(base + 16);
        q = q + Pc.template select<16, 1>(base + 32);
        const simd<half, 16>& qc = q;
        // u_t = q_t + q_(t+2) for t = 0, 1; y_c = u_0 + u_1.
        const simd<half, 8> u = qc.template select<8, 1>(0) + qc.template select<8, 1>(8);
        const simd<half, 4> y = u.template select<4, 1>(0) + u.template select<4, 1>(4);
        Y.template select<4, 4>(c) = y;
      }
      const simd<half, kColumnsPerGroup * kRowsPerGroup>& Yc = Y;
      for (uint32_t r = 0; r < kRowsPerGroup; ++r) {
        if (!valid[r]) continue;
        // Element (4 rg + r) * n_padded + 4 g0, formed in 32 bits.
        const uint32_t element = (kColumnsPerGroup * g0 + kRowsPerGroup * n_padded * rg) + n_padded * r;
        vantrel::store_from_half<T, 4, cache_hint::write_back, cache_hint::write_back>(
            out + static_cast<uint64_t>(element) * elem_bytes, Yc.template select<4, 1>(4 * r));
      }
    }
    // Work-item (0, 0) has read every slot before any slot of the next row_group is written.
    esimd::barrier();
  }
}
