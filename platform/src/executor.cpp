// Execution of nd_range kernels: work-groups over a pool of threads (the
// launching thread and helper tasks on a oneTBB arena), work-items as
// stackful contexts (work_item_context.h) that switch at barriers.
//
// Each thread taking part creates one context per work-item of a group, on
// stacks it reuses from a per-thread pool, and takes work-groups a chunk at a
// time until none is left. The same contexts walk every group the thread
// takes: the scheduler resumes them in
// turn (in order, reversed or shuffled, for tests), each runs until it reaches
// a barrier or finishes its work-item, and a round completes when all of them
// have stopped at the same kind of point. A work-item that finishes while
// others wait at a barrier is a kernel bug and is reported as such.
#include "executor.h"
#include "poll.h"
#include "work_item_context.h"

#include <sycl/ext/intel/esimd.hpp>

#include <oneapi/tbb/task_arena.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#if defined(VANTREL_DIRECT_STACK_SWITCH)
// x86-64 System V: rbx, rbp and r12-r15 are the callee-saved registers; the
// switch is a call, so everything else is the caller's to keep.
asm(R"(
    .text
    .p2align 4
    .globl vantrel_switch_stack
    .hidden vantrel_switch_stack
    .type vantrel_switch_stack, @function
vantrel_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rcx
    jmpq *%rcx
    .size vantrel_switch_stack, .-vantrel_switch_stack

    .p2align 4
    .globl vantrel_context_trampoline
    .hidden vantrel_context_trampoline
    .type vantrel_context_trampoline, @function
vantrel_context_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size vantrel_context_trampoline, .-vantrel_context_trampoline
)");
#endif

