// The generic operator path of the XPU device: every operator without an XPU
// kernel of its own runs its CPU kernel. XPU memory is host memory, so the
// CPU kernel is handed host aliases of the XPU tensors, not copies: whatever
// it writes (declared or not, tensor lists included) lands in place, and
// what it returns comes back on the XPU device, as views of the same storage
// where it returns views.
//
// One CPU alias storage stands for each XPU storage for the duration of the
// call, so two views of one XPU storage are two views of one storage to the
// CPU kernel too, and its own overlap checks see them. The alias storage is
// resizable with the CPU allocator: an out= argument that the kernel grows
// gets a new host buffer, which is then moved into the XPU storage.
#include "xpu_device_impl.h"
#include "xpu_host_access.h"

#include <xpu/xpu.h>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/StorageImpl.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xpu {
namespace detail {
namespace {

const c10::DispatchKeySet kXpuKeys(c10::DispatchKey::XPU);
const c10::DispatchKeySet kCpuKeys(c10::DispatchKey::CPU);

// Tensors of efficient zeros have no memory (a null data pointer of any size):
// they keep that key on either side.
c10::DispatchKeySet zero_key_of(const at::Tensor& t) {
  return t.key_set() & c10::DispatchKeySet(c10::DispatchKey::ZeroTensor);
}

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

// The XPU device the call runs for: that of its XPU tensors, else the device
// argument that sent it here. Operands on two XPU devices are refused, and so
// is any other tensor beside XPU ones, as a GPU refuses them, except a 0-dim
// tensor that is only read (a scalar) and the index tensors of indexing.
// Checked before anything runs.
at::Device target_device(const c10::FunctionSchema& schema, torch::jit::Stack::const_iterator args) {
  const auto& params = schema.arguments();
  c10::optional<at::Device> xpu, requested;
  c10::optional<at::Device> foreign;
  const bool cpu_indices = takes_cpu_indices(schema);
  for (size_t i = 0; i < params.size(); ++i) {
    const c10::IValue& v = args[i];
    if (v.isDevice()) {
      const at::Device d = v.toDevice();
      if (d.is_xpu() && !requested) requested = at::Device(at::kXPU, static_cast<c10::DeviceIndex>(device_index_of(d)));
      continue;
    }
    const bool written = is_written(params[i]);
    const bool index_list = cpu_indices && v.isList() && !v.isTensorList();
    for_each_tensor(v, [&](const at::Tensor& t) {
      if (!t.defined()) return;
      if (t.is_xpu()) {
        if (!xpu) xpu = t.device();
        else if (t.device() != *xpu) two_devices(*xpu, t.device());
        return;
      }
      if ((t.dim() == 0 && !written) || index_list) return;
      if (!foreign) foreign = t.device();
    });
  }
  if (xpu) {
    if (foreign) two_devices(*xpu, *foreign);
    return *xpu;
  }
  if (requested) return *requested;
  return at::Device(at::kXPU, static_cast<c10::DeviceIndex>(current_device()));
}

// ---------------------------------------------------------------- host aliases

bool is_optional_tensor_list(const c10::IValue& v) {
  const c10::TypePtr element = v.toList().elementType();
  return element->kind() == c10::OptionalType::Kind &&
         element->castRaw<c10::OptionalType>()->getElementType()->kind() == c10::TensorType::Kind;
}

// v with f applied to each tensor it holds: a tensor, a tensor list or a list
// of optional tensors (the indices of indexing); any other value as it is.
template <class F>
c10::IValue with_tensors_mapped(const c10::IValue& v, F&& f) {
  if (v.isTensor()) return f(v.toTensor());
  if (v.isTensorList()) {
    c10::List<at::Tensor> list;
    list.reserve(v.toTensorList().size());
    for (const at::Tensor& t : v.toTensorList()) list.push_back(f(t));
    return list;
  }
  if (v.isList() && is_optional_tensor_list(v)) {
    c10::List<c10::optional<at::Tensor>> list;
    list.reserve(v.toListRef().size());
    for (const c10::IValue& e : v.toListRef())
      list.push_back(e.isTensor() ? c10::optional<at::Tensor>(f(e.toTensor())) : c10::nullopt);
    return list;
  }
  return v;
}

struct StorageAlias {
  c10::Storage xpu;
  c10::Storage host;
  void* data;  // the XPU data pointer the alias was made with
};

struct TensorAlias {
  at::Tensor xpu;
  at::Tensor host;
};

// One call's aliases, found by the XPU or the host object (tensor lists of
// a whole model's parameters pass through here).
class HostCall {
 public:
  explicit HostCall(at::Device device) : device_(device) {}

