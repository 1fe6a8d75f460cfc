// The linear operator on the XPU: sizes, the fallback to PyTorch's linear,
// the checks that keep the kernels inside their buffers, output allocation,
// element-type dispatch and the launch of the two binary16 matrix-vector
// kernels (K = 4096 with blocked weights, K = 11008 with row-major weights).
// The device routines live in the headers included below.

#include "linear/linear_xpu_forward.h"

#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <xpu/xpu.h>

#include <cstdint>
#include <functional>
#include <string>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "linear/qlinear_kernels.h"

namespace {

// The device images of the linear kernels are known to the runtime as soon as
// the module is loaded: the double kernels need fp64 besides fp16.
const bool linear_images_registered = [] {
  using sycl::detail::kernel_name_of;
  const std::vector<std::pair<std::string, int>> properties = {
      {"reqd_sub_group_size", 1}, {"isEsimdImage", 1}, {"optLevel", 2}, {"DeviceLibReqMask", 0}};
  sycl::detail::register_device_image(
      {"spir64",
       {sycl::aspect::fp16, sycl::aspect::fp64},
       properties,
       {kernel_name_of<qlinear_k4096_kernel<double>>(), kernel_name_of<qlinear_k11008_kernel<double>>()}});
  sycl::detail::register_device_image(
      {"spir64",
       {sycl::aspect::fp16},
       properties,
       {kernel_name_of<qlinear_k11008_kernel<float>>(), kernel_name_of<qlinear_k4096_kernel<float>>(),
        kernel_name_of<qlinear_k11008_kernel<sycl::half>>(), kernel_name_of<qlinear_k4096_kernel<sycl::half>>()}});
  return true;
}();

constexpr const char* kFile = "linear_xpu_kernel_fp16_esimd";
constexpr int64_t kMaxKernelRows = 8;
constexpr uint64_t kOffsetLimit = uint64_t(1) << 32;  // the kernels form byte offsets in 32 bits

// The element a kernel instance sees for the tensor's element type.
template <typename T>
struct device_element {
  using type = T;
};
template <>
struct device_element<c10::Half> {
  using type = sycl::half;
};
static_assert(sizeof(c10::Half) == sizeof(sycl::half), "both are binary16");

// Rows and reduction lengths the matrix-vector kernels serve; PyTorch's linear serves the rest.
bool runs_on_kernels(int64_t M, int64_t K) { return M <= kMaxKernelRows && (K == 4096 || K == 11008); }

[[noreturn]] void linear_fail(uint32_t line, const char* message) {
  c10::detail::torchCheckFail("linear_xpu_forward", kFile, line, message);
}

bool aligned4(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

// Refuses, before anything is allocated or submitted, what the kernels would
// read or write outside the tensors: operands on two devices, tensors that do
// not hold the M x K and N x K elements the kernels address, N that is not a
// whole number of the kernel's column groups, weights beyond the reach of
// 32-bit offsets, and addresses the 32-bit block accesses cannot take. N is
// the full 64-bit value, before it is narrowed for the launch.
void check_kernel_operands(const at::Tensor& input, const at::Tensor& weights, int64_t M, int64_t K, int64_t N) {
  if (input.device() != weights.device()) linear_fail(__LINE__, "input and weights must be on the same device");
  int64_t weight_elements = 0;
  if (N < 0 || __builtin_mul_overflow(N, K, &weight_elements) || weight_elements != weights.numel())
    linear_fail(__LINE__, "weights must hold N * K elements for this kernel impl");
  if (M * K != input.numel()) linear_fail(__LINE__, "input must hold M * K elements for this kernel impl");
  if (K == 4096 && N % 16 != 0) linear_fail(__LINE__, "N must be a multiple of 16 for K = 4096");
  if (K == 11008 && N % 4 != 0) linear_fail(__LINE__, "N must be a multiple of 4 for K = 11008");
  const unsigned __int128 weight_bytes =
      static_cast<unsigned __int128>(weight_elements) * static_cast<uint64_t>(input.element_size());
  if (weight_bytes > kOffsetLimit) linear_fail(__LINE__, "weights must not exceed 4 GiB for this kernel impl");
  if (!aligned4(input.data_ptr()) || !aligned4(weights.data_ptr()))
    linear_fail(__LINE__, "input and weights must be 4-byte aligned");
}

// A launch-range component: the local size times the group count, in 64
// bits, so that a range too large for the device is refused by the runtime's
// range check rather than wrapped into a small one.
uint64_t global_extent(uint64_t local, uint64_t groups) { return local * groups; }

}  // namespace

// ---------------------------------------------------------------- launch

// Submits the matrix-vector kernel for K to the queue of the current stream
// of `device` and reports the submission to the profiler; does not wait.
// Other K submit nothing (the operator never sends them here).
template <typename T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weights, T* out, uint64_t M, uint64_t N, uint64_t K,
                             c10::Device device) {
  using E = typename device_element<T>::type;
  const E* weights_e = reinterpret_cast<const E*>(weights);
  const E* input_e = reinterpret_cast<const E*>(input);
  E* out_e = reinterpret_cast<E*>(out);

  const c10::Stream stream = c10::impl::getDeviceGuardImpl(device.type())->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);

  if (K == 4096) {
    const uint64_t column_blocks = (N + 15) >> 4;
    const uint64_t row_blocks = (M + 127) >> 7;
    const sycl::nd_range<2> range(sycl::range<2>(global_extent(64, column_blocks), global_extent(1, row_blocks)),
                                  sycl::range<2>(64, 1));
    const std::function<void(sycl::handler&)> qlinear_k4096_cg = [&range, &weights_e, &input_e, &out_e,
                                                                  &M](sycl::handler& cgh) {
      cgh.parallel_for(range, qlinear_k4096_kernel<E>{weights_e, input_e, out_e, M});
    };
    sycl::event e =
        queue.submit(qlinear_k4096_cg, sycl::detail::code_location{kFile, "qlinear_xpu_kernel_fp16", 423, 25});
    xpu::profiler_record("dpcpp_kernel", e);
  } else if (K == 11008) {
    const uint64_t column_groups = (N + 3) >> 2;
    const sycl::nd_range<2> range(sycl::range<2>(global_extent(11, column_groups), global_extent(4, 1)),
                                  sycl::range<2>(11, 4));
    const std::function<void(sycl::handler&)> qlinear_k11008_cg = [&range, &weights_e, &input_e, &out_e,
                                                                   &M](sycl::handler& cgh) {
      cgh.parallel_for(range, qlinear_k11008_kernel<E>{weights_e, input_e, out_e, M});
    };
    sycl::event e =
        queue.submit(qlinear_k11008_cg, sycl::detail::code_location{kFile, "qlinear_xpu_kernel_fp16", 434, 25});
    xpu::profiler_record("dpcpp_kernel", e);
  }
}

