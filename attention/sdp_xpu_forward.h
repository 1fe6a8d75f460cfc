#pragma once

#include <ATen/ATen.h>

// Scaled dot-product attention for a single query row per (batch, head).
// q: [bsz, heads, 1, 128], k/v: [bsz, heads, >=kv_len, 128] (cache views).
at::Tensor sdp_xpu_forward(at::Tensor q, at::Tensor k, at::Tensor v);
