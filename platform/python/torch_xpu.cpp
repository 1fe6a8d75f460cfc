// torch.xpu, the XPU device's runtime module for PyTorch, which follows
// torch.cuda: devices, streams, device properties, autocast's state for the
// device, and the refusals of the cross-device collectives that DataParallel
// would call.
#include "xpu_host.h"

#include <xpu/xpu.h>

#include <torch/csrc/Dtype.h>
#include <torch/csrc/DynamicTypes.h>
#include <torch/extension.h>

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace xpu_host {

int device_index(const py::handle& device) {
  if (device.is_none()) return xpu::current_device();
  if (py::isinstance<py::int_>(device) && !py::isinstance<py::bool_>(device)) return device.cast<int>();
  const py::object torch_device = py::module_::import("torch").attr("device");
  py::object d = py::reinterpret_borrow<py::object>(device);
  if (py::isinstance<py::str>(device)) d = torch_device(device);
  if (!py::isinstance(d, torch_device)) {
    throw py::type_error("expected a device index, a device name or a torch.device, got " +
                         py::str(py::type::handle_of(device)).cast<std::string>());
  }
  if (d.attr("type").cast<std::string>() != "xpu") {
    throw py::value_error("Expected a xpu device, but got: " + py::str(d).cast<std::string>());
  }
  return d.attr("index").is_none() ? xpu::current_device() : d.attr("index").cast<int>();
}

int any_or_current(int index) { return index < 0 ? xpu::current_device() : index; }

py::object torch_xpu_device(int index) { return py::module_::import("torch").attr("device")("xpu", index); }

namespace {

// The stream of a device. Each device has one, in front of its in-order queue.
struct Stream {
  int device;
};

// What torch.cuda.get_device_properties reports, for the host stand-in. Both
// devices are the same host: each reports the host's physical memory (which
// either may allocate) and the threads of the one work-group pool that runs
// both devices' kernels (one per CPU the process may run on unless the
// execution options set a smaller pool size), so that the figures are equal
// and honest rather than a GPU's.
struct DeviceProperties {
  std::string name;
  int64_t total_memory;
  int multi_processor_count;
};

DeviceProperties device_properties(int index) {
  xpu::queue_of_device(index);  // checks the index
  const int64_t pages = sysconf(_SC_PHYS_PAGES);
  const int64_t page_size = sysconf(_SC_PAGESIZE);
  return DeviceProperties{"XPU host stand-in device (host memory, kernels on the CPU)",
                          pages > 0 && page_size > 0 ? pages * page_size : 0,
                          sycl_host::pool_threads(sycl_host::get_execution_options())};
}

// With torch.xpu registered, PyTorch's device detection makes DataParallel
// and data_parallel spread a model over the XPU devices. A model on xpu:0
// then reaches the cross-device collectives of torch.nn.parallel.comm
// (scatter, broadcast, gather), which call into torch._C, where PyTorch's
// CPU-only build has none of them (and its parallel_apply needs torch.cuda's
// streams after them). Where a name is missing, it gets a function that
// refuses with the name, the reason and what to do instead, rather than an
// AttributeError; a build that has them keeps its own. Other callers reach
// the same functions (torch.cuda.comm is torch.nn.parallel.comm), so the
// refusal names the collective called, not a caller. A model elsewhere still
// meets DataParallel's own check of its parameters first.
std::string no_collective(const std::string& name) {
  return "torch._C." + name + " is a cross-device collective, which the XPU host device does not provide; "
         "keep the work on one device: to run a model, move the model and its inputs to one XPU device "
         "(e.g. model.to(\"xpu:0\")) and call the model itself";
}

}  // namespace

void refuse_missing_collectives(const py::module_& torch) {
  py::object C = torch.attr("_C");
  for (const char* name : {"_broadcast", "_broadcast_out", "_broadcast_coalesced", "_scatter", "_scatter_out",
                           "_gather", "_gather_out"}) {
    if (py::hasattr(C, name)) continue;  // a build with collectives keeps its own
    C.attr(name) = py::cpp_function(
        [message = no_collective(name)](const py::args&, const py::kwargs&) -> py::object {
          throw std::runtime_error(message);
        },
        py::name(name));
  }
}

namespace {

// torch.autocast keeps the state of a device's autocast in the device's
// runtime module, as torch keeps the CPU's and CUDA's: whether it is on and
// the type it casts to. PyTorch 1.13 has no autocast kernels for XPU tensors,
// so it cannot be turned on: entering torch.autocast("xpu"), with `with` or
// through a function it decorates, refuses before autocast's state changes.
// A disabled one (enabled=False) does nothing, as on any device. The type is
// kept per thread, as PyTorch keeps the other devices'.
thread_local at::ScalarType autocast_dtype = at::kHalf;

const char* const kNoAutocast =
    "autocast is not supported on the XPU host device: PyTorch 1.13 has no autocast kernels for XPU tensors; "
    "run the model in one floating-point type instead (e.g. model.half() and float16 inputs), or pass "
    "enabled=False";

at::ScalarType scalar_type_of(const py::handle& dtype) {
  if (!THPDtype_Check(dtype.ptr())) {
    throw py::type_error("expected a torch.dtype, got " +
                         py::str(py::type::handle_of(dtype)).cast<std::string>());
  }
  return reinterpret_cast<const THPDtype*>(dtype.ptr())->scalar_type;
}

py::object dtype_object(at::ScalarType type) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(torch::getTHPDtype(type)));
}

}  // namespace

