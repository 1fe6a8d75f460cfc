// ATen kernels of the XPU dispatch key. XPU memory is host memory, so
// allocation, copies and views are the CPU's, after the host has waited for
// the device's queue; every other operator runs on the CPU through the
// generic operator path (xpu_fallback.cpp). PyTorch's CPU kernels lack
// binary16 matrix products, so those compute in float and round to binary16
// once.
#include "xpu_device_impl.h"
#include "xpu_host_access.h"

#include <xpu/xpu.h>

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <ATen/Operators.h>
#include <ATen/native/CPUFallback.h>
#include <ATen/native/Resize.h>
#include <ATen/ops/_reshape_alias_native.h>
#include <ATen/ops/as_strided_native.h>
#include <ATen/ops/linear_native.h>
#include <ATen/ops/matmul_native.h>
#include <ATen/ops/resize_native.h>
#include <ATen/ops/set_native.h>
#include <ATen/ops/unfold_native.h>
#include <ATen/ops/view_as_complex_native.h>
#include <ATen/ops/view_as_real_native.h>
#include <ATen/ops/view_native.h>
#include <torch/library.h>

#include <array>
#include <initializer_list>
#include <tuple>

namespace xpu {
namespace detail {
namespace {

// ---------------------------------------------------------------- allocation

at::Tensor empty_xpu(at::IntArrayRef size, c10::optional<at::ScalarType> dtype,
                     c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                     c10::optional<bool> pin_memory, c10::optional<at::MemoryFormat> memory_format) {
  TORCH_CHECK(!layout || *layout == at::kStrided, "XPU tensors must be strided, not ", *layout);
  TORCH_CHECK(!pin_memory || !*pin_memory, "only CPU tensors can be pinned");
  return at::detail::empty_generic(size, allocator_of_device(device_index_of(device)), kXpuKeys,
                                   c10::dtype_or_default(dtype), memory_format);
}

at::Tensor empty_strided_xpu(at::IntArrayRef size, at::IntArrayRef stride,
                             c10::optional<at::ScalarType> dtype, c10::optional<at::Layout> layout,
                             c10::optional<at::Device> device, c10::optional<bool> pin_memory) {
  TORCH_CHECK(!layout || *layout == at::kStrided, "XPU tensors must be strided, not ", *layout);
  TORCH_CHECK(!pin_memory || !*pin_memory, "only CPU tensors can be pinned");
  return at::detail::empty_strided_generic(size, stride, allocator_of_device(device_index_of(device)),
                                           kXpuKeys, c10::dtype_or_default(dtype));
}

// ---------------------------------------------------------------- host access

void check_host_reachable(const at::Tensor& t, const char* what) {
  TORCH_CHECK(t.is_cpu() || t.is_xpu(), "copies involving XPU tensors support CPU and XPU tensors, but ",
              what, " is on ", t.device());
}

// Writes src into dst (dst's dtype, shape and strides; src broadcasts). The
// CPU copy sees both through host aliases that keep storage identity, so it
// refuses a partial overlap of the two, as on the CPU.
at::Tensor copy_from_xpu(const at::Tensor& src, const at::Tensor& dst, bool non_blocking) {
  check_host_reachable(src, "the source");
  check_host_reachable(dst, "the destination");
  wait_for_devices({&src, &dst});
  // Empty tensors copy too: the CPU copy checks that the source broadcasts
  // to the destination's shape whatever the number of elements.
  HostAliases host(dst.is_xpu() ? dst.device() : src.device());
  host.alias(dst).copy_(host.alias(src));
  return dst;
}

at::Tensor copy_from_and_resize_xpu(const at::Tensor& src, const at::Tensor& dst) {
  if (!dst.sizes().equals(src.sizes())) dst.resize_(src.sizes());
  return copy_from_xpu(src, dst, false);
}

// Growing a tensor moves its contents on the host into new memory of the
// tensor's own device (the storage keeps the allocator that made it).
const at::Tensor& resize_xpu_(const at::Tensor& self, at::IntArrayRef size,
                              c10::optional<at::MemoryFormat> memory_format) {
  wait_for_devices({&self});
  keep_own_allocator(self.storage());
  return at::native::resize_(self, size, memory_format);
}

at::Tensor& set_storage_xpu_(at::Tensor& self, at::Storage source, int64_t storage_offset,
                             at::IntArrayRef size, at::IntArrayRef stride) {
  TORCH_CHECK(source.device() == self.device(), "cannot set a tensor on ", self.device(),
              " to a storage on ", source.device());
  wait_for_devices({&self});
  keep_own_allocator(source);
  return at::native::set_storage_cpu_(self, std::move(source), storage_offset, size, stride);
}

// ---------------------------------------------------------------- binary16 matrix products

at::Tensor widened(const at::Tensor& t) {
  return t.defined() ? t.to(at::kCPU, at::kFloat) : t;
}

// The float result rounded to binary16 once, back on the inputs' device.
at::Tensor narrowed(const at::Tensor& result, const at::Device& device) {
  return result.to(device, at::kHalf);
}

template <class Op>
using cpu_fallback_of = at::native::call_fallback_fn<&host_fallback, Op>;

// binary16 linear: the whole product and bias in float, rounded once (PyTorch's
// composite would round after the product and again after a bias it adds).
at::Tensor half_linear(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias) {
  return narrowed(at::linear(widened(input), widened(weight), widened(bias)), input.device());
}

at::Tensor linear_xpu(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  const at::Tensor b = bias.has_value() ? *bias : at::Tensor();
  check_operands({&input, &weight, &b});
  if (!all_binary16({&input, &weight, &b})) return at::native::linear(input, weight, bias);
  return half_linear(input, weight, b);
}

// PyTorch has linear_backward only for nested tensors; called on XPU tensors,
// it computes the gradients of linear that the mask asks for, with
// differentiable operators (so that they have gradients of their own).
std::tuple<at::Tensor, at::Tensor, at::Tensor> linear_backward_xpu(const at::Tensor& input,
                                                                   const at::Tensor& grad_output,
                                                                   const at::Tensor& weight,
                                                                   std::array<bool, 3> output_mask) {
  TORCH_CHECK(weight.dim() == 2, "linear_backward expects a 2-D weight, got ", weight.dim(), " dimensions");
  at::Tensor grad_input, grad_weight, grad_bias;
  if (output_mask[0]) grad_input = at::matmul(grad_output, weight);
  if (output_mask[1] || output_mask[2]) {
    const at::Tensor g = grad_output.reshape({-1, weight.size(0)});
    if (output_mask[1]) grad_weight = at::matmul(g.t(), input.reshape({-1, weight.size(1)}));
    if (output_mask[2]) grad_bias = g.sum(0);
  }
  return {grad_input, grad_weight, grad_bias};
}

// ---------------------------------------------------------------- linear under autograd

// linear has an XPU kernel (binary16 in float, rounded once), so autograd
// would take PyTorch's own derivative of linear for it, made for nested
// tensors: no complex gradient, no forward-mode derivative. Under autograd,
// XPU tensors take PyTorch's composite linear instead, as CPU and GPU tensors
// do (autograd records addmm, matmul and add, each with its XPU kernel, and
// the gradients are the CPU's). Binary16 operands keep the XPU kernel's
// single rounding: autograd records them widened to float, the float linear
// and one rounding of its result, so every derivative (gradients, each
// rounded once to binary16, second and forward-mode ones) is that of this
// composite. Below autograd the XPU kernel runs.
at::Tensor linear_autograd_xpu(const at::Tensor& input, const at::Tensor& weight,
                               const c10::optional<at::Tensor>& bias) {
  const at::Tensor b = bias.has_value() ? *bias : at::Tensor();
  check_operands({&input, &weight, &b});
  if (!all_binary16({&input, &weight, &b})) return at::native::linear(input, weight, bias);
  const auto in_float = [](const at::Tensor& t) { return t.defined() ? t.to(at::kFloat) : t; };
  return at::linear(in_float(input), in_float(weight), in_float(b)).to(at::kHalf);
}

at::Tensor matmul_xpu(const at::Tensor& self, const at::Tensor& other) {
  check_operands({&self, &other});
  if (!all_binary16({&self, &other})) return at::native::matmul(self, other);
  return narrowed(at::matmul(widened(self), widened(other)), self.device());
}

at::Tensor mm_xpu(const at::Tensor& self, const at::Tensor& mat2) {
  check_operands({&self, &mat2});
  if (!all_binary16({&self, &mat2})) return cpu_fallback_of<ATEN_OP(mm)>::call(self, mat2);
  return narrowed(at::mm(widened(self), widened(mat2)), self.device());
}

at::Tensor bmm_xpu(const at::Tensor& self, const at::Tensor& mat2) {
  check_operands({&self, &mat2});
  if (!all_binary16({&self, &mat2})) return cpu_fallback_of<ATEN_OP(bmm)>::call(self, mat2);
  return narrowed(at::bmm(widened(self), widened(mat2)), self.device());
}

at::Tensor mv_xpu(const at::Tensor& self, const at::Tensor& vec) {
  check_operands({&self, &vec});
  if (!all_binary16({&self, &vec})) return cpu_fallback_of<ATEN_OP(mv)>::call(self, vec);
  return narrowed(at::mv(widened(self), widened(vec)), self.device());
}

at::Tensor dot_xpu(const at::Tensor& self, const at::Tensor& other) {
  check_operands({&self, &other});
  if (!all_binary16({&self, &other})) return cpu_fallback_of<ATEN_OP(dot)>::call(self, other);
  return narrowed(at::dot(widened(self), widened(other)), self.device());
}

at::Tensor addmm_xpu(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                     const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&self, &mat1, &mat2});
  if (!all_binary16({&self, &mat1, &mat2}))
    return cpu_fallback_of<ATEN_OP(addmm)>::call(self, mat1, mat2, beta, alpha);
  return narrowed(at::addmm(widened(self), widened(mat1), widened(mat2), beta, alpha), mat1.device());
}

at::Tensor baddbmm_xpu(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                       const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&self, &batch1, &batch2});
  if (!all_binary16({&self, &batch1, &batch2}))
    return cpu_fallback_of<ATEN_OP(baddbmm)>::call(self, batch1, batch2, beta, alpha);
  return narrowed(at::baddbmm(widened(self), widened(batch1), widened(batch2), beta, alpha), batch1.device());
}

