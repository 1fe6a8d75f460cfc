// Matrix-vector routine of the K = 4096 linear kernel.
//
// out[m][n] = sum over k < 4096 of input[m][k] * w(n, k), in binary16, for
// every row m < M and every column n < n_padded, with the weights in the
// blocked layout [N / 16][4096][16]: element [b][k][c] is w(16 b + c, k).
//
// Launch geometry the routine relies on: local range {64, 1}, global range
// {64 * G, ceil(M / 128)}. Work-group (gN, gM) serves the column_block gN
// (output columns 16 gN .. 16 gN + 15) for the row_block gM (input rows
// 128 gM .. 128 gM + 127); its work-item lid owns k = 64 lid .. 64 lid + 63.
// The output row stride is n_padded = 16 * G, so the caller must pass N as a
// multiple of 16 for the result to be the dense [M][N] matrix.
//
// Each work-item keeps its 64 x 16 weight_tile for the whole kernel and walks
// the rows of its row_block four at a time (a row_group): it forms 64-term
// binary16 partial sums for the four rows, the 64 work-items exchange them
// through shared local memory, and work-item r (r < 4) adds up the 64 partial
// results of row r and stores its 16 outputs.
//
// Numerics: every binary16 product and sum is rounded on its own, in exactly
// the order written below; results are bit-reproducible.
//
// The buffers hold elements of type T (element_io.h): sycl::half is moved
// with 32-bit block loads and stores, float and double elements are rounded
// to binary16 as they are read and widened from binary16 as they are stored.
// Offsets are formed as the binary16 kernel forms them (32-bit byte offsets
// into binary16 buffers) and only then scaled to T's size in 64 bits.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "element_io.h"

namespace vantrel::k4096 {

inline constexpr uint32_t kSlmBytes = 16384;        // declared per work-group; the exchange uses 8192
inline constexpr uint32_t kRowSlmBytes = 2048;      // one row's 64 partial results of 16 halves
inline constexpr uint32_t kColumnBlockBytes = 131072;  // 4096 k x 16 columns of binary16
inline constexpr uint32_t kTileBytes = 2048;        // a work-item's 64 k-rows of 16 columns
inline constexpr uint32_t kRowBytes = 8192;         // one input row of 4096 binary16 values
inline constexpr uint32_t kRowPartBytes = 128;      // a work-item's 64 values of a row

// Byte address of the element that sits at `fp16_offset` bytes in a binary16 buffer.
template <typename T>
inline const uint8_t* element_at(const uint8_t* base, uint64_t fp16_offset) {
  return base + fp16_offset / 2 * sizeof(T);
}
template <typename T>
inline uint8_t* element_at(uint8_t* base, uint64_t fp16_offset) {
  return base + fp16_offset / 2 * sizeof(T);
}

// Lanes [offset, offset + n) of a vector, as an n-lane vector in place.
template <int n, int N>
inline sycl::ext::intel::esimd::simd<sycl::half, n>& lanes(sycl::ext::intel::esimd::simd<sycl::half, N>& v,
                                                           int offset) {
  return v.template select<n, 1>(offset).template bit_cast_view<sycl::half>();
}
template <int n, int N>
inline const sycl::ext::intel::esimd::simd<sycl::half, n>& lanes(
    const sycl::ext::intel::esimd::simd<sycl::half, N>& v, int offset) {
  return lanes<n>(const_cast<sycl::ext::intel::esimd::simd<sycl::half, N>&>(v), offset);
}

// Multiply-accumulate of rows 0 .. R - 1 of a row_group: for each row r and
// column c one chain of 64 updates in ascending j,
//   partial_sums[16 r + c] = (...((0 + w0 x0) + w1 x1) + ...) + w63 x63,
// with wj = weight_tile[16 j + c] and xj = input_rows[64 r + j]. The R chains
// are independent; stepping them together lets their additions overlap.
template <int R>
inline void multiply_accumulate(sycl::ext::intel::esimd::simd<sycl::half, 64>& partial_sums,
                                const sycl::ext::intel::esimd::simd<sycl::half, 1024>& weight_tile,
                                const sycl::ext::intel::esimd::simd<sycl::half, 512>& input_rows) {
  using sycl::ext::intel::esimd::simd;
  simd<sycl::half, 16> acc[R];
  for (int r = 0; r < R; ++r) acc[r] = sycl::half(0.0f);
  for (int j = 0; j < 64; ++j) {
    const simd<sycl::half, 16>& w = lanes<16>(weight_tile, 16 * j);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] += w * input_rows[64 * r + j];
  }
  for (int r = 0; r < R; ++r) lanes<16>(partial_sums, 16 * r) = acc[r];
}

}  // namespace vantrel::k4096

