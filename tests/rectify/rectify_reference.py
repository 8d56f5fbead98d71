# Stereo rectification as OpenCV's Python binding does it, on the same float32 matrices the test gives:
# stereoRectify, initUndistortRectifyMap and remap. Reads a JSON case from the file named by argv[1]
# and prints a JSON answer.
import json
import sys

import cv2
import numpy as np

case = json.load(open(sys.argv[1]))
f32, f64 = np.float32, np.float64


def matrix(key, shape):
    return np.array(case[key], dtype=f32).reshape(shape)


M1, M2 = matrix("M1", (3, 3)), matrix("M2", (3, 3))
D1 = np.array(case["D1"], dtype=f32).reshape(1, -1)
D2 = np.array(case["D2"], dtype=f32).reshape(1, -1)
R, T = matrix("R", (3, 3)), matrix("T", (3, 1))
w, h = case["width"], case["height"]
ow, oh = case.get("outWidth", w), case.get("outHeight", h)


def rectify(alpha, new_size):
    return cv2.stereoRectify(M1.astype(f64), D1.astype(f64), M2.astype(f64), D2.astype(f64), (w, h), R.astype(f64), T.astype(f64),
                             flags=cv2.CALIB_ZERO_DISPARITY, alpha=alpha, newImageSize=new_size)


R1, R2, P1 = [m.astype(f32) for m in rectify(-1, (0, 0))[:3]]
K = M1.copy()
if "outWidth" in case:
    K = (np.diag([f32(ow) / f32(w), f32(oh) / f32(h), f32(1)]).astype(f32) @ M1).astype(f32)
if "alpha" in case and case["rectify"]:
    K = rectify(case["alpha"], (ow, oh))[2][:, :3].astype(f32)
if not case["rectify"]:
    R1 = R2 = np.eye(3, dtype=f32)
    D1, D2 = np.zeros_like(D1), np.zeros_like(D2)

answer = {"K": K.flatten().tolist(), "R1": R1.flatten().tolist(), "R2": R2.flatten().tolist()}
if "points" in case:
    # Points in camera 1 (cm) through both distorted cameras.
    points = np.array(case["points"], dtype=f64).reshape(-1, 1, 3)
    p1, _ = cv2.projectPoints(points, np.zeros(3), np.zeros(3), M1.astype(f64), D1.astype(f64))
    p2, _ = cv2.projectPoints(points, cv2.Rodrigues(R.astype(f64))[0], T.astype(f64), M2.astype(f64), D2.astype(f64))
    answer["first"] = p1.reshape(-1).tolist()
    answer["second"] = p2.reshape(-1).tolist()
if "image1" in case:
    channels = case.get("channels", 1)
    for index, (M, D, R_, key) in enumerate(((M1, D1, R1, "image1"), (M2, D2, R2, "image2"))):
        shape = (h, w, channels) if channels > 1 else (h, w)
        image = np.frombuffer(bytes.fromhex(case[key]), dtype=np.uint8).reshape(shape)
        mx, my = cv2.initUndistortRectifyMap(M, D, R_, K, (ow + 1, oh + 1), cv2.CV_32FC1)
        out = cv2.remap(image, mx[:oh, :ow], my[:oh, :ow], cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        answer["out%d" % (index + 1)] = out.tobytes().hex()
print(json.dumps(answer))
