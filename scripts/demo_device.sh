#!/usr/bin/env bash
# Writes what the demo hands the emulator into a folder: a detection model (a file the emulated
# device knows by the SHA-256 of its bytes) and the device description that lists it. The device
# looks at the room scene (the card 1 m away, a box at 1.6 m, a poster at 2.3 m, a floor and the wall
# at 3 m), and the model answers each colour frame with the box of every object its camera sees
# (labels 1 card, 2 box, 3 poster; confidence 0.9).
#   demo_device.sh <folder>   writes <folder>/demo-detector.model and <folder>/demo-device.json
set -euo pipefail
folder=$1
mkdir -p "$folder"
printf 'zelvio demo detector: the card, the box and the poster\n' >"$folder/demo-detector.model"
digest=$(sha256sum "$folder/demo-detector.model" | cut -d' ' -f1)
printf '{"scene": "room", "nnModels": [{"sha256": "%s", "outputs": [{"name": "detection_out", "dims": [1, 1, 10, 7], "dataType": "FP16", "order": "NCHW", "content": "sceneBoxes", "confidence": 0.9}]}]}\n' \
  "$digest" >"$folder/demo-device.json"
