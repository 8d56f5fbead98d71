#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, and the tests' npm tools;
# does nothing when all are present. --no-test-tools leaves out the npm tools (the demo needs none).
#   setup.sh [--no-test-tools]
set -euo pipefail
cd "$(dirname "$0")/.."
test_tools=1
case "${1:-}" in
  "") ;;
  --no-test-tools) test_tools=0 ;;
  *) echo "usage: setup.sh [--no-test-tools]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libnop-dev libcpp-httplib-dev
  libopencv-dev libopencv-contrib-dev libarchive-dev liblzma-dev libusb-1.0-0-dev
  libyaml-cpp-dev libcurl4-openssl-dev libcpp-httplib-dev libarchive-tools python3-yaml
  libeigen3-dev libpcl-dev pcl-tools libbz2-dev libxtensor-dev libmsgpack-dev libssl-dev zlib1g-dev
  bsdiff xz-utils tar jq iproute2 util-linux ffmpeg libbackward-cpp-dev libavcodec-dev libavutil-dev doxygen
  python3 python3-msgpack python3-numpy python3-opencv python3-open3d
  python3-scipy python3-shapely libdlib-dev libapriltag-dev
  protobuf-compiler libprotobuf-dev python3-protobuf
  python3-bson curl
  stress-ng
  libwebsocketpp-dev libboost-dev libboost-system-dev python3-websockets nodejs
  liblz4-dev lz4 libavformat-dev libdeflate-dev
  chromium xvfb xauth xdotool socat
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The nodesource build of nodejs brings npm itself; Debian's nodejs needs its npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test tools from npm (WebSocket clients of the visualizer protocol; protobufjs, an independent reader
# of the exported protobuf schemas; the MCAP reader and writer of the record tests,
# with protobufjs; busboy, an independent reader of multipart forms; playwright-core, which drives
# Debian's chromium), installed once into each tests' folder from its lock file; the tests then run offline.
((test_tools)) || exit 0
for node_tools in tests/visualizer/node tests/protobuf/node tests/record/node tests/cloud/node tests/remote/node; do
  if [ ! -d "$node_tools/node_modules" ] || [ "$node_tools/package-lock.json" -nt "$node_tools/node_modules" ]; then
    echo "setup: installing the npm test tools in $node_tools"
    (cd "$node_tools" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$node_tools/node_modules"
  fi
done
