# A reference of the depth filters for the tests: OpenCV's median and speckle filters, and the spatial
# and temporal filters written out pixel by pixel in single precision with numpy. Reads the frames
# from the file named by argv[1]; main() is appended by the test with its arguments.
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
    image = frames(dtype, width, height)[0]
    if dtype == np.uint16:
        image = image.view(np.int16)
    image, _ = cv2.filterSpeckles(image, 0, max_size, max_diff)
    emit(image.view(dtype))


def blend(p, q, alpha):
    return int((F(1) - alpha) * F(q) + alpha * F(p) + F(0.5))


def spatial(dtype, width, height, alpha, delta, iterations, radius):
    a = frames(dtype, width, height)[0].astype(np.int64)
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
    emit(a)


def persists(mode, history, slot):
    # The history seen from this slot: bit 7 the previous frame, bit 0 eight frames ago.
    j = ((history >> slot) | (history << (8 - slot))) & 0xFF if slot else history
    count = lambda mask: bin(j & mask).count("1")
    rules = {1: j == 0xFF, 2: count(0xE0) >= 2, 3: count(0xF0) >= 2, 4: count(0xFF) >= 2,
             5: count(0xC0) >= 1, 6: count(0xF8) >= 1, 7: j != 0, 8: True}
    return rules.get(mode, False)


def temporal(dtype, width, height, count, mode, alpha, delta):
    alpha = F(alpha)
    delta &= 0xFF
    n = width * height
    last = [0] * n
    history = [0] * n
    out = []
    for t, frame in enumerate(frames(dtype, width, height, count)):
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
        out.extend(pixels)
    emit(out)
