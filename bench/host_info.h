// Small helpers shared by the benchmarks and their tests: the CPU's name, the
// CPUs the process may run on, command-line numbers, and reproducible operands.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vantrel::bench {

// The CPU's model name, as /proc/cpuinfo gives it.
inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

// The CPUs this process may run on (its affinity mask, which taskset or a
// container narrows): the threads the kernels' work-group pool runs at most,
// and so the default thread count of the tools.
inline unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A whole number from low to high written in full ("8", not "8x" or ""), or false.
inline bool parse_count(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// n values drawn uniformly from [-scale, scale] by a generator seeded with seed.
template <typename T>
inline std::vector<T> values(size_t n, uint32_t seed, float scale) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<T> v(n);
  for (T& e : v) e = T(dist(gen));
  return v;
}

}  // namespace vantrel::bench
