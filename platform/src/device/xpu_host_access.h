// Internals shared by the XPU operator sources: how the host reaches XPU
// memory, the device rule that operators share, and the generic operator path.
#pragma once

#include <ATen/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>
#include <c10/core/Device.h>

#include <initializer_list>

namespace xpu {
namespace detail {

// Before the host touches XPU memory, the device's queue must have finished
// what it was given: kernels writing what the host reads, and kernels reading
// what the host overwrites. A kernel's failure surfaces here.
void wait_for_devices(std::initializer_list<const at::Tensor*> tensors);

// The same elements seen as a CPU tensor (no copy); CPU and undefined tensors
// as they are.
at::Tensor host_alias(const at::Tensor& t);

// PyTorch's refusal of operands on two devices.
[[noreturn]] void two_devices(const at::Device& a, const at::Device& b);

// Operators with kernels of their own take all their operands from one
// device, whatever their element type, as they do on a GPU: checked before
// anything is computed. Undefined tensors (absent optionals) are skipped.
void check_same_device(std::initializer_list<const at::Tensor*> tensors);

// The generic operator path (boxed): runs the operator's CPU kernel on host
// aliases of the XPU operands, writes land in place, results come back on
// the XPU device. Operators with kernels of their own call it through
// at::native::call_fallback_fn<&host_fallback, ATEN_OP(...)> for the cases
// they leave to the CPU.
void host_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack);

}  // namespace detail
}  // namespace xpu
