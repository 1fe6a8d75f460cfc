// Device images of the attention kernels, as the module registers them at load:
// the two half-precision kernels in one image that needs fp16, the
// single-precision kernel alone in an image with no aspect requirement.
#pragma once

#include <vector>

#include <sycl/sycl.hpp>

#include "attention/sdp_fp16_long_kernel.h"
#include "attention/sdp_fp16_short_kernel.h"
#include "attention/sdp_fp32_kernel.h"

inline std::vector<sycl::detail::device_image> sdp_device_images() {
  const std::vector<std::pair<std::string, int>> properties = {
      {"reqd_sub_group_size", 1}, {"isEsimdImage", 1}, {"optLevel", 2}, {"DeviceLibReqMask", 0}};
  return {
      {"spir64",
       {sycl::aspect::fp16},
       properties,
       {sycl::detail::kernel_name_of<sdp_fp16_short_kernel>(), sycl::detail::kernel_name_of<sdp_fp16_long_kernel>()}},
      {"spir64", {}, properties, {sycl::detail::kernel_name_of<sdp_fp32_kernel>()}},
  };
}
