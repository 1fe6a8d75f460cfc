// Internals shared by the XPU operator sources: how the host reaches XPU
// memory, the device rule that operators share, and the generic operator path.
#pragma once

#include <ATen/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>
#include <c10/core/Device.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/core/Storage.h>

#include <cstddef>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xpu {
namespace detail {

inline const c10::DispatchKeySet kXpuKeys(c10::DispatchKey::XPU);
inline const c10::DispatchKeySet kCpuKeys(c10::DispatchKey::CPU);

// Before the host touches XPU memory, the device's queue must have finished
// what it was given: kernels writing what the host reads, and kernels reading
// what the host overwrites. A kernel's failure surfaces here.
void wait_for_devices(std::initializer_list<const at::Tensor*> tensors);

// PyTorch's refusal of operands on two devices.
[[noreturn]] void two_devices(const at::Device& a, const at::Device& b);

// Where an operator's operands may live, as on a GPU, for the generic path
// and the operators with kernels of their own alike: every XPU operand on one
// device and, beside them, no tensor of another device, except a 0-dim one
// that is only read (a scalar) and the index tensors of indexing. Undefined
// tensors (absent optionals) are skipped.
class OperandDevices {
 public:
  // A second XPU device is refused at once.
  void add(const at::Tensor& t, bool written, bool index = false);
  // The XPU device of the operands (none when no operand is on one);
  // refuses another device's tensor that the rule does not take.
  c10::optional<at::Device> device() const;

 private:
  c10::optional<at::Device> xpu_, foreign_;
};

// The rule above for an operator with a kernel of its own: what it reads and
// what it writes. Checked before anything is computed.
void check_operands(std::initializer_list<const at::Tensor*> read,
                    std::initializer_list<const at::Tensor*> written = {});

// Whether every operand given is binary16 (undefined ones aside).
bool all_binary16(std::initializer_list<const at::Tensor*> tensors);

// Host aliases of XPU tensors: the CPU tensors that a CPU kernel computes
// with, on the XPU memory itself (it is host memory), for one operator call.
//
// Each XPU storage gets one CPU alias storage, so two views of one XPU
// storage are two views of one storage to the CPU kernel too, and its own
// overlap checks see them. An alias holds the XPU buffer it shows: whatever
// keeps it (a cache, a view a kernel stores) keeps the memory alive, and the
// last release still goes through the device's queue. An alias storage is
// resizable with the CPU allocator: an out= argument that the kernel grows
// gets a new host buffer, which write_back moves into the XPU storage.
class HostAliases {
 public:
  // New CPU results move to `device`.
  explicit HostAliases(at::Device device) : device_(device) {}

  // The host alias of an XPU tensor: same storage (through its alias), sizes,
  // strides, offset and math bits; the same XPU tensor gets the same alias.
  // CPU and undefined tensors as they are.
  at::Tensor alias(const at::Tensor& t);
  // Every tensor a value holds (a tensor, a list of tensors or of optional
  // tensors) aliased; an XPU device argument becomes the CPU.
  c10::IValue alias(const c10::IValue& v);

  // After the CPU kernel: storages it grew move into their XPU storages (with
  // their own device's allocator), and aliased tensors whose metadata or
  // storage it changed get the same on the XPU side.
  void write_back();

  // A result on the XPU device: an argument's alias is that argument; a view
  // of an alias storage is the same view of the XPU storage; a new CPU tensor
  // moves to the device with its math bits (results that share a new storage
  // keep sharing it there).
  at::Tensor to_device(const at::Tensor& r);
  c10::IValue to_device(const c10::IValue& v);

 private:
  struct StorageAlias {
    c10::Storage xpu;
    c10::Storage host;
    void* data;  // the XPU data pointer the host storage shows
  };
  struct TensorAlias {
    at::Tensor xpu;
    at::Tensor host;
  };

  c10::Storage storage_alias(const c10::Storage& storage);
  c10::Storage device_storage(const c10::Storage& host);

  at::Device device_;
  std::vector<StorageAlias> storages_;
  std::unordered_map<const c10::StorageImpl*, size_t> by_xpu_storage_, by_host_storage_;
  std::vector<TensorAlias> tensors_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_xpu_tensor_, by_host_tensor_;
  // New host storages of results and their XPU copies (the host one is kept
  // so that its address is not reused within the call).
  std::unordered_map<const c10::StorageImpl*, std::pair<c10::Storage, c10::Storage>> moved_;
};

// The generic operator path (boxed): runs the operator's CPU kernel on host
// aliases of the XPU operands, writes land in place, results come back on
// the XPU device. Operators with kernels of their own call it through
// at::native::call_fallback_fn<&host_fallback, ATEN_OP(...)> for the cases
// they leave to the CPU.
void host_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack);

}  // namespace detail
}  // namespace xpu
