// xpu_host: the host stand-in's controls for Python tests and benchmarks, and
// its hooks for tests of the platform. Loading the module brings up the XPU
// device and registers its submodule xpu as torch.xpu (torch_xpu.cpp), which
// follows torch.cuda; with it come the refusals of the cross-device
// collectives that DataParallel would call, and the device's place in
// torch.save, torch.load and pickle (serialization.cpp).
#include "xpu_host.h"

#include <xpu/xpu.h>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/extension.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// Turns a two-element size array into a Python tuple, element 0 first, so a launch record's
// global, local and offset read as (dimension 0, dimension 1).
py::tuple pair(const size_t v[2]) { return py::make_tuple(v[0], v[1]); }

// Names an aspect for registered_device_images. Any value outside the listed cases becomes
// "unknown" rather than raising.
const char* aspect_name(sycl::aspect a) {
  switch (a) {
    case sycl::aspect::host: return "host";
    case sycl::aspect::cpu: return "cpu";
    case sycl::aspect::gpu: return "gpu";
    case sycl::aspect::accelerator: return "accelerator";
    case sycl::aspect::custom: return "custom";
    case sycl::aspect::fp16: return "fp16";
    case sycl::aspect::fp64: return "fp64";
  }
  return "unknown";
}

// Builds one dict per record that sycl::detail::take_launch_trace hands over, keeping the records'
// order. The keys here must stay in step with the docstring of take_launch_trace below.
py::list take_launch_trace() {
  py::list out;
  for (const auto& r : sycl::detail::take_launch_trace()) {
    py::dict d;
    d["kernel"] = r.kernel_name;
    d["global"] = pair(r.global);
    d["local"] = pair(r.local);
    d["offset"] = pair(r.offset);
    d["file"] = r.file;
    d["function"] = r.function;
    d["line"] = r.line;
    d["column"] = r.column;
    d["device"] = r.device;
    out.append(d);
  }
  return out;
}

// Each image's aspects become names through aspect_name, and its property names become Python str
// keys. The images keep the order in which the registry returns them.
py::list registered_device_images() {
  py::list out;
  for (const auto& img : sycl::detail::registered_device_images()) {
    py::dict d;
    d["target"] = img.target;
    py::list aspects;
    for (sycl::aspect a : img.aspects) aspects.append(aspect_name(a));
    d["aspects"] = aspects;
    py::dict props;
    for (const auto& [name, value] : img.properties) props[py::str(name)] = value;
    d["properties"] = props;
    d["kernels"] = img.kernel_names;
    out.append(d);
  }
  return out;
}

// Each option that the call names replaces the current one; the others keep
// theirs. A refused value changes nothing.
void set_execution_options(const std::optional<int>& pool_size, const std::optional<std::string>& order,
                           const std::optional<uint64_t>& seed) {
  // Starts from the current options, so an option that is left out keeps its value. Every check
  // below runs before the single store at the end, so a throw changes nothing.
  sycl_host::execution_options o = sycl_host::get_execution_options();
  if (pool_size) {
    // Zero passes, since it selects the default pool; only a negative size is refused.
    if (*pool_size < 0)
      throw py::value_error("pool_size must be >= 0 (0: one worker per CPU the process may run on)");
    o.pool_size = *pool_size;
  }
  if (order) {
    // The match is exact and case-sensitive: "In_Order" or "random " raises ValueError.
    if (*order == "in_order") {
      o.order = sycl_host::resume_order::in_order;
    } else if (*order == "reverse") {
      o.order = sycl_host::resume_order::reverse;
    } else if (*order == "random") {
      o.order = sycl_host::resume_order::random;
    } else {
      throw py::value_error("order must be 'in_order', 'reverse' or 'random', not '" + *order + "'");
    }
  }
  // The seed is taken as given, with no range check.
  if (seed) o.seed = *seed;
  // All the named changes are stored together in one call, so a kernel never sees half of an
  // update.
  sycl_host::set_execution_options(o);
}

py::dict execution_options() {
  const auto o = sycl_host::get_execution_options();
  py::dict d;
  d["pool_size"] = o.pool_size;
  // This is the inverse of the mapping in set_execution_options; any order other than in_order or
  // reverse reports "random".
  d["order"] = o.order == sycl_host::resume_order::in_order  ? "in_order"
               : o.order == sycl_host::resume_order::reverse ? "reverse"
                                                             : "random";
  d["seed"] = o.seed;
  return d;
}

