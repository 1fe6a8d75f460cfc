// Internals shared by the XPU device sources: the per-device allocators that
// the ATen kernels hand to new tensors.
#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/Device.h>
#include <c10/core/Storage.h>
#include <c10/util/Optional.h>

namespace xpu {
namespace detail {

constexpr int kDeviceCount = 2;

// Throws unless 0 <= index < kDeviceCount.
void check_device_index(int index);

// The allocator of one device; its allocations carry that device.
c10::Allocator* allocator_of_device(int index);

// A storage grows with the allocator of its own device, whichever device is
// current: one made through PyTorch's allocator for the XPU device type (the
// calling thread's current device) gets its device's own.
void keep_own_allocator(const c10::Storage& storage);

// A CPU data pointer to the storage's memory that keeps that memory alive:
// while it lives, the XPU buffer is not released, even when the storage
// itself is freed or given a new buffer.
c10::DataPtr host_view_of(const c10::Storage& storage);

// The device an XPU factory call means: the explicit index, else the calling
// thread's current device.
int device_index_of(const c10::optional<c10::Device>& device);

}  // namespace detail
}  // namespace xpu
