#!/usr/bin/env python3
"""The version text is written once (the project version in the top-level CMakeLists.txt); every
other place reads the generated header. Fails on any other copy in the library's sources."""
import pathlib
import sys

root = pathlib.Path(sys.argv[1])
version = sys.argv[2]
folders = ["src", "include", "emulator", "examples", "resources", "cmake", "scripts"]
copies = []
for folder in folders:
    for path in sorted((root / folder).rglob("*")):
        if not path.is_file():
            continue
        try:
            text = path.read_text(errors="replace")
        except OSError:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            if version in line:
                copies.append(f"{path.relative_to(root)}:{number}: {line.strip()}")
top = (root / "CMakeLists.txt").read_text()
if f"project(zelvio VERSION {version} " not in top:
    copies.append(f"CMakeLists.txt: the project version is not {version}")
for copy in copies:
    print(copy)
sys.exit(1 if copies else 0)
