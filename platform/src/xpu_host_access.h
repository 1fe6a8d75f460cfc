// Internals shared by the ATen kernels of the XPU dispatch key: how the host
// reaches XPU memory (which is host memory) and the device rule of operators
// that take all their operands from one device.
#pragma once

#include "xpu_device_impl.h"

#include <xpu/xpu.h>

#include <ATen/ATen.h>

#include <initializer_list>

namespace xpu {
namespace detail {

// Before the host touches XPU memory, the device's queue must have finished
// what it was given: kernels writing what the host reads, and kernels reading
// what the host overwrites. A kernel's failure surfaces here.
inline void wait_for_devices(std::initializer_list<const at::Tensor*> tensors) {
  bool waited[kDeviceCount] = {};
  for (const at::Tensor* t : tensors) {
    if (!t->defined() || !t->is_xpu()) continue;
    const int d = t->device().index();
    if (waited[d]) continue;
    waited[d] = true;
    synchronize(d);
  }
}

// The same elements seen as a CPU tensor (no copy).
inline at::Tensor host_alias(const at::Tensor& t) {
  if (!t.defined() || !t.is_xpu()) return t;
  at::Tensor alias = at::from_blob(t.data_ptr(), t.sizes(), t.strides(), t.options().device(at::kCPU));
  if (t.is_conj()) alias._set_conj(true);
  if (t.is_neg()) alias._set_neg(true);
  return alias;
}

[[noreturn]] inline void two_devices(const at::Device& a, const at::Device& b) {
  TORCH_CHECK(false, "Expected all tensors to be on the same device, but found at least two devices, ", a, " and ",
              b, "!");
}

// Operators with kernels of their own take all their operands from one
// device, whatever their element type, as they do on a GPU: checked before
// anything is computed.
inline void check_same_device(std::initializer_list<const at::Tensor*> tensors) {
  const at::Tensor* first = nullptr;
  for (const at::Tensor* t : tensors) {
    if (!t->defined()) continue;
    if (first == nullptr) first = t;
    if (t->device() != first->device()) two_devices(first->device(), t->device());
  }
}

}  // namespace detail
}  // namespace xpu
