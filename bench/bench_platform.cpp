// The overheads every kernel pays on the host platform: barrier cost per
// work-item, binary16 lane throughput of one core, the latency from
// submission to completion of an empty kernel, and what a work-item costs
// around its arithmetic on one thread; then the binary16 lane arithmetic of
// each form this build has, as latency on a dependent chain and as lanes per
// second of independent work (the rows' labels say what each form is; the
// first word names the binary16 path: native, converted or f16c). Figures
// with a target say whether they met it.
//
// Usage: bench_platform [--quick]    (see usage() below)
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_info.h"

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
// `threads` is the pool size asked for; the pool runs at most one thread per
// CPU the process may run on, and the count that runs is what divides.
double barrier_ns(int& threads, bool quick) {
  sycl_host::set_execution_options({threads, sycl_host::resume_order::in_order, 0});
  threads = sycl_host::pool_threads(sycl_host::get_execution_options());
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

// ---------------------------------------------------------------- per-work-item cost
// One thread, 64 work-items a group as in the K = 4096 linear kernel: what a
// work-item costs to start, to load its 2 KiB tile into a simd vector the way
// that kernel does (eight 256-byte block loads), and to pass two barriers; the
// tiles come from cache (a set of groups' tiles that fits in L2, read again
// and again) or from memory (a buffer far beyond the last-level cache). The
// ceiling is a plain loop copying the same tiles from cache.

constexpr size_t kTile = 2048;
constexpr size_t kGroupTiles = 64;

template <bool Load, int Barriers>
struct tile_kernel {
  const sycl::half* tiles;
  size_t wrap;  // groups of distinct tiles; later groups read them again
  void operator()(sycl::nd_item<2> item) const {
    namespace x = sycl::ext::intel::experimental::esimd;
    if constexpr (Load) {
      const size_t tile = (item.get_group(0) % wrap) * kGroupTiles + item.get_local_id(0);
      const sycl::half* p = tiles + tile * (kTile / 2);
      esimd::simd<sycl::half, 1024> t;
      for (int i = 0; i < 8; ++i)
        t.select<128, 1>(128 * i).bit_cast_view<sycl::half>() =
            x::lsc_block_load<sycl::half, 128, x::lsc_data_size::default_size, x::cache_hint::uncached,
                              x::cache_hint::uncached>(p + 128 * i);
      asm volatile("" : : "r"(t.data()) : "memory");
    }
    for (int i = 0; i < Barriers; ++i) esimd::barrier();
  }
};

struct tile_source {
  sycl::queue* q;
  sycl::half* tiles;
  size_t groups;  // distinct groups of tiles in the buffer
};

tile_source make_tiles(sycl::queue& q, size_t bytes) {
  const size_t groups = std::max<size_t>(1, bytes / (kTile * kGroupTiles));
  auto* p = sycl::malloc_device<sycl::half>(groups * kGroupTiles * kTile / 2, q);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(static_cast<void*>(p), 0x3c, groups * kGroupTiles * kTile);
  return {&q, p, groups};
}

// ns per work-item of the kernel over `groups` groups (best of `reps` runs).
template <typename Kernel>
double per_item_ns(sycl::queue& q, Kernel k, size_t groups, int reps) {
  double best = 1e30;
  for (int r = 0; r < reps + 1; ++r) {
    const auto t0 = clock_type::now();
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<2>({kGroupTiles * groups, 1}, {kGroupTiles, 1}), k); })
        .wait();
    const double s = seconds_since(t0);
    if (r > 0) best = std::min(best, s);
  }
  return best * 1e9 / static_cast<double>(kGroupTiles * groups);
}

// ns per tile of a plain copy of the same tiles into one 2 KiB buffer, or
// into one of 64 (as the work-items of a group each keep their own).
double plain_copy_ns(const tile_source& src, size_t tiles, int reps, size_t buffers) {
  std::vector<sycl::half> dst_storage(buffers * (kTile / 2) + 32);
  sycl::half* const dst = reinterpret_cast<sycl::half*>((reinterpret_cast<uintptr_t>(dst_storage.data()) + 63) & ~uintptr_t(63));
  double best = 1e30;
  const size_t distinct = src.groups * kGroupTiles;
  for (int r = 0; r < reps + 1; ++r) {
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < tiles; ++i) {
      sycl::half* d = dst + (i % buffers) * (kTile / 2);
      std::memcpy(static_cast<void*>(d), src.tiles + (i % distinct) * (kTile / 2), kTile);
      asm volatile("" : : "r"(d) : "memory");
    }
    const double s = seconds_since(t0);
    if (r > 0) best = std::min(best, s);
  }
  return best * 1e9 / static_cast<double>(tiles);
}

