// The execution context of one work-item: a stack of its own, entered from
// the scheduler, and left at barriers either straight for the next work-item
// of the round or back to the scheduler.
//
// Two implementations with one interface:
//  - Boost.Context fibers: portable, and the only one the sanitizers can follow
//    (the sanitizer build switches through ucontext with ASan's annotations);
//  - on x86-64, a direct stack switch that saves the callee-saved registers
//    and nothing else. Boost's switch also stores and reloads the SSE and x87
//    control words, and reloading MXCSR waits for every operation in flight:
//    at a barrier that means waiting for all of the work-item's outstanding
//    loads, which costs a third of a memory-bound kernel's time. The
//    work-items of a thread never change those control words, so there is
//    nothing to save.
#pragma once

#include "stack_pool.h"

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && !defined(BOOST_USE_UCONTEXT)
#define VANTREL_DIRECT_STACK_SWITCH 1
// Saves the callee-saved registers on the current stack, stores the stack
// pointer to *save_sp, and continues on the stack at load_sp
// (work_item_context.cpp).
extern "C" void vantrel_switch_stack(void** save_sp, void* load_sp);
// A fresh context's first return address: calls r13(r12), which never returns.
extern "C" void vantrel_context_trampoline();
#endif

namespace sycl_host::detail {

// Where the contexts of one thread go back to: the scheduler's saved stack
// (direct switch), or, for fibers, which only the scheduler resumes, the
// context a work-item handed over to.
struct scheduler_point {
  void* sp = nullptr;
  class work_item_context* handoff = nullptr;
};

class work_item_context {
 public:
  using entry_fn = void (*)(void* arg);

  work_item_context() = default;
  work_item_context(const work_item_context&) = delete;
  work_item_context& operator=(const work_item_context&) = delete;
  ~work_item_context() { release(); }

  // Prepares the context to run entry(arg) on its first resume, returning to
  // `scheduler`. The work-item is done when entry returns. `slot` staggers
  // where the stack begins: every pooled stack has the same alignment, so
  // without it the stack tops of a group, where each switch saves and
  // restores registers, all fall into the same few cache sets and evict one
  // another at every barrier.
  void start(entry_fn entry, void* arg, size_t slot, scheduler_point& scheduler) {
    entry_ = entry;
    arg_ = arg;
    scheduler_point_ = &scheduler;
    done_ = false;
#if defined(VANTREL_DIRECT_STACK_SWITCH)
    stack_ = take_stack();
    // The first switch pops six registers and returns into the trampoline,
    // which calls enter(this) with the stack aligned as for a call.
    const uintptr_t stagger = (slot % 64) * 64 + (slot / 64 % 16) * 4096;
    auto* top = reinterpret_cast<void**>((reinterpret_cast<uintptr_t>(stack_) + stack_size() - stagger) & ~uintptr_t(15));
    void** sp = top - 1;
    *sp = reinterpret_cast<void*>(&vantrel_context_trampoline);
    sp[-1] = nullptr;                       // rbp
    sp[-2] = nullptr;                       // rbx
    sp[-3] = this;                          // r12: the argument
    sp[-4] = reinterpret_cast<void*>(&enter);  // r13: the function
    sp[-5] = nullptr;                       // r14
    sp[-6] = nullptr;                       // r15
    item_sp_ = sp - 6;
#else
    fiber_ = boost::context::fiber(std::allocator_arg, pool_stack(), [this](boost::context::fiber&& s) {
      scheduler_ = std::move(s);
      entry_(arg_);
      done_ = true;
      return std::move(scheduler_);
    });
#endif
  }

  // Scheduler to work-item: runs it, and whichever work-items it hands over
  // to, until one of them goes back to the scheduler.
  void resume() {
#if defined(VANTREL_DIRECT_STACK_SWITCH)
    vantrel_switch_stack(&scheduler_point_->sp, item_sp_);
#else
    for (work_item_context* c = this; c;) {
      scheduler_point_->handoff = nullptr;
      c->fiber_ = std::move(c->fiber_).resume();
      c = scheduler_point_->handoff;
    }
#endif
  }

  // Work-item to the next work-item of the same thread, without passing
  // through the scheduler: one switch instead of two.
  void switch_to(work_item_context& next) {
#if defined(VANTREL_DIRECT_STACK_SWITCH)
    vantrel_switch_stack(&item_sp_, next.item_sp_);
#else
    scheduler_point_->handoff = &next;
    suspend();
#endif
  }

  // Work-item to scheduler.
  void suspend() {
#if defined(VANTREL_DIRECT_STACK_SWITCH)
    vantrel_switch_stack(&item_sp_, scheduler_point_->sp);
#else
    scheduler_ = std::move(scheduler_).resume();
#endif
  }

  // Ends a suspended work-item without resuming it. The direct switch drops
  // the stack as it is: a kernel's frames hold plain values (vectors, indices)
  // with nothing to destroy. Boost unwinds the fiber's frames.
  void abandon() {
#if defined(VANTREL_DIRECT_STACK_SWITCH)
    release();
#else
    fiber_ = boost::context::fiber();
#endif
    done_ = true;
  }

  bool done() const { return done_; }

 private:
#if defined(VANTREL_DIRECT_STACK_SWITCH)
  [[noreturn]] static void enter(void* self) {
    auto* c = static_cast<work_item_context*>(self);
    c->entry_(c->arg_);
    c->done_ = true;
    vantrel_switch_stack(&c->item_sp_, c->scheduler_point_->sp);
    __builtin_unreachable();  // a finished context is never resumed
  }
  // The stack goes back to the pool when the context is destroyed or
  // abandoned, not when its work-item finishes: that work-item's last switch
  // starts on it.
  void release() {
    if (stack_) give_stack(stack_);
    stack_ = nullptr;
  }
  void* stack_ = nullptr;
  void* item_sp_ = nullptr;
#else
  struct pool_stack {
    boost::context::stack_context allocate() {
      boost::context::stack_context sc;
      sc.size = stack_size();
      sc.sp = static_cast<char*>(take_stack()) + sc.size;
      return sc;
    }
    void deallocate(boost::context::stack_context& sc) noexcept {
      give_stack(static_cast<char*>(sc.sp) - sc.size);
    }
  };
  void release() {}
  boost::context::fiber fiber_;
  boost::context::fiber scheduler_;
#endif
  scheduler_point* scheduler_point_ = nullptr;
  entry_fn entry_ = nullptr;
  void* arg_ = nullptr;
  bool done_ = true;
};

}  // namespace sycl_host::detail
