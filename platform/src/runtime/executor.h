// Runs one nd_range kernel to completion on the calling thread's behalf.
#pragma once

#include <sycl/sycl.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

// Work-groups are handed out to the launching thread and the pool's helpers;
// the work-items of a group run as contexts on one thread and switch at
// barriers (executor.cpp says where each part lives). Throws the first
// exception a work-item raised, or a sycl::exception when a work-item left the
// kernel while others of its group waited at a barrier.
void run_nd_range(const command& cmd);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
