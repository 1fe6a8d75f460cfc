"""Numpy references of the linear operator's binary16 arithmetic.

numpy's float16 arithmetic rounds every add and multiply to binary16 on its
own (nearest even), so writing the sums in the kernel's order gives its exact
bits."""

import numpy as np


def block_weights(w):
    """The blocked K = 4096 layout of a weight matrix w [N, K] (row n feeds
    output column n): [N / 16, K, 16], element [b][k][c] = w[16 b + c][k]."""
    n, k = w.shape
    assert n % 16 == 0
    return np.ascontiguousarray(w.reshape(n // 16, 16, k).transpose(0, 2, 1))


def k4096_reference(x, w):
    """out [M, N] of the K = 4096 kernel for x [M, 4096] and w [N, 4096].

    Work-item l owns k = 64 l .. 64 l + 63 and forms, for every row and
    column, P_l = (...((0 + w0 x0) + w1 x1) + ...) + w63 x63 in ascending k.
    The 64 partial results are then added as ((E0 + O0) + (E1 + O1)), where
    E0 / O0 are the even / odd work-items of 0..31 and E1 / O1 those of
    32..63, each summed left to right in increasing order."""
    x = np.asarray(x, dtype=np.float16)
    w = np.asarray(w, dtype=np.float16)
    assert x.shape[1] == 4096 and w.shape[1] == 4096
    m, n = x.shape[0], w.shape[0]
    xs = x.reshape(m, 1, 64, 64)  # [row, -, work-item, j]
    ws = w.reshape(1, n, 64, 64)  # [-, column, work-item, j]
    p = np.zeros((m, n, 64), dtype=np.float16)
    for j in range(64):
        p = p + xs[..., j] * ws[..., j]

    def left_to_right(items):
        items = list(items)
        s = p[..., items[0]]
        for i in items[1:]:
            s = s + p[..., i]
        return s

    e0 = left_to_right(range(0, 32, 2))
    o0 = left_to_right(range(1, 32, 2))
    e1 = left_to_right(range(32, 64, 2))
    o1 = left_to_right(range(33, 64, 2))
    return (e0 + o0) + (e1 + o1)


def float64_product(x, w):
    """x [M, K] times w [N, K] transposed, in float64 (the loose reference)."""
    return np.asarray(x, dtype=np.float64) @ np.asarray(w, dtype=np.float64).T


def fp16_tolerance(x, w, roundings):
    """A bound on the distance between a binary16 result and the exact
    product when every term passes through at most `roundings` binary16
    roundings: each moves a partial sum by at most 2^-11 of its magnitude,
    which the sum of the terms' magnitudes bounds."""
    magnitude = np.abs(np.asarray(x, np.float64)) @ np.abs(np.asarray(w, np.float64)).T
    return magnitude * roundings * 2.0**-11 + 2.0**-24
