# The stereo engine's post-processing written from its rules on numpy frames, after the depth
# filters' reference (tests/filters/depth_filters_reference.py, which the test puts before this):
# the brightness bounds on the reference picture, then the filters of the configured order one after
# the other, a 7 x 7 median as numpy's median of each edge-padded window, and decimation by blocks;
# disparity blended on finer steps than the configured ones is rounded to them at the end.
# main() is appended by the test.
import json


def median_array(image, size):
    if size != 7:
        return cv2.medianBlur(image, size)
    reach = size // 2
    padded = np.pad(image, reach, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, (size, size))
    return np.median(windows.reshape(image.shape[0], image.shape[1], -1), axis=2).astype(image.dtype)


def decimate_array(image, factor, mode):
    height, width = image.shape[0] // factor, image.shape[1] // factor
    if mode == 0:
        return image[:height * factor:factor, :width * factor:factor].copy()
    blocks = image[:height * factor, :width * factor].reshape(height, factor, width, factor)
    blocks = blocks.transpose(0, 2, 1, 3).reshape(height, width, factor * factor).astype(np.int64)
    count = (blocks != 0).sum(axis=2)
    if mode == 2:
        mean = (blocks.sum(axis=2) + count // 2) // np.maximum(count, 1)
        return np.where(count > 0, mean, 0).astype(image.dtype)
    # Sorted, the zeros come first; the lower middle of the measurements follows them.
    ordered = np.sort(blocks, axis=2)
    middle = np.clip(factor * factor - count + (count - 1) // 2, 0, factor * factor - 1)
    picked = np.take_along_axis(ordered, middle[..., None], axis=2)[..., 0]
    return np.where(count > 0, picked, 0).astype(image.dtype)


def post_process(images, settings):
    for stage in settings["filteringOrder"]:
        if stage == 1 and settings["decimationFactor"] > 1:
            images = [decimate_array(a, settings["decimationFactor"], settings["decimationMode"]) for a in images]
        elif stage == 2 and settings["speckle"]["enable"]:
            s = settings["speckle"]
            images = [speckle_array(a, s["speckleRange"], s["differenceThreshold"]) for a in images]
        elif stage == 3 and settings["median"] != 0:
            images = [median_array(a, settings["median"]) for a in images]
        elif stage == 4 and settings["spatial"]["enable"]:
            s = settings["spatial"]
            images = [spatial_array(a, s["alpha"], s["delta"], s["numIterations"], s["holeFillingRadius"]) for a in images]
        elif stage == 5 and settings["temporal"]["enable"]:
            s = settings["temporal"]
            images = temporal_arrays(images, s["persistencyMode"], s["alpha"], s["delta"])
    return images


def limit_brightness(images, pictures, low, high):
    for image, picture in zip(images, pictures):
        image[(picture < low) | (picture > high)] = 0
    return images


# The input holds `count` frames of `dtype`, then, with a "brightness" setting [low, high], the
# count 8-bit reference pictures of the same size.
def main(width, height, count, settings, dtype=np.uint16):
    settings = json.loads(settings)
    data = np.fromfile(sys.argv[1], dtype=np.uint8)
    n = width * height * np.dtype(dtype).itemsize
    images = [data[i * n:(i + 1) * n].view(dtype).reshape(height, width).copy() for i in range(count)]
    if "brightness" in settings:
        pictures = data[count * n:].reshape(count, height, width)
        images = limit_brightness(images, pictures, *settings["brightness"])
    out = post_process(images, settings)
    # Blended on finer steps: rounded to the configured ones, half up, a measurement at least one step.
    shift = settings.get("finerBits", 0)
    if shift > 0:
        out = [np.where(a != 0, np.maximum((a.astype(np.int64) + (1 << (shift - 1))) >> shift, 1), 0).astype(a.dtype) for a in out]
    print(out[0].shape[1], out[0].shape[0])
    emit(np.concatenate([a.ravel() for a in out]))
