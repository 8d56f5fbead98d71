#!/usr/bin/python3
"""Builds the small, deterministic stand-in firmware packages that the library embeds, and packs
the visualizer front-end of resources/visualizer/index.

The real device firmware is not part of this tree. These packages have the names, members and
layouts the library expects (images beginning with the boot-command magic, BSDIFF40 patches per
toolkit version, the bootloader pair and the newer-platform package), so
that every code path that reads them runs for real. Each image starts with a short text block
that the device emulator reads to tell what it was booted with, and ends with a closing record
(length and checksum of everything before it) that the emulator checks as the device does.

usage: generate_standins.py OUT_DIR DEVICE_COMMIT QEL4_COMMIT BOOTLOADER_VERSION VISUALIZER_VERSION
"""
import os
import random
import shutil
import struct
import subprocess
import sys

OPENVINO_PATCHED = ["2020.4", "2021.1", "2021.2", "2021.3"]


def filler(seed: str, size: int) -> bytes:
    # Mostly compressible, partly random: like code and data sections of a real image.
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.6:
            word = rng.getrandbits(32).to_bytes(4, "little")
            out += word * rng.randint(4, 64)
        else:
            out += rng.randbytes(rng.randint(16, 256))
    return bytes(out[:size])


def djb2(data: bytes) -> int:
    value = 5381
    for byte in data:
        value = (value * 33 + byte) & 0xFFFFFFFF
    return value


# Every image ends with a closing record that covers all of it: the number of bytes before the
# record and their checksum (the same djb2 as the boot-configuration record), both 32-bit
# little-endian. The device refuses an image that is cut short or changed anywhere.
CLOSING_RECORD = 8


def closed(body: bytes) -> bytes:
    return body + struct.pack("<II", len(body), djb2(body))


def image(kind: str, fields: dict, size: int) -> bytes:
    text = "\nZELVIO STAND-IN {}\n".format(kind) + "".join("{}: {}\n".format(k, v) for k, v in fields.items()) + "\n"
    head = b"MA2x" + text.encode()
    return closed(head + filler(kind + repr(sorted(fields.items())), size - len(head) - CLOSING_RECORD))


def variant(universal: bytes, version: str, commit: str) -> bytes:
    # A toolkit-specific image: the universal one with its own header and a few changed regions.
    fields = {"openvino": version, "commit": commit}
    text = ("\nZELVIO STAND-IN DEVICE FIRMWARE\n" + "".join("{}: {}\n".format(k, v) for k, v in fields.items()) + "\n").encode()
    head = b"MA2x" + text
    body = bytearray(universal[:-CLOSING_RECORD])
    body[: len(head)] = head
    rng = random.Random("variant-" + version)
    for _ in range(24):
        start = rng.randrange(len(head), len(body) - 512)
        length = rng.randint(8, 384)
        body[start : start + length] = rng.randbytes(length)
    body += filler("tail-" + version, rng.randint(1000, 8000))
    return closed(bytes(body))


def write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def tar_xz(out_path: str, base: str, members: list) -> None:
    tar = subprocess.run(
        ["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0", "--format=gnu", "-C", base, "-cf", "-", *members],
        check=True,
        stdout=subprocess.PIPE,
    ).stdout
    xz = subprocess.run(["xz", "-T1", "-6", "-c"], input=tar, check=True, stdout=subprocess.PIPE).stdout
    write(out_path, xz)


def main() -> None:
    out, device_commit, qel4_commit, bootloader_version, visualizer_version = sys.argv[1:6]
    work = os.path.join(out, "work")
    shutil.rmtree(work, ignore_errors=True)

    # Device firmware package: one universal image and a BSDIFF40 patch per older toolkit version.
    fwp = os.path.join(work, "device-fwp")
    os.makedirs(fwp)
    universal = image("DEVICE FIRMWARE", {"openvino": "universal", "commit": device_commit}, 384 * 1024)
    universal_name = "zelvio-device-openvino-universal-{}.cmd".format(device_commit)
    write(os.path.join(fwp, universal_name), universal)
    members = [universal_name]
    full_images = os.path.join(work, "device-images")
    os.makedirs(full_images)
    for version in OPENVINO_PATCHED:
        full = os.path.join(full_images, "zelvio-device-openvino-{}-{}.cmd".format(version, device_commit))
        write(full, variant(universal, version, device_commit))
        patch_name = "zelvio-device-openvino-{}-{}.patch".format(version, device_commit)
        subprocess.run(["bsdiff", os.path.join(fwp, universal_name), full, os.path.join(fwp, patch_name)], check=True)
        members.append(patch_name)
    tar_xz(os.path.join(out, "zelvio-device-fwp-{}.tar.xz".format(device_commit)), fwp, members)
    write(
        os.path.join(out, "zelvio-device-fwp-{}-LICENSE".format(device_commit)),
        b"Stand-in device firmware for tests and development. No real firmware is included.\n",
    )

    # Bootloader package: USB and network boot-command images (the network one is the larger).
    boot = os.path.join(work, "bootloader")
    os.makedirs(boot)
    write(os.path.join(boot, "zelvio-bootloader-usb.cmd"), image("BOOTLOADER", {"type": "usb", "version": bootloader_version}, 48 * 1024))
    write(os.path.join(boot, "zelvio-bootloader-eth.cmd"), image("BOOTLOADER", {"type": "network", "version": bootloader_version}, 64 * 1024))
    tar_xz(os.path.join(out, "zelvio-bootloader-fwp-{}.tar.xz".format(bootloader_version)), boot, ["zelvio-bootloader-eth.cmd", "zelvio-bootloader-usb.cmd"])

    # Firmware package of the newer platform, handed to the device whole.
    qel4 = os.path.join(work, "qel4")
    for sub in ("lib", "models", "hooks"):
        os.makedirs(os.path.join(qel4, sub))
    write(os.path.join(qel4, "zelvio-device-qel4"), image("DEVICE PROGRAM", {"platform": "qel4", "version": "0.0.1", "commit": qel4_commit}, 32 * 1024))
    write(os.path.join(qel4, "lib", "libdsp-stand-in.so"), filler("dsp", 16 * 1024))
    write(os.path.join(qel4, "models", "stand-in-model.bin"), filler("model", 16 * 1024))
    write(os.path.join(qel4, "models", "config.json"), b'{"models": ["stand-in-model.bin"]}\n')
    for hook in ("session-start.sh", "session-stop.sh", "environment.sh"):
        write(os.path.join(qel4, "hooks", hook), "#!/bin/sh\n# stand-in {} hook\nexit 0\n".format(hook).encode())
    tar_xz(os.path.join(out, "zelvio-device-qel4-fwp-0.0.1+{}.tar.xz".format(qel4_commit)), qel4, ["hooks", "lib", "models", "zelvio-device-qel4"])
    write(
        os.path.join(out, "zelvio-device-qel4-fwp-0.0.1+{}-LICENSE".format(qel4_commit)),
        b"Stand-in firmware package for tests and development. No real firmware is included.\n",
    )

    # Visualizer front-end: our own page from resources/visualizer/index, entries named "index/...".
    vis = os.path.join(work, "visualizer")
    shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "visualizer", "index"), os.path.join(vis, "index"))
    tar_xz(os.path.join(out, "zelvio-visualizer-{}.tar.xz".format(visualizer_version)), vis, ["index"])


if __name__ == "__main__":
    main()
