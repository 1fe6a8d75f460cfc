// Operators for which PyTorch takes one branch for CPU tensors and another for
// those of any other device: XPU tensors take the CPU's branch, so that they
// get the CPU's results bit for bit, the CPU's aliasing, the CPU's refusals
// and the CPU's gradients.
//
// Two kinds:
//  - Composites that test the device themselves; XPU tensors take the CPU's
//    branch: adaptive average pooling to a single output element (a mean on
//    the CPU, the pooling kernel elsewhere, which rounds differently and
//    lacks some element types), dropout (the CPU scales a mask and
//    multiplies, other devices run the fused kernel, which rounds the scale
//    differently), max_pool1d without gradients (the CPU's own loop, with
//    its refusals, where other devices pool in 2-D), and group_norm
//    (channels-last inputs stay channels-last on the CPU, with the CPU
//    kernel's channels-last order of summation).
//  - Operators with a CPU kernel and a composite that every other device
//    gets: the composite would round differently, return a view where the
//    CPU returns a new tensor, or refuse with other messages. XPU tensors take
//    the CPU kernel, through the generic operator path.
#include "xpu_host_access.h"

#include <ATen/ATen.h>
#include <ATen/NamedTensorUtils.h>
#include <ATen/ops/adaptive_avg_pool2d_native.h>
#include <ATen/ops/adaptive_avg_pool3d_native.h>
#include <ATen/ops/dropout_native.h>
#include <ATen/ops/max_pool1d_native.h>
#include <c10/core/GradMode.h>
#include <c10/util/accumulate.h>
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

// ---------------------------------------------------------------- dropout

// In training, with 0 < p < 1 and elements, other devices run the fused
// kernel (native_dropout: the mask times the input, times 1 / (1 - p) in
// double); the CPU divides its mask by 1 - p and multiplies the input by it,
// which autograd records as a product. The mask is drawn the same way (the
// CPU generator, one draw per element of a contiguous tensor). Every other
// case is PyTorch's composite, which is the CPU's for XPU tensors too.
at::Tensor dropout_xpu(const at::Tensor& input, double p, bool train) {
  if (!train || !(p > 0 && p < 1) || input.numel() == 0) return at::native::dropout(input, p, train);
  at::Tensor result;
  {
    at::NoNamesGuard guard;
    at::Tensor noise = at::empty_like(input, at::MemoryFormat::Contiguous);
    noise.bernoulli_(1 - p);
    noise.div_(1 - p);
    result = input.mul(noise);
  }
  at::namedinference::propagate_names(result, input);
  return result;
}

// ---------------------------------------------------------------- max_pool1d

// With a gradient to compute (backward or forward mode) every device pools
// with indices; without, the CPU runs a loop of its own, with other element
// types and refusals than the 2-D pooling that other devices run: XPU tensors
// run the CPU's on a host alias.
at::Tensor max_pool1d_xpu(const at::Tensor& self, at::IntArrayRef kernel_size, at::IntArrayRef stride,
                          at::IntArrayRef padding, at::IntArrayRef dilation, bool ceil_mode) {
  if ((self.requires_grad() && c10::GradMode::is_enabled()) || self._fw_grad(/*level=*/0).defined())
    return at::native::max_pool1d(self, kernel_size, stride, padding, dilation, ceil_mode);
  wait_for_devices({&self});
  at::Tensor output =
      at::max_pool1d(HostAliases(self.device()).alias(self), kernel_size, stride, padding, dilation, ceil_mode);
  output = output.to(self.device());
  if (self.has_names()) at::namedinference::propagate_names(output, self);
  return output;
}

// ---------------------------------------------------------------- group_norm

// PyTorch's composite with the CPU's branch: the input made contiguous in
// its own memory format (channels-last stays channels-last, and the CPU
// kernel computes it in that order), where other devices make it contiguous
// in the default format. The checks and their messages are the composite's.
at::Tensor group_norm_xpu(const at::Tensor& input, int64_t num_groups, const c10::optional<at::Tensor>& weight_opt,
                          const c10::optional<at::Tensor>& bias_opt, double eps, bool /*cudnn_enabled*/) {
  const at::Tensor weight = weight_opt.value_or(at::Tensor());
  const at::Tensor bias = bias_opt.value_or(at::Tensor());
  const int64_t N = input.size(0);
  const int64_t C = input.size(1);
  TORCH_CHECK(num_groups > 0, "Expected num groups to be greater than 0, got ", num_groups);
  TORCH_CHECK(C % num_groups == 0, "Expected number of channels in input to be divisible by ",
              "num_groups, but got input of shape ", input.sizes(), " and num_groups=", num_groups);
  TORCH_CHECK(!weight.defined() || (weight.dim() == 1 && weight.numel() == C),
              "Expected weight to be a vector of size equal to the number of ",
              "channels in input, but got weight of shape ", weight.sizes(), " and input of shape ", input.sizes());
  // (PyTorch's message shows the weight's shape here.)
  TORCH_CHECK(!bias.defined() || (bias.dim() == 1 && bias.numel() == C),
              "Expected bias to be a vector of size equal to the number of ",
              "channels in input, but got bias of shape ", weight.sizes(), " and input of shape ", input.sizes());
  const int64_t HxW = c10::multiply_integers(input.sizes().begin() + 2, input.sizes().end());
  const at::Tensor X = input.contiguous(input.suggest_memory_format());
  const at::Tensor gamma = weight.defined() ? weight.contiguous() : at::Tensor();
  const at::Tensor beta = bias.defined() ? bias.contiguous() : at::Tensor();
  return std::get<0>(at::native_group_norm(X, gamma, beta, N, C, HxW, num_groups, eps));
}

}  // namespace
}  // namespace detail
}  // namespace xpu

// adaptive_avg_pool1d pools through adaptive_avg_pool2d and needs nothing of
// its own. These composites have no derivative of their own, and with a
// kernel for the XPU key alone autograd would no longer run the function for
// XPU tensors but pass them through to it: each is registered for autograd
// too, where it runs as the composite does for CPU tensors and autograd
// records the operators it is made of (max_pool1d computes on a host alias
// only where the CPU's branch records nothing either).
namespace {
void register_cpu_branches(torch::Library& m) {
  using namespace xpu::detail;
  m.impl("adaptive_avg_pool2d", TORCH_FN(adaptive_avg_pool2d_xpu));
  m.impl("adaptive_avg_pool3d", TORCH_FN(adaptive_avg_pool3d_xpu));
  m.impl("dropout", TORCH_FN(dropout_xpu));
  m.impl("max_pool1d", TORCH_FN(max_pool1d_xpu));
  m.impl("group_norm", TORCH_FN(group_norm_xpu));
}
}  // namespace

TORCH_LIBRARY_IMPL(aten, XPU, m) { register_cpu_branches(m); }
TORCH_LIBRARY_IMPL(aten, AutogradXPU, m) { register_cpu_branches(m); }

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
//    new tensor; and the pixel shuffles' composites make a channels-last
//    input's result contiguous, where the CPU keeps it channels-last.
//    native_channel_shuffle has no derivative: the CPU refuses to
//    differentiate it, and so does XPU once autograd no longer takes the
//    composite for it.
//  - narrow_copy: the composite (narrow, then a copy) refuses an out-of-range
//    dimension or start with narrow's messages, not the CPU kernel's.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  for (const char* name : {"silu_backward", "mish_backward", "pixel_shuffle", "pixel_unshuffle",
                           "native_channel_shuffle", "narrow_copy"})
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&xpu::detail::host_fallback>());
}