// ---------------------------------------------------------------- test hooks

int xpu_index_of(const at::Tensor& t) {
  // Refuses CPU or other tensors before their device index is used to pick an XPU queue.
  TORCH_CHECK(t.is_xpu(), "expected an XPU tensor, got one on ", t.device());
  return t.device().index();
}

// Converts fractional seconds for sleep_for: 0.25 sleeps for 250 ms.
std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Bytes read by a host task on the device's queue, available once it ran.
struct ReadProbe {
  // This is the event of the host task; result() waits on it before reading bytes.
  sycl::event done;
  // Shared with the task's copy of the lambda, so the buffer outlives delayed_read and stays valid
  // whether result() is called or not.
  std::shared_ptr<std::vector<uint8_t>> bytes;
  py::bytes result() {
    {
      // Drops the GIL while blocking, so other Python threads keep running during the delay.
      py::gil_scoped_release nogil;
      done.wait();
    }
    // Reads the buffer only after the wait, when the task's memcpy has finished; an empty tensor
    // gives b"".
    return py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
};

// Queues a task that sleeps, then reads the tensor's bytes (checked against
// the live allocations in checked mode). Holds the address only, not the
// tensor: the caller may drop the tensor while the task is pending.
ReadProbe delayed_read(const at::Tensor& t, double delay) {
  // The task copies nbytes from data_ptr as one block, which only matches the tensor's elements
  // when they are contiguous.
  TORCH_CHECK(t.is_contiguous(), "delayed_read needs a contiguous tensor");
  const auto* p = static_cast<const uint8_t*>(t.data_ptr());
  const size_t n = t.nbytes();
  auto bytes = std::make_shared<std::vector<uint8_t>>(n);
  sycl::queue& q = xpu::queue_of_device(xpu_index_of(t));
  // Captures the raw pointer, size, buffer and delay by value, never the tensor, so the task does
  // not keep the tensor's storage alive.
  sycl::event ev = q.submit([=](sycl::handler& h) {
    h.host_task([=] {
      std::this_thread::sleep_for(seconds(delay));
      // In checked mode, memory freed during the delay makes the check throw and fail the task, so
      // the memcpy below does not run.
      if (sycl_host::checked_mode()) sycl_host::check_global_access(p, n, "delayed read");
      std::memcpy(bytes->data(), p, n);
    });
  });
  return ReadProbe{ev, bytes};
}

// Queues a task that sleeps, then fills the tensor's bytes with `value`.
void delayed_fill(const at::Tensor& t, double delay, int value) {
  TORCH_CHECK(t.is_contiguous(), "delayed_fill needs a contiguous tensor");
  auto* p = static_cast<uint8_t*>(t.data_ptr());
  const size_t n = t.nbytes();
  xpu::queue_of_device(xpu_index_of(t)).submit([=](sycl::handler& h) {
    h.host_task([=] {
      std::this_thread::sleep_for(seconds(delay));
      // memset writes only the low byte of value: 257 fills every byte with 0x01. Unlike
      // delayed_read, this does no liveness check.
      std::memset(p, value, n);
    });
  });
}

// A one-row nd_range kernel writing `value` to the first n floats.
struct fill_kernel {
  float* out;
  float value;
  size_t n;
  // The range has a single row (dimension 0 is 1), so dimension 1's global id is the flat element
  // index.
  void operator()(const sycl::nd_item<2>& item) const {
    const size_t i = item.get_global_id(1);
    // This guard is needed because the global size is rounded up past n.
    if (i < n) out[i] = value;
  }
};

void launch_fill(const at::Tensor& t, double value, size_t local) {
  TORCH_CHECK(t.is_contiguous() && t.scalar_type() == at::kFloat, "launch_fill needs a contiguous float tensor");
  TORCH_CHECK(local > 0, "local size must be positive");
  const size_t n = t.numel();
  // Rounds the global size up to a multiple of local: with n=10 and local=4, (10+3)/4*4 = 12, so
  // items 10 and 11 skip the write. With n=0 the global size is 0.
  const size_t global = (n + local - 1) / local * local;
  // The double value is narrowed to float here, once, on the host.
  const fill_kernel k{t.data_ptr<float>(), static_cast<float>(value), n};
  // The reference capture is valid because SYCL runs the command-group function inside submit.
  // parallel_for stores its own copy of k.
  xpu::queue_of_device(xpu_index_of(t)).submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<2>(sycl::range<2>(1, global), sycl::range<2>(1, local)), k);
  });
}

