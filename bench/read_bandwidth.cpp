// The machine's memory-read bandwidth (read_bandwidth.h): T threads sum a
// buffer far larger than the caches with wide vector loads, and the fastest
// pass gives bytes per second. The kernels' benchmarks compare against it as
// a ceiling: on a shared machine others can only slow a pass down, so the
// fastest is the nearest to what the memory can deliver.
//
// Usage: read_bandwidth [threads] [MiB] [passes]
//        read_bandwidth --serve threads MiB        (see usage() below)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/host_info.h"
#include "bench/read_bandwidth.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: read_bandwidth [threads] [MiB] [passes]\n"
               "       read_bandwidth --serve threads MiB\n\n"
               "The machine's memory-read bandwidth: `threads` threads sum a buffer of `MiB` MiB (far larger\n"
               "than the caches) with wide vector loads, each taking the next 1 MiB chunk as it becomes free;\n"
               "prints the fastest of `passes` timed passes in GB/s (1e9 bytes per second).\n\n"
               "  threads   1 to 4096 (default: the CPUs this process may run on, %u here)\n"
               "  MiB       buffer size, 1 to 1048576 (default 512)\n"
               "  passes    timed passes after one untimed one, 1 to 1000 (default 9)\n"
               "  --serve   after one untimed pass, \"ready\", then one timed pass per line read on standard\n"
               "            input, until its end, each printed in GB/s as soon as it is over, so that a\n"
               "            benchmark can interleave the passes with a kernel's calls\n"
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
  const bool serve = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  const int first = serve ? 2 : 1;  // the first positional argument
  if (serve && argc != 4) refuse("argument list", argc > 4 ? argv[4] : "--serve");
  if (argc > 4) refuse("argument", argv[4]);
  long threads_arg = vantrel::bench::allowed_cpus(), mib_arg = 512, passes_arg = 9;
  if (argc > first && !vantrel::bench::parse_count(argv[first], 1, 4096, threads_arg))
    refuse("thread count", argv[first]);
  if (argc > first + 1 && !vantrel::bench::parse_count(argv[first + 1], 1, 1 << 20, mib_arg))
    refuse("size in MiB", argv[first + 1]);
  if (!serve && argc > 3 && !vantrel::bench::parse_count(argv[3], 1, 1000, passes_arg)) refuse("pass count", argv[3]);
  const size_t mib = static_cast<size_t>(mib_arg);
  vantrel::bench::memory_reader reader(static_cast<unsigned>(threads_arg), mib << 20);
  if (!reader.allocated()) {
    std::fprintf(stderr, "read_bandwidth: cannot allocate %zu MiB\n", mib);
    return 1;
  }
  if (!serve) {
    std::printf("%.2f\n", vantrel::bench::fastest_read_gbs(reader, static_cast<int>(passes_arg)) + 0.0 * reader.sum());
    return 0;
  }
  reader.pass_seconds();
  std::printf("ready\n");
  std::fflush(stdout);
  vantrel::bench::serve_passes(stdin, stdout, [&](FILE* out) {
    std::fprintf(out, "%.3f\n", double(reader.bytes()) / 1e9 / reader.pass_seconds() + 0.0 * reader.sum());
  });
  return 0;
}
