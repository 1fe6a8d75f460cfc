// Execution of nd_range kernels on the host's cores. The CPU execution model
// lies in four short pieces:
//  - group_pool:        which threads run a kernel, and the hand-out of its
//                       work-groups to them a chunk at a time;
//  - work_group:        how one thread runs the groups it takes, its work-items
//                       as contexts that give way to each other at barriers;
//  - work_item_context: one work-item's own stack, and the switch to and from it;
//  - stack_pool:        where those stacks come from.
#include "executor.h"
#include "group_pool.h"
#include "work_group.h"

#include <oneapi/tbb/info.h>

#include <algorithm>
#include <mutex>

namespace sycl_host {

namespace {
std::mutex options_mutex;
execution_options options;
}  // namespace

void set_execution_options(const execution_options& o) {
  execution_options reduced = o;
  if (reduced.pool_size > 0) reduced.pool_size = std::min(reduced.pool_size, max_pool_threads());
  std::lock_guard<std::mutex> lock(options_mutex);
  options = reduced;
}

execution_options get_execution_options() {
  std::lock_guard<std::mutex> lock(options_mutex);
  return options;
}

// The default is one thread per CPU the process may run on: its affinity
// mask (taskset, a container's CPU set), not every CPU the machine has online.
// oneTBB counts that mask once, at its first use, and never gives more worker
// threads than it found there, whatever an arena asks for (it then says so on
// stderr). Its own count is taken, so that the default pool asks for exactly
// the threads it gets, and a larger pool size is reduced to it: a pool of 8
// on 2 CPUs would run 2 threads while reporting 8. A mask changed later
// (os.sched_setaffinity) changes neither oneTBB's limit nor this count.
int max_pool_threads() { return std::max(1, tbb::info::default_concurrency()); }

int pool_threads(const execution_options& o) {
  return o.pool_size > 0 ? std::min(o.pool_size, max_pool_threads()) : max_pool_threads();
}

namespace {

struct launch {
  const sycl::detail::command* cmd;
  execution_options opt;
};

// One thread's part of a kernel: the work-item contexts are created once, when
// the thread gets its first chunk, and walk every group the thread takes.
void take_part(detail::group_handout& handout, void* context) {
  const launch& l = *static_cast<const launch*>(context);
  try {
    size_t begin = 0, end = 0;
    if (!handout.take(begin, end)) return;
    detail::work_group_runner runner(*l.cmd, l.opt);
    do {
      runner.run(begin, end);
    } while (handout.take(begin, end));
    runner.finish();
  } catch (...) {
    handout.fail(std::current_exception());
  }
}

}  // namespace
}  // namespace sycl_host

namespace sycl {
inline namespace _V1 {
namespace detail {

void run_nd_range(const command& cmd) {
  if (cmd.global[0] == 0 || cmd.global[1] == 0) return;  // no work-groups: nothing runs
  const sycl_host::launch l{&cmd, sycl_host::get_execution_options()};
  const size_t groups = (cmd.global[0] / cmd.local[0]) * (cmd.global[1] / cmd.local[1]);
  const int threads = sycl_host::pool_threads(l.opt);
  sycl_host::detail::group_handout handout(groups, static_cast<size_t>(threads));
  sycl_host::detail::run_on_threads(groups == 1 ? 1 : threads, handout, sycl_host::take_part,
                                    const_cast<sycl_host::launch*>(&l));
  handout.rethrow_failure();
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
