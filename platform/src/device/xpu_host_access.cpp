// How the host reaches XPU memory for the operators: the wait for the
// device's queue, the device rule that every operator shares, and the host
// aliases that CPU kernels compute with.
#include "xpu_host_access.h"

#include "xpu_device_impl.h"

#include <xpu/xpu.h>

#include <ATen/ATen.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/StorageImpl.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>

#include <cstring>

namespace xpu {
namespace detail {
namespace {

// Tensors of efficient zeros have no memory (a null data pointer of any size):
// they keep that key on either side.
c10::DispatchKeySet zero_key_of(const at::Tensor& t) {
  return t.key_set() & c10::DispatchKeySet(c10::DispatchKey::ZeroTensor);
}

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

// t's sizes, strides, offset and math bits on another tensor of the same storage.
void copy_metadata(const at::Tensor& t, at::Tensor& to) {
  to.unsafeGetTensorImpl()->set_sizes_and_strides(t.sizes(), t.strides(), t.storage_offset());
  if (t.is_conj()) to._set_conj(true);
  if (t.is_neg()) to._set_neg(true);
}

}  // namespace

// ---------------------------------------------------------------- waiting

void wait_for_devices(std::initializer_list<const at::Tensor*> tensors) {
  bool waited[kDeviceCount] = {};
  for (const at::Tensor* t : tensors) {
    if (!t->defined() || !t->is_xpu()) continue;
    const int d = t->device().index();
    if (waited[d]) continue;
    waited[d] = true;
    synchronize(d);
  }
}

// ---------------------------------------------------------------- the device rule

[[noreturn]] void two_devices(const at::Device& a, const at::Device& b) {
  TORCH_CHECK(false, "Expected all tensors to be on the same device, but found at least two devices, ", a, " and ",
              b, "!");
}

void OperandDevices::add(const at::Tensor& t, bool written, bool index) {
  if (!t.defined()) return;
  if (t.is_xpu()) {
    if (!xpu_) xpu_ = t.device();
    else if (t.device() != *xpu_) two_devices(*xpu_, t.device());
    return;
  }
  if ((t.dim() == 0 && !written) || index) return;
  if (!foreign_) foreign_ = t.device();
}

c10::optional<at::Device> OperandDevices::device() const {
  if (xpu_ && foreign_) two_devices(*xpu_, *foreign_);
  return xpu_;
}

void check_operands(std::initializer_list<const at::Tensor*> read, std::initializer_list<const at::Tensor*> written) {
  OperandDevices devices;
  for (const at::Tensor* t : read) devices.add(*t, false);
  for (const at::Tensor* t : written) devices.add(*t, true);
  devices.device();
}

bool all_binary16(std::initializer_list<const at::Tensor*> tensors) {
  for (const at::Tensor* t : tensors)
    if (t->defined() && t->scalar_type() != at::kHalf) return false;
  return true;
}

// ---------------------------------------------------------------- host aliases

at::Tensor HostAliases::alias(const at::Tensor& t) {
  if (!t.defined() || !t.is_xpu()) return t;
  const auto known = by_xpu_tensor_.find(t.unsafeGetTensorImpl());
  if (known != by_xpu_tensor_.end()) return tensors_[known->second].host;
  at::Tensor host =
      at::detail::make_tensor<c10::TensorImpl>(storage_alias(t.storage()), kCpuKeys | zero_key_of(t), t.dtype());
  copy_metadata(t, host);
  if (t.unsafeGetTensorImpl()->is_wrapped_number()) host.unsafeGetTensorImpl()->set_wrapped_number(true);
  by_xpu_tensor_.emplace(t.unsafeGetTensorImpl(), tensors_.size());
  by_host_tensor_.emplace(host.unsafeGetTensorImpl(), tensors_.size());
  tensors_.push_back({t, host});
  return host;
}

c10::IValue HostAliases::alias(const c10::IValue& v) {
  if (v.isDevice() && v.toDevice().is_xpu()) return at::Device(at::kCPU);
  return with_tensors_mapped(v, [this](const at::Tensor& t) { return alias(t); });
}

void HostAliases::write_back() {
  for (StorageAlias& s : storages_) {
    if (s.host.data() == s.data && s.host.nbytes() == s.xpu.nbytes()) continue;
    const size_t nbytes = s.host.nbytes();
    c10::DataPtr grown = allocator_of_device(s.xpu.device().index())->allocate(nbytes);
    if (nbytes > 0) std::memcpy(grown.get(), s.host.data(), nbytes);
    s.xpu.set_data_ptr_noswap(std::move(grown));
    s.xpu.set_nbytes(nbytes);
    // The alias now shows the grown XPU buffer, as it showed the old one:
    // what the kernel kept of it stays in step, and a kernel that fails
    // later in the call does not move it again.
    s.host.set_data_ptr_noswap(host_view_of(s.xpu));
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

at::Tensor HostAliases::to_device(const at::Tensor& r) {
  if (!r.defined()) return r;
  const auto argument = by_host_tensor_.find(r.unsafeGetTensorImpl());
  if (argument != by_host_tensor_.end()) return tensors_[argument->second].xpu;
  if (!r.is_cpu()) return r;
  // Layouts without one strided storage: PyTorch's own move, which refuses what it cannot.
  if (r.layout() != at::kStrided || !r.has_storage()) return r.to(device_);
  at::Tensor x =
      at::detail::make_tensor<c10::TensorImpl>(device_storage(r.storage()), kXpuKeys | zero_key_of(r), r.dtype());
  copy_metadata(r, x);
  return x;
}

c10::IValue HostAliases::to_device(const c10::IValue& v) {
  return with_tensors_mapped(v, [this](const at::Tensor& t) { return to_device(t); });
}

// The host alias of an XPU storage (one per storage and call).
c10::Storage HostAliases::storage_alias(const c10::Storage& storage) {
  c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
  const auto known = by_xpu_storage_.find(impl);
  if (known != by_xpu_storage_.end()) return storages_[known->second].host;
  keep_own_allocator(storage);
  c10::Storage host(c10::Storage::use_byte_size_t(), impl->nbytes(), host_view_of(storage), c10::GetCPUAllocator(),
                    impl->resizable());
  by_xpu_storage_.emplace(impl, storages_.size());
  by_host_storage_.emplace(host.unsafeGetStorageImpl(), storages_.size());
  storages_.push_back({storage, host, impl->data()});
  return host;
}

// The XPU storage that stands for a host storage: the aliased one, or a
// copy of a new host storage on the call's device (one copy per storage).
c10::Storage HostAliases::device_storage(const c10::Storage& host) {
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

}  // namespace detail
}  // namespace xpu
