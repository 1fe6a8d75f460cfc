// Operators for which PyTorch takes one branch for CPU tensors and another for
// those of any other device: XPU tensors take the CPU's branch, so that they
// get the CPU's results bit for bit, the CPU's aliasing, the CPU's refusals
// and the CPU's gradients.
//
// Two kinds:
//  - Composites that test the device themselves: adaptive average pooling to
//    a single output element computes a mean on the CPU and the pooling
//    kernel elsewhere (which rounds differently, and lacks some element
//    types). XPU tensors compute the mean, as the CPU does.
//  - Operators with a CPU kernel and a composite that every other device
//    gets: the composite would round differently, return a view where the
//    CPU returns a new tensor, or refuse with other messages. XPU tensors take
//    the CPU kernel, through the generic operator path.
#include "xpu_host_access.h"

#include <ATen/ATen.h>
#include <ATen/ops/adaptive_avg_pool2d_native.h>
#include <ATen/ops/adaptive_avg_pool3d_native.h>
#include <torch/library.h>

namespace xpu {
namespace detail {
namespace {

bool all_one(c10::SymIntArrayRef sizes) {
  for (const c10::SymInt& s : sizes)
    if (s != 1) return false;
  return true;
}

bool all_one(at::IntArrayRef sizes) {
  for (int64_t s : sizes)
    if (s != 1) return false;
  return true;
}

// ---------------------------------------------------------------- adaptive average pooling

// Pooling to one element per channel is the mean over the spatial
// dimensions, kept as dimensions of size one; a channels-last 4-D input gets
// its result restrided as channels-last, in place (autograd records that
// too). Built from differentiable operators, as the CPU's branch is, so the
// function serves under autograd as well as below it. Every other output
// size, and every size list PyTorch refuses, goes to PyTorch's own composite.
at::Tensor adaptive_avg_pool2d_xpu(const at::Tensor& input, c10::SymIntArrayRef output_size) {
  if (output_size.size() != 2 || !all_one(output_size))
    return at::native::adaptive_avg_pool2d_symint(input, output_size);
  at::Tensor out = input.mean({-1, -2}, /*keepdim=*/true);
  if (input.suggest_memory_format() == at::MemoryFormat::ChannelsLast) {
    const c10::SymInt n = input.sym_size(0);
    const c10::SymInt c = input.sym_size(1);
    out.as_strided__symint({n, c, 1, 1}, {c, 1, c, c});
  }
  return out;
}

// The 3-D mean keeps mean's own (contiguous) strides for channels-last
// inputs too: PyTorch 1.13 restrides only the 2-D one.
at::Tensor adaptive_avg_pool3d_xpu(const at::Tensor& input, at::IntArrayRef output_size) {
  if (output_size.size() != 3 || !all_one(output_size))
    return at::native::adaptive_avg_pool3d(input, output_size);
  return input.mean({-1, -2, -3}, /*keepdim=*/true);
}

}  // namespace
}  // namespace detail
}  // namespace xpu

// adaptive_avg_pool1d pools through adaptive_avg_pool2d and needs nothing of
// its own. The pooling composites have no derivative of their own, and with
// a kernel for the XPU key alone autograd would no longer run the function
// for XPU tensors but pass them through to it: it is registered for autograd
// too, where it runs as the composite does for CPU tensors and autograd
// records the operators it is made of.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("adaptive_avg_pool2d", TORCH_FN(xpu::detail::adaptive_avg_pool2d_xpu));
  m.impl("adaptive_avg_pool3d", TORCH_FN(xpu::detail::adaptive_avg_pool3d_xpu));
}

TORCH_LIBRARY_IMPL(aten, AutogradXPU, m) {
  m.impl("adaptive_avg_pool2d", TORCH_FN(xpu::detail::adaptive_avg_pool2d_xpu));
  m.impl("adaptive_avg_pool3d", TORCH_FN(xpu::detail::adaptive_avg_pool3d_xpu));
}

// Operators with a CPU kernel and a composite for other devices that differs
// from it; XPU tensors take the CPU kernel. (Every other operator with both
// has the composite that PyTorch generates from the operator's out= form,
// which runs the CPU's out= kernel here and so computes what the CPU does.)
//  - silu_backward, mish_backward (what autograd calls for the gradients of
//    silu and mish when it records no graph): the composites (sigmoid,
//    softplus and tanh of their own) round differently, refuse binary16 with
//    another message and accept bfloat16 where the CPU's mish_backward
//    refuses it. Neither has a derivative: the CPU refuses to differentiate
//    them, and so does XPU once autograd no longer takes the composite.
//  - pixel_shuffle, pixel_unshuffle (by a factor of 1), native_channel_shuffle
//    (in one group): the composites return a view of the input, the CPU a
//    new tensor. native_channel_shuffle has no derivative: the CPU refuses to
//    differentiate it, and so does XPU once autograd no longer takes the
//    composite for it.
//  - narrow_copy: the composite (narrow, then a copy) refuses an out-of-range
//    dimension or start with narrow's messages, not the CPU kernel's.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  for (const char* name : {"silu_backward", "mish_backward", "pixel_shuffle", "pixel_unshuffle",
                           "native_channel_shuffle", "narrow_copy"})
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&xpu::detail::host_fallback>());
}