namespace sycl_host {

namespace {
std::mutex options_mutex;
execution_options options;
}  // namespace

void set_execution_options(const execution_options& o) {
  std::lock_guard<std::mutex> lock(options_mutex);
  options = o;
}

execution_options get_execution_options() {
  std::lock_guard<std::mutex> lock(options_mutex);
  return options;
}

namespace {

// ---------------------------------------------------------------- stacks

#if defined(BOOST_USE_ASAN)
constexpr size_t stack_bytes = 4u << 20;  // instrumented frames are large
#else
constexpr size_t stack_bytes = 1u << 20;
#endif

// Stacks are mapped once per thread and reused by every later kernel: only the
// pages a work-item touches are ever backed, and a guard page below each
// catches an overflow.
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

namespace detail {
void* take_stack() { return tl_stacks.take(); }
void give_stack(void* base) { tl_stacks.give(base); }
size_t stack_size() { return stack_bytes; }
}  // namespace detail

namespace {

using detail::work_item_context;

// ---------------------------------------------------------------- work-items

enum class stop { running, at_barrier, at_end, failed };

struct group_runner;

struct work_item {
  work_item_context context;
  group_runner* runner = nullptr;
  stop state = stop::running;
  std::exception_ptr error;
  size_t local_id[2] = {0, 0};
};

constexpr uint32_t slm_capacity = 128u * 1024u;

struct group_runner {
  const sycl::detail::command* cmd = nullptr;
  size_t group[2] = {0, 0};
  size_t group_range[2] = {0, 0};
  bool finished = false;  // set before the final resume: work-items leave their loop
  bool slm_declared = false;  // the size is in this thread's detail::current_slm()
  std::vector<work_item> items;
};

thread_local group_runner* tl_runner = nullptr;
thread_local work_item* tl_item = nullptr;

// Per-thread shared local memory, allocated once at the largest size a group may declare.
thread_local std::unique_ptr<uint8_t[]> tl_slm_buffer;

// The last action of a work-item before the scheduler runs again; a
// work-item that must not go on is never resumed (work_item_context::abandon).
void yield_to_scheduler(work_item& me, stop why) {
  me.state = why;
  me.context.suspend();
}

// The body of every work-item context: the kernel, once per work-group of the run.
void work_item_main(void* arg) {
  work_item& me = *static_cast<work_item*>(arg);
  group_runner& runner = *me.runner;
  while (!runner.finished) {
    const sycl::nd_item<2> item(runner.group, me.local_id, runner.cmd->local, runner.group_range, runner.cmd->offset);
    bool failed = false;
    try {
      runner.cmd->kernel->run(item);
#if !defined(VANTREL_DIRECT_STACK_SWITCH)
    } catch (const boost::context::detail::forced_unwind&) {
      throw;  // an abandoned fiber being unwound
#endif
    } catch (...) {
      me.error = std::current_exception();
      failed = true;
    }
    yield_to_scheduler(me, failed ? stop::failed : stop::at_end);
  }
  me.state = stop::at_end;
}

// Where the work-items stopped in one round.
struct round_result {
  size_t at_barrier = 0;
  const work_item* ended = nullptr;   // the first that finished its work-item
  const work_item* failed = nullptr;  // the first whose kernel threw
};

[[noreturn]] void divergent_barrier(const group_runner& r, const work_item& ended) {
  std::ostringstream msg;
  msg << "work-item (" << ended.local_id[0] << ", " << ended.local_id[1] << ") of work-group (" << r.group[0]
      << ", " << r.group[1] << ") of kernel " << *r.cmd->kernel_name
      << " returned while other work-items of its group wait at a barrier";
  throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), msg.str());
}

// Runs the work-groups [begin, end) round by round: a round resumes every
// work-item once; it ends with all of them at a barrier (the barrier is
// released by the next round) or all of them at the end of the group.
template <typename ResumeAll>
void run_rounds(group_runner& runner, size_t begin, size_t end, const execution_options& opt, std::mt19937_64& rng,
                ResumeAll&& resume_all) {
  const size_t groups0 = runner.group_range[0];
  const size_t n = runner.items.size();
  for (size_t g = begin; g < end; ++g) {
    runner.group[0] = g % groups0;
    runner.group[1] = g / groups0;
    detail::current_slm().size = 0;
    runner.slm_declared = false;
    if (opt.order == resume_order::random) rng.seed(opt.seed * 0x9e3779b97f4a7c15ull + g);
    for (;;) {
      const round_result r = resume_all();
      if (r.failed) std::rethrow_exception(r.failed->error);
      if (r.at_barrier == 0) break;      // every work-item finished this group
      if (r.at_barrier == n) continue;  // every work-item reached the barrier: release it
      divergent_barrier(runner, *r.ended);
    }
  }
}

// One kernel being run. Its work-groups are handed out a chunk at a time to
// whichever threads take part, so that a thread that starts late (woken from
// sleep, or busy elsewhere) simply takes fewer of them.
struct dispatch {
  const sycl::detail::command* cmd = nullptr;
  execution_options opt;
  size_t groups = 0;
  size_t chunk = 1;
  alignas(64) std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // the first failure; the others are dropped

  // The next chunk [begin, end), or false when there is none left.
  bool take(size_t& begin, size_t& end) {
    if (failed.load(std::memory_order_relaxed)) return false;
    begin = next.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= groups) return false;
    end = std::min(begin + chunk, groups);
    return true;
  }
  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_relaxed);
  }
};