namespace {

template <typename T>
void launch_for(const at::Tensor& input, const at::Tensor& weights, at::Tensor& out, int64_t M, int64_t K,
                int32_t N) {
  T* out_ptr = out.data_ptr<T>();
  const T* weights_ptr = weights.data_ptr<T>();
  const T* input_ptr = input.data_ptr<T>();
  qlinear_xpu_kernel_fp16<T>(input_ptr, weights_ptr, out_ptr, static_cast<uint64_t>(M),
                             static_cast<uint64_t>(static_cast<int64_t>(N)), static_cast<uint64_t>(K),
                             weights.device());
}

}  // namespace

// ---------------------------------------------------------------- operator

// Up to 8 rows with a K that has a kernel: allocates the [M, N] output on the
// weights' device and launches the kernel instance for the input's element
// type. Everything else is PyTorch's linear, given the tensors unchanged.
at::Tensor qlinear_forward_xpu(at::Tensor input, at::Tensor weights, int64_t M, int64_t K, int32_t N) {
  if (!runs_on_kernels(M, K)) return at::linear(input, weights);

  at::Tensor out = at::empty({M, static_cast<int64_t>(N)},
                             at::TensorOptions().device(weights.device()).dtype(input.scalar_type()));
  switch (const c10::ScalarType type = input.scalar_type()) {
    case c10::ScalarType::Half:
      launch_for<c10::Half>(input, weights, out, M, K, N);
      break;
    case c10::ScalarType::Float:
      launch_for<float>(input, weights, out, M, K, N);
      break;
    case c10::ScalarType::Double:
      launch_for<double>(input, weights, out, M, K, N);
      break;
    default:
      c10::detail::torchCheckFail(
          "operator()", kFile, 459,
          std::string("\"qlinear_forward_xpu\" not implemented for '") + c10::toString(type) + "'");
  }
  return out;
}

at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights) {
  const int64_t M = input.size(0);
  const int64_t K = input.size(1);
  int64_t N = weights.size(0);
  if (weights.dim() >= 3)
    N = static_cast<int64_t>(static_cast<uint64_t>(weights.size(0)) * static_cast<uint64_t>(weights.size(2)));
  if (runs_on_kernels(M, K)) {
    // The 64-bit product may have wrapped: a product that is not exact cannot equal the element count.
    int64_t exact = 0;
    if (weights.dim() >= 3 && __builtin_mul_overflow(weights.size(0), weights.size(2), &exact))
      linear_fail(__LINE__, "weights must hold N * K elements for this kernel impl");
    check_kernel_operands(input, weights, M, K, N);
  }
  return qlinear_forward_xpu(input, weights, M, K, static_cast<int32_t>(N));
}
