"""Calibration file fixtures and checks, worked out with the standard library alone.

  calibration_files.py legacy OUT_DIR [--swap] [--size N] [--omit KEY] [--array-root] [--rgb-angle DEG]
      writes calib.dat (111 little-endian float32) and board.json, and expected.json: the record
      the import must produce, derived here from the file layout.
  calibration_files.py record OUT_FILE
      writes a complete calibration record as JSON, every number exact in float32.
  calibration_files.py compare EXPECTED ACTUAL [--exact]
      every key of EXPECTED must be in ACTUAL with an equal value (camera entries matched by
      socket; numbers within float32 rounding unless --exact), and ACTUAL must be printed with
      4 blanks per level, keys sorted, and end in exactly one line feed.
"""
import argparse
import json
import math
import os
import struct
import sys


def f32(values):
    """The values as float32 stores them, read back into doubles."""
    return list(struct.unpack("<%df" % len(values), struct.pack("<%df" % len(values), *values)))


def rot_z(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return [c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0]


def rot_x(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return [1.0, 0.0, 0.0, 0.0, c, -s, 0.0, s, c]


def rows(f, start):
    return [f[start:start + 3], f[start + 3:start + 6], f[start + 6:start + 9]]


def transpose(m):
    return [[m[c][r] for c in range(3)] for r in range(3)]


def xyz(v):
    return {"x": v[0], "y": v[1], "z": v[2]}


def legacy(args):
    def intrinsics(fx, fy, cx, cy):
        return [fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0]

    floats = (
        rot_x(1.5)                                    # 0-8 left rectification
        + rot_x(-1.25)                                # 9-17 right rectification
        + intrinsics(860.5, 861.25, 640.75, 400.5)    # 18-26 left intrinsics
        + intrinsics(858.0, 858.5, 638.25, 401.0)     # 27-35 right intrinsics
        + rot_z(2.0)                                  # 36-44 left to right rotation
        + [-7.5, 0.125, 0.25]                         # 45-47 left to right translation (cm)
        + intrinsics(1500.5, 1501.0, 960.25, 540.75)  # 48-56 colour intrinsics
        + rot_z(args.rgb_angle)                       # 57-65 right/colour rotation
        + [3.75, -0.0625, 0.5]                        # 66-68 right/colour translation (cm)
        + [0.001 * (i + 1) for i in range(14)]        # 69-82 left distortion
        + [-0.002 * (i + 1) for i in range(14)]       # 83-96 right distortion
        + [0.0005 * (i + 3) for i in range(14)]       # 97-110 colour distortion
    )
    assert len(floats) == 111
    blob = struct.pack("<111f", *floats)
    assert len(blob) == 444
    f = f32(floats)
    blob = blob[: args.size] if args.size <= len(blob) else blob + b"\0" * (args.size - len(blob))

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "calib.dat"), "wb") as out:
        out.write(blob)

    board = {
        "name": "ZB-0101",
        "revision": "R2M1E2",
        "swap_left_and_right_cameras": args.swap,
        "left_fov_deg": 71.86,
        "rgb_fov_deg": 68.7938,
        "left_to_right_distance_cm": 7.5,
        "left_to_rgb_distance_cm": 3.75,
        "ignored_key": [1, 2, 3],
    }
    if args.omit:
        del board[args.omit]
    root = [{"board_config": board}] if args.array_root else {"board_config": board}
    with open(os.path.join(args.out, "board.json"), "w") as out:
        json.dump(root, out, indent=2)

    cam_a, cam_b, cam_c = 0, 1, 2
    left, right = (cam_b, cam_c) if args.swap else (cam_c, cam_b)
    no_link = {"rotationMatrix": [], "translation": xyz([0.0, 0.0, 0.0]), "specTranslation": xyz([0.0, 0.0, 0.0]),
               "toCameraSocket": -1, "toDeviceId": "", "lengthUnit": 1}
    expected = {
        "version": 6,
        "boardName": board.get("name"),
        "boardRev": board.get("revision"),
        "productName": "",
        "stereoRectificationData": {
            "rectifiedRotationLeft": rows(f, 0),
            "rectifiedRotationRight": rows(f, 9),
            "leftCameraSocket": left,
            "rightCameraSocket": right,
        },
        "cameraData": {
            left: {
                "width": 1280, "height": 800, "cameraType": 0, "specHfovDeg": 71.86, "lensPosition": 0,
                "intrinsicMatrix": rows(f, 18), "distortionCoeff": f[69:83],
                "extrinsics": {"rotationMatrix": rows(f, 36), "translation": xyz(f[45:48]),
                               "specTranslation": xyz([-7.5, 0.0, 0.0]), "toCameraSocket": right},
            },
            right: {
                "width": 1280, "height": 800, "cameraType": 0, "specHfovDeg": 71.86, "lensPosition": 0,
                "intrinsicMatrix": rows(f, 27), "distortionCoeff": f[83:97],
                "extrinsics": {"rotationMatrix": transpose(rows(f, 57)), "translation": xyz([-v for v in f[66:69]]),
                               "specTranslation": xyz([7.5 - 3.75, 0.0, 0.0]), "toCameraSocket": cam_a},
            },
            cam_a: {
                "width": 1920, "height": 1080, "cameraType": 0, "specHfovDeg": 68.7938, "lensPosition": 0,
                "intrinsicMatrix": rows(f, 48), "distortionCoeff": f[97:111], "extrinsics": no_link,
            },
        },
        "imuExtrinsics": no_link,
        "housingExtrinsics": no_link,
    }
    with open(os.path.join(args.out, "expected.json"), "w") as out:
        json.dump(to_pairs(expected), out, indent=2)


