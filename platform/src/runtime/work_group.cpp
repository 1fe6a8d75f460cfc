// Work-items as stackful contexts that switch at barriers.
//
// A round runs a thread's contexts in turn (in order, reversed or shuffled,
// for tests); each runs until it reaches a barrier or finishes its work-item,
// notes where it stopped and hands over straight to the next one, and the
// last goes back to the scheduler. A round completes when all of them have
// stopped at the same kind of point. A work-item that finishes while others
// wait at a barrier is a kernel bug and is reported as such.
#include "work_group.h"
#include "work_item_context.h"

#include <sycl/ext/intel/esimd.hpp>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace sycl_host::detail {

namespace {

enum class stop { running, at_barrier, at_end, failed };

struct work_item {
  work_item_context context;
  work_group_runner::state* runner = nullptr;
  work_item* next = nullptr;  // the one after it in the current round
  stop state = stop::running;
  std::exception_ptr error;
  size_t local_id[2] = {0, 0};
};

constexpr uint32_t slm_capacity = 128u * 1024u;

// Per-thread shared local memory, allocated once at the largest size a group may declare.
thread_local std::unique_ptr<uint8_t[]> tl_slm_buffer;

// Where the work-items stopped in one round.
struct round_result {
  size_t at_barrier = 0;
  const work_item* ended = nullptr;   // the first that finished its work-item
  const work_item* failed = nullptr;  // the first whose kernel threw
};

}  // namespace

struct work_group_runner::state {
  const sycl::detail::command* cmd = nullptr;
  execution_options opt;
  size_t group[2] = {0, 0};
  size_t group_range[2] = {0, 0};
  bool finished = false;      // set before the final resume: work-items leave their loop
  bool slm_declared = false;  // the size is in this thread's detail::current_slm()
  bool abandoned = false;
  std::vector<work_item> items;
  std::vector<uint32_t> order;
  std::mt19937_64 rng;
  scheduler_point scheduler;
  // The work-items of a round linked in resume order: made once for a fixed
  // order, for every round when the order is shuffled.
  work_item* first = nullptr;
  // The round being run: the work-item running now, and where the others stopped.
  work_item* current = nullptr;
  round_result round;

  void link_in_order();
  round_result resume_all();
  void abandon_all();
};

namespace {

// The last action of a work-item before another runs: it notes where it
// stopped and hands over to the next work-item of the round, or to the
// scheduler after the last. A work-item that must not go on is never resumed
// (work_item_context::abandon).
void stop_here(work_item& me, stop why) {
  work_group_runner::state& s = *me.runner;
  me.state = why;
  if (why == stop::at_barrier) {
    ++s.round.at_barrier;
  } else {
    if (why == stop::failed && !s.round.failed) s.round.failed = &me;
    if (!s.round.ended) s.round.ended = &me;
  }
  if (work_item* next = me.next) {
    s.current = next;
    next->state = stop::running;
    me.context.switch_to(next->context);
  } else {
    me.context.suspend();
  }
}

// The body of every work-item context: the kernel, once per work-group of the run.
void work_item_main(void* arg) {
  work_item& me = *static_cast<work_item*>(arg);
  work_group_runner::state& runner = *me.runner;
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
    stop_here(me, failed ? stop::failed : stop::at_end);
  }
  me.state = stop::at_end;  // the context ends and goes back to the scheduler
}

[[noreturn]] void divergent_barrier(const work_group_runner::state& r, const work_item& ended) {
  std::ostringstream msg;
  msg << "work-item (" << ended.local_id[0] << ", " << ended.local_id[1] << ") of work-group (" << r.group[0]
      << ", " << r.group[1] << ") of kernel " << *r.cmd->kernel_name
      << " returned while other work-items of its group wait at a barrier";
  throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), msg.str());
}

// Makes the runner the calling thread's current one (current_slm().runner),
// with the thread's shared local memory, while it runs groups; what was
// current before (nothing, outside a kernel) comes back afterwards.
struct current_runner_scope {
  slm_state saved;
  explicit current_runner_scope(work_group_runner::state* now) : saved(current_slm()) {
    current_slm() = {tl_slm_buffer.get(), 0, now};
  }
  ~current_runner_scope() { current_slm() = saved; }
};

}  // namespace

