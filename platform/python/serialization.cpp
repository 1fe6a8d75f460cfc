// The XPU device's place in PyTorch's serialization: torch.save, torch.load
// and pickle.
#include "xpu_host.h"

#include <xpu/xpu.h>

#include <pybind11/pybind11.h>

#include <string>

namespace xpu_host {
namespace {

// torch.save tags every storage it writes with a location, asking each
// registered package's tagger in turn; torch.load hands each storage, read
// into CPU memory, with its location (or what map_location made of it) to the
// packages' deserializers in turn, and the first that returns a storage has
// placed it. XPU storages are tagged "xpu:N"; the location "xpu" means the
// current device, as "cuda" does for torch.cuda. Saving copies each storage
// to the CPU with PyTorch's storage copy, whose XPU steps (set_ and the copy)
// first wait for the device's queue, so kernels still writing the tensor
// finish before its bytes are taken.
//
// PyTorch's legacy format (torch.save with _use_new_zipfile_serialization=
// False, and pickle, which writes each storage as such a checkpoint) goes
// through two methods of the storage itself, whose C++ code reads and writes
// the bytes of CPU and CUDA storages only: _write_file refuses any other
// device, and _set_from_file, which the loader calls on the empty storage
// that a deserializer placed, reads the bytes into a buffer of its own and
// drops them. torch.UntypedStorage gets methods of the same names that serve
// XPU storages through a CPU storage, with the same arguments, and leave
// every other storage to PyTorch's own: writing takes the bytes from a CPU
// copy made by the same storage copy as above (so it waits for the queue
// too); reading fills a CPU storage of the same size and copies it into the
// XPU storage itself, which the loader has already handed to the tensors
// that view it.

py::object xpu_location_tag(const py::handle& storage) {
  const py::object device = storage.attr("device");
  if (device.attr("type").cast<std::string>() != "xpu") return py::none();
  const py::object index = device.attr("index");
  return py::str("xpu:" + std::to_string(index.is_none() ? xpu::current_device() : index.cast<int>()));
}

py::object xpu_restore_location(const py::handle& storage, const std::string& location) {
  if (location != "xpu" && location.rfind("xpu:", 0) != 0) return py::none();
  const int index = any_or_current(device_index(py::str(location)));
  xpu::queue_of_device(index);  // checks the index
  const py::module_ torch = py::module_::import("torch");
  using namespace pybind11::literals;
  // The loader of the legacy format asks for an empty storage of the size,
  // and reads the bytes into it afterwards (see _set_from_file below).
  if (py::getattr(storage, "_torch_load_uninitialized", py::bool_(false)).cast<bool>())
    return torch.attr("UntypedStorage")(storage.attr("nbytes")(), "device"_a = torch_xpu_device(index));
  // Storages have no copy to another device of their own: a byte tensor
  // over the storage has.
  const py::object bytes =
      torch.attr("empty")(0, "dtype"_a = torch.attr("uint8"), "device"_a = storage.attr("device"));
  bytes.attr("set_")(storage);
  return bytes.attr("to")(torch_xpu_device(index)).attr("storage")().attr("untyped")();
}

// After PyTorch's own packages (cpu, cuda, mps, meta); each answers only for its own locations.
constexpr int kSerializationPriority = 30;

bool on_xpu(const py::handle& storage) {
  return storage.attr("device").attr("type").cast<std::string>() == "xpu";
}

// Replaces torch.UntypedStorage._write_file and _set_from_file (see above).
// Their arguments are PyTorch's, passed on as they come: the file, whether it
// is a real file to use through its descriptor, then for writing whether to
// write the size first, for reading the offset of the bytes in a real file,
// and last the element size (the size is written as a count of elements).
void serve_legacy_format_on_xpu(const py::module_& torch) {
  const py::object untyped = torch.attr("UntypedStorage");
  const py::object write_file = untyped.attr("_write_file");
  const py::object set_from_file = untyped.attr("_set_from_file");
  untyped.attr("_write_file") = py::cpp_function(
      [write_file](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
        return write_file(on_xpu(self) ? self.attr("cpu")() : self, *args, **kwargs);
      },
      py::name("_write_file"), py::is_method(untyped));
  untyped.attr("_set_from_file") = py::cpp_function(
      [set_from_file, untyped](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
        if (!on_xpu(self)) return set_from_file(self, *args, **kwargs);
        const py::object cpu = untyped(self.attr("nbytes")());
        set_from_file(cpu, *args, **kwargs);
        self.attr("copy_")(cpu);
        return self;  // as PyTorch's returns the storage it filled
      },
      py::name("_set_from_file"), py::is_method(untyped));
}

}  // namespace

void register_serialization(const py::module_& torch) {
  torch.attr("serialization")
      .attr("register_package")(kSerializationPriority, py::cpp_function(&xpu_location_tag),
                                py::cpp_function(&xpu_restore_location));
  serve_legacy_format_on_xpu(torch);
}

}  // namespace xpu_host
