"""Numpy references of the K = 11008 matrix-vector kernel.

`k11008_reference` writes the kernel's binary16 sums in its exact order
(numpy float16 arithmetic rounds every add and multiply on its own):

* a row of 11008 elements is cut into 86 chunks of 128; slot t (t = 0..10)
  owns the chunks t, t + 11, t + 22, ... in ascending order;
* a slot keeps 16 lanes; for each of its chunks and each step k = 0..7, lane i
  adds the product of elements 16 k + i of the chunk: a[i] = a[i] + w * x;
* its 16 lanes are folded by halves (8 + 8, 4 + 4, 2 + 2, 1 + 1) into p_t;
* p_11 = 0 and out = (((p0 + p4) + p8) + ((p2 + p6) + p10))
                    + (((p1 + p5) + p9) + ((p3 + p7) + p11)).

`sequential_half` (one binary16 accumulator, k ascending) and
`float_accumulate` (exact products summed in float32, rounded once) are the
two obvious other orders, for tests that must tell them apart."""

import numpy as np

K = 11008
CHUNK = 128
CHUNKS = K // CHUNK  # 86
SLOTS = 11


def fold_halves(lanes):
    """Folds the last axis by halves, lanes i and i + n/2 added, until one is left."""
    while lanes.shape[-1] > 1:
        n = lanes.shape[-1] // 2
        lanes = lanes[..., :n] + lanes[..., n:]
    return lanes[..., 0]


def slot_sums(x, w):
    """The 11 slot values p_t [M, N] of the kernel, in binary16."""
    x = np.asarray(x, dtype=np.float16)
    w = np.asarray(w, dtype=np.float16)
    assert x.shape[1] == K and w.shape[1] == K
    m, n = x.shape[0], w.shape[0]
    xs = x.reshape(m, 1, CHUNKS, 8, 16)  # [row, -, chunk, step, lane]
    ws = w.reshape(1, n, CHUNKS, 8, 16)  # [-, column, chunk, step, lane]
    slots = []
    for t in range(SLOTS):
        a = np.zeros((m, n, 16), dtype=np.float16)
        for c in range(t, CHUNKS, SLOTS):
            for k in range(8):
                a = a + xs[:, :, c, k, :] * ws[:, :, c, k, :]
        slots.append(fold_halves(a))
    return slots


def k11008_reference(x, w):
    """out [M, N] of the kernel for x [M, 11008] and w [N, 11008], float16."""
    p = slot_sums(x, w)
    p.append(np.zeros_like(p[0]))  # the zero slot
    return (((p[0] + p[4]) + p[8]) + ((p[2] + p[6]) + p[10])) + (
        ((p[1] + p[5]) + p[9]) + ((p[3] + p[7]) + p[11])
    )


def sequential_half(x, w):
    """One binary16 accumulator per output, k = 0, 1, ..., 11007."""
    x = np.asarray(x, dtype=np.float16)
    w = np.asarray(w, dtype=np.float16)
    acc = np.zeros((x.shape[0], w.shape[0]), dtype=np.float16)
    for k in range(x.shape[1]):
        acc = acc + x[:, k : k + 1] * w[:, k][None, :]
    return acc


def float_accumulate(x, w):
    """Exact products summed in float32 in ascending k, rounded once to binary16."""
    x = np.asarray(x, dtype=np.float16).astype(np.float32)
    w = np.asarray(w, dtype=np.float16).astype(np.float32)
    acc = np.zeros((x.shape[0], w.shape[0]), dtype=np.float32)
    for k in range(x.shape[1]):
        acc = acc + x[:, k : k + 1] * w[:, k][None, :]
    return acc.astype(np.float16)
