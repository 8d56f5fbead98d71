#!/usr/bin/env bash
# Writes what the demo hands the emulator into a folder: a detection model (a file the emulated
# device knows by the SHA-256 of its bytes) and the device description that lists it, answering each
# colour frame with the box of the card its camera sees (label 1, confidence 0.9).
#   demo_device.sh <folder>   writes <folder>/demo-detector.model and <folder>/demo-device.json
set -euo pipefail
folder=$1
mkdir -p "$folder"
printf 'zelvio demo detector: one class, the card\n' >"$folder/demo-detector.model"
digest=$(sha256sum "$folder/demo-detector.model" | cut -d' ' -f1)
printf '{"nnModels": [{"sha256": "%s", "outputs": [{"name": "detection_out", "dims": [1, 1, 10, 7], "dataType": "FP16", "order": "NCHW", "content": "cardBox", "label": 1, "confidence": 0.9}]}]}\n' \
  "$digest" >"$folder/demo-device.json"