// Runs work-groups of the dispatch on this thread until none is left. The
// work-item contexts are created once and walk every group the thread takes.
void run_groups(dispatch& d) {
  const sycl::detail::command& cmd = *d.cmd;
  const execution_options& opt = d.opt;
  const size_t groups0 = cmd.global[0] / cmd.local[0];
  const size_t n = cmd.local[0] * cmd.local[1];

  size_t begin = 0, end = 0;
  if (!d.take(begin, end)) return;

  group_runner runner;
  runner.cmd = &cmd;
  runner.group_range[0] = groups0;
  runner.group_range[1] = cmd.global[1] / cmd.local[1];
  if (!tl_slm_buffer) tl_slm_buffer.reset(new uint8_t[slm_capacity]);

  runner.items = std::vector<work_item>(n);
  for (size_t i = 0; i < n; ++i) {
    work_item& w = runner.items[i];
    w.runner = &runner;
    w.local_id[0] = i / cmd.local[1];
    w.local_id[1] = i % cmd.local[1];
    w.context.start(work_item_main, &w, i);
  }

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (opt.order == resume_order::reverse) std::reverse(order.begin(), order.end());
  std::mt19937_64 rng;

  struct restore {
    group_runner* r;
    work_item* w;
    detail::slm_state slm;
    ~restore() {
      tl_runner = r;
      tl_item = w;
      detail::current_slm() = slm;
    }
  } restore_on_exit{tl_runner, tl_item, detail::current_slm()};
  tl_runner = &runner;
  detail::current_slm() = {tl_slm_buffer.get(), 0};

  // One round: every work-item not yet done runs until it stops again.
  auto resume_all = [&] {
    if (opt.order == resume_order::random) std::shuffle(order.begin(), order.end(), rng);
    round_result r;
    for (uint32_t i : order) {
      work_item& w = runner.items[i];
      if (w.context.done()) continue;
      tl_item = &w;
      w.state = stop::running;
      w.context.resume();
      if (w.state == stop::at_barrier) {
        ++r.at_barrier;
      } else {
        if (w.state == stop::failed && !r.failed) r.failed = &w;
        if (!r.ended) r.ended = &w;
      }
    }
    tl_item = nullptr;
    return r;
  };

  try {
    do {
      run_rounds(runner, begin, end, opt, rng, resume_all);
    } while (d.take(begin, end));
  } catch (...) {
    // The kernel failed: no work-item runs on, and every stack goes back to the pool.
    for (work_item& w : runner.items) w.context.abandon();
    throw;
  }
  runner.finished = true;
  resume_all();  // every work-item leaves its loop and finishes
}

void take_part(dispatch& d) {
  try {
    run_groups(d);
  } catch (...) {
    d.fail(std::current_exception());
  }
}

// ---------------------------------------------------------------- the pool

// The threads that run work-groups: the thread that launches a kernel and
// up to pool size - 1 helpers. A helper is a task on a oneTBB arena that,
// once started, stays for the kernels that follow in quick succession (a
// decoding step launches one every few dozen microseconds): it polls for the
// next kernel for a while before it gives its thread back to oneTBB, which
// lets it sleep. Waking a sleeping thread costs tens of microseconds, a large
// part of a short kernel.
class group_pool {
 public:
  explicit group_pool(int size)
      : helpers_wanted_(std::max(0, size - 1)), arena_(std::max(1, helpers_wanted_), 0) {}

  // Runs every group of the dispatch; returns once no thread works on it any more.
  void run(dispatch& d) {
    std::lock_guard<std::mutex> one_kernel_at_a_time(run_mutex_);
    // However this returns, no helper may still hold the dispatch afterwards:
    // none joins once current_ is cleared, and those that did are waited for.
    struct close_dispatch {
      group_pool& pool;
      ~close_dispatch() {
        pool.current_.store(nullptr);
        while (pool.busy_.load() != 0) detail::cpu_relax();
      }
    } close{*this};
    current_.store(&d);
    generation_.fetch_add(1);
    try {
      for (int alive = helpers_alive_.load(); alive < helpers_wanted_; ++alive) {
        helpers_alive_.fetch_add(1);
        arena_.enqueue([this] { helper(); });
      }
    } catch (...) {
      helpers_alive_.fetch_sub(1);  // that helper was never enqueued; the others run the kernel
    }
    take_part(d);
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
      if (dispatch* d = current_.load()) take_part(*d);
      busy_.fetch_sub(1);
    }
  }

  // Polls until the generation moves past `seen`; false when it did not
  // within the linger time.
  bool wait_for_next(uint64_t seen) {
    return detail::poll_until([&] { return generation_.load(std::memory_order_relaxed) != seen; }, hot_poll, linger);
  }

  const int helpers_wanted_;
  tbb::task_arena arena_;
  std::mutex run_mutex_;
  alignas(64) std::atomic<dispatch*> current_{nullptr};
  alignas(64) std::atomic<uint64_t> generation_{0};
  alignas(64) std::atomic<int> busy_{0};
  alignas(64) std::atomic<int> helpers_alive_{0};
};

