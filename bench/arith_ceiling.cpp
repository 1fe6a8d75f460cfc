// Each kernel's arithmetic ceiling on this machine (arith_ceiling.h): the
// kernel's exact arithmetic as a plain loop over all threads, operands in
// cache, in GB/s of the operands the kernel reads (weights for forward, k and
// v for sdp_forward).
//
// Where binary16 arithmetic goes through single precision, each kernel is
// timed with both exact roundings (in place and by conversion) and the faster
// counts.
//
// Usage: arith_ceiling [threads] [trials] [kernel]   (see usage() below)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/arith_ceiling.h"
#include "bench/host_info.h"

namespace {

using namespace vantrel::ceiling;
using vantrel::bench::cpu_model;
using vantrel::bench::values;

// Best GB/s of `trials` timed runs of every group, each run repeated over the
// groups long enough (at least 50 ms once warm) to dwarf starting the threads.
// A ceiling is what the machine can do: on a shared machine a run can only be
// slowed by others (peers' threads still spinning after their own work, say),
// so the fastest run counts, and the length of a run is set from the faster of
// two timings, lest one slowed timing leave every run too short.
template <typename Kernel>
double gbs(const Kernel& kernel, unsigned threads, int trials) {
  auto body = [&](size_t g) { kernel.group(g); };
  using clock = std::chrono::steady_clock;
  auto timed = [&](int passes) {
    const auto t0 = clock::now();
    run_groups(kernel.groups(), threads, passes, body);
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  int passes = 1;
  while (std::min(timed(passes), timed(passes)) < 0.05 && passes < (1 << 20)) passes *= 2;
  double top = 0;
  for (int i = 0; i < trials; ++i) top = std::max(top, double(kernel.bytes()) * passes / timed(passes) / 1e9);
  return top;
}

// The fastest form of binary16 arithmetic for a kernel: "<GB/s>\t<form>".
template <template <typename> class Kernel, typename... Args>
void best(const char* name, unsigned threads, int trials, Args... args) {
  double top = 0;
  const char* form = "";
  std::apply(
      [&](auto... forms) {
        auto one = [&](auto h) {
          using H = decltype(h);
          const double r = gbs(Kernel<H>{args...}, threads, trials);
          if (r > top) {
            top = r;
            form = H::name;
          }
        };
        (one(forms), ...);
      },
      h16_forms{});
  // The float attention kernel has no binary16 arithmetic: one form is timed as any other.
  std::printf("%s\t%.2f\t%s\n", name, top, std::string(name) == "sdp_float" ? "single precision" : form);
}

template <typename H>
using sdp_half = sdp<half, H>;
template <typename H>
using sdp_float = sdp<float, H>;

constexpr const char* kernel_names[] = {"k4096_m1",       "k4096_m8",      "k11008_m1", "k11008_m8",
                                        "sdp_half_short", "sdp_half_long", "sdp_float"};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: arith_ceiling [threads] [trials] [kernel]\n\n"
               "The arithmetic ceiling of each vantrel kernel on this machine: the kernel's exact arithmetic\n"
               "(the same chains of separately rounded binary16 operations, in the lane form of this build's\n"
               "binary16 path) as a plain loop over `threads` threads with the operands in cache, in GB/s of\n"
               "the operands the kernel reads (weights for forward, k and v for sdp_forward).\n\n"
               "  threads   threads to run on, 1 to 4096 (default: the CPUs this process may run on, %u here)\n"
               "  trials    timed runs of each kernel, 1 to 1000; the fastest counts (default 5)\n"
               "  kernel    measure only this one:",
               vantrel::bench::allowed_cpus());
  for (const char* k : kernel_names) std::fprintf(to, " %s", k);
  std::fprintf(to,
               "\n  -h, --help  print this text and exit\n\n"
               "Prints tab-separated lines: \"cpu <model>\", \"binary16 <path>\", then \"<kernel> <GB/s> <form>\"\n"
               "for each kernel, <form> naming the exact binary16 arithmetic that was fastest.\n");
}

[[noreturn]] void refuse(const char* what, const char* text) {
  std::fprintf(stderr, "arith_ceiling: invalid %s: '%s'\n\n", what, text);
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
  long threads_arg = vantrel::bench::allowed_cpus(), trials_arg = 5;
  if (argc > 1 && !vantrel::bench::parse_count(argv[1], 1, 4096, threads_arg)) refuse("thread count", argv[1]);
  if (argc > 2 && !vantrel::bench::parse_count(argv[2], 1, 1000, trials_arg)) refuse("trial count", argv[2]);
  const unsigned threads = static_cast<unsigned>(threads_arg);
  const int trials = static_cast<int>(trials_arg);
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && std::none_of(std::begin(kernel_names), std::end(kernel_names),
                                    [&](const char* k) { return only == k; }))
    refuse("kernel", argv[3]);
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  std::printf("cpu\t%s\nbinary16\t%s\n", cpu_model().c_str(), binary16_path);

  // forward: a few column blocks per thread, so that each thread's weights
  // stay in its own cache.
  for (uint32_t M : {1u, 8u}) {
    if (!wanted(M == 1 ? "k4096_m1" : "k4096_m8")) continue;
    const uint32_t N = 128 * threads;
    const auto w = values<half>(size_t(N) * 4096, 1, 0.05f), x = values<half>(size_t(M) * 4096, 2, 1.0f);
    std::vector<half> out(size_t(M) * N);
    best<k4096>(M == 1 ? "k4096_m1" : "k4096_m8", threads, trials, w.data(), x.data(), out.data(), M, N);
  }
  for (uint32_t M : {1u, 8u}) {
    if (!wanted(M == 1 ? "k11008_m1" : "k11008_m8")) continue;
    const uint32_t N = 16 * threads;
    const auto w = values<half>(size_t(N) * 11008, 3, 0.05f), x = values<half>(size_t(M) * 11008, 4, 1.0f);
    std::vector<half> out(size_t(M) * N);
    best<k11008>(M == 1 ? "k11008_m1" : "k11008_m8", threads, trials, w.data(), x.data(), out.data(), M, N);
  }
  // sdp_forward: one batch row of 32 heads, caches that stay in cache.
  auto attention = [&](const char* name, auto zero, uint32_t L) {
    using T = decltype(zero);
    if (!wanted(name)) return;
    const size_t cache = size_t(32) * L * 128;
    const auto q = values<T>(32 * 128, 5, 1.0f), k = values<T>(cache, 6, 1.0f), v = values<T>(cache, 7, 1.0f);
    std::vector<T> out(32 * 128);
    const uint32_t bsz = 1;
    if constexpr (std::is_same_v<T, half>)
      best<sdp_half>(name, threads, trials, q.data(), k.data(), v.data(), out.data(), bsz, L);
    else
      best<sdp_float>(name, threads, trials, q.data(), k.data(), v.data(), out.data(), bsz, L);
  };
  attention("sdp_half_short", half(0.0f), 128);
  attention("sdp_half_long", half(0.0f), 512);
  attention("sdp_float", 0.0f, 256);
  return 0;
}
