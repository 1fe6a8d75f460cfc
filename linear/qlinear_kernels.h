// The kernel objects of the two matrix-vector launches: the 32-byte argument
// record {weights, input, out, M} and a body that runs the device routine for
// K = 4096 or K = 11008. T is the element type the buffers hold (sycl::half,
// float or double); the routines compute in binary16 for every T.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>
#include <sycl/ext/intel/esimd.hpp>

#include "linear/gemm_common_dim11008_fp16_no_reshape.h"
#include "linear/gemm_common_dim4096_fp16_v0.h"

template <typename T>
struct qlinear_k4096_kernel {
  const T* weights;
  const T* input;
  T* out;
  uint64_t M;
  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    gemmCommonDim4096Fp16V0<T>(reinterpret_cast<const uint8_t*>(weights), reinterpret_cast<const uint8_t*>(input),
                               reinterpret_cast<uint8_t*>(out), static_cast<int>(static_cast<uint32_t>(M)), item);
  }
};

template <typename T>
struct qlinear_k11008_kernel {
  const T* weights;
  const T* input;
  T* out;
  uint64_t M;
  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    gemmCommonDim11008Fp16NoReshape<T>(reinterpret_cast<const uint8_t*>(weights),
                                       reinterpret_cast<const uint8_t*>(input), reinterpret_cast<uint8_t*>(out),
                                       static_cast<int>(static_cast<uint32_t>(M)), item);
  }
};

static_assert(sizeof(qlinear_k4096_kernel<sycl::half>) == 32 && sizeof(qlinear_k11008_kernel<double>) == 32,
              "the kernel argument record is 32 bytes");