// Queues a task that fails the way a kernel does.
void submit_failure(int device, const std::string& message) {
  // The message is copied into both lambdas, because the task runs after this call returns.
  // Throwing with errc::kernel makes it look like a failed kernel, which is raised at the next
  // wait.
  xpu::queue_of_device(device).submit([message](sycl::handler& h) {
    h.host_task([message] { throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), message); });
  });
}

// A submission on the current stream's queue, reported to the profiler the
// way the operators report theirs: inside the scope `operator_scope` when
// given, with the report as that scope's last step.
void submit_and_record(const std::string& name) {
  // Uses the guard's current device and that device's current stream, which is the queue the
  // operators submit to. The empty host task only provides an event for profiler_record.
  const auto* guard = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  const c10::Stream stream = guard->getStream(guard->getDevice());
  sycl::event ev = xpu::get_queue_from_stream(stream).submit([](sycl::handler& h) { h.host_task([] {}); });
  xpu::profiler_record(name, ev);
}

void profiler_record_submission(const std::string& name, const std::string& operator_scope) {
  // An empty operator_scope (the default) means no enclosing scope, so a scope with an empty name
  // cannot be asked for.
  if (operator_scope.empty()) {
    submit_and_record(name);
    return;
  }
  // The record scope lasts until the function returns, so submit_and_record's report is the last
  // step inside it.
  RECORD_FUNCTION(operator_scope, std::vector<c10::IValue>());
  submit_and_record(name);
}

// Whether [address, address + bytes) lies in one live device allocation.
bool is_live(uintptr_t address, size_t bytes) {
  // check_global_access throws sycl::exception when the range does not lie inside one live
  // allocation; only that exception type becomes false, and any other propagates.
  try {
    sycl_host::check_global_access(reinterpret_cast<const void*>(address), bytes, "liveness probe");
    return true;
  } catch (const sycl::exception&) {
    return false;
  }
}

// The device of the queue behind the current stream of xpu:<device>.
int stream_queue_device(int device) {
  const auto* guard = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  const c10::Stream stream = guard->getStream(c10::Device(c10::DeviceType::XPU, device));
  // Checks that the guard answered for the device that was asked for before its queue is examined.
  TORCH_CHECK(stream.device_index() == device, "current stream of xpu:", device, " is on ", stream.device());
  // Returns the queue's own device index, so a caller can check that a stream of xpu:1 is backed
  // by xpu:1's queue.
  return xpu::get_queue_from_stream(stream).get_device().index();
}

}  // namespace

