// Shared by the sources of the module xpu_host: xpu_host.cpp (the host
// stand-in's controls and test hooks, and the module itself), torch_xpu.cpp
// (torch.xpu) and serialization.cpp (the device's place in torch.save,
// torch.load and pickle).
#pragma once

#include <pybind11/pybind11.h>

namespace xpu_host {

namespace py = pybind11;

// ---------------------------------------------------------------- torch_xpu.cpp

// A device as torch.cuda takes one: None (the current device), an index, a
// name such as "xpu:1", or a torch.device. The index is checked where it is
// used; a negative one stands for the current device, as in torch.cuda.
int device_index(const py::handle& device);

// The index, or the current device for a negative one.
int any_or_current(int index);

// torch.device("xpu", index).
py::object torch_xpu_device(int index);

// Fills the module registered as torch.xpu.
void bind_torch_xpu(py::module_& m);

// Gives the cross-device collectives that torch._C lacks a function that refuses them.
void refuse_missing_collectives(const py::module_& torch);

// ---------------------------------------------------------------- serialization.cpp

// Registers the device with torch.serialization and serves XPU storages in the legacy format.
void register_serialization(const py::module_& torch);

}  // namespace xpu_host