at::Tensor addmv_xpu(const at::Tensor& self, const at::Tensor& mat, const at::Tensor& vec,
                     const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&self, &mat, &vec});
  if (!all_binary16({&self, &mat, &vec}))
    return cpu_fallback_of<ATEN_OP(addmv)>::call(self, mat, vec, beta, alpha);
  return narrowed(at::addmv(widened(self), widened(mat), widened(vec), beta, alpha), mat.device());
}

// The out= and in-place forms write what the functional form computes, rounded
// once, into their output: an out= output is resized as the CPU resizes it; an
// in-place one must already have the result's shape. Other element types (and
// a binary16 product into an output of another type) take the CPU kernel,
// with its checks and messages.
at::Tensor& written_to(const at::Tensor& result, at::Tensor& out) {
  at::native::resize_output(out, result.sizes());
  return out.copy_(result);
}

at::Tensor& written_in_place(const at::Tensor& result, at::Tensor& self) {
  TORCH_CHECK(result.sizes().equals(self.sizes()), "bad in-place call: input tensor size ", self.sizes(),
              " and output tensor size ", result.sizes(), " should match");
  return self.copy_(result);
}

at::Tensor& mm_out_xpu(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_operands({&self, &mat2}, {&out});
  if (!all_binary16({&self, &mat2, &out})) return cpu_fallback_of<ATEN_OP(mm_out)>::call(self, mat2, out);
  return written_to(mm_xpu(self, mat2), out);
}

