// Operators that PyTorch sends to a device but the CPU does not have, computed
// through the CPU's: a device's own convolution (convolution_overrideable and
// its backward), a GPU's fused GRU cell and its backward, and conj_physical_,
// whose CPU kernel sits behind a dispatch stub that knows no XPU. Each waits
// for the device's queue, computes with the CPU's operators on host aliases
// of its operands (XPU memory is host memory) and returns its results on the
// operands' device; operands on two devices are refused as a GPU refuses
// them. The CPU has no binary16 convolution and no binary16 sigmoid or tanh:
// with binary16 operands these compute in float and round each result to
// binary16 once, as the matrix products do.
#include "xpu_host_access.h"

#include <ATen/ATen.h>
#include <torch/library.h>

#include <array>
#include <initializer_list>
#include <tuple>
#include <vector>

namespace xpu {
namespace detail {
namespace {

// An operand as the CPU computes with it: its host alias, widened to float
// when the operator computes binary16 in float.
at::Tensor on_host(HostAliases& host, const at::Tensor& t, bool widen) {
  if (!t.defined()) return t;
  return widen ? host.alias(t).to(at::kFloat) : host.alias(t);
}

// A result of the CPU's, on the operands' device in the operand's type.
at::Tensor on_device(const at::Tensor& result, const at::Tensor& like) {
  return result.defined() ? result.to(like.device(), like.scalar_type()) : result;
}

// ---------------------------------------------------------------- convolution

// PyTorch sends every convolution of a device without a convolution of its
// own here (1-D ones as 2-D with a height of one).
at::Tensor convolution_xpu(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias_opt,
                           at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                           at::IntArrayRef output_padding, int64_t groups) {
  const at::Tensor bias = bias_opt.value_or(at::Tensor());
  check_operands({&input, &weight, &bias});
  wait_for_devices({&input, &weight, &bias});
  const bool widen = all_binary16({&input, &weight, &bias});
  HostAliases host(input.device());
  const at::Tensor output =
      at::convolution(on_host(host, input, widen), on_host(host, weight, widen), on_host(host, bias, widen), stride,
                      padding, dilation, transposed, output_padding, groups);
  return on_device(output, input);
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> convolution_backward_xpu(
    const at::Tensor& grad_output, const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef stride,
    at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed, at::IntArrayRef output_padding,
    int64_t groups, std::array<bool, 3> output_mask) {
  check_operands({&grad_output, &input, &weight});
  wait_for_devices({&grad_output, &input, &weight});
  const bool widen = all_binary16({&grad_output, &input, &weight});
  HostAliases host(input.device());
  // The bias, when there is one, has an element per output channel.
  const std::vector<int64_t> bias_sizes{grad_output.size(1)};
  at::Tensor grad_input, grad_weight, grad_bias;
  std::tie(grad_input, grad_weight, grad_bias) = at::convolution_backward(
      on_host(host, grad_output, widen), on_host(host, input, widen), on_host(host, weight, widen),
      output_mask[2] ? at::OptionalIntArrayRef(bias_sizes) : c10::nullopt, stride, padding, dilation, transposed,
      output_padding, groups, output_mask);
  return {on_device(grad_input, input), on_device(grad_weight, weight), on_device(grad_bias, grad_output)};
}

// ---------------------------------------------------------------- conj_physical_

at::Tensor& conj_physical_xpu_(at::Tensor& self) {
  if (!self.is_complex()) return self;
  wait_for_devices({&self});
  HostAliases(self.device()).alias(self).conj_physical_();
  return self;
}

// ---------------------------------------------------------------- fused GRU cell

// A GPU's GRU cell: nn.GRU and nn.GRUCell on a device other than the CPU hand
// it the gates' matrix products without the biases. It computes what the
// CPU's GRU cell computes, in the same order (the CPU adds each bias into its
// gates' product):
//   r = sigmoid(hr + ir), z = sigmoid(hz + iz), n = tanh(in + hn * r),
//   hy = (hx - n) * z + n.
// The workspace, which only the backward below reads, holds r, z, n, hx and
// hn (with its bias) side by side, one row per batch element, in float for
// binary16 operands.
constexpr int64_t kGruWorkspaceParts = 5;

std::tuple<at::Tensor, at::Tensor> gru_cell_xpu(const at::Tensor& input_gates, const at::Tensor& hidden_gates,
                                                const at::Tensor& hx, const c10::optional<at::Tensor>& input_bias_opt,
                                                const c10::optional<at::Tensor>& hidden_bias_opt) {
  const at::Tensor input_bias = input_bias_opt.value_or(at::Tensor());
  const at::Tensor hidden_bias = hidden_bias_opt.value_or(at::Tensor());
  check_operands({&input_gates, &hidden_gates, &hx, &input_bias, &hidden_bias});
  TORCH_CHECK(hx.dim() == 2 && input_gates.dim() == 2 && input_gates.size(0) == hx.size(0) &&
                  input_gates.size(1) == 3 * hx.size(1) && hidden_gates.sizes() == input_gates.sizes(),
              "_thnn_fused_gru_cell: expected input_gates and hidden_gates of shape [batch, 3 * hidden] and hx of "
              "shape [batch, hidden], got ", input_gates.sizes(), ", ", hidden_gates.sizes(), " and ", hx.sizes());
  TORCH_CHECK(input_bias.defined() == hidden_bias.defined(),
              "_thnn_fused_gru_cell: expected both biases or neither");
  wait_for_devices({&input_gates, &hidden_gates, &hx, &input_bias, &hidden_bias});
  const bool widen = all_binary16({&input_gates, &hidden_gates, &hx, &input_bias, &hidden_bias});
  HostAliases host(hx.device());
  at::Tensor igates = on_host(host, input_gates, widen);
  at::Tensor hgates = on_host(host, hidden_gates, widen);
  if (input_bias.defined()) {
    igates = igates + on_host(host, input_bias, widen);
    hgates = hgates + on_host(host, hidden_bias, widen);
  }
  const std::vector<at::Tensor> i = igates.chunk(3, 1);
  const std::vector<at::Tensor> h = hgates.chunk(3, 1);
  const at::Tensor hidden = on_host(host, hx, widen);
  const at::Tensor reset_gate = (h[0] + i[0]).sigmoid();
  const at::Tensor input_gate = (h[1] + i[1]).sigmoid();
  const at::Tensor new_gate = (i[2] + h[2] * reset_gate).tanh();
  const at::Tensor hy = (hidden - new_gate) * input_gate + new_gate;
  const at::Tensor workspace = at::cat({reset_gate, input_gate, new_gate, hidden, h[2]}, 1);
  return {on_device(hy, hx), workspace.to(hx.device())};
}

// The gradients of the gates' products (input and hidden), of hx and of the
// biases (when the forward had them), formed in the order in which the CPU's
// autograd forms them for the cell above.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> gru_cell_backward_xpu(
    const at::Tensor& grad_hy, const at::Tensor& workspace, bool has_bias) {
  check_operands({&grad_hy, &workspace});
  TORCH_CHECK(grad_hy.dim() == 2 && workspace.dim() == 2 && workspace.size(0) == grad_hy.size(0) &&
                  workspace.size(1) == kGruWorkspaceParts * grad_hy.size(1),
              "_thnn_fused_gru_cell_backward: expected grad_hy of shape [batch, hidden] and the forward's "
              "workspace of shape [batch, 5 * hidden], got ", grad_hy.sizes(), " and ", workspace.sizes());
  wait_for_devices({&grad_hy, &workspace});
  HostAliases host(grad_hy.device());
  const at::Tensor g = host.alias(grad_hy).to(workspace.scalar_type());
  const std::vector<at::Tensor> w = host.alias(workspace).chunk(kGruWorkspaceParts, 1);
  const at::Tensor &r = w[0], &z = w[1], &n = w[2], &hx = w[3], &hn = w[4];
  const at::Tensor grad_z = g * (hx - n) * (1 - z) * z;
  const at::Tensor grad_hx = g * z;
  const at::Tensor grad_n = (g - g * z) * (1 - n * n);
  const at::Tensor grad_hn = grad_n * r;
  const at::Tensor grad_r = grad_n * hn * (1 - r) * r;
  const at::Tensor grad_input_gates = at::cat({grad_r, grad_z, grad_n}, 1);
  const at::Tensor grad_hidden_gates = at::cat({grad_r, grad_z, grad_hn}, 1);
  at::Tensor grad_input_bias, grad_hidden_bias;
  if (has_bias) {
    grad_input_bias = on_device(grad_input_gates.sum(0), grad_hy);
    grad_hidden_bias = on_device(grad_hidden_gates.sum(0), grad_hy);
  }
  return {on_device(grad_input_gates, grad_hy), on_device(grad_hidden_gates, grad_hy), on_device(grad_hx, grad_hy),
          grad_input_bias, grad_hidden_bias};
}

}  // namespace
}  // namespace detail
}  // namespace xpu

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  using namespace xpu::detail;
  m.impl("convolution_overrideable", TORCH_FN(convolution_xpu));
  m.impl("convolution_backward_overrideable", TORCH_FN(convolution_backward_xpu));
  m.impl("conj_physical_", TORCH_FN(conj_physical_xpu_));
  m.impl("_thnn_fused_gru_cell", TORCH_FN(gru_cell_xpu));
  m.impl("_thnn_fused_gru_cell_backward", TORCH_FN(gru_cell_backward_xpu));
}
