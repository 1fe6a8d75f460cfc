// The machine's memory-read bandwidth: T threads each sum their share of a
// buffer far larger than the caches with wide vector loads, and the fastest
// pass gives bytes per second. The kernels' benchmarks compare against it as
// a ceiling: on a shared machine others can only slow a pass down, so the
// fastest is the nearest to what the memory can deliver.
//
// Usage: read_bandwidth [threads] [MiB] [passes]    (see usage() below)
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

#include "bench/host_info.h"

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

void usage(FILE* to) {
  std::fprintf(to,
               "usage: read_bandwidth [threads] [MiB] [passes]\n\n"
               "The machine's memory-read bandwidth: `threads` threads each sum their share of a buffer of\n"
               "`MiB` MiB (far larger than the caches) with wide vector loads; prints the fastest of `passes`\n"
               "timed passes in GB/s (1e9 bytes per second).\n\n"
               "  threads   1 to 4096 (default: the CPUs this process may run on, %u here)\n"
               "  MiB       buffer size, 1 to 1048576 (default 512)\n"
               "  passes    timed passes after one untimed one, 1 to 1000 (default 9)\n"
               "  -h, --help  print this text and exit\n",
               vantrel::bench::allowed_cpus());
}

[[noreturn]] void refuse(const char* what, const char* text) {
  std::fprintf(stderr, "read_bandwidth: invalid %s: '%s'\n\n", what, text);
  usage(stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
  if (argc > 4) refuse("argument", argv[4]);
  long threads_arg = vantrel::bench::allowed_cpus(), mib_arg = 512, passes_arg = 9;
  if (argc > 1 && !vantrel::bench::parse_count(argv[1], 1, 4096, threads_arg)) refuse("thread count", argv[1]);
  if (argc > 2 && !vantrel::bench::parse_count(argv[2], 1, 1 << 20, mib_arg)) refuse("size in MiB", argv[2]);
  if (argc > 3 && !vantrel::bench::parse_count(argv[3], 1, 1000, passes_arg)) refuse("pass count", argv[3]);
  const unsigned threads = static_cast<unsigned>(threads_arg);
  const size_t mib = static_cast<size_t>(mib_arg);
  const int passes = static_cast<int>(passes_arg);
  const size_t n = mib * (1u << 20) / sizeof(float);
  // Backed by 2 MiB pages where the system allows, as the kernels' device
  // memory is: the figure is then the memory's, not the page walker's.
  void* mem = nullptr;
  if (posix_memalign(&mem, 2u << 20, n * sizeof(float)) != 0) {
    std::fprintf(stderr, "read_bandwidth: cannot allocate %zu MiB\n", mib);
    return 1;
  }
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
  std::printf("%.2f\n", *std::max_element(gbs.begin(), gbs.end()) + 0.0 * sums[0]);
  std::free(buf);
  return 0;
}