PYBIND11_MODULE(xpu_host, m) {
  m.doc() =
      "Controls of the host stand-in for XPU devices (tests and benchmarks); its submodule xpu is "
      "registered as torch.xpu.";

  m.def("device_count", &xpu::device_count,
        "The number of XPU devices: 2, xpu:0 and xpu:1 (both are the host).");
  m.def("current_device", &xpu::current_device,
        "The calling thread's current XPU device index: 0 until set_device changes it; each thread has "
        "its own.");
  // Takes a bare int only; the device names and torch.device objects that torch.xpu.set_device
  // parses are not accepted here.
  m.def("set_device", &xpu::set_device, py::arg("device"),
        "Sets the calling thread's current XPU device to the index `device` (0 or 1): the device that "
        "\"xpu\" without an index means, for new tensors and for the current stream. Another index raises "
        "RuntimeError.");
  // The default of -1 waits for every device, whereas torch.xpu.synchronize maps None to the
  // current device only.
  m.def("synchronize", &xpu::synchronize, py::arg("device") = -1,
        py::call_guard<py::gil_scoped_release>(),
        "Wait for the device's queue (every device by default); raises a kernel's error.");
  m.def("live_allocations", &xpu::live_allocations, py::arg("device") = -1,
        "XPU allocations not yet released (a release counts once its queued free ran): the count on the "
        "device with index `device`, on every device by default.");

  m.def("set_launch_trace", &sycl::detail::set_launch_trace, py::arg("on"),
        "Starts (True) or stops (False) recording every nd_range kernel submitted to an XPU queue, for "
        "take_launch_trace; either way, what was recorded so far is dropped. Host tasks (such as the queued "
        "frees of XPU memory) are not kernels and are not recorded.");
  m.def("take_launch_trace", &take_launch_trace,
        "Kernels submitted while tracing was on, oldest first; clears the trace. Each is a dict: kernel "
        "(the kernel's demangled type name), global, local and offset (the nd_range's pairs, dimension 0 "
        "first), file, function, line and column (the submitting call) and device (the queue's device "
        "index).");
  m.def("set_checked_mode", &sycl_host::set_checked_mode, py::arg("on"),
        "Turns checked mode on or off for kernels that run from now on. Checked mode checks every global "
        "block load and store of a kernel against the live XPU allocations (the block must lie within one "
        "allocation and start 4-byte aligned) and every shared-local-memory access against the size its "
        "group declared (in bounds, 4-byte aligned), and fills fresh shared local memory (and fresh simd "
        "vectors) with all-ones bits, a NaN pattern in every floating-point width, so that reading what was "
        "never written shows in the results. A violation fails the kernel: its error is raised at the next "
        "wait (synchronize, or reading a result on the host). Off unless the build turns it on "
        "(sanitizer builds) or the environment sets VANTREL_CHECKED.");
  m.def("checked_mode", &sycl_host::checked_mode, "Whether checked mode is on (see set_checked_mode).");
  m.def("set_execution_options", &set_execution_options, py::arg("pool_size") = py::none(),
        py::arg("order") = py::none(), py::arg("seed") = py::none(),
        "Sets how kernels are run from the next kernel that starts: a kernel reads the options when it "
        "starts, so kernels already queued but not yet started run with them too (call "
        "torch.xpu.synchronize() first to keep them out). An option left out (or None) keeps its current "
        "value.\n\n"
        "pool_size: the threads that run a kernel's work-groups; 0 (the default) is the default pool, one "
        "thread per CPU the process may run on. No more threads than that can run (the CPUs of the "
        "process's affinity mask, counted when the device is first used): a larger pool_size is reduced to "
        "that count, which execution_options and get_device_properties then report.\n"
        "order: the order in which the work-items of a group are resumed, at its start and after each "
        "barrier: 'in_order' (by local linear id, the default), 'reverse' (the opposite), or 'random' (a "
        "new shuffle each time).\n"
        "seed: seeds the random order (with the group's index, so that a seed gives the same orders again; "
        "default 0).\n\n"
        "A negative pool_size or another order raises ValueError and changes nothing.");
  m.def("execution_options", &execution_options,
        "The current execution options as a dict of pool_size, order and seed, as set_execution_options "
        "takes them.");
  m.def("registered_device_images", &registered_device_images,
        "The device images that the loaded kernel sources registered, in the order they did: each a dict "
        "of target (\"spir64\"), aspects (what a device must support to run the image's kernels), "
        "properties (name: value) and kernels (the names of its kernels, as the launch trace gives them). "
        "A kernel is refused at submission on a device that lacks an aspect its image requires.");

  // Only _test_delayed_read creates instances; Python can call result() but not construct one.
  py::class_<ReadProbe>(m, "_ReadProbe").def("result", &ReadProbe::result);
  m.def("_test_delayed_read", &delayed_read, py::arg("tensor"), py::arg("delay"));
  m.def("_test_delayed_fill", &delayed_fill, py::arg("tensor"), py::arg("delay"), py::arg("value"));
  m.def("_test_launch_fill", &launch_fill, py::arg("tensor"), py::arg("value"), py::arg("local"));
  m.def("_test_submit_failure", &submit_failure, py::arg("device"), py::arg("message"));
  m.def("_test_profiler_record", &profiler_record_submission, py::arg("name"), py::arg("operator_scope") = "");
  m.def("_test_is_live", &is_live, py::arg("address"), py::arg("nbytes"));
  m.def("_test_stream_queue_device", &stream_queue_device, py::arg("device"));

  // The submodule is filled before torch can see it, so torch.xpu is never registered half-bound.
  py::module_ face = m.def_submodule("xpu");
  xpu_host::bind_torch_xpu(face);
  // PyTorch keeps one runtime module per device type; leave one that is already there.
  py::module_ torch = py::module_::import("torch");
  // When torch already has an xpu module, neither the collective refusals nor serialization are
  // installed; xpu_host.xpu still exists as a submodule.
  if (!py::hasattr(torch, "xpu")) {
    torch.attr("_register_device_module")("xpu", face);
    // Runs after registration, only alongside the module that this load registered.
    xpu_host::refuse_missing_collectives(torch);
    xpu_host::register_serialization(torch);
  }
}
