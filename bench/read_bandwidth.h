// The machine's memory-read bandwidth as the benchmarks measure it: a team of
// threads sums a buffer far larger than the caches with wide vector loads,
// taking it a chunk at a time as each thread becomes free; the fastest pass
// gives bytes per second.
#pragma once

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/team.h"

namespace vantrel::bench {

// The sum of n floats at p (64-byte aligned), in as many independent vector
// sums as keep the loads coming.
inline float sum_range(const float* p, size_t n) {
#if defined(__AVX512F__)
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  float s = 0;
  for (float x : lanes) s += x;
#elif defined(__AVX__)
  // Without AVX-512 (the portable build) as wide as the CPU goes: a plain
  // loop would be one dependent scalar add per element (the build never
  // reassociates float sums), far below what memory delivers.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float x : lanes) s += x;
#else
  float s = 0;
  size_t i = 0;
#endif
  for (; i < n; ++i) s += p[i];
  return s;
}

// A buffer of `bytes` (rounded down to whole floats) that a team of
// `threads` threads reads, 1 MiB chunks handed out one at a time: a thread
// that shares its core with another process reads fewer of them, rather
// than holding up the pass with a fixed share.
class memory_reader {
 public:
  static constexpr size_t chunk_floats = (1u << 20) / sizeof(float);

  memory_reader(unsigned threads, size_t bytes) : crew_(threads), n_(bytes / sizeof(float)), sums_(threads) {
    // Backed by 2 MiB pages where the system allows, as the kernels' device
    // memory is: the figure is then the memory's, not the page walker's.
    void* mem = nullptr;
    if (n_ == 0 || posix_memalign(&mem, 2u << 20, n_ * sizeof(float)) != 0) return;
    madvise(mem, n_ * sizeof(float), MADV_HUGEPAGE);
    buf_ = static_cast<float*>(mem);
    // The team touches the pages first, as it will read them.
    each_chunk([&](unsigned, float* p, size_t n) { std::memset(p, 0, n * sizeof(float)); });
  }
  ~memory_reader() { std::free(buf_); }
  memory_reader(const memory_reader&) = delete;
  memory_reader& operator=(const memory_reader&) = delete;

  bool allocated() const { return buf_ != nullptr; }
  float* data() { return buf_; }
  size_t count() const { return n_; }
  uint64_t bytes() const { return n_ * sizeof(float); }

  // One pass over the whole buffer; its seconds.
  template <typename Clock = std::chrono::steady_clock>
  double pass_seconds() {
    std::fill(sums_.begin(), sums_.end(), padded_sum{});
    return each_chunk<Clock>([&](unsigned t, const float* p, size_t n) { sums_[t].value += sum_range(p, n); });
  }
  // What the last pass summed, so that no load of it can be left out.
  double sum() const {
    double s = 0;
    for (const padded_sum& p : sums_) s += p.value;
    return s;
  }

 private:
  struct alignas(64) padded_sum {
    double value = 0;
  };
  template <typename Clock = std::chrono::steady_clock, typename Fn>
  double each_chunk(const Fn& fn) {
    handout chunks((n_ + chunk_floats - 1) / chunk_floats);
    return crew_.timed<Clock>([&](unsigned t) {
      for (size_t c; chunks.take(c);) {
        const size_t begin = c * chunk_floats;
        fn(t, buf_ + begin, std::min(chunk_floats, n_ - begin));
      }
    });
  }

  team crew_;
  size_t n_;
  float* buf_ = nullptr;
  std::vector<padded_sum> sums_;
};

// GB/s (1e9 bytes per second) of the fastest of `passes` timed passes, after
// one untimed pass.
template <typename Clock = std::chrono::steady_clock>
double fastest_read_gbs(memory_reader& reader, int passes) {
  reader.pass_seconds<Clock>();
  return fastest_rate(double(reader.bytes()) / 1e9, passes, [&] { return reader.pass_seconds<Clock>(); });
}

}  // namespace vantrel::bench