int pool_threads(const execution_options& o) {
  static const int cores = static_cast<int>(std::thread::hardware_concurrency());  // reads /sys: once
  return std::max(1, o.pool_size > 0 ? o.pool_size : cores);
}

// The pool for the current options' size; none for a single thread. One pool
// per size is made when first needed and kept for the life of the process
// (its helpers may still be polling when the size changes, or at exit).
group_pool* current_pool(execution_options& snapshot) {
  static auto* pools = new std::map<int, std::unique_ptr<group_pool>>();
  std::lock_guard<std::mutex> lock(options_mutex);
  snapshot = options;
  const int n = pool_threads(options);
  if (n == 1) return nullptr;
  std::unique_ptr<group_pool>& pool = (*pools)[n];
  if (!pool) pool = std::make_unique<group_pool>(n);
  return pool.get();
}

}  // namespace

namespace detail {

slm_state& current_slm() {
  static thread_local slm_state slm;  // base and size of the group this thread runs; none outside a kernel
  return slm;
}

void slm_init(uint32_t bytes) {
  group_runner* r = tl_runner;
  if (!r) throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "slm_init outside a kernel");
  slm_state& slm = current_slm();
  if (r->slm_declared) {
    if (bytes != slm.size)
      throw sycl::exception(sycl::make_error_code(sycl::errc::kernel),
                            "work-items of one group declared different shared local memory sizes");
    return;
  }
  if (bytes > slm_capacity)
    throw sycl::exception(sycl::make_error_code(sycl::errc::kernel),
                          "shared local memory of " + std::to_string(bytes) + " bytes exceeds the device's " +
                              std::to_string(slm_capacity));
  r->slm_declared = true;
  slm.size = bytes;
  // Fresh shared local memory holds whatever the last group left; checked mode
  // makes that visible by filling it with NaN in every element width.
  if (checked_mode()) std::memset(slm.base, 0xff, bytes);
}

void work_group_barrier() {
  work_item* me = tl_item;
  if (!me) throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "barrier outside a kernel");
  yield_to_scheduler(*me, stop::at_barrier);
}

void slm_violation(uint32_t offset, uint32_t bytes, uint32_t declared, const char* what) {
  std::ostringstream msg;
  msg << what << " of " << bytes << " bytes at offset " << offset;
  if (offset % 4 != 0)
    msg << " is not 4-byte aligned";
  else
    msg << " lies outside the " << declared << " bytes of shared local memory declared";
  throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), msg.str());
}

}  // namespace detail
}  // namespace sycl_host

namespace sycl {
inline namespace _V1 {
namespace detail {

void run_nd_range(const command& cmd) {
  if (cmd.global[0] == 0 || cmd.global[1] == 0) return;  // no work-groups: nothing runs
  sycl_host::dispatch d;
  d.cmd = &cmd;
  d.groups = (cmd.global[0] / cmd.local[0]) * (cmd.global[1] / cmd.local[1]);
  sycl_host::group_pool* const pool = sycl_host::current_pool(d.opt);
  // Chunks of a few groups keep neighbouring groups' memory on one thread;
  // enough of them per thread keep the threads busy until the end.
  d.chunk = std::max<size_t>(1, d.groups / (static_cast<size_t>(sycl_host::pool_threads(d.opt)) * 8));
  if (d.groups == 1 || !pool)
    sycl_host::take_part(d);
  else
    pool->run(d);
  if (d.error) std::rethrow_exception(d.error);
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