void bind_torch_xpu(py::module_& m) {
  m.doc() = "The XPU device's runtime module, registered as torch.xpu: the calls of torch.cuda "
            "that apply to it.";

  py::class_<Stream>(m, "Stream", "The stream of an XPU device: work on it runs in submission order.")
      .def_property_readonly("device", [](const Stream& s) { return torch_xpu_device(s.device); })
      .def(
          "synchronize", [](const Stream& s) { xpu::synchronize(s.device); },
          py::call_guard<py::gil_scoped_release>(),
          "Wait for all work queued on the stream; raises a failed kernel's error.")
      .def(
          "query", [](const Stream& s) { return xpu::queue_of_device(s.device).ext_oneapi_empty(); },
          "Whether all work queued on the stream has run, without waiting (a failed kernel's error is left "
          "for the next wait).")
      .def("__eq__", [](const Stream& a, const Stream& b) { return a.device == b.device; }, py::is_operator())
      .def("__hash__", [](const Stream& s) { return py::hash(py::int_(s.device)); })
      .def("__repr__", [](const Stream& s) { return "<torch.xpu.Stream device=xpu:" + std::to_string(s.device) + ">"; });

  py::class_<DeviceProperties>(m, "_XpuDeviceProperties", "What get_device_properties reports of an XPU device.")
      .def_readonly("name", &DeviceProperties::name)
      .def_readonly("total_memory", &DeviceProperties::total_memory, "Bytes: the host's physical memory.")
      .def_readonly("multi_processor_count", &DeviceProperties::multi_processor_count,
                    "Threads of the work-group pool that runs the kernels: the threads that run, at most "
                    "one per CPU the process may run on, whatever pool_size asked for.")
      .def("__repr__", [](const DeviceProperties& p) {
        return "_XpuDeviceProperties(name='" + p.name + "', total_memory=" +
               std::to_string(p.total_memory / (1024 * 1024)) +
               "MB, multi_processor_count=" + std::to_string(p.multi_processor_count) + ")";
      });

  m.def("is_available", [] { return xpu::device_count() > 0; }, "Whether an XPU device is present.");
  m.def("device_count", &xpu::device_count, "The number of XPU devices.");
  m.def("current_device", &xpu::current_device, "The calling thread's current XPU device index.");
  m.def(
      "set_device",
      [](const py::object& device) {
        const int index = device_index(device);
        if (index >= 0) xpu::set_device(index);  // a negative index leaves it unchanged, as in torch.cuda
      },
      py::arg("device"), "Sets the calling thread's current XPU device.");
  m.def(
      "synchronize",
      [](const py::object& device) {
        const int index = any_or_current(device_index(device));
        xpu::queue_of_device(index);  // checks the index
        py::gil_scoped_release nogil;
        xpu::synchronize(index);
      },
      py::arg("device") = py::none(),
      "Waits for all work queued on the device (the current device by default); raises a failed "
      "kernel's error.");
  m.def(
      "current_stream",
      [](const py::object& device) {
        const int index = any_or_current(device_index(device));
        xpu::queue_of_device(index);  // checks the index
        return Stream{index};
      },
      py::arg("device") = py::none(), "The current stream of the device (the current device by default).");
  m.def(
      "get_device_properties",
      [](const py::object& device) { return device_properties(any_or_current(device_index(device))); },
      py::arg("device"),
      "The device's name, total_memory (bytes) and multi_processor_count; None: the current device.");

  m.def("is_autocast_xpu_enabled", [] { return false; },
        "Whether autocast is on for XPU tensors: never (see set_autocast_xpu_enabled).");
  m.def(
      "set_autocast_xpu_enabled",
      [](bool enabled) {
        if (enabled) throw std::runtime_error(kNoAutocast);
      },
      py::arg("enabled"),
      "Keeps autocast off for XPU tensors (False); True raises RuntimeError: PyTorch 1.13 has no autocast "
      "kernels for XPU tensors, so entering torch.autocast(\"xpu\") refuses unless it has enabled=False.");
  m.def(
      "get_autocast_xpu_dtype", [] { return dtype_object(autocast_dtype); },
      "The type that torch.autocast(\"xpu\") names when not given one (torch.float16 unless "
      "set_autocast_xpu_dtype set another on this thread).");
  m.def(
      "set_autocast_xpu_dtype", [](const py::handle& dtype) { autocast_dtype = scalar_type_of(dtype); },
      py::arg("dtype"), "Sets the type that get_autocast_xpu_dtype reports, on the calling thread.");
}

}  // namespace xpu_host
