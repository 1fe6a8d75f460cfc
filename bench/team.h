// What the ceiling tools share: a team of threads that runs timed passes, the
// hand-out of a pass's pieces of work to whichever thread is free, the
// fastest of a run of passes, and the loop that serves passes one request at
// a time, so that a benchmark can interleave them with its kernel's calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::bench {

// `threads` threads, the caller and threads - 1 others kept from pass to
// pass. timed(fn) calls fn(t) on every thread t < threads and returns the
// seconds from the moment all of them were running to the moment the last
// returned: waking the others is not part of a pass. Between passes the
// others sleep, taking no CPU from a kernel that runs meanwhile.
class team {
 public:
  explicit team(unsigned threads) : threads_(std::max(1u, threads)) {
    for (unsigned t = 1; t < threads_; ++t) members_.emplace_back([this, t] { member(t); });
  }
  ~team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& m : members_) m.join();
  }
  team(const team&) = delete;
  team& operator=(const team&) = delete;

  unsigned size() const { return threads_; }

  template <typename Clock = std::chrono::steady_clock, typename Fn>
  double timed(const Fn& fn) {
    job_ = [](const void* f, unsigned t) { (*static_cast<const Fn*>(f))(t); };
    fn_ = &fn;
    arrived_.store(0);
    finished_.store(0);
    go_.store(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    wake_.notify_all();
    while (arrived_.load() != threads_ - 1) std::this_thread::yield();
    const auto t0 = Clock::now();
    go_.store(true);
    fn(0u);
    while (finished_.load() != threads_ - 1) std::this_thread::yield();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  void member(unsigned t) {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      arrived_.fetch_add(1);
      while (!go_.load()) std::this_thread::yield();
      job_(fn_, t);
      finished_.fetch_add(1);
    }
  }

  const unsigned threads_;
  std::vector<std::thread> members_;
  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned long generation_ = 0;
  bool quit_ = false;
  void (*job_)(const void*, unsigned) = nullptr;
  const void* fn_ = nullptr;
  alignas(64) std::atomic<unsigned> arrived_{0};
  alignas(64) std::atomic<unsigned> finished_{0};
  alignas(64) std::atomic<bool> go_{false};
};

// Pieces 0 .. count - 1 of a pass, handed out one at a time to whichever
// thread asks next, as the kernels' work-group pool hands out its groups: a
// thread slowed by others on its core takes fewer, where a fixed share per
// thread would make the whole pass wait for the slowest one.
class handout {
 public:
  explicit handout(size_t count) : count_(count) {}
  bool take(size_t& piece) {
    piece = next_.fetch_add(1, std::memory_order_relaxed);
    return piece < count_;
  }

 private:
  const size_t count_;
  alignas(64) std::atomic<size_t> next_{0};
};

// Runs body(g) for every group g < groups, `passes` times over, on the team.
template <typename Body>
double timed_groups(team& crew, size_t groups, int passes, const Body& body) {
  handout pieces(groups * static_cast<size_t>(passes));
  return crew.timed([&](unsigned) {
    for (size_t i; pieces.take(i);) body(i % groups);
  });
}

// The fastest of `passes` timed passes, as `units` per second of it; `pass`
// runs one and returns its seconds. On a shared machine others can only slow
// a pass down, so the fastest is the nearest to what the machine can do.
template <typename Pass>
double fastest_rate(double units, int passes, const Pass& pass) {
  double best = 0;
  for (int i = 0; i < passes; ++i) best = std::max(best, units / pass());
  return best;
}

// One pass per line read from `in`, until its end: `pass` runs it and writes
// its line of results to `out`, which is flushed at once, so that whoever
// sent the request can go on as soon as the pass is over.
template <typename Pass>
void serve_passes(FILE* in, FILE* out, const Pass& pass) {
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c != '\n') continue;
    pass(out);
    std::fflush(out);
  }
}

}  // namespace vantrel::bench
