#pragma once

#include <ATen/ATen.h>

// Linear layer without bias on the XPU: out[m][n] = sum over k of
// input[m][k] * w(n, k). Up to 8 input rows with K = 4096 (weights in the
// blocked layout [N / 16][4096][16]) or K = 11008 (row-major weights
// [N][11008]) run on the binary16 matrix-vector kernels; anything else is
// PyTorch's linear. Returns without waiting for the kernel.
at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights);