at::Tensor& bmm_out_xpu(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_operands({&self, &mat2}, {&out});
  if (!all_binary16({&self, &mat2, &out})) return cpu_fallback_of<ATEN_OP(bmm_out)>::call(self, mat2, out);
  return written_to(bmm_xpu(self, mat2), out);
}

at::Tensor& mv_out_xpu(const at::Tensor& self, const at::Tensor& vec, at::Tensor& out) {
  check_operands({&self, &vec}, {&out});
  if (!all_binary16({&self, &vec, &out})) return cpu_fallback_of<ATEN_OP(mv_out)>::call(self, vec, out);
  return written_to(mv_xpu(self, vec), out);
}

at::Tensor& dot_out_xpu(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  check_operands({&self, &other}, {&out});
  if (!all_binary16({&self, &other, &out})) return cpu_fallback_of<ATEN_OP(dot_out)>::call(self, other, out);
  return written_to(dot_xpu(self, other), out);
}

at::Tensor& addmm_out_xpu(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                          const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_operands({&self, &mat1, &mat2}, {&out});
  if (!all_binary16({&self, &mat1, &mat2, &out}))
    return cpu_fallback_of<ATEN_OP(addmm_out)>::call(self, mat1, mat2, beta, alpha, out);
  return written_to(addmm_xpu(self, mat1, mat2, beta, alpha), out);
}

