#!/usr/bin/python3
"""Depth colourisation written again with numpy and python3-opencv, as the reference of the tests.

usage: colorize_oracle.py IN.raw DTYPE ROWS COLS MIN MAX COLORMAP LOG OUT.raw
(raw little-endian pixels in and 8-bit BGR pixels out, rows one after another)
Valid pixels are finite and above 0; with MIN not below MAX the bounds are the sorted valid
values at indices floor((n - 1) * p + 0.5) for p = 0.03 and 0.95; the values are scaled in float32,
rounded with np.rint, clipped to 0..255, colour-mapped with cv2.applyColorMap, invalid pixels black.
"""
import sys

import cv2
import numpy as np


def colorize(depth, lo, hi, colormap, log_scale):
    black = np.zeros(depth.shape[:2] + (3,), np.uint8)
    d = depth.astype(np.float32)
    invalid = ~np.isfinite(d) | (d <= 0)
    if not lo < hi:
        values = np.sort(d[~invalid])
        n = values.size
        if n == 0:
            return black
        lo = values[int(np.floor((n - 1) * 0.03 + 0.5))]
        hi = values[int(np.floor((n - 1) * 0.95 + 0.5))]
        if not lo < hi:
            return black
    lo = np.float32(lo)
    hi = np.float32(hi)
    with np.errstate(all="ignore"):
        if log_scale:
            lo = np.log(lo + np.float32(1e-6), dtype=np.float32)
            hi = np.log(hi + np.float32(1e-6), dtype=np.float32)
            if not lo < hi:
                return black
            d = np.log(d + np.float32(1e-6), dtype=np.float32)
        s = np.float32(255.0) / (hi - lo)
        n = (d - lo) * s
    n = np.where(invalid, 0, n)
    index = np.clip(np.rint(n), 0, 255).astype(np.uint8)
    out = cv2.applyColorMap(index, colormap)
    out[invalid] = 0
    return out


def main():
    path, dtype, rows, cols, lo, hi, colormap, log_scale, out_path = sys.argv[1:10]
    depth = np.fromfile(path, dtype=np.dtype(dtype)).reshape(int(rows), int(cols))
    out = colorize(depth, float(lo), float(hi), int(colormap), log_scale == "1")
    np.ascontiguousarray(out).tofile(out_path)


if __name__ == "__main__":
    main()
