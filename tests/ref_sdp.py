"""Independent numpy references for single-query attention.

`ordered_sdp` follows the kernels' arithmetic step by step:

* half inputs: each score is a binary16 dot product of 128 elements, every
  product and every sum rounded to binary16 (numpy float16 arithmetic rounds
  per operation): 16 lanes, lane l summing the products of elements l, l + 16,
  ..., l + 112 in that order, then the lanes folded by halves (8, 4, 2, 1);
* float inputs: the same order in float32;
* weight = exp2(float32(score) * 0.1275042f), no maximum subtracted;
* the weighted value sum in float32, positions in increasing order;
* the weight sum spread over lanes by position (8 lanes for the half kernel of
  caches up to 128 positions, 16 lanes otherwise), each lane summed in
  position order, the lanes folded by halves;
* output = weighted sum * (1 / weight sum), rounded to the input type.

exp2 is taken in float64 and rounded to float32 (correctly rounded nearly
always); the device's native exp2 may differ from it by an ulp.

`softmax_sdp64` is plain softmax attention in float64 with the same scale.
"""

import numpy as np

SCALE_BITS = 0x3E029076
SCALE = np.array([SCALE_BITS], dtype=np.uint32).view(np.float32)[0]
HEAD_DIM = 128


def fold_halves(lanes):
    """Folds the last axis by halves: lanes i and i + n/2 added, until one is left."""
    while lanes.shape[-1] > 1:
        n = lanes.shape[-1] // 2
        lanes = lanes[..., :n] + lanes[..., n:]
    return lanes[..., 0]


def ordered_scores(q, k):
    """q [..., 128], k [..., L, 128] of one dtype -> scores [..., L] of that dtype."""
    dtype = q.dtype
    acc = np.zeros(k.shape[:-1] + (16,), dtype=dtype)
    for i in range(8):
        acc = acc + q[..., None, 16 * i:16 * i + 16] * k[..., 16 * i:16 * i + 16]
    assert acc.dtype == dtype
    return fold_halves(acc)


def exp2_f32(x):
    return np.exp2(x.astype(np.float64)).astype(np.float32)


def weights_of(scores):
    return exp2_f32(scores.astype(np.float32) * SCALE)


def weight_lanes_for(dtype, kv_len):
    return 8 if (dtype == np.float16 and kv_len <= 128) else 16


def ordered_sdp(q, k, v):
    """q [B, H, 128]; k, v [B, H, L, 128] (float16 or float32) -> [B, H, 128] of q's dtype."""
    q = np.asarray(q)
    k = np.asarray(k)
    v = np.asarray(v)
    dtype = q.dtype
    L = k.shape[-2]
    w = weights_of(ordered_scores(q, k))  # [B, H, L] float32
    vf = v.astype(np.float32)
    acc = np.zeros(q.shape, dtype=np.float32)
    for p in range(L):
        acc = acc + w[..., p, None] * vf[..., p, :]
    n_lanes = weight_lanes_for(dtype, L)
    lanes = np.zeros(w.shape[:-1] + (n_lanes,), dtype=np.float32)
    for p in range(L):
        lanes[..., p % n_lanes] = lanes[..., p % n_lanes] + w[..., p]
    inv = np.float32(1.0) / fold_halves(lanes)
    return (acc * inv[..., None]).astype(dtype)


def weighted_magnitude(q, k, v):
    """Per output element, sum(|w_p * v_p|) / sum(w_p) in float64: the size of the
    terms an output is summed from, for judging rounding differences."""
    s = np.einsum("bhd,bhld->bhl", q.astype(np.float64), k.astype(np.float64)) * float(SCALE)
    w = np.exp2(s)
    return np.einsum("bhl,bhld->bhd", w, np.abs(v.astype(np.float64))) / w.sum(-1)[..., None]


def softmax_sdp64(q, k, v):
    """Softmax attention in float64 with the kernels' scale (base-2 exponent)."""
    s = np.einsum("bhd,bhld->bhl", q.astype(np.float64), k.astype(np.float64)) * float(SCALE)
    s = s - s.max(-1, keepdims=True)
    w = np.exp2(s)
    w = w / w.sum(-1, keepdims=True)
    return np.einsum("bhl,bhld->bhd", w, v.astype(np.float64))
