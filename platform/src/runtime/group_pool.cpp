// The threads that run work-groups: the thread that launches a kernel and up
// to pool size - 1 helpers. A helper is a task on a oneTBB arena that, once
// started, stays for the kernels that follow in quick succession (a decoding
// step launches one every few dozen microseconds): it polls for the next
// kernel for a while before it gives its thread back to oneTBB, which lets it
// sleep. Waking a sleeping thread costs tens of microseconds, a large part of
// a short kernel.
#include "group_pool.h"
#include "poll.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace sycl_host::detail {

namespace {

struct job {
  group_handout* handout;
  take_part_fn take_part;
  void* context;
};

class group_pool {
 public:
  // oneTBB runs no more worker threads than the CPUs it found the process may
  // run on, less one, and says so on stderr when an arena asks for more: a
  // pool set larger than that by pool_size asks only for the helpers it can have.
  explicit group_pool(int size)
      : helpers_wanted_(std::clamp(size - 1, 0, tbb::info::default_concurrency() - 1)),
        arena_(std::max(1, helpers_wanted_), 0) {}

  // Runs the job on this thread and the helpers; returns once no thread works on it any more.
  void run(job& j) {
    std::lock_guard<std::mutex> one_kernel_at_a_time(run_mutex_);
    // However this returns, no helper may still hold the job afterwards:
    // none joins once current_ is cleared, and those that did are waited for.
    struct close_job {
      group_pool& pool;
      ~close_job() {
        pool.current_.store(nullptr);
        while (pool.busy_.load() != 0) cpu_relax();
      }
    } close{*this};
    current_.store(&j);
    generation_.fetch_add(1);
    try {
      for (int alive = helpers_alive_.load(); alive < helpers_wanted_; ++alive) {
        helpers_alive_.fetch_add(1);
        arena_.enqueue([this] { helper(); });
      }
    } catch (...) {
      helpers_alive_.fetch_sub(1);  // that helper was never enqueued; the others run the kernel
    }
    j.take_part(*j.handout, j.context);
  }

 private:
  // How long an idle helper polls for the next kernel before it leaves.
  static constexpr auto linger = std::chrono::microseconds(1000);
  static constexpr auto hot_poll = std::chrono::microseconds(50);

  void helper() {
    uint64_t seen = 0;  // a fresh helper joins the current kernel at once
    for (;;) {
      const uint64_t g = generation_.load();
      if (g == seen && !wait_for_next(seen)) {
        helpers_alive_.fetch_sub(1);
        return;
      }
      seen = generation_.load();
      busy_.fetch_add(1);  // before current_ is read: run() waits for it
      if (job* j = current_.load()) j->take_part(*j->handout, j->context);
      busy_.fetch_sub(1);
    }
  }

  // Polls until the generation moves past `seen`; false when it did not
  // within the linger time.
  bool wait_for_next(uint64_t seen) {
    return poll_until([&] { return generation_.load(std::memory_order_relaxed) != seen; }, hot_poll, linger);
  }

  const int helpers_wanted_;
  tbb::task_arena arena_;
  std::mutex run_mutex_;
  alignas(64) std::atomic<job*> current_{nullptr};
  alignas(64) std::atomic<uint64_t> generation_{0};
  alignas(64) std::atomic<int> busy_{0};
  alignas(64) std::atomic<int> helpers_alive_{0};
};

// One pool per size, made when first needed and kept for the life of the
// process (its helpers may still be polling when the size changes, or at exit).
group_pool& pool_of_size(int n) {
  static auto* pools = new std::map<int, std::unique_ptr<group_pool>>();
  static std::mutex pools_mutex;
  std::lock_guard<std::mutex> lock(pools_mutex);
  std::unique_ptr<group_pool>& pool = (*pools)[n];
  if (!pool) pool = std::make_unique<group_pool>(n);
  return *pool;
}

}  // namespace

void run_on_threads(int threads, group_handout& handout, take_part_fn take_part, void* context) {
  if (threads <= 1) {
    take_part(handout, context);
    return;
  }
  job j{&handout, take_part, context};
  pool_of_size(threads).run(j);
}

}  // namespace sycl_host::detail
