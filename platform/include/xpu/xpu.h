// What PyTorch's XPU extension offers the module: the SYCL queue behind a
// stream and the profiler hook for submitted kernels. The host stand-in runs
// XPU tensors in host memory, with one in-order queue per device.
#pragma once

#include <c10/core/Stream.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <string>

namespace xpu {

// The in-order queue on which the stream's work runs.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// Reports a submitted kernel to PyTorch's profiler as an event of that name,
// nested in the scope that is open on the calling thread.
void profiler_record(std::string name, sycl::event& event);

// Host stand-in controls (tests, benchmarks, the host-side copies).
int device_count();
sycl::queue& queue_of_device(int index);
// Waits for the device's queue (every device when index < 0); rethrows a
// kernel's exception.
void synchronize(int index = -1);

// The calling thread's current device, as PyTorch's device guard sees it.
int current_device();
void set_device(int index);

// Device memory handed out to PyTorch and not yet released (a release counts
// once its stream-ordered free has run); every device when index < 0.
int64_t live_allocations(int index = -1);

}  // namespace xpu
