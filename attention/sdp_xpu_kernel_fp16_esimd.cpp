// Single-query scaled-dot-product attention on the XPU: the operator entry
// with its checks, the element-type dispatch and the launches of the three
// attention kernels (half precision for short and for long caches, single
// precision). The kernels themselves live in the headers included below.

#include "attention/sdp_xpu_forward.h"

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <xpu/xpu.h>

#include <array>
#include <cstdint>
#include <string>

#include <sycl/sycl.hpp>

#include "attention/sdp_device_images.h"
#include "attention/sdp_fp16_long_kernel.h"
#include "attention/sdp_fp16_short_kernel.h"
#include "attention/sdp_fp32_kernel.h"

namespace {

// The kernels' device images are known to the runtime as soon as the module is loaded.
const bool sdp_images_registered = [] {
  for (sycl::detail::device_image& image : sdp_device_images()) sycl::detail::register_device_image(std::move(image));
  return true;
}();

constexpr const char* kFunction = "sdp_xpu_forward";
constexpr const char* kFile = "sdp_xpu_kernel_fp16_esimd";

// Fails the call through PyTorch's check convention, reporting this operator.
[[noreturn]] void sdp_fail(uint32_t line, const std::string& message) {
  c10::detail::torchCheckFail(kFunction, kFile, line, message);
}

[[noreturn]] void sdp_dispatch_fail(c10::ScalarType type) {
  sdp_fail(__LINE__, std::string("\"") + kFunction + "\" not implemented for '" + c10::toString(type) + "'");
}

constexpr int64_t kHeadDim = 128;
constexpr uint64_t kOffsetLimit = uint64_t(1) << 32;  // kernels form byte offsets in 32 bits

bool aligned4(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4 == 0; }

// Refuses, before anything is allocated or submitted, the inputs the kernels
// cannot compute correctly: other element types, an empty cache, k and v that
// do not match q, layouts the kernels do not address, and sizes or addresses
// beyond what their 32-bit offsets and 32-bit block accesses reach.
void sdp_check_inputs(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, int64_t bsz, int64_t num_heads,
                      int64_t kv_len) {
  const c10::ScalarType type = q.scalar_type();
  if (type != c10::ScalarType::Half && type != c10::ScalarType::Float) sdp_dispatch_fail(type);
  if (kv_len < 1) sdp_fail(__LINE__, "kv_len must be at least 1");

  const std::array<int64_t, 4> cache_shape = {bsz, num_heads, kv_len, kHeadDim};
  auto matches_q = [&](const at::Tensor& t) {
    return t.sizes() == at::IntArrayRef(cache_shape) && t.scalar_type() == type && t.device() == q.device();
  };
  if (!matches_q(k) || !matches_q(v)) sdp_fail(__LINE__, "k and v must match q in shape, dtype and device");

  if (!q.is_contiguous()) sdp_fail(__LINE__, "q must be contiguous");
  // Only q's first four sizes describe it; further dimensions must not add elements.
  if (q.numel() != bsz * num_heads * kHeadDim)
    sdp_fail(__LINE__, "q must hold bsz * num_heads * 128 elements for this kernel impl");
  // The kernels place batch row b at 32 heads of 128 per row (query and output alike).
  if (bsz > 1 && num_heads != 32) sdp_fail(__LINE__, "num_heads must be 32 when bsz > 1");

  const bool half = type == c10::ScalarType::Half;
  if (half) {
    // Row p of (b, h) starts at b * k.stride(0) + h * k.stride(1) + 128 * p in both k and v.
    // A stride of a dimension of size 1 is never multiplied by anything but 0.
    bool ok = k.stride(3) == 1 && v.stride(3) == 1 && (kv_len == 1 || (k.stride(2) == 128 && v.stride(2) == 128));
    for (int d = 0; d < 2; ++d) ok = ok && (k.size(d) <= 1 || k.stride(d) == v.stride(d));
    if (!ok) sdp_fail(__LINE__, "k and v must have rows of 128 contiguous elements and equal strides");
  } else if (!k.is_contiguous() || !v.is_contiguous()) {
    sdp_fail(__LINE__, "k and v must be contiguous for float inputs");
  }

  const uint64_t element = half ? 2 : 4;
  if (bsz > 0 && num_heads > 0) {
    // End of the furthest row read, in bytes from k's (and v's) address.
    uint64_t last_row = 0;
    if (half) {
      if (bsz > 1) last_row += uint64_t(bsz - 1) * uint64_t(k.stride(0));
      if (num_heads > 1) last_row += uint64_t(num_heads - 1) * uint64_t(k.stride(1));
      last_row += uint64_t(kv_len - 1) * 128;
    } else {
      last_row = (uint64_t(bsz) * uint64_t(num_heads) * uint64_t(kv_len) - 1) * 128;
    }
    if (element * (last_row + 128) > kOffsetLimit) sdp_fail(__LINE__, "k and v must not exceed 4 GiB for this kernel impl");
    // The query (and the output, at the same element offsets) is addressed the same way.
    if (element * uint64_t(q.numel()) > kOffsetLimit) sdp_fail(__LINE__, "q must not exceed 4 GiB for this kernel impl");
  }

  bool aligned = aligned4(q.data_ptr()) && aligned4(k.data_ptr()) && aligned4(v.data_ptr());
  if (half) {
    // Half rows start at 2 * (b * stride0 + h * stride1) bytes: the strides used must be even.
    if (bsz > 1) aligned = aligned && k.stride(0) % 2 == 0;
    if (num_heads > 1) aligned = aligned && k.stride(1) % 2 == 0;
  }
  if (!aligned) sdp_fail(__LINE__, "q, k and v must be 4-byte aligned");
}

}  // namespace