  // The host alias of an XPU tensor: same storage (through its alias), sizes,
  // strides, offset and math bits. The same XPU tensor gets the same alias.
  at::Tensor alias(const at::Tensor& t) {
    if (!t.defined() || !t.is_xpu()) return t;
    const auto known = by_xpu_tensor_.find(t.unsafeGetTensorImpl());
    if (known != by_xpu_tensor_.end()) return tensors_[known->second].host;
    at::Tensor host = at::detail::make_tensor<c10::TensorImpl>(storage_alias(t.storage()), kCpuKeys | zero_key_of(t),
                                                              t.dtype());
    host.unsafeGetTensorImpl()->set_sizes_and_strides(t.sizes(), t.strides(), t.storage_offset());
    if (t.is_conj()) host._set_conj(true);
    if (t.is_neg()) host._set_neg(true);
    if (t.unsafeGetTensorImpl()->is_wrapped_number()) host.unsafeGetTensorImpl()->set_wrapped_number(true);
    by_xpu_tensor_.emplace(t.unsafeGetTensorImpl(), tensors_.size());
    by_host_tensor_.emplace(host.unsafeGetTensorImpl(), tensors_.size());
    tensors_.push_back({t, host});
    return host;
  }

  c10::IValue alias(const c10::IValue& v) {
    if (v.isDevice() && v.toDevice().is_xpu()) return at::Device(at::kCPU);
    return with_tensors_mapped(v, [this](const at::Tensor& t) { return alias(t); });
  }

  // After the CPU kernel: storages it grew move into their XPU storages (with
  // the XPU storage's own allocator), and argument tensors whose metadata or
  // storage it changed get the same on the XPU side.
  void write_back() {
    for (StorageAlias& s : storages_) {
      if (s.host.data() == s.data && s.host.nbytes() == s.xpu.nbytes()) continue;
      const size_t nbytes = s.host.nbytes();
      c10::Allocator* allocator = s.xpu.allocator();
      if (allocator == nullptr) allocator = allocator_of_device(device_.index());
      c10::DataPtr grown = allocator->allocate(nbytes);
      if (nbytes > 0) std::memcpy(grown.get(), s.host.data(), nbytes);
      s.xpu.set_data_ptr_noswap(std::move(grown));
      s.xpu.set_nbytes(nbytes);
      // The alias now stands for the grown XPU buffer: a kernel that fails
      // later in the call must not move it again.
      s.data = s.host.data();
    }
    for (const TensorAlias& a : tensors_) {
      c10::TensorImpl* x = a.xpu.unsafeGetTensorImpl();
      const at::Tensor& h = a.host;
      if (!h.storage().is_alias_of(storage_alias(x->storage())))
        x->set_storage_keep_dtype(device_storage(h.storage()));
      if (!h.sizes().equals(x->sizes()) || !h.strides().equals(x->strides()) ||
          h.storage_offset() != x->storage_offset())
        x->set_sizes_and_strides(h.sizes(), h.strides(), h.storage_offset());
      if (h.is_conj() != x->is_conj()) x->_set_conj(h.is_conj());
      if (h.is_neg() != x->is_neg()) x->_set_neg(h.is_neg());
    }
  }

