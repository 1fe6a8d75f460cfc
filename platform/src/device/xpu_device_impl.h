// Internals shared by the XPU device sources: the per-device allocators that
// the ATen kernels hand to new tensors.
#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/Device.h>
#include <c10/util/Optional.h>

namespace xpu {
namespace detail {

constexpr int kDeviceCount = 2;

// Throws unless 0 <= index < kDeviceCount.
void check_device_index(int index);

// The allocator of one device; its allocations carry that device.
c10::Allocator* allocator_of_device(int index);

// The device an XPU factory call means: the explicit index, else the calling
// thread's current device.
int device_index_of(const c10::optional<c10::Device>& device);

}  // namespace detail
}  // namespace xpu
