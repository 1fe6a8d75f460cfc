// Small helpers shared by the benchmarks and their tests: the CPU's name, and
// reproducible operands.
#pragma once

#include <cstddef>
#include <cstdint>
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
