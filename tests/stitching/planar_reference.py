# Renders a textured plane (z = 0 of the origin, centimetres) as pinhole cameras see it, with numpy
# alone: each camera pixel's ray meets the plane and takes the texture's value there. Reads a JSON
# case from the file named by argv[1]: "cameras" and "view", each {"K": 9, "R": 9, "C": 3, "w", "h"}
# with R the camera's axes in the origin's coordinates (columns) and C its centre. Prints JSON: every
# camera image and the view image as BGR hex, and the view pixels some camera sees (more than a
# margin inside its image) as a hex mask.
import json
import sys

import numpy as np

case = json.load(open(sys.argv[1]))


def texture(x, y):
    # A smooth pattern with different content per channel.
    b = 128 + 70 * np.sin(0.13 * x) * np.cos(0.09 * y)
    g = 128 + 60 * np.cos(0.07 * x + 0.05 * y)
    r = 128 + 50 * np.sin(0.05 * x - 0.11 * y)
    return np.clip(np.stack([b, g, r], axis=-1), 0, 255)


def plane_points(camera):
    K = np.array(camera["K"], dtype=np.float64).reshape(3, 3)
    R = np.array(camera["R"], dtype=np.float64).reshape(3, 3)
    C = np.array(camera["C"], dtype=np.float64)
    w, h = camera["w"], camera["h"]
    u, v = np.meshgrid(np.arange(w, dtype=np.float64), np.arange(h, dtype=np.float64))
    rays = np.stack([u, v, np.ones_like(u)], axis=-1) @ np.linalg.inv(K).T @ R.T
    t = -C[2] / rays[..., 2]
    return C[0] + t * rays[..., 0], C[1] + t * rays[..., 1]


def render(camera):
    x, y = plane_points(camera)
    return np.round(texture(x, y)).astype(np.uint8)


def sees(camera, x, y, margin):
    K = np.array(camera["K"], dtype=np.float64).reshape(3, 3)
    R = np.array(camera["R"], dtype=np.float64).reshape(3, 3)
    C = np.array(camera["C"], dtype=np.float64)
    points = np.stack([x - C[0], y - C[1], -C[2] * np.ones_like(x)], axis=-1) @ R
    pixels = points @ K.T
    u = pixels[..., 0] / pixels[..., 2]
    v = pixels[..., 1] / pixels[..., 2]
    return (u >= margin) & (u <= camera["w"] - 1 - margin) & (v >= margin) & (v <= camera["h"] - 1 - margin)


answer = {"cameras": [render(c).tobytes().hex() for c in case["cameras"]]}
view = case["view"]
answer["view"] = render(view).tobytes().hex()
x, y = plane_points(view)
seen = np.zeros(x.shape, dtype=bool)
for c in case["cameras"]:
    seen |= sees(c, x, y, 2.0)
answer["seen"] = (seen.astype(np.uint8) * 255).tobytes().hex()
print(json.dumps(answer))