// ---------------------------------------------------------------- launches

// Submits the half-precision attention kernel for the cache length: the
// short-cache kernel (one work-item per position) up to 128 positions, the
// long-cache kernel (blocks of 64 positions) above.
void sdp_xpu_kernel_fp16(const uint8_t* q, const sycl::half* k, const uint8_t* v, sycl::half* out, uint64_t bsz,
                         uint64_t num_heads, uint64_t kv_len, c10::Device device, uint64_t k_stride0,
                         uint64_t k_stride1) {
  const c10::Stream stream = c10::impl::getDeviceGuardImpl(device.type())->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  sycl::event e;
  if (kv_len > 128) {
    const sycl::nd_range<2> range(sycl::range<2>(num_heads * 64, bsz), sycl::range<2>(64, 1));
    auto sdp_fp16_long_cg = [&](sycl::handler& cgh) {
      cgh.parallel_for(range, sdp_fp16_long_kernel{{q, k, v, out, kv_len, k_stride0, k_stride1}});
    };
    e = queue.submit(sdp_fp16_long_cg, sycl::detail::code_location(kFile, "sdp_xpu_kernel_fp16", 530, 13));
  } else {
    const sycl::nd_range<2> range(sycl::range<2>(num_heads * kv_len, bsz), sycl::range<2>(kv_len, 1));
    auto sdp_fp16_short_cg = [&](sycl::handler& cgh) {
      cgh.parallel_for(range, sdp_fp16_short_kernel{{q, k, v, out, kv_len, k_stride0, k_stride1}});
    };
    e = queue.submit(sdp_fp16_short_cg, sycl::detail::code_location(kFile, "sdp_xpu_kernel_fp16", 516, 13));
  }
  xpu::profiler_record("dpcpp_kernel", e);
}

// Submits the single-precision attention kernel (packed k and v, blocks of 64 positions).
void sdp_xpu_kernel_fp32(const uint8_t* q, const uint8_t* k, const uint8_t* v, uint8_t* out, uint64_t bsz,
                         uint64_t num_heads, uint64_t kv_len, c10::Device device) {
  const c10::Stream stream = c10::impl::getDeviceGuardImpl(device.type())->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  const sycl::nd_range<2> range(sycl::range<2>(num_heads * 64, bsz), sycl::range<2>(64, 1));
  auto sdp_fp32_cg = [&](sycl::handler& cgh) { cgh.parallel_for(range, sdp_fp32_kernel{{q, k, v, out, kv_len}}); };
  sycl::event e = queue.submit(sdp_fp32_cg, sycl::detail::code_location(kFile, "sdp_xpu_kernel_fp32", 563, 11));
  xpu::profiler_record("dpcpp_kernel", e);
}

// ---------------------------------------------------------------- entry and dispatch

// Allocates the output [bsz, out_width] on q's device with q's element type and
// launches the kernel of that type. The output is returned at once; the kernel
// fills it asynchronously.
at::Tensor sdp_xpu_dispatch(at::Tensor q, at::Tensor k, at::Tensor v, int64_t bsz, int64_t num_heads,
                            int64_t kv_len, int64_t out_width, int64_t k_stride0, int64_t k_stride1) {
  const c10::TensorOptions options = c10::TensorOptions().device(q.device()).dtype(q.dtype());
  at::Tensor out = at::empty({bsz, out_width}, options);
  switch (q.scalar_type()) {
    case c10::ScalarType::Half:
      sdp_xpu_kernel_fp16(static_cast<const uint8_t*>(q.data_ptr()), static_cast<const sycl::half*>(k.data_ptr()),
                          static_cast<const uint8_t*>(v.data_ptr()), static_cast<sycl::half*>(out.data_ptr()),
                          uint64_t(bsz), uint64_t(num_heads), uint64_t(kv_len), q.device(), uint64_t(k_stride0),
                          uint64_t(k_stride1));
      break;
    case c10::ScalarType::Float:
      sdp_xpu_kernel_fp32(static_cast<const uint8_t*>(q.data_ptr()), static_cast<const uint8_t*>(k.data_ptr()),
                          static_cast<const uint8_t*>(v.data_ptr()), static_cast<uint8_t*>(out.data_ptr()),
                          uint64_t(bsz), uint64_t(num_heads), uint64_t(kv_len), q.device());
      break;
    default:
      sdp_dispatch_fail(q.scalar_type());  // refused by the entry's checks already
  }
  return out;
}

at::Tensor sdp_xpu_forward(at::Tensor q, at::Tensor k, at::Tensor v) {
  const int64_t bsz = q.size(0);
  const int64_t num_heads = q.size(1);
  const int64_t q_len = q.size(2);
  const int64_t head_dim = q.size(3);
  const int64_t kv_len = k.size(2);
  const int64_t k_stride0 = k.stride(0);
  const int64_t k_stride1 = k.stride(1);

  if (q_len != 1) sdp_fail(630, "q_len must be 1 for this kernel impl");
  if (head_dim != kHeadDim) sdp_fail(631, "hidden dim must be 128 for this kernel impl");
  sdp_check_inputs(q, k, v, bsz, num_heads, kv_len);

  const int64_t out_width = num_heads * kHeadDim;
  return sdp_xpu_dispatch(q, k, v, bsz, num_heads, kv_len, out_width, k_stride0, k_stride1);
}