at::Tensor& baddbmm_out_xpu(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                            const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_operands({&self, &batch1, &batch2}, {&out});
  if (!all_binary16({&self, &batch1, &batch2, &out}))
    return cpu_fallback_of<ATEN_OP(baddbmm_out)>::call(self, batch1, batch2, beta, alpha, out);
  return written_to(baddbmm_xpu(self, batch1, batch2, beta, alpha), out);
}

at::Tensor& addmv_out_xpu(const at::Tensor& self, const at::Tensor& mat, const at::Tensor& vec,
                          const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_operands({&self, &mat, &vec}, {&out});
  if (!all_binary16({&self, &mat, &vec, &out}))
    return cpu_fallback_of<ATEN_OP(addmv_out)>::call(self, mat, vec, beta, alpha, out);
  return written_to(addmv_xpu(self, mat, vec, beta, alpha), out);
}

at::Tensor& addmm_in_place_xpu(at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                               const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&mat1, &mat2}, {&self});
  if (!all_binary16({&self, &mat1, &mat2}))
    return cpu_fallback_of<ATEN_OP(addmm_)>::call(self, mat1, mat2, beta, alpha);
  return written_in_place(addmm_xpu(self, mat1, mat2, beta, alpha), self);
}

at::Tensor& baddbmm_in_place_xpu(at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                                 const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&batch1, &batch2}, {&self});
  if (!all_binary16({&self, &batch1, &batch2}))
    return cpu_fallback_of<ATEN_OP(baddbmm_)>::call(self, batch1, batch2, beta, alpha);
  return written_in_place(baddbmm_xpu(self, batch1, batch2, beta, alpha), self);
}

at::Tensor& addmv_in_place_xpu(at::Tensor& self, const at::Tensor& mat, const at::Tensor& vec,
                               const at::Scalar& beta, const at::Scalar& alpha) {
  check_operands({&mat, &vec}, {&self});
  if (!all_binary16({&self, &mat, &vec}))
    return cpu_fallback_of<ATEN_OP(addmv_)>::call(self, mat, vec, beta, alpha);
  return written_in_place(addmv_xpu(self, mat, vec, beta, alpha), self);
}

