// The machine's memory-read bandwidth: T threads each sum their share of a
// buffer far larger than the caches with wide vector loads, and the median
// pass gives bytes per second. The kernels' benchmarks compare against it.
//
// Usage: read_bandwidth [threads] [MiB] [passes]    prints GB/s (1e9 bytes/s)
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

float sum_range(const float* p, size_t n) {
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
#else
  float s = 0;
  size_t i = 0;
#endif
  for (; i < n; ++i) s += p[i];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 512;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 9;
  const size_t n = mib * (1u << 20) / sizeof(float);
  // Backed by 2 MiB pages where the system allows, as the kernels' device
  // memory is: the figure is then the memory's, not the page walker's.
  void* mem = nullptr;
  if (posix_memalign(&mem, 2u << 20, n * sizeof(float)) != 0 || threads == 0) return 1;
  madvise(mem, n * sizeof(float), MADV_HUGEPAGE);
  float* buf = static_cast<float*>(mem);

  const size_t chunk = (n / threads) / 64 * 64;
  std::vector<float> sums(threads);
  auto pass = [&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const size_t begin = t * chunk;
        const size_t end = t + 1 == threads ? n : begin + chunk;
        sums[t] = sum_range(buf + begin, end - begin);
      });
    for (auto& th : pool) th.join();
  };
  // Each thread first touches its own share, so the pages sit where it reads them.
  {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const size_t begin = t * chunk;
        const size_t end = t + 1 == threads ? n : begin + chunk;
        std::memset(buf + begin, 0, (end - begin) * sizeof(float));
      });
    for (auto& th : pool) th.join();
  }
  pass();
  std::vector<double> gbs;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gbs.push_back(static_cast<double>(n * sizeof(float)) / s / 1e9);
  }
  std::nth_element(gbs.begin(), gbs.begin() + passes / 2, gbs.end());
  std::printf("%.2f\n", gbs[passes / 2] + 0.0 * sums[0]);
  std::free(buf);
  return 0;
}
