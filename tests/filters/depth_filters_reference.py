# A reference of the depth filters for the tests: OpenCV's median and speckle filters, and the spatial
# and temporal filters written out pixel by pixel in single precision with numpy. Reads the frames
# from the file named by argv[1]; main() is appended by the test with its arguments. The *_array(s)
# functions take and return numpy frames, for the scripts that build on this one.
import sys

import cv2
import numpy as np

F = np.float32


def frames(dtype, width, height, count=1):
    data = np.fromfile(sys.argv[1], dtype=dtype)
    n = width * height
    return [data[i * n:(i + 1) * n].reshape(height, width).copy() for i in range(count)]


def emit(array):
    print(" ".join(format(int(v), "x") for v in np.asarray(array).ravel()))


def median(dtype, width, height, size):
    emit(cv2.medianBlur(frames(dtype, width, height)[0], size))


def speckle(dtype, width, height, max_size, max_diff):
    emit(speckle_array(frames(dtype, width, height)[0], max_size, max_diff))


def speckle_array(image, max_size, max_diff):
    dtype = image.dtype
    if dtype == np.uint16:
        image = image.view(np.int16)
    image, _ = cv2.filterSpeckles(image, 0, max_size, max_diff)
    return image.view(dtype)


def blend(p, q, alpha):
    return int((F(1) - alpha) * F(q) + alpha * F(p) + F(0.5))


def spatial(dtype, width, height, alpha, delta, iterations, radius):
    emit(spatial_array(frames(dtype, width, height)[0], alpha, delta, iterations, radius))


def spatial_array(image, alpha, delta, iterations, radius):
    a = image.astype(np.int64)
    height, width = a.shape
    alpha = F(alpha)
    delta &= 0xFF
    for _ in range(max(iterations, 0)):
        for y in range(height):
            row = a[y]
            fill = 0
            for x in range(1, width - 1):
                q, p = row[x - 1], row[x]
                if q == 0:
                    continue
                if p != 0:
                    fill = 0
                    if 1 <= abs(p - q) <= delta:
                        row[x] = blend(p, q, alpha)
                elif radius > 0:
                    fill += 1
                    if fill < radius:
                        row[x] = q
            fill = 0
            for x in range(width - 2, -1, -1):
                q, p = row[x + 1], row[x]
                if q == 0:
                    continue
                if p > 1:
                    fill = 0
                    if abs(p - q) <= delta:
                        row[x] = blend(p, q, alpha)
                elif radius > 0:
                    fill += 1
                    if fill < radius:
                        row[x] = q
        if height > 1:
            for y in range(1, height):
                for x in range(width):
                    p, q = a[y, x], a[y - 1, x]
                    if abs(p - q) < delta:
                        a[y, x] = blend(p, q, alpha)
            for y in range(height - 2, -1, -1):
                for x in range(width):
                    p, q = a[y, x], a[y + 1, x]
                    if p != 0 and q != 0 and abs(p - q) < delta:
                        a[y, x] = blend(p, q, alpha)
    return a.astype(image.dtype)


def persists(mode, history, slot):
    # The history seen from this slot: bit 7 the previous frame, bit 0 eight frames ago.
    j = ((history >> slot) | (history << (8 - slot))) & 0xFF if slot else history
    count = lambda mask: bin(j & mask).count("1")
    rules = {1: j == 0xFF, 2: count(0xE0) >= 2, 3: count(0xF0) >= 2, 4: count(0xFF) >= 2,
             5: count(0xC0) >= 1, 6: count(0xF8) >= 1, 7: j != 0, 8: True}
    return rules.get(mode, False)


def temporal(dtype, width, height, count, mode, alpha, delta):
    emit(np.concatenate([f.ravel() for f in temporal_arrays(frames(dtype, width, height, count), mode, alpha, delta)]))


def temporal_arrays(images, mode, alpha, delta):
    alpha = F(alpha)
    delta &= 0xFF
    n = images[0].size
    last = [0] * n
    history = [0] * n
    out = []
    for t, frame in enumerate(images):
        slot = t % 8
        bit = 1 << slot
        pixels = [int(v) for v in frame.ravel()]
        for i in range(n):
            c, l, h = pixels[i], last[i], history[i]
            if c == 0:
                if l != 0 and persists(mode, h, slot):
                    pixels[i] = l
                history[i] = h & ~bit & 0xFF
            elif l != 0 and abs(c - l) < delta:
                history[i] = h | bit
                v = int(alpha * F(c) + (F(1) - alpha) * F(l))
                pixels[i] = v
                last[i] = v
            else:
                last[i] = c
                history[i] = bit
        out.append(np.array(pixels, dtype=frame.dtype).reshape(frame.shape))
    return out