struct work_item_costs {
  double start = 0, two_barriers = 0, tile_cache = 0, tile_barriers_cache = 0, tile_barriers_memory = 0, copy = 0,
         copy_64 = 0;
};

work_item_costs work_item_cost(bool quick) {
  sycl_host::set_execution_options({1, sycl_host::resume_order::in_order, 0});
  sycl::queue q;
  const int reps = quick ? 3 : 9;
  const size_t groups = quick ? 512 : 4096;
  const tile_source cached = make_tiles(q, 512u << 10);
  const tile_source memory = make_tiles(q, (quick ? 256u : 1024u) << 20);
  work_item_costs c;
  c.start = per_item_ns(q, tile_kernel<false, 0>{cached.tiles, cached.groups}, groups, reps);
  c.two_barriers = per_item_ns(q, tile_kernel<false, 2>{cached.tiles, cached.groups}, groups, reps);
  c.tile_cache = per_item_ns(q, tile_kernel<true, 0>{cached.tiles, cached.groups}, groups, reps);
  c.tile_barriers_cache = per_item_ns(q, tile_kernel<true, 2>{cached.tiles, cached.groups}, groups, reps);
  c.tile_barriers_memory =
      per_item_ns(q, tile_kernel<true, 2>{memory.tiles, memory.groups}, memory.groups, quick ? 1 : 3);
  c.copy = plain_copy_ns(cached, groups * kGroupTiles, reps, 1);
  c.copy_64 = plain_copy_ns(cached, groups * kGroupTiles, reps, kGroupTiles);
  sycl::free(memory.tiles, q);
  sycl::free(cached.tiles, q);
  sycl_host::set_execution_options({});
  return c;
}

// ---------------------------------------------------------------- binary16 lane paths

using sycl::half;
namespace ed = esimd::detail;
using vantrel::bench::cpu_model;

#if defined(VANTREL_CONVERTED_BINARY16_LANES)
template <typename Op>
void converted_before(const half* a, const half* b, half* r, int n, Op op) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = ed::widen16(a + i), y = ed::widen16(b + i);
    ed::narrow16(r + i, op(x, y));
  }
  for (; i < n; ++i) r[i] = half(op(float(a[i]), float(b[i])));
}
#endif

// Lane functions of each path, inlined into the loops that time them.
#if defined(VANTREL_NATIVE_BINARY16_LANES)
struct native_path {
  static constexpr const char* name = "native: binary16 instructions (AVX512-FP16)";
  template <typename Op>
  static void run(const half* a, const half* b, half* r, int n, Op op) { ed::native_lanes(a, 1, b, 1, r, n, op); }
};
#endif
#if defined(VANTREL_CONVERTED_BINARY16_LANES)
struct converted_path {
  static constexpr const char* name = "converted: single precision, 16-lane runs and one partial run (AVX-512)";
  template <typename Op>
  static void run(const half* a, const half* b, half* r, int n, Op op) { ed::converted_lanes(a, 1, b, 1, r, n, op); }
};
struct converted_before_path {
  static constexpr const char* name = "converted, earlier form: 16-lane runs, any other lane converted alone";
  template <typename Op>
  static void run(const half* a, const half* b, half* r, int n, Op op) { converted_before(a, b, r, n, op); }
};
#endif
#if defined(VANTREL_F16C_BINARY16_LANES)
struct f16c_path {
  static constexpr const char* name = "f16c: single precision, 8-lane runs, other lanes one by one (AVX2, F16C)";
  template <typename Op>
  static void run(const half* a, const half* b, half* r, int n, Op op) { ed::f16c_lanes(a, 1, b, 1, r, n, op); }
};
#endif

// ns per operation of a chain in which each operation takes the previous
// result (n lanes each), through the path's lane function.
template <typename Path, typename Op>
double chain_ns(int n, bool mul, bool quick) {
  alignas(64) half acc[16], p[16];
  for (int i = 0; i < 16; ++i) {
    acc[i] = half(1.0f + i / 64.0f);
    p[i] = half(mul ? 1.0f : 0.0009765625f);
  }
  asm volatile("" : : "r"(acc), "r"(p) : "memory");  // values unknown to the compiler
  const long steps = quick ? 200'000 : 4'000'000;
  const auto t0 = clock_type::now();
  for (long s = 0; s < steps; ++s) Path::run(acc, p, acc, n, Op{});
  const double t = seconds_since(t0);
  volatile float sink = float(acc[0]);
  (void)sink;
  return t * 1e9 / static_cast<double>(steps);
}

