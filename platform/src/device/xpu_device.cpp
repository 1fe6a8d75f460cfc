// The XPU device as PyTorch sees it: one in-order queue per device, host
// memory behind a stream-ordered allocator, a device guard with one current
// stream per device, and the profiler hook for submitted kernels.
#include "xpu_device_impl.h"

#include <xpu/xpu.h>

#include <ATen/record_function.h>
#include <c10/core/Allocator.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace xpu {
namespace detail {
namespace {

// ---------------------------------------------------------------- queues

std::once_flag queue_once[kDeviceCount];
// Never destroyed: allocations released during program exit still submit
// their free to the queue.
sycl::queue* queues[kDeviceCount] = {};

thread_local int current_device_index = 0;

// ---------------------------------------------------------------- memory

std::atomic<int64_t> live_count[kDeviceCount];

// Set once the program is exiting: the runtime's own state may already be
// gone, so releases from then on leave the memory to the process's end.
std::atomic<bool> exiting{false};
std::once_flag exit_hook_once;

void mark_exiting() {
  exiting.store(true);
  // A forked child has no workers to wait for (and the parent's memory is not its to free).
  if (sycl_host::forked_child()) return;
  // Let frees already queued finish while the runtime is still whole.
  for (int i = 0; i < kDeviceCount; ++i) {
    if (queues[i] == nullptr) continue;
    try {
      queues[i]->wait();
    } catch (const std::exception& e) {
      // Failed work that nobody waited for: the program is ending, but the failure is not lost.
      std::fprintf(stderr, "error of work queued on xpu:%d, never waited for: %s\n", i, e.what());
    } catch (...) {
      std::fprintf(stderr, "error of work queued on xpu:%d, never waited for\n", i);
    }
  }
}

// Releases device memory in queue order: the free runs after every command
// already submitted to the device, so a kernel still reading the buffer
// finishes first. Never throws (it runs from destructors).
void release(int device, void* ptr) noexcept {
  if (ptr == nullptr) return;
  // In a forked child the memory is the parent's, and no worker would run the free.
  if (sycl_host::forked_child()) return;
  if (exiting.load()) {
    live_count[device].fetch_sub(1);
    return;
  }
  try {
    sycl::queue& q = queue_of_device(device);
    q.submit([ptr, device, &q](sycl::handler& h) {
      h.host_task([ptr, device, &q] {
        sycl::free(ptr, q);
        live_count[device].fetch_sub(1);
      });
    });
  } catch (...) {
    // The free could not be queued; leaking is the only choice that cannot
    // pull memory from under a running kernel.
  }
}

// One allocation and everything that shows it: the storage's data pointer
// and the host views of it. The last of them to go releases the memory.
struct DeviceBuffer {
  int device;
  void* ptr;
  ~DeviceBuffer() { release(device, ptr); }
};
using BufferRef = std::shared_ptr<DeviceBuffer>;

void drop_buffer_ref(void* ref) { delete static_cast<BufferRef*>(ref); }

class DeviceAllocator final : public c10::Allocator {
 public:
  explicit DeviceAllocator(int device) : device_(device) {}

  c10::DataPtr allocate(size_t bytes) const override {
    const c10::Device dev(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(device_));
    if (bytes == 0) return {nullptr, nullptr, nullptr, dev};
    void* ptr = sycl::malloc_device(bytes, queue_of_device(device_));
    TORCH_CHECK(ptr != nullptr, "XPU out of memory: could not allocate ", bytes, " bytes on xpu:", device_);
    live_count[device_].fetch_add(1);
    // Registered after the first allocation, so it runs before the runtime
    // state that this allocation brought up is torn down.
    std::call_once(exit_hook_once, [] { std::atexit(mark_exiting); });
    auto* ref = new BufferRef(new DeviceBuffer{device_, ptr});
    return {ptr, ref, &drop_buffer_ref, dev};
  }

 private:
  int device_;
};

DeviceAllocator device_allocators[kDeviceCount] = {DeviceAllocator(0), DeviceAllocator(1)};

// What PyTorch gets from GetAllocator(kXPU): the calling thread's current device.
// Storages made with it are given their device's own allocator before they
// can grow (keep_own_allocator).
class CurrentDeviceAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) const override {
    return device_allocators[current_device_index].allocate(bytes);
  }
};

CurrentDeviceAllocator current_device_allocator;
REGISTER_ALLOCATOR(c10::DeviceType::XPU, &current_device_allocator);

// ---------------------------------------------------------------- device guard

int index_or_current(c10::DeviceIndex index) {
  if (index < 0) return current_device_index;
  check_device_index(index);
  return index;
}

// One stream per device: everything runs on the device's in-order queue.
c10::Stream stream_of(int device) {
  return c10::Stream(c10::Stream::DEFAULT,
                     c10::Device(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(device)));
}

struct XpuGuardImpl final : public c10::impl::DeviceGuardImplInterface {
  static constexpr c10::DeviceType static_type = c10::DeviceType::XPU;

  XpuGuardImpl() = default;
  explicit XpuGuardImpl(c10::DeviceType t) {
    TORCH_INTERNAL_ASSERT(t == c10::DeviceType::XPU, "XPU guard for device type ", t);
  }

  c10::DeviceType type() const override { return c10::DeviceType::XPU; }

  c10::Device exchangeDevice(c10::Device d) const override {
    const c10::Device old = getDevice();
    setDevice(d);
    return old;
  }
  c10::Device getDevice() const override {
    return c10::Device(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(current_device_index));
  }
  void setDevice(c10::Device d) const override {
    TORCH_CHECK(d.type() == c10::DeviceType::XPU, "expected an XPU device, got ", d);
    current_device_index = index_or_current(d.index());
  }
  void uncheckedSetDevice(c10::Device d) const noexcept override {
    if (d.index() >= 0 && d.index() < kDeviceCount) current_device_index = d.index();
  }