def to_pairs(record):
    """The record's own JSON form keeps cameras as a list of [socket, entry] pairs."""
    record = dict(record)
    record["cameraData"] = [[socket, entry] for socket, entry in record["cameraData"].items()]
    return record


def record(args):
    def link(rotation, translation, spec, to, unit=1, device=""):
        return {"rotationMatrix": rows(f32(rotation), 0), "translation": xyz(f32(translation)),
                "specTranslation": xyz(f32(spec)), "toCameraSocket": to, "lengthUnit": unit, "toDeviceId": device}

    def cam(width, height, k, dist, extrinsics, hfov, model=0, lens=0):
        return {"width": width, "height": height, "intrinsicMatrix": rows(f32(k), 0), "distortionCoeff": f32(dist),
                "extrinsics": extrinsics, "specHfovDeg": f32([hfov])[0], "cameraType": model, "lensPosition": lens}

    identity = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    axis = lambda v: {"noiseDensity": f32([v])[0], "randomWalk": f32([v * 2])[0], "biasStability": f32([v * 3])[0]}
    data = {
        "version": 7,
        "productName": "VEK-B2-HN",
        "deviceName": "unit-7",
        "boardCustom": "",
        "boardName": "ZB-2090",
        "boardRev": "R9M2E3",
        "boardConf": "IR-C00M00-00",
        "hardwareConf": "F1-FV00-BC001",
        "batchName": "",
        "batchTime": 1700000123,
        "boardOptions": 7,
        "cameraData": {
            0: cam(1920, 1080, [1500.25, 0.0, 960.5, 0.0, 1499.75, 540.125, 0.0, 0.0, 1.0], [0.1, -0.2, 0.001, 0.0005, 0.3],
                   link([], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], -1), 68.7938, lens=135),
            1: cam(1280, 800, [800.5, 0.0, 640.25, 0.0, 801.0, 400.75, 0.0, 0.0, 1.0], [0.01 * i for i in range(14)],
                   link(rot_z(2.0), [-7.5, 0.125, 0.25], [-7.5, 0.0, 0.0], 2), 71.86),
            2: cam(1280, 800, [799.0, 0.0, 639.5, 0.0, 799.5, 401.25, 0.0, 0.0, 1.0], [-0.25, 0.125, 0.0, 0.0],
                   link(rot_x(-1.5), [3.75, 0.0, -0.0625], [3.75, 0.0, 0.0], 0), 71.86, model=1),
        },
        "stereoRectificationData": {
            "rectifiedRotationLeft": rows(f32(rot_x(0.5)), 0),
            "rectifiedRotationRight": rows(f32(rot_x(-0.5)), 0),
            "leftCameraSocket": 1,
            "rightCameraSocket": 2,
        },
        "imuExtrinsics": link(rot_z(90.0), [0.5, -1.25, 2.0], [0.5, -1.0, 2.0], 2),
        "housingExtrinsics": link(identity, [-3.75, -1.123, -6.403], [0.0, 0.0, 0.0], 0),
        "miscellaneousData": [0, 1, 254, 255],
        "stereoUseSpecTranslation": False,
        "stereoEnableDistortionCorrection": True,
        "verticalCameraSocket": 3,
        "imuCalibrationParams": {
            "noise": {"name": "bench model",
                      "accelerometer": {"x": axis(0.001), "y": axis(0.002), "z": axis(0.003)},
                      "gyroscope": {"x": axis(0.0001), "y": axis(0.0002), "z": axis(0.0003)}},
            "accelerometer": [f32([1.01, 0.0, 0.0, 0.1]), f32([0.0, 0.99, 0.0, -0.2]), f32([0.0, 0.0, 1.0, 0.05])],
            "gyroscope": [f32([1.0, 0.001, 0.0, 0.0]), f32([0.0, 1.0, 0.0, 0.01]), f32([0.0, 0.0, 1.0, 0.0])],
        },
    }
    with open(args.out, "w") as out:
        json.dump(to_pairs(data), out, indent=2)


