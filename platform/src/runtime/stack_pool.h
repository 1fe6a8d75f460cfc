// Stacks of work-item contexts, pooled per thread.
#pragma once

#include <cstddef>

namespace sycl_host::detail {

// A stack of stack_size() bytes, lowest address first, from the calling
// thread's pool; give it back to the same thread's pool.
void* take_stack();
void give_stack(void* base);
size_t stack_size();

}  // namespace sycl_host::detail