// Lanes per second of independent work: r = a op b over 4096 lanes in cache,
// as operations of `width` lanes each.
template <typename Path, typename Op>
double lanes_per_second(bool quick, int width = 4096) {
  constexpr int n = 4096;
  std::vector<half> a(n), b(n), r(n);
  for (int i = 0; i < n; ++i) {
    a[i] = half(0.5f + i / 8192.0f);
    b[i] = half(0.999f);
  }
  const long passes = quick ? 2'000 : 40'000;
  const auto t0 = clock_type::now();
  for (long s = 0; s < passes; ++s) {
    for (int i = 0; i < n; i += width) Path::run(a.data() + i, b.data() + i, r.data() + i, width, Op{});
    asm volatile("" : : "r"(r.data()) : "memory");
  }
  return static_cast<double>(n) * static_cast<double>(passes) / seconds_since(t0);
}

// Widened forms: binary16 values kept in single precision between
// operations, each result rounded to binary16 precision in place
// (sycl::detail::round_to_binary16_ps), in vectors V of 16 (AVX-512) or 8
// (AVX2) float lanes; 16 lanes are 16 / width vectors side by side.
template <typename V>
constexpr int widths = sizeof(V) / sizeof(float);

template <typename V>
V splat(float x) {
  V v = {};
  for (int i = 0; i < widths<V>; ++i) v[i] = x;
  return v;
}

template <typename V>
double widened_chain_ns(bool mul, bool quick) {
  constexpr int k = 16 / widths<V>;
  V acc[k], p = splat<V>(mul ? 1.0f : 0.0009765625f);
  for (V& a : acc) a = splat<V>(1.0f);
  for (V& a : acc) asm volatile("" : "+v"(a));  // values unknown to the compiler
  asm volatile("" : "+v"(p));
  const long steps = quick ? 200'000 : 4'000'000;
  const auto t0 = clock_type::now();
  for (long s = 0; s < steps; ++s)
    for (V& a : acc) a = sycl::detail::round_to_binary16_ps(mul ? a * p : a + p);
  const double t = seconds_since(t0);
  volatile float sink = acc[0][0];
  (void)sink;
  return t * 1e9 / static_cast<double>(steps);
}

template <typename V>
double widened_lanes_per_second(bool mul, bool quick) {
  constexpr int n = 4096;
  std::vector<float> a(n), b(n), r(n);
  for (int i = 0; i < n; ++i) {
    a[i] = float(half(0.5f + i / 8192.0f));
    b[i] = float(half(0.999f));
  }
  const long passes = quick ? 2'000 : 40'000;
  const auto t0 = clock_type::now();
  for (long s = 0; s < passes; ++s) {
    for (int i = 0; i < n; i += widths<V>) {
      V x, y;
      std::memcpy(&x, &a[i], sizeof x);
      std::memcpy(&y, &b[i], sizeof y);
      const V z = sycl::detail::round_to_binary16_ps(mul ? x * y : x + y);
      std::memcpy(&r[i], &z, sizeof z);
    }
    asm volatile("" : : "r"(r.data()) : "memory");
  }
  return static_cast<double>(n) * static_cast<double>(passes) / seconds_since(t0);
}

template <typename V>
void widened_row(const char* name, bool quick) {
  std::printf("| %s | %.2f | %.2f | - | %.3g | %.3g | - |\n", name, widened_chain_ns<V>(false, quick),
              widened_chain_ns<V>(true, quick), widened_lanes_per_second<V>(false, quick),
              widened_lanes_per_second<V>(true, quick));
}

