// The work-items of one thread: how a thread runs work-groups of a kernel.
//
// A thread that takes part in a kernel creates one context per work-item of a
// group (work_item_context.h) and walks every group it is given with the same
// contexts. Inside a group the work-items run one after another, each until
// it reaches a barrier or the end of its work-item; the barrier
// (esimd::barrier, work_group_barrier here) is where they give way.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <memory>

namespace sycl_host::detail {

class work_group_runner {
 public:
  // Contexts for one group of `cmd`, resumed in the order the options ask for.
  work_group_runner(const sycl::detail::command& cmd, const execution_options& opt);
  ~work_group_runner();
  work_group_runner(const work_group_runner&) = delete;
  work_group_runner& operator=(const work_group_runner&) = delete;

  // Runs the work-groups [begin, end) (linear group indices, dimension 0
  // fastest) to completion. Throws the first exception a work-item raised, or
  // a sycl::exception when a work-item left the kernel while others of its
  // group waited at a barrier; the runner is then unusable.
  void run(size_t begin, size_t end);

  // Ends the work-items once no group is left (also done by the destructor).
  void finish();

  struct state;

 private:
  std::unique_ptr<state> s_;
};

}  // namespace sycl_host::detail
