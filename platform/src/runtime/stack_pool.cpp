// Stacks are mapped once per thread and reused by every later kernel: only the
// pages a work-item touches are ever backed, and a guard page below each
// catches an overflow.
#include "stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace sycl_host::detail {

namespace {

#if defined(BOOST_USE_ASAN)
constexpr size_t stack_bytes = 4u << 20;  // instrumented frames are large
#else
constexpr size_t stack_bytes = 1u << 20;
#endif

class stack_pool {
 public:
  ~stack_pool() {
    for (void* base : free_) munmap(base, stack_bytes);
  }
  void* take() {
    if (!free_.empty()) {
      void* base = free_.back();
      free_.pop_back();
      return base;
    }
    void* base = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
    return base;
  }
  void give(void* base) { free_.push_back(base); }

 private:
  std::vector<void*> free_;
};

thread_local stack_pool tl_stacks;

}  // namespace

void* take_stack() { return tl_stacks.take(); }
void give_stack(void* base) { tl_stacks.give(base); }
size_t stack_size() { return stack_bytes; }

}  // namespace sycl_host::detail