def compare(args):
    with open(args.expected) as src:
        expected = json.load(src)
    with open(args.actual) as src:
        text = src.read()
    actual = json.loads(text)
    problems = []

    def by_socket(value):
        return {entry[0]: entry[1] for entry in value}

    def same(e, a, path):
        if isinstance(e, dict):
            if not isinstance(a, dict):
                problems.append("%s: object expected, got %r" % (path, a))
                return
            for key, value in e.items():
                if key not in a:
                    problems.append("%s.%s: missing" % (path, key))
                elif key == "cameraData":
                    ea, aa = by_socket(value), by_socket(a[key])
                    if sorted(ea) != sorted(aa):
                        problems.append("%s.cameraData: sockets %r, expected %r" % (path, sorted(aa), sorted(ea)))
                    for socket in ea:
                        if socket in aa:
                            same(ea[socket], aa[socket], "%s.cameraData[%s]" % (path, socket))
                else:
                    same(value, a[key], "%s.%s" % (path, key))
        elif isinstance(e, list):
            if not isinstance(a, list) or len(a) != len(e):
                problems.append("%s: %r, expected %r" % (path, a, e))
                return
            for i, (ev, av) in enumerate(zip(e, a)):
                same(ev, av, "%s[%d]" % (path, i))
        elif isinstance(e, bool) or isinstance(e, str) or e is None:
            if e != a or type(e) != type(a):
                problems.append("%s: %r, expected %r" % (path, a, e))
        else:
            ok = isinstance(a, (int, float)) and not isinstance(a, bool)
            if ok:
                ok = (e == a) if args.exact else math.isclose(e, a, rel_tol=1e-6, abs_tol=1e-9)
            if not ok:
                problems.append("%s: %r, expected %r" % (path, a, e))

    same(expected, actual, "$")
    if text != json.dumps(actual, indent=4, sort_keys=True, ensure_ascii=False) + "\n":
        problems.append("the file is not printed with 4 blanks per level, sorted keys and one final line feed")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


parser = argparse.ArgumentParser()
commands = parser.add_subparsers(dest="command", required=True)
p = commands.add_parser("legacy")
p.add_argument("out")
p.add_argument("--swap", action="store_true")
p.add_argument("--size", type=int, default=444)
p.add_argument("--omit", default=None)
p.add_argument("--array-root", action="store_true")
p.add_argument("--rgb-angle", type=float, default=10.0)
p = commands.add_parser("record")
p.add_argument("out")
p = commands.add_parser("compare")
p.add_argument("expected")
p.add_argument("actual")
p.add_argument("--exact", action="store_true")
args = parser.parse_args()
sys.exit({"legacy": legacy, "record": record, "compare": compare}[args.command](args) or 0)