  c10::Stream getStream(c10::Device d) const noexcept override {
    const int i = d.index() >= 0 && d.index() < kDeviceCount ? d.index() : current_device_index;
    return stream_of(i);
  }
  c10::Stream getDefaultStream(c10::Device d) const override { return stream_of(index_or_current(d.index())); }
  c10::Stream getStreamFromGlobalPool(c10::Device d, bool) const override {
    return stream_of(index_or_current(d.index()));
  }
  c10::Stream exchangeStream(c10::Stream s) const noexcept override { return getStream(s.device()); }

  c10::DeviceIndex deviceCount() const noexcept override { return kDeviceCount; }

  // Events mark a point in a device's queue; blocking on one waits for it on
  // the host, which orders every later submission after it.
  void record(void** event, const c10::Stream& stream, const c10::DeviceIndex device_index,
              const c10::EventFlag) const override {
    TORCH_CHECK(device_index < 0 || device_index == stream.device_index(), "event recorded on xpu:",
                stream.device_index(), " belongs to xpu:", device_index);
    sycl::queue& q = get_queue_from_stream(stream);
    auto* marker = new sycl::event(q.submit([](sycl::handler& h) { h.host_task([] {}); }));
    delete static_cast<sycl::event*>(*event);
    *event = marker;
  }
  void block(void* event, const c10::Stream&) const override {
    if (event != nullptr) static_cast<sycl::event*>(event)->wait();
  }
  bool queryEvent(void* event) const override {
    return event == nullptr || static_cast<sycl::event*>(event)->is_complete();
  }
  void destroyEvent(void* event, const c10::DeviceIndex) const noexcept override {
    delete static_cast<sycl::event*>(event);
  }

  // Whether the stream's work has all run, at once, as a GPU answers; a
  // failure stays for the next wait to report.
  bool queryStream(const c10::Stream& stream) const override {
    return get_queue_from_stream(stream).ext_oneapi_empty();
  }
  void synchronizeStream(const c10::Stream& stream) const override {
    synchronize(index_or_current(stream.device_index()));
  }
};

C10_REGISTER_GUARD_IMPL(XPU, XpuGuardImpl);

}  // namespace

void check_device_index(int index) {
  TORCH_CHECK(index >= 0 && index < kDeviceCount, "invalid XPU device index ", index, " (there are ",
              kDeviceCount, " XPU devices)");
}

c10::Allocator* allocator_of_device(int index) {
  check_device_index(index);
  return &device_allocators[index];
}

void keep_own_allocator(const c10::Storage& storage) {
  c10::StorageImpl* impl = storage.unsafeGetStorageImpl();
  if (impl == nullptr || impl->allocator() == nullptr || !impl->device().is_xpu()) return;
  c10::Allocator* own = allocator_of_device(impl->device().index());
  if (impl->allocator() != own) impl->set_allocator(own);
}

c10::DataPtr host_view_of(const c10::Storage& storage) {
  const c10::DataPtr& data = storage.data_ptr();
  const c10::Device cpu(c10::DeviceType::CPU);
  if (data.get_deleter() == &drop_buffer_ref)
    return {data.get(), new BufferRef(*static_cast<BufferRef*>(data.get_context())), &drop_buffer_ref, cpu};
  // Memory of no allocation of ours (none at all, or memory lent to the
  // storage): the view keeps the storage.
  return {data.get(), new c10::Storage(storage), [](void* s) { delete static_cast<c10::Storage*>(s); }, cpu};
}

int device_index_of(const c10::optional<c10::Device>& device) {
  if (device.has_value()) {
    TORCH_CHECK(device->type() == c10::DeviceType::XPU, "expected an XPU device, got ", *device);
    if (device->has_index()) {
      check_device_index(device->index());
      return device->index();
    }
  }
  return current_device_index;
}

}  // namespace detail

// ---------------------------------------------------------------- public face

int device_count() { return detail::kDeviceCount; }

sycl::queue& queue_of_device(int index) {
  detail::check_device_index(index);
  std::call_once(detail::queue_once[index],
                 [index] { detail::queues[index] = new sycl::queue(sycl::device(index)); });
  return *detail::queues[index];
}

sycl::queue& get_queue_from_stream(c10::Stream stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU, "expected an XPU stream, got one on ",
              stream.device());
  return queue_of_device(detail::index_or_current(stream.device_index()));
}

void synchronize(int index) {
  if (index >= 0) {
    queue_of_device(index).wait();
    return;
  }
  for (int i = 0; i < detail::kDeviceCount; ++i) queue_of_device(i).wait();
}

int current_device() { return detail::current_device_index; }

void set_device(int index) {
  detail::check_device_index(index);
  detail::current_device_index = index;
}

int64_t live_allocations(int index) {
  if (index >= 0) {
    detail::check_device_index(index);
    return detail::live_count[index].load();
  }
  int64_t n = 0;
  for (auto& c : detail::live_count) n += c.load();
  return n;
}

void profiler_record(std::string name, sycl::event& event) {
  (void)event;  // the submission is reported where it was made, not where it ran
  // A scope of its own, opened and closed here: the profiler shows it as a
  // child of whatever scope the caller has open.
  at::RecordFunction scope(at::RecordScope::FUNCTION);
  if (!scope.isActive()) return;
  scope.before(std::move(name));
  scope.end();
  // The profiler reports start and duration each cut to whole microseconds,
  // so a parent's reported end can fall up to 2 us short of its true end.
  // Submission is usually an operator's last step: keep the caller's scope
  // open 3 us past this event, so the event lies inside the parent as
  // reported, not only as it happened.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace xpu
