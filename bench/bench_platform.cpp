// The overheads every kernel pays on the host platform: barrier cost per
// work-item, binary16 lane throughput of one core, and the latency from
// submission to completion of an empty kernel.
//
// Usage: bench_platform [--quick]
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace esimd = sycl::ext::intel::esimd;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct barrier_kernel {
  int barriers;
  void operator()(sycl::nd_item<2>) const {
    for (int i = 0; i < barriers; ++i) esimd::barrier();
  }
};

struct empty_kernel {
  void operator()(sycl::nd_item<2>) const {}
};

// ns per work-item per barrier, on `threads` pool threads (per core when 1).
double barrier_ns(int threads, bool quick) {
  sycl_host::set_execution_options({threads, sycl_host::resume_order::in_order, 0});
  sycl::queue q;
  const size_t groups = 64 * static_cast<size_t>(threads);
  const int barriers = quick ? 50 : 400;
  auto run = [&] {
    q.submit([&](sycl::handler& h) {
       h.parallel_for(sycl::nd_range<2>({64 * groups, 1}, {64, 1}), barrier_kernel{barriers});
     }).wait();
  };
  run();  // warm the stacks
  const auto t0 = clock_type::now();
  run();
  const double s = seconds_since(t0);
  // Per core: total work-item barriers divided over the threads that ran them.
  return s * 1e9 * threads / (64.0 * groups * barriers);
}

// binary16 multiply + add lanes per second on one core, through the simd type.
double half_lane_ops_per_second(bool quick) {
  using sycl::half;
  esimd::simd<half, 64> x(half(0.5f), half(0.001f)), w(half(0.999f)), acc(half(0.0f));
  const long iters = quick ? 2'000'000 : 20'000'000;
  const auto t0 = clock_type::now();
  for (long i = 0; i < iters; ++i) {
    acc += x * w;  // 64 multiplies, 64 adds, each rounded to binary16
    asm volatile("" : : "r"(acc.data()) : "memory");
  }
  const double s = seconds_since(t0);
  volatile float sink = float(acc[0]);
  (void)sink;
  return 2.0 * 64.0 * static_cast<double>(iters) / s;
}

// Median submit-to-completion latency of an empty single-work-item kernel.
double empty_kernel_latency_us(bool quick) {
  sycl_host::set_execution_options({});
  sycl::queue q;
  const int n = quick ? 200 : 2000;
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n + 20; ++i) {
    const auto t0 = clock_type::now();
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<2>({1, 1}, {1, 1}), empty_kernel{}); }).wait();
    if (i >= 20) us.push_back(seconds_since(t0) * 1e6);
  }
  std::nth_element(us.begin(), us.begin() + n / 2, us.end());
  return us[n / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const double per_core = barrier_ns(1, quick);
  const double all_cores = barrier_ns(0 + static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), quick);
  const double lanes = half_lane_ops_per_second(quick);
  const double latency = empty_kernel_latency_us(quick);
  std::printf("| figure | value | target |\n|---|---|---|\n");
  std::printf("| barrier, ns per work-item (1 thread) | %.1f | <= 50 |\n", per_core);
  std::printf("| barrier, ns per work-item per core (all %u threads) | %.1f | <= 50 |\n",
              std::thread::hardware_concurrency(), all_cores);
  std::printf("| binary16 simd add/multiply lanes per second, one core | %.3g | >= 2e9 |\n", lanes);
  std::printf("| empty kernel, submit to completion (median, us) | %.1f | <= 20 |\n", latency);
  return 0;
}
