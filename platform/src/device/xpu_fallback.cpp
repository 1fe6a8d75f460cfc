// The generic operator path of the XPU device: every operator without an XPU
// kernel of its own runs its CPU kernel. XPU memory is host memory, so the
// CPU kernel is handed host aliases of the XPU tensors (HostAliases), not
// copies: whatever it writes (declared or not, tensor lists included) lands
// in place, and what it returns comes back on the XPU device, as views of the
// same storage where it returns views.
#include "xpu_device_impl.h"
#include "xpu_host_access.h"

#include <xpu/xpu.h>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <string>

namespace xpu {
namespace detail {
namespace {

// ---------------------------------------------------------------- device rules

// Indexing takes its index tensors from the CPU too, as it does on a GPU.
bool takes_cpu_indices(const c10::FunctionSchema& schema) {
  const std::string& name = schema.name();
  return name == "aten::index" || name == "aten::index_put_" || name == "aten::index_put" ||
         name == "aten::_index_put_impl_";
}

bool is_written(const c10::Argument& arg) {
  return arg.alias_info() != nullptr && arg.alias_info()->isWrite();
}

template <class F>
void for_each_tensor(const c10::IValue& v, F&& f) {
  if (v.isTensor()) {
    f(v.toTensor());
  } else if (v.isTensorList()) {
    for (const at::Tensor& t : v.toTensorList()) f(t);
  } else if (v.isList()) {
    for (const c10::IValue& e : v.toListRef())
      if (e.isTensor()) f(e.toTensor());
  }
}

// The device rule (OperandDevices) over the call's arguments: the XPU
// device of its tensors, if any. Checked before anything runs.
c10::optional<at::Device> operands_device(const c10::FunctionSchema& schema,
                                          torch::jit::Stack::const_iterator args) {
  const auto& params = schema.arguments();
  const bool cpu_indices = takes_cpu_indices(schema);
  OperandDevices devices;
  for (size_t i = 0; i < params.size(); ++i) {
    const c10::IValue& v = args[i];
    const bool written = is_written(params[i]);
    const bool index_list = cpu_indices && v.isList() && !v.isTensorList();
    for_each_tensor(v, [&](const at::Tensor& t) { devices.add(t, written, index_list); });
  }
  return devices.device();
}

// The XPU device the call runs for: that of its tensors, else the device
// argument that sent it here (tril_indices(device="xpu")), else the current one.
at::Device call_device(const c10::FunctionSchema& schema, torch::jit::Stack::const_iterator args,
                       const c10::optional<at::Device>& operands) {
  if (operands) return *operands;
  for (size_t i = 0; i < schema.arguments().size(); ++i) {
    if (!args[i].isDevice()) continue;
    const at::Device d = args[i].toDevice();
    if (d.is_xpu()) return at::Device(at::kXPU, static_cast<c10::DeviceIndex>(device_index_of(d)));
  }
  return at::Device(at::kXPU, static_cast<c10::DeviceIndex>(current_device()));
}

// The XPU device holds dense strided tensors only: a CPU kernel's result of
// another kind (a quantized tensor) has no place on it.
void check_result_kind(const c10::FunctionSchema& schema, const c10::IValue& v) {
  for_each_tensor(v, [&](const at::Tensor& t) {
    TORCH_CHECK_NOT_IMPLEMENTED(!t.defined() || !t.is_quantized(), "Could not run '", schema.operator_name(),
                                "' on the XPU host device: its result is a quantized tensor, which the XPU host "
                                "device does not hold");
  });
}

}  // namespace

void host_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const c10::FunctionSchema& schema = op.schema();
  const size_t n = schema.arguments().size();
  const auto args = stack->end() - static_cast<std::ptrdiff_t>(n);
  const at::Device device = call_device(schema, args, operands_device(schema, args));
  TORCH_CHECK_NOT_IMPLEMENTED(op.hasComputedKernelForDispatchKey(c10::DispatchKey::CPU), "Could not run '",
                              schema.operator_name(), "' on the XPU host device: it computes operators through "
                              "their CPU kernels, and this operator has none");
  synchronize(device.index());

  HostAliases call(device);
  for (auto it = args; it != stack->end(); ++it) *it = call.alias(*it);
  try {
    op.redispatchBoxed(kCpuKeys, stack);
  } catch (...) {
    // What the kernel wrote before it failed stays written, as on the CPU.
    try {
      call.write_back();
    } catch (...) {
    }
    throw;
  }
  call.write_back();
  const size_t returns = schema.returns().size();
  for (auto it = stack->end() - static_cast<std::ptrdiff_t>(returns); it != stack->end(); ++it) {
    check_result_kind(schema, *it);
    *it = call.to_device(*it);
  }
}

}  // namespace detail
}  // namespace xpu

TORCH_LIBRARY_IMPL(_, XPU, m) {
  m.fallback(torch::CppFunction::makeFromBoxedFunction<&xpu::detail::host_fallback>());
}

// These have CPU kernels and, for other devices, decompositions of
// PyTorch's own that round differently: the XPU device takes the CPU kernel.
// addr_ computes through addr.out with its tensor passed twice, which the
// CPU kernel recognises as in place only when both are one reference: a
// boxed call of addr.out would pass two, so addr_ itself goes to the CPU.
// linalg_eigvals.out computes on the CPU and writes the result into its
// output with the CPU temporaries as operands, which only CPU and CUDA
// outputs are spared: given CPU aliases, it runs as on the CPU. The kaiser
// window is computed by a per-device routine that only the CPU and CUDA have.
// mode.values (PyTorch's kernel for every device) accepts only CPU and CUDA
// tensors, and nanmean.out (a composite) calls nansum's CPU and CUDA kernel
// directly, so neither reaches the CPU for XPU tensors by itself.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  for (const char* name : {"native_layer_norm", "native_group_norm", "addr", "addr.out", "addr_", "_stack",
                           "_stack.out", "linalg_eigvals.out", "kaiser_window", "kaiser_window.periodic",
                           "kaiser_window.beta", "mode.values", "nanmean.out"})
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&xpu::detail::host_fallback>());
}
