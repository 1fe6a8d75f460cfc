// Polling waits of the host runtime's threads.
//
// A thread that expects what it waits for within microseconds polls rather
// than sleeps: waking a sleeping thread costs tens of microseconds. But every
// core may be running work-groups at that moment, so a poll that lasts must
// not hold a core that a work-group needs: after a short hot phase the
// poller yields its core at every round.
#pragma once

#include <chrono>
#include <thread>

namespace sycl_host::detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls until ready() holds (returns true) or `limit` has passed (returns
// false); pauses only during the first `hot` of it, then also yields.
template <typename Ready>
bool poll_until(Ready&& ready, std::chrono::nanoseconds hot, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > limit) return ready();
    if (waited > hot) std::this_thread::yield();
  }
}

}  // namespace sycl_host::detail