void lane_path_table(bool quick) {
  std::printf("\nbinary16 lane arithmetic, one core, %s; this build's path: %s\n\n", cpu_model().c_str(),
#if defined(VANTREL_NATIVE_BINARY16_LANES)
              "native"
#elif defined(VANTREL_CONVERTED_BINARY16_LANES)
              "converted"
#elif defined(VANTREL_F16C_BINARY16_LANES)
              "f16c"
#else
              "element by element"
#endif
  );
  std::printf("| path | add, dependent, ns (16 lanes) | multiply, dependent, ns (16 lanes) "
              "| add, dependent, ns (4 lanes) | add, lanes/s | multiply, lanes/s | add, lanes/s (4-lane operations) |\n"
              "|---|---:|---:|---:|---:|---:|---:|\n");
  auto row = [quick](auto path) {
    using P = decltype(path);
    std::printf("| %s | %.2f | %.2f | %.2f | %.3g | %.3g | %.3g |\n", P::name, chain_ns<P, ed::add_op>(16, false, quick),
                chain_ns<P, ed::mul_op>(16, true, quick), chain_ns<P, ed::add_op>(4, false, quick),
                lanes_per_second<P, ed::add_op>(quick), lanes_per_second<P, ed::mul_op>(quick),
                lanes_per_second<P, ed::add_op>(quick, 4));
  };
#if defined(VANTREL_NATIVE_BINARY16_LANES)
  row(native_path{});
#endif
#if defined(VANTREL_CONVERTED_BINARY16_LANES)
  row(converted_path{});
  row(converted_before_path{});
#endif
#if defined(VANTREL_F16C_BINARY16_LANES)
  row(f16c_path{});
#endif
#if defined(__AVX512F__)
  widened_row<__m512>("widened: single precision between operations, rounded in place, 16-lane vectors "
                      "(AVX-512; the converted path's ceiling loops)", quick);
#endif
#if defined(__AVX2__) && defined(__F16C__)
  widened_row<__m256>("widened, 8-lane vectors: the same with AVX2 (the f16c path's ceiling loops)", quick);
#endif
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: bench_platform [--quick]\n\n"
               "What every vantrel kernel pays on the host platform, as Markdown tables on stdout: barriers\n"
               "per work-item (one thread, then one per CPU this process may run on), binary16 lane\n"
               "throughput of one core, submission-to-completion latency of an empty kernel, what a\n"
               "work-item costs around its arithmetic, and the binary16 lane arithmetic of each form this\n"
               "build has. Figures with a target say \"met\" or \"MISSED\".\n\n"
               "  --quick     fewer repetitions: a few seconds instead of about a minute\n"
               "  -h, --help  print this text and exit\n");
}

// The target column: the target, and whether the figure met it.
std::string target(bool met, const char* goal) {
  return met ? std::string(goal) + ", met" : "**" + std::string(goal) + ", MISSED**";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--quick") != 0) {
      std::fprintf(stderr, "bench_platform: unknown argument '%s'\n\n", argv[i]);
      usage(stderr);
      return 2;
    }
    quick = true;
  }
  int one = 1, all = static_cast<int>(vantrel::bench::allowed_cpus());
  const double per_core = barrier_ns(one, quick);
  const double all_cores = barrier_ns(all, quick);
  const double lanes = half_lane_ops_per_second(quick);
  const double latency = empty_kernel_latency_us(quick);
  const work_item_costs wi = work_item_cost(quick);
  std::printf("| figure | value | target |\n|---|---|---|\n");
  std::printf("| barrier, ns per work-item (1 thread) | %.1f | %s |\n", per_core, target(per_core <= 50, "<= 50").c_str());
  std::printf("| barrier, ns per work-item per core (all %d threads) | %.1f | %s |\n", all, all_cores,
              target(all_cores <= 50, "<= 50").c_str());
  std::printf("| binary16 simd add/multiply lanes per second, one core | %.3g | %s |\n", lanes,
              target(lanes >= 2e9, ">= 2e9").c_str());
  std::printf("| empty kernel, submit to completion (median, us) | %.1f | %s |\n", latency,
              target(latency <= 20, "<= 20").c_str());
  std::printf("\nWhat a work-item costs on one thread, 64 work-items a group (ns per work-item):\n\n");
  std::printf("| work-item | ns |\n|---|---:|\n");
  std::printf("| starts and ends, nothing else | %.1f |\n", wi.start);
  std::printf("| passes two barriers | %.1f |\n", wi.two_barriers);
  std::printf("| loads its 2 KiB tile, from cache | %.1f |\n", wi.tile_cache);
  std::printf("| loads its tile and passes two barriers, from cache | %.1f |\n", wi.tile_barriers_cache);
  std::printf("| loads its tile and passes two barriers, from memory | %.1f |\n", wi.tile_barriers_memory);
  std::printf("| plain copy of the same 2 KiB from cache into one buffer (a C++ loop) | %.1f |\n", wi.copy);
  std::printf("| plain copy of the same 2 KiB from cache into one of 64 buffers | %.1f |\n", wi.copy_64);
  const double vs_copy = wi.tile_barriers_cache / wi.copy, vs_cache = wi.tile_barriers_memory / wi.tile_barriers_cache;
  std::printf("\n| ratio | value | target |\n|---|---:|---|\n");
  std::printf("| tile and two barriers against the plain copy into one buffer, from cache | %.2f | %s |\n", vs_copy,
              target(vs_copy <= 1.5, "<= 1.5").c_str());
  std::printf("| tile and two barriers against the plain copy into 64 buffers, from cache | %.2f | |\n",
              wi.tile_barriers_cache / wi.copy_64);
  std::printf("| tile and two barriers, from memory against from cache | %.2f | %s |\n", vs_cache,
              target(vs_cache <= 1.15, "<= 1.15").c_str());
  lane_path_table(quick);
  return 0;
}
