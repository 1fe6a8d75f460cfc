// Each kernel's arithmetic ceiling on this machine (arith_ceiling.h): the
// kernel's exact arithmetic as a plain loop over all threads, operands in
// cache, in GB/s of the operands the kernel reads (weights for forward, k and
// v for sdp_forward).
//
// Where binary16 arithmetic goes through single precision, each kernel is
// timed with both exact roundings (in place and by conversion) and the faster
// counts.
//
// Usage: arith_ceiling [threads] [trials] [kernel]
//        arith_ceiling --serve threads kernel        (see usage() below)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/arith_ceiling.h"
#include "bench/host_info.h"

namespace {

using namespace vantrel::ceiling;
using vantrel::bench::cpu_model;
using vantrel::bench::fastest_rate;
using vantrel::bench::serve_passes;
using vantrel::bench::team;
using vantrel::bench::timed_groups;
using vantrel::bench::values;

// How a kernel is measured: `trials` timed runs of at least 50 ms each, the
// fastest printed (the tool run alone), or one run per request line on stdin
// (--serve), each printed, so that a benchmark can interleave the runs with
// its kernel's calls and take the fastest of the same stretch of time.
struct mode {
  unsigned threads;
  int trials;
  bool serve;
};

// The length of a run: at least 50 ms when the tool runs alone, so that
// starting it is nothing; at least 5 ms when served between a kernel's calls
// (which take about that long), long enough that waking the threads is
// nothing and short enough to find the quiet moments that the kernel's calls
// find too.
constexpr double alone_run_seconds = 0.05;
constexpr double served_run_seconds = 0.005;

// One form of a kernel's loop, timed on the team: a run goes over every group
// `repeats` times, with the repeat count set from the faster of two timings,
// lest one slowed timing leave every run too short.
struct form_runs {
  const char* form;
  std::function<double()> seconds;  // of one run
  double bytes;                     // what the kernel reads in one run
};

template <typename Kernel>
form_runs runs_of(team& crew, const Kernel& kernel, const char* form, double least) {
  auto state = std::make_shared<std::pair<Kernel, int>>(kernel, 1);
  auto seconds = [state, &crew] {
    const Kernel& k = state->first;
    return timed_groups(crew, k.groups(), state->second, [&](size_t g) { k.group(g); });
  };
  while (std::min(seconds(), seconds()) < least && state->second < (1 << 20)) state->second *= 2;
  return {form, seconds, double(kernel.bytes()) * state->second};
}

// Measures a kernel in every exact form of binary16 arithmetic this build's
// path has; the fastest form counts. Prints "<kernel> <GB/s> <form>" once
// (alone), or "<GB/s> <form>" for each request (served).
template <template <typename> class Kernel, typename... Args>
void measure(const char* name, const mode& m, Args... args) {
  team crew(m.threads);
  const double least = m.serve ? served_run_seconds : alone_run_seconds;
  std::vector<form_runs> forms;
  auto add_form = [&](auto h) {
    using H = decltype(h);
    forms.push_back(runs_of(crew, Kernel<H>{args...}, H::name, least));
  };
  std::apply([&](auto... h) { (add_form(h), ...); }, h16_forms{});
  // The float attention kernel has no binary16 arithmetic: one form is timed as any other.
  const bool single = std::string(name) == "sdp_float";
  auto best = [&](int runs) {
    double top = 0;
    const char* form = "";
    for (const form_runs& f : forms) {
      const double r = fastest_rate(f.bytes / 1e9, runs, f.seconds);
      if (r > top) {
        top = r;
        form = single ? "single precision" : f.form;
      }
    }
    return std::make_pair(top, form);
  };
  if (!m.serve) {
    const auto [gbs, form] = best(m.trials);
    std::printf("%s\t%.2f\t%s\n", name, gbs, form);
    return;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  serve_passes(stdin, stdout, [&](FILE* out) {
    const auto [gbs, form] = best(1);
    std::fprintf(out, "%.3f\t%s\n", gbs, form);
  });
}

template <typename H>
using sdp_half = sdp<half, H>;
template <typename H>
using sdp_float = sdp<float, H>;

constexpr const char* kernel_names[] = {"k4096_m1",       "k4096_m8",      "k11008_m1", "k11008_m8",
                                        "sdp_half_short", "sdp_half_long", "sdp_float"};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: arith_ceiling [threads] [trials] [kernel]\n"
               "       arith_ceiling --serve threads kernel\n\n"
               "The arithmetic ceiling of each vantrel kernel on this machine: the kernel's exact arithmetic\n"
               "(the same chains of separately rounded binary16 operations, in the lane form of this build's\n"
               "binary16 path) as a plain loop over `threads` threads, which take the work-groups one at a time\n"
               "as the kernels' pool hands them out, with the operands in cache, in GB/s of the operands the\n"
               "kernel reads (weights for forward, k and v for sdp_forward).\n\n"
               "  threads   threads to run on, 1 to 4096 (default: the CPUs this process may run on, %u here)\n"
               "  trials    timed runs of each kernel, at least 50 ms each, 1 to 1000; the fastest counts\n"
               "            (default 5)\n"
               "  kernel    measure only this one:",
               vantrel::bench::allowed_cpus());
  for (const char* k : kernel_names) std::fprintf(to, " %s", k);
  std::fprintf(to,
               "\n  --serve   measure `kernel` one run (at least 5 ms) per line read on standard input, until\n"
               "            its end, so that a benchmark can interleave the runs with the kernel's own calls\n"
               "  -h, --help  print this text and exit\n\n"
               "Prints tab-separated lines: \"cpu <model>\", \"binary16 <path>\", then \"<kernel> <GB/s> <form>\"\n"
               "for each kernel, <form> naming the exact binary16 arithmetic that was fastest. With --serve,\n"
               "\"ready\" once the runs are set up, then \"<GB/s> <form>\" for each run, as soon as it is over.\n");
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
  const bool serve = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  const int first = serve ? 2 : 1;  // the first positional argument
  if (serve && argc != 4) refuse("argument list", argc > 4 ? argv[4] : "--serve");
  if (argc > 4) refuse("argument", argv[4]);
  long threads_arg = vantrel::bench::allowed_cpus(), trials_arg = 5;
  if (argc > first && !vantrel::bench::parse_count(argv[first], 1, 4096, threads_arg))
    refuse("thread count", argv[first]);
  if (!serve && argc > 2 && !vantrel::bench::parse_count(argv[2], 1, 1000, trials_arg)) refuse("trial count", argv[2]);
  const mode m{static_cast<unsigned>(threads_arg), static_cast<int>(trials_arg), serve};
  const unsigned threads = m.threads;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && std::none_of(std::begin(kernel_names), std::end(kernel_names),
                                    [&](const char* k) { return only == k; }))
    refuse("kernel", argv[3]);
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  std::printf("cpu\t%s\nbinary16\t%s\n", cpu_model().c_str(), binary16_path);
  std::fflush(stdout);

  // forward: weights of 128 columns (1 MiB) per thread, which stay in the
  // caches whichever thread takes a group.
  for (uint32_t M : {1u, 8u}) {
    if (!wanted(M == 1 ? "k4096_m1" : "k4096_m8")) continue;
    const uint32_t N = 128 * threads;
    const auto w = values<half>(size_t(N) * 4096, 1, 0.05f), x = values<half>(size_t(M) * 4096, 2, 1.0f);
    std::vector<half> out(size_t(M) * N);
    measure<k4096>(M == 1 ? "k4096_m1" : "k4096_m8", m, w.data(), x.data(), out.data(), M, N);
  }
  for (uint32_t M : {1u, 8u}) {
    if (!wanted(M == 1 ? "k11008_m1" : "k11008_m8")) continue;
    const uint32_t N = 16 * threads;
    const auto w = values<half>(size_t(N) * 11008, 3, 0.05f), x = values<half>(size_t(M) * 11008, 4, 1.0f);
    std::vector<half> out(size_t(M) * N);
    measure<k11008>(M == 1 ? "k11008_m1" : "k11008_m8", m, w.data(), x.data(), out.data(), M, N);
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
      measure<sdp_half>(name, m, q.data(), k.data(), v.data(), out.data(), bsz, L);
    else
      measure<sdp_float>(name, m, q.data(), k.data(), v.data(), out.data(), bsz, L);
  };
  attention("sdp_half_short", half(0.0f), 128);
  attention("sdp_half_long", half(0.0f), 512);
  attention("sdp_float", 0.0f, 256);
  return 0;
}