template <typename T>
SYCL_ESIMD_FUNCTION inline void gemmCommonDim4096Fp16V0(const uint8_t* weights, const uint8_t* input, uint8_t* out,
                                                        int M, sycl::nd_item<2>& item) {
  namespace esimd = sycl::ext::intel::esimd;
  using esimd::simd;
  using sycl::half;
  using sycl::ext::intel::experimental::esimd::cache_hint;
  using namespace vantrel::k4096;

  esimd::slm_init<kSlmBytes>();

  // ---------------------------------------------------------------- coordinates
  const uint32_t lid = static_cast<uint32_t>(item.get_local_linear_id());
  const uint32_t gN = static_cast<uint32_t>(item.get_group(0));
  const uint32_t gM = static_cast<uint32_t>(item.get_group(1));
  const uint32_t n_padded = 16u * static_cast<uint32_t>(item.get_group_range(0));
  const uint32_t output_step = 4u * n_padded;
  const uint32_t rows = static_cast<uint32_t>(M);
  const uint32_t first_row = 128u * gM;
  const simd<uint32_t, 4> baseOffsetInc4(0u, 1u);
  simd<uint32_t, 4> row_indices = baseOffsetInc4 + first_row;
  const bool last_block = static_cast<uint64_t>(item.get_group_range(1)) - 1 == static_cast<uint64_t>(gM);
  const uint32_t row_group_count = last_block ? (rows - first_row + 3u) >> 2 : 32u;
  // Element index in `out` of this work-item's next output row (work-items 0..3 store).
  uint32_t output_offset = 16u * gN + (first_row + lid) * n_padded;
  const uint32_t tile_offset = kColumnBlockBytes * gN + kTileBytes * lid;

  // ---------------------------------------------------------------- weight_tile
  // Element 16 j + c: the weight of k = 64 lid + j for column 16 gN + c.
  simd<half, 1024> weight_tile;
  for (int i = 0; i < 8; ++i)
    lanes<128>(weight_tile, 128 * i) = vantrel::load_as_half<T, 128, cache_hint::uncached, cache_hint::uncached>(
        element_at<T>(weights, static_cast<uint64_t>(tile_offset) + 256u * i));

  // ---------------------------------------------------------------- row_group loop
  // Elements 64 r .. 64 r + 63: this work-item's 64 values of row row_indices[r].
  simd<half, 512> input_rows(half(0.0f));
  auto load_row_group = [&] {
    for (int r = 0; r < 4; ++r) {
      if (!(row_indices[r] < rows)) continue;  // rows at or past M are never read
      const uint32_t offset = row_indices[r] * kRowBytes + lid * kRowPartBytes;
      lanes<64>(input_rows, 64 * r) =
          vantrel::load_as_half<T, 64, cache_hint::cached, cache_hint::cached>(element_at<T>(input, offset));
    }
  };
  load_row_group();

  simd<half, 64> partial_sums;
  for (uint32_t s = 0; s < row_group_count; ++s) {
    // Multiply-accumulate. The rows below M are a prefix of the row_group (its
    // rows are consecutive); a row at or past M is never reduced or stored, so
    // its chain is left out and its partial sums stay zero.
    partial_sums = half(0.0f);
    int live_rows = 0;
    for (int r = 0; r < 4; ++r) live_rows += row_indices[r] < rows;
    switch (live_rows) {
      case 4: multiply_accumulate<4>(partial_sums, weight_tile, input_rows); break;
      case 3: multiply_accumulate<3>(partial_sums, weight_tile, input_rows); break;
      case 2: multiply_accumulate<2>(partial_sums, weight_tile, input_rows); break;
      case 1: multiply_accumulate<1>(partial_sums, weight_tile, input_rows); break;
      default: break;
    }

    // Exchange: row r's partial result of work-item w at byte 2048 r + 32 w.
    for (int r = 0; r < 4; ++r)
      esimd::slm_block_store<half, 16>(kRowSlmBytes * r + 32u * lid, lanes<16>(partial_sums, 16 * r));
    esimd::barrier();

    // Work-item r < 4 reduces row r of the group when that row is below M:
    // ((E0 + O0) + (E1 + O1)), E/O the even/odd work-items of each half, each
    // summed left to right.
    if (lid < 4 && row_indices[lid] < rows) {
      simd<half, 32>& head = lanes<32>(input_rows, 0);
      for (int i = 0; i < 4; ++i)
        lanes<128>(input_rows, 128 * i) = esimd::slm_block_load<half, 128>(kRowSlmBytes * lid + 256u * i);
      for (int i = 1; i < 16; ++i) head += lanes<32>(input_rows, 32 * i);
      lanes<16>(partial_sums, 0) = lanes<16>(input_rows, 0) + lanes<16>(input_rows, 16);

      for (int i = 0; i < 4; ++i)
        lanes<128>(input_rows, 128 * i) = esimd::slm_block_load<half, 128>(kRowSlmBytes * lid + 1024u + 256u * i);
      for (int i = 1; i < 16; ++i) head += lanes<32>(input_rows, 32 * i);
      lanes<16>(input_rows, 0) = lanes<16>(input_rows, 0) + lanes<16>(input_rows, 16);

      lanes<16>(partial_sums, 0) = lanes<16>(partial_sums, 0) + lanes<16>(input_rows, 0);
      vantrel::store_from_half<T, 16, cache_hint::write_back, cache_hint::write_back>(
          element_at<T>(out, static_cast<uint64_t>(output_offset) * 2u), lanes<16>(partial_sums, 0));
      output_offset += output_step;
    }
    row_indices += 4u;
    esimd::barrier();

    if (s != row_group_count - 1) load_row_group();
  }
}
