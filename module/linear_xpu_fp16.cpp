// The Python module `vantrel`: the two bound functions `forward` (linear layer)
// and `sdp_forward` (single-query attention), their tensor checks and
// profiler scopes, and the module's initialisation entry point, which also
// loads the XPU runtime's Python face (torch.xpu).

#include <torch/extension.h>

#include <ATen/record_function.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/csrc/autograd/functions/utils.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "attention/sdp_xpu_forward.h"
#include "linear/linear_xpu_forward.h"

namespace {

constexpr const char* kFile = "linear_xpu_fp16";

bool on_xpu(const at::Tensor& t) { return t.device().type() == c10::DeviceType::XPU; }

// The kernels have no derivative. A result they computed from operands that
// carry a gradient or a tangent must not look like a constant to autograd:
// backward through it raises, naming the operator, and so does forward-mode
// differentiation (there is no tangent to give). Results of PyTorch's linear
// (rows or sizes without a kernel) carry their own derivatives.
at::Tensor inference_only(at::Tensor result, const char* op, const torch::autograd::variable_list& operands) {
  const bool tangents = std::any_of(operands.begin(), operands.end(), [](const at::Tensor& t) {
    return t._fw_grad(/*level=*/0).defined();
  });
  TORCH_CHECK(!tangents || result._fw_grad(/*level=*/0).defined(), "vantrel.", op,
              " has no forward-mode derivative: vantrel's operators are inference only");
  if (result.requires_grad() || !c10::GradMode::is_enabled() ||
      !torch::autograd::any_variable_requires_grad(operands))
    return result;
  auto node = std::shared_ptr<torch::autograd::Error>(
      new torch::autograd::Error(std::string("vantrel.") + op +
                                     " has no gradient: vantrel's operators are inference only",
                                 torch::autograd::collect_next_edges(operands)),
      torch::autograd::deleteNode);
  torch::autograd::set_history(result, node);
  return result;
}

}  // namespace

at::Tensor linear_forward(at::Tensor input, at::Tensor weights) {
  if (!on_xpu(input)) c10::detail::torchCheckFail("linear_forward", kFile, 45, "input must be a XPU tensor");
  if (!input.is_contiguous()) c10::detail::torchCheckFail("linear_forward", kFile, 45, "input must be contiguous");
  if (!on_xpu(weights)) c10::detail::torchCheckFail("linear_forward", kFile, 46, "weights must be a XPU tensor");
  if (!weights.is_contiguous()) c10::detail::torchCheckFail("linear_forward", kFile, 46, "weights must be contiguous");
  // The scope records the input only; it stays open until the operator returns.
  RECORD_FUNCTION("quorv_linear_fp16_forward", std::vector<c10::IValue>({input}));
  return inference_only(linear_xpu_forward(input, weights), "forward", {input, weights});
}

at::Tensor sdp_forward(at::Tensor q, at::Tensor k, at::Tensor v) {
  if (!on_xpu(q)) c10::detail::torchCheckFail("sdp_forward", kFile, 56, "q must be a XPU tensor");
  if (!on_xpu(k)) c10::detail::torchCheckFail("sdp_forward", kFile, 57, "k must be a XPU tensor");
  if (!on_xpu(v)) c10::detail::torchCheckFail("sdp_forward", kFile, 58, "v must be a XPU tensor");
  RECORD_FUNCTION("quorv_sdp_fp16_forward", std::vector<c10::IValue>({q, k, v}));
  return inference_only(sdp_xpu_forward(q, k, v), "sdp_forward", {q, k, v});
}

// PyTorch 1.13's tensor caster converts with torch.Tensor objects but names
// the type "at::Tensor" in signatures. The bound functions take and return
// this thin handle instead, converted by that same caster and named as Python
// knows the type, so signatures and call errors read "torch.Tensor".
struct TorchTensor {
  at::Tensor tensor;
};

namespace pybind11::detail {
template <>
struct type_caster<TorchTensor> {
 public:
  PYBIND11_TYPE_CASTER(TorchTensor, _("torch.Tensor"));

  bool load(handle src, bool convert) {
    type_caster<at::Tensor> tensor_caster;
    if (!tensor_caster.load(src, convert)) return false;
    value.tensor = std::move(static_cast<at::Tensor&>(tensor_caster));
    return true;
  }
  static handle cast(const TorchTensor& src, return_value_policy policy, handle parent) {
    return type_caster<at::Tensor>::cast(src.tensor, policy, parent);
  }
};
}  // namespace pybind11::detail

namespace {

TorchTensor forward_binding(TorchTensor input, TorchTensor weights) {
  return {linear_forward(std::move(input.tensor), std::move(weights.tensor))};
}

TorchTensor sdp_forward_binding(TorchTensor q, TorchTensor k, TorchTensor v) {
  return {sdp_forward(std::move(q.tensor), std::move(k.tensor), std::move(v.tensor))};
}

void bind(pybind11::module_& m) {
  m.def("forward", &forward_binding, "Linear forward (XPU)");
  m.def("sdp_forward", &sdp_forward_binding, "SDP forward (XPU)");
}

pybind11::module_::module_def vantrel_module_def;

}  // namespace

// The entry point is written out rather than generated by PYBIND11_MODULE so
// that every failure, module creation included, returns NULL with a Python
// error set: the macro creates the module outside its exception handler, and
// an exception escaping into the interpreter would end the process.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vantrel();
extern "C" PYBIND11_EXPORT PyObject* PyInit_vantrel() {
  // Refuses any interpreter other than the 3.11 series (3.11 followed by a non-digit).
  PYBIND11_CHECK_PYTHON_VERSION
  try {
    pybind11::detail::get_internals();
    auto m = pybind11::module_::create_extension_module("vantrel", nullptr, &vantrel_module_def);
    bind(m);
    // The XPU runtime comes with the module: its Python face brings up the
    // device and registers torch.xpu.
    pybind11::module_::import("xpu_host");
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
