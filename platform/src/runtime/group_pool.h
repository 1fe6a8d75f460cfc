// Hand-out of a kernel's work-groups to the threads that run them.
//
// The work-groups of a kernel are handed out a chunk at a time from one shared
// count to whichever threads take part, so that a thread that starts late
// (woken from sleep, or busy elsewhere) simply takes fewer of them. Chunks
// shrink as the count runs out: the first ones keep neighbouring groups'
// memory on one thread, the last ones are single groups, so that no thread
// sits idle at the end while another still holds several it has not started.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace sycl_host::detail {

class group_handout {
 public:
  // `groups` work-groups for `threads` threads.
  group_handout(size_t groups, size_t threads)
      : groups_(groups), threads_(threads ? threads : 1), largest_(chunk_for(groups, threads_, 8)) {}

  // The next chunk [begin, end), or false when there is none left or a
  // thread has failed. A chunk is a quarter of an even share of what is left,
  // at most an eighth of an even share of the whole kernel, at least 1.
  bool take(size_t& begin, size_t& end) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    begin = next_.load(std::memory_order_relaxed);
    for (;;) {
      if (begin >= groups_) return false;
      const size_t size = std::min(largest_, chunk_for(groups_ - begin, threads_, 4));
      if (next_.compare_exchange_weak(begin, begin + size, std::memory_order_relaxed)) {
        end = begin + size;
        return true;
      }
    }
  }
  // Stops the hand-out; the first failure is kept, later ones are dropped.
  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
  }
  void rethrow_failure() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static size_t chunk_for(size_t groups, size_t threads, size_t parts) {
    return std::max<size_t>(1, groups / (threads * parts));
  }
  const size_t groups_;
  const size_t threads_;
  const size_t largest_;
  alignas(64) std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

// What each thread taking part does: take chunks until none is left. It
// reports its failures through the hand-out and never throws.
using take_part_fn = void (*)(group_handout& handout, void* context);

// Runs take_part on the calling thread and on up to threads - 1 helpers, and
// returns once no thread works on the hand-out any more. One kernel at a time
// runs on the helpers of a given pool size; launches from other threads wait.
void run_on_threads(int threads, group_handout& handout, take_part_fn take_part, void* context);

}  // namespace sycl_host::detail