// Links the work-items in resume order. None is done before the last round.
void work_group_runner::state::link_in_order() {
  work_item** link = &first;
  for (uint32_t i : order) {
    *link = &items[i];
    link = &items[i].next;
  }
  *link = nullptr;
}

// One round: every work-item runs until it stops again. The work-items hand
// over to each other along their links; the scheduler starts the round, and
// goes on with it after a context that ended (in the last round, in which
// each leaves its loop; that round's result is not used).
round_result work_group_runner::state::resume_all() {
  if (opt.order == resume_order::random) {
    std::shuffle(order.begin(), order.end(), rng);
    link_in_order();
  }
  round = round_result{};
  for (work_item* w = first; w; w = current->next) {
    current = w;
    w->state = stop::running;
    w->context.resume();
  }
  current = nullptr;
  return round;
}

// The kernel failed: no work-item runs on, and every stack goes back to the pool.
void work_group_runner::state::abandon_all() {
  for (work_item& w : items) w.context.abandon();
  abandoned = true;
}

work_group_runner::work_group_runner(const sycl::detail::command& cmd, const execution_options& opt)
    : s_(std::make_unique<state>()) {
  const size_t n = cmd.local[0] * cmd.local[1];
  s_->cmd = &cmd;
  s_->opt = opt;
  s_->group_range[0] = cmd.global[0] / cmd.local[0];
  s_->group_range[1] = cmd.global[1] / cmd.local[1];
  if (!tl_slm_buffer) tl_slm_buffer.reset(new uint8_t[slm_capacity]);

  s_->items = std::vector<work_item>(n);
  for (size_t i = 0; i < n; ++i) {
    work_item& w = s_->items[i];
    w.runner = s_.get();
    w.local_id[0] = i / cmd.local[1];
    w.local_id[1] = i % cmd.local[1];
    w.context.start(work_item_main, &w, i, s_->scheduler);
  }
  s_->order.resize(n);
  std::iota(s_->order.begin(), s_->order.end(), 0u);
  if (opt.order == resume_order::reverse) std::reverse(s_->order.begin(), s_->order.end());
  s_->link_in_order();
}

work_group_runner::~work_group_runner() {
  if (!s_->abandoned && !s_->finished) finish();
}

// Runs the work-groups [begin, end) round by round: a round resumes every
// work-item once; it ends with all of them at a barrier (the barrier is
// released by the next round) or all of them at the end of the group.
void work_group_runner::run(size_t begin, size_t end) {
  state& s = *s_;
  current_runner_scope scope(&s);
  const size_t groups0 = s.group_range[0];
  const size_t n = s.items.size();
  try {
    for (size_t g = begin; g < end; ++g) {
      s.group[0] = g % groups0;
      s.group[1] = g / groups0;
      current_slm().size = 0;
      s.slm_declared = false;
      if (s.opt.order == resume_order::random) s.rng.seed(s.opt.seed * 0x9e3779b97f4a7c15ull + g);
      for (;;) {
        const round_result r = s.resume_all();
        if (r.failed) std::rethrow_exception(r.failed->error);
        if (r.at_barrier == 0) break;     // every work-item finished this group
        if (r.at_barrier == n) continue;  // every work-item reached the barrier: release it
        divergent_barrier(s, *r.ended);
      }
    }
  } catch (...) {
    s.abandon_all();
    throw;
  }
}

void work_group_runner::finish() {
  state& s = *s_;
  current_runner_scope scope(&s);
  s.finished = true;
  s.resume_all();  // every work-item leaves its loop and finishes
}

// ---------------------------------------------------------------- what kernels call

slm_state& current_slm() noexcept {
  static thread_local slm_state slm;  // the group this thread runs; none outside a kernel
  return slm;
}

void slm_init(uint32_t bytes) {
  slm_state& slm = current_slm();
  auto* r = static_cast<work_group_runner::state*>(slm.runner);
  if (!r) throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "slm_init outside a kernel");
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

void work_group_barrier(slm_state& thread) {
  auto* r = static_cast<work_group_runner::state*>(thread.runner);
  work_item* me = r ? r->current : nullptr;
  if (!me) throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "barrier outside a kernel");
  stop_here(*me, stop::at_barrier);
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

}  // namespace sycl_host::detail