// linear.out is otherwise PyTorch's composite, which rounds a binary16 product
// and then its bias separately.
at::Tensor& linear_out_xpu(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias,
                           at::Tensor& out) {
  const at::Tensor b = bias.has_value() ? *bias : at::Tensor();
  check_operands({&input, &weight, &b}, {&out});
  if (!all_binary16({&input, &weight, &b, &out})) return at::native::linear_out(input, weight, bias, out);
  return written_to(half_linear(input, weight, b), out);
}

}  // namespace

}  // namespace detail
}  // namespace xpu

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  using namespace xpu::detail;
  m.impl("empty.memory_format", TORCH_FN(empty_xpu));
  m.impl("empty_strided", TORCH_FN(empty_strided_xpu));
  m.impl("_copy_from", TORCH_FN(copy_from_xpu));
  m.impl("_copy_from_and_resize", TORCH_FN(copy_from_and_resize_xpu));
  m.impl("resize_", TORCH_FN(resize_xpu_));
  m.impl("set_.source_Storage", TORCH_FN(at::native::set_));
  m.impl("set_.source_Storage_storage_offset", TORCH_FN(set_storage_xpu_));
  m.impl("set_.source_Tensor", TORCH_FN(at::native::set_tensor_));

  // Views share the storage, so they must not go through the CPU fallback.
  m.impl("as_strided", TORCH_FN(at::native::as_strided_tensorimpl));
  m.impl("view", TORCH_FN(at::native::view));
  m.impl("_reshape_alias", TORCH_FN(at::native::_reshape_alias));
  m.impl("unfold", TORCH_FN(at::native::unfold));
  m.impl("view_as_real", TORCH_FN(at::native::view_as_real));
  m.impl("view_as_complex", TORCH_FN(at::native::view_as_complex));

  m.impl("linear", TORCH_FN(linear_xpu));
  m.impl("linear_backward", TORCH_FN(linear_backward_xpu));
  m.impl("matmul", TORCH_FN(matmul_xpu));
  m.impl("mm", TORCH_FN(mm_xpu));
  m.impl("bmm", TORCH_FN(bmm_xpu));
  m.impl("mv", TORCH_FN(mv_xpu));
  m.impl("dot", TORCH_FN(dot_xpu));
  m.impl("addmm", TORCH_FN(addmm_xpu));
  m.impl("baddbmm", TORCH_FN(baddbmm_xpu));
  m.impl("addmv", TORCH_FN(addmv_xpu));
  m.impl("linear.out", TORCH_FN(linear_out_xpu));
  m.impl("mm.out", TORCH_FN(mm_out_xpu));
  m.impl("bmm.out", TORCH_FN(bmm_out_xpu));
  m.impl("mv.out", TORCH_FN(mv_out_xpu));
  m.impl("dot.out", TORCH_FN(dot_out_xpu));
  m.impl("addmm.out", TORCH_FN(addmm_out_xpu));
  m.impl("baddbmm.out", TORCH_FN(baddbmm_out_xpu));
  m.impl("addmv.out", TORCH_FN(addmv_out_xpu));
  m.impl("addmm_", TORCH_FN(addmm_in_place_xpu));
  m.impl("baddbmm_", TORCH_FN(baddbmm_in_place_xpu));
  m.impl("addmv_", TORCH_FN(addmv_in_place_xpu));
}

// matmul has an XPU kernel (binary16 in float, rounded once), so autograd
// would take PyTorch's own matmul kernel for it, which exists for nested
// tensors: its backward, matmul_backward, has no other kernel, no complex
// gradient, no second derivative and no forward-mode derivative. Under
// autograd, XPU tensors take PyTorch's composite matmul instead, as CPU and
// GPU tensors do: autograd records the products it is made of (dot, mv, mm,
// bmm, each with its XPU kernel), and the gradients are the CPU's. Below
// autograd (inference mode, or an operator's own kernels) the XPU kernel
// runs. linear_autograd_xpu does the same for linear, keeping binary16's
// single rounding (see above).
TORCH_LIBRARY_IMPL(aten, AutogradXPU, m) {
  m.impl("matmul", TORCH_FN(at::native::matmul));
  m.impl("linear", TORCH_FN(xpu::detail::linear_autograd_xpu));
}

// A conjugate or negative view reaches the XPU copy kernel with its bit set:
// the host aliases carry the bit and the CPU copy materialises it. PyTorch's
// math-bit fallback would instead resolve the source with clone(), whose
// copy comes back here, without end.
TORCH_LIBRARY_IMPL(aten, Conjugate, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}

TORCH_LIBRARY_IMPL(aten, Negative, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}