  // A result on the XPU device: an argument's alias is that argument; a view
  // of an alias storage is the same view of the XPU storage; a new CPU tensor
  // moves to the call's device with its math bits (results that share a new
  // storage keep sharing it there).
  at::Tensor to_device(const at::Tensor& r) {
    if (!r.defined()) return r;
    const auto argument = by_host_tensor_.find(r.unsafeGetTensorImpl());
    if (argument != by_host_tensor_.end()) return tensors_[argument->second].xpu;
    if (!r.is_cpu()) return r;
    // Layouts without one strided storage: PyTorch's own move, which refuses what it cannot.
    if (r.layout() != at::kStrided || !r.has_storage()) return r.to(device_);
    at::Tensor x = at::detail::make_tensor<c10::TensorImpl>(device_storage(r.storage()), kXpuKeys | zero_key_of(r),
                                                           r.dtype());
    x.unsafeGetTensorImpl()->set_sizes_and_strides(r.sizes(), r.strides(), r.storage_offset());
    if (r.is_conj()) x._set_conj(true);
    if (r.is_neg()) x._set_neg(true);
    return x;
  }

  c10::IValue to_device(const c10::IValue& v) {
    return with_tensors_mapped(v, [this](const at::Tensor& t) { return to_device(t); });
  }

 private:

  // The host alias of an XPU storage (one per storage and call).
  c10::Storage storage_alias(const c10::Storage& storage) {
    c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
    const auto known = by_xpu_storage_.find(impl);
    if (known != by_xpu_storage_.end()) return storages_[known->second].host;
    void* data = impl->data();
    c10::Storage host(c10::Storage::use_byte_size_t(), impl->nbytes(), c10::DataPtr(data, at::Device(at::kCPU)),
                      c10::GetCPUAllocator(), impl->resizable());
    by_xpu_storage_.emplace(impl, storages_.size());
    by_host_storage_.emplace(host.unsafeGetStorageImpl(), storages_.size());
    storages_.push_back({storage, host, data});
    return host;
  }

  // The XPU storage that stands for a host storage: the aliased one, or a
  // copy of a new host storage on the call's device (one copy per storage).
  c10::Storage device_storage(const c10::Storage& host) {
    c10::StorageImpl* impl = host.unsafeGetStorageImpl();
    const auto aliased = by_host_storage_.find(impl);
    if (aliased != by_host_storage_.end()) return storages_[aliased->second].xpu;
    const auto moved = moved_.find(impl);
    if (moved != moved_.end()) return moved->second.second;
    const size_t nbytes = host.nbytes();
    c10::Allocator* allocator = allocator_of_device(device_.index());
    const bool memoryless = host.data() == nullptr;  // efficient zeros
    c10::Storage xpu(c10::Storage::use_byte_size_t(), nbytes,
                     memoryless ? c10::DataPtr(nullptr, device_) : allocator->allocate(nbytes), allocator,
                     host.resizable());
    if (!memoryless && nbytes > 0) std::memcpy(xpu.data(), host.data(), nbytes);
    moved_.emplace(impl, std::make_pair(host, xpu));
    return xpu;
  }

  at::Device device_;
  std::vector<StorageAlias> storages_;
  std::unordered_map<const c10::StorageImpl*, size_t> by_xpu_storage_, by_host_storage_;
  std::vector<TensorAlias> tensors_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_xpu_tensor_, by_host_tensor_;
  // New host storages of results and their XPU copies (the host one is kept
  // so that its address is not reused within the call).
  std::unordered_map<const c10::StorageImpl*, std::pair<c10::Storage, c10::Storage>> moved_;
};

}  // namespace

void host_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const c10::FunctionSchema& schema = op.schema();
  const size_t n = schema.arguments().size();
  const auto args = stack->end() - static_cast<std::ptrdiff_t>(n);
  const at::Device device = target_device(schema, args);
  TORCH_CHECK_NOT_IMPLEMENTED(op.hasComputedKernelForDispatchKey(c10::DispatchKey::CPU), "Could not run '",
                              schema.operator_name(), "' on the XPU host device: it computes operators through "
                              "their CPU kernels, and this operator has none");
  synchronize(device.index());

  HostCall call(device);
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
  for (auto it = stack->end() - static_cast<std::ptrdiff_t>(returns); it != stack->end(); ++it)
    *it = call.to_device(*it);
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
