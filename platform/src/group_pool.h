// Hand-out of a kernel's work-groups to the threads that run them.
//
// The work-groups of a kernel are handed out a chunk at a time from one shared
// count to whichever threads take part, so that a thread that starts late
// (woken from sleep, or busy elsewhere) simply takes fewer of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace sycl_host::detail {

class group_handout {
 public:
  group_handout(size_t groups, size_t chunk) : groups_(groups), chunk_(chunk) {}

  // The next chunk [begin, end), or false when there is none left or a
  // thread has failed.
  bool take(size_t& begin, size_t& end) {
    if (failed_.load(std::memory_order_relaxed)) return false;
    begin = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (begin >= groups_) return false;
    end = begin + chunk_ < groups_ ? begin + chunk_ : groups_;
    return true;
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
  const size_t groups_;
  const size_t chunk_;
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
