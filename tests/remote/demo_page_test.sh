#!/usr/bin/env bash
# The demo as a user sees it in the browser: the emulator with the demo's detection model, the main
# example running against it (the first device found), and the visualizer page in Debian's chromium.
# Depth, detections and point cloud topics must arrive, every drawn canvas must change between two
# looks a few seconds apart, the page must show the pipeline's node states (not an error), and in
# each frame every object of the room scene (card, box, poster) found in its pixels by its colours
# must have a detection of its label whose box covers it (IoU > 0.5). The page must take in at
# least half of the colour frames the demo publishes, and its status line must never say that
# per-node state is off. On a machine with cores to spare the status line must not keep saying that
# messages were dropped either: on one busier than its cores the server's writes fall behind now
# and then and it skips messages as it must. The screenshot it takes is the README's picture
# (docs/visualizer.png).
#   demo_page_test.sh <build dir> <source dir> <screenshot path>
set -euo pipefail
build=$1 source=$2 screenshot=$3
[ -x /usr/bin/chromium ] || { echo "SKIP: Debian chromium is not installed (scripts/setup.sh installs it)"; exit 0; }
[ -d "$source/tests/remote/node/node_modules/playwright-core" ] || { echo "FAIL: npm test tools missing in tests/remote/node (scripts/setup.sh installs them)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvio-demo-page.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$source/scripts/demo_device.sh" "$work"
patience=$((60000 * ${ZELVIO_TEST_TIME_FACTOR:-1}))
# Depth comes at a frame or two a second on a busy machine with the sanitizers: the two looks at the
# canvases are at least this far apart (the second waits for every canvas to be drawn anew).
change=$((3000 * ${ZELVIO_TEST_TIME_FACTOR:-1}))

unshare -n sh -c '
  set -eu
  ip link set lo up
  build=$0 work=$1 node=$2 settings=$3
  "$build/emulator/zelvio-emulator" --description "$work/demo-device.json" >"$work/emulator.out" 2>&1 &
  emulator=$!
  "$build/examples/camera_stereo_live" "" 600 "$work/frames" "$work/demo-detector.model" >"$work/example.out" 2>&1 &
  example=$!
  trap "kill $example $emulator 2>/dev/null || true; wait $example $emulator 2>/dev/null || true" EXIT
  tries=0
  until grep -q "Visualizer: open" "$work/example.out"; do
    tries=$((tries + 1))
    if [ $tries -gt 1200 ] || ! kill -0 $example 2>/dev/null; then cat "$work/example.out" "$work/emulator.out"; exit 3; fi
    sleep 0.1
  done
  node "$node/demo_page.js" "http://127.0.0.1:8082/" "$settings" >"$work/page.out"
' "$build" "$work" "$source/tests/remote/node" "{\"screenshot\": \"$screenshot\", \"patienceMs\": $patience, \"changeMs\": $change}" ||
  { echo "FAIL: the demo did not come up"; cat "$work/example.out" "$work/emulator.out" 2>/dev/null; exit 1; }

if grep -q '"event":"launchFailed"' "$work/page.out"; then echo "SKIP: chromium cannot start here"; cat "$work/page.out"; exit 0; fi
/usr/bin/python3 - "$work/page.out" "$work/example.out" <<'EOF'
import json, os, re, sys
events = {}
for line in open(sys.argv[1]):
    event = json.loads(line)
    events.setdefault(event["event"], []).append(event)
failures = []
def check(condition, what):
    if not condition:
        failures.append(what)
if "failed" in events:
    failures.append("the page script failed: " + events["failed"][0]["message"])
schemas = {t["topic"]: t["schema"] for t in events.get("topics", [{"topics": []}])[0]["topics"]}
for topic, schema in [("colour", "ImgFrame"), ("depth", "ImgFrame"), ("detections", "ImgDetections"), ("pointcloud", "PointCloudData")]:
    check(schemas.get(topic, "").endswith("." + schema), "topic %s of type %s advertised (got %s)" % (topic, schema, schemas))
if "canvases" in events:
    first, second = events["canvases"][0]["first"], events["canvases"][0]["second"]
    print("every canvas drawn anew %d ms after the first look" % events["canvases"][0].get("waitedMs", 0))
    for group in ["colour", "depth", "pointcloud"]:
        check(group in first and group in second, "canvas of %s drawn" % group)
        if group in first and group in second:
            check(first[group]["hash"] != second[group]["hash"], "canvas of %s changed between the two looks" % group)
else:
    failures.append("no canvases")
frames = events.get("frames", [{"frames": []}])[0]["frames"]
check(len(frames) >= 3, "at least three frames with their detections (got %d)" % len(frames))
def iou(a, b):
    w = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    h = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0
# The scene's objects by label; each is in view in every frame of the demo.
names = {1: "card", 2: "box", 3: "poster"}
for frame in frames:
    for obj in frame["objects"]:
        name = names[obj["label"]]
        check(obj["found"] is not None, "frame %d shows the %s" % (frame["sequenceNum"], name))
        if obj["found"] is None:
            continue
        boxes = [b["box"] for b in frame["boxes"] if b["label"] == obj["label"]]
        best = max([iou(box, obj["found"]) for box in boxes], default=0.0)
        check(best > 0.5, "frame %d: a box labelled %d covers the %s at %s (best IoU %.2f of %s)" % (frame["sequenceNum"], obj["label"], name, obj["found"], best, boxes))
# The page keeps up with the colour stream: the rate it took colour frames in while it was looked
# at against the rate the demo published them (its once-a-second report, past the first).
received = events.get("received", [{"counts": {}, "ms": 0}])[0]
pageRate = received["counts"].get("colour", 0) * 1000.0 / max(received["ms"], 1)
rates = [float(r) for r in re.findall(r"colour +([0-9.]+) fps", open(sys.argv[2], errors="replace").read())[1:]]
demoRate = sum(rates) / len(rates) if rates else 0.0
# On a machine with no core to spare the browser's rendering falls behind whatever the page does,
# so there only a page that takes colour at all is asked for.
load, cores = os.getloadavg()[0], os.cpu_count() or 1
if load < cores:
    check(demoRate > 0 and pageRate >= 0.5 * demoRate, "the page took colour in at %.1f a second, the demo published %.1f" % (pageRate, demoRate))
else:
    check(demoRate > 0 and pageRate > 0, "the page took colour in at %.1f a second, the demo published %.1f" % (pageRate, demoRate))
    print("load %.1f on %d cores: the page took colour in at %.1f a second of %.1f published (its pace not checked)" % (load, cores, pageRate, demoRate))
# A status comes and goes; one that stays on a machine with cores to spare means the page keeps
# missing messages.
statuses = events.get("statuses", [{"statuses": []}])[0]["statuses"]
dropped = [s for s in statuses if "Skipped a message" in s or "Message dropped" in s]
if load < cores:
    check(len(statuses) >= 10 and len(dropped) <= len(statuses) // 4, "the status line says messages were dropped at %d of %d looks" % (len(dropped), len(statuses)))
else:
    print("load %.1f on %d cores: the status line said messages were dropped at %d of %d looks (not checked)" % (load, cores, len(dropped), len(statuses)))
check(not any("debugging" in s.lower() or "per-node state is off" in s.lower() for s in statuses), "the status line says per-node state is off: %s" % statuses)
state = events.get("state", [{}])[0]
check(state.get("text", "").startswith("node "), "the pipeline state shows the nodes: %r" % state.get("text", "")[:200])
check(events.get("errors", [{"errors": ["no report"]}])[0]["errors"] == [], "no page errors: %s" % events.get("errors"))
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("the demo's page shows depth, detections on the card, the box and the poster (%d frames) and the point cloud, all changing; colour taken in at %.1f a second of %.1f published" % (len(frames), pageRate, demoRate))
EOF
