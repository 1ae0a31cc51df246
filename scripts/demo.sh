#!/usr/bin/env bash
# The main road end to end against the emulated device: sets up and builds, starts the
# emulator (TCP/IP, answering UDP discovery) and a local update server serving one build,
# lists the devices, then downloads and flashes that build and shows what the store recorded.
# Everything it starts is stopped and removed on the way out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
serial=40F5849A
firmware_build=5001

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (at most 10 s) for the first line of a starting server's output: its port.
port_of() {
  local file=$1 pid=$2 i
  for ((i = 0; i < 100; i++)); do
    if [ -s "$file" ]; then
      head -n 1 "$file"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "demo: $file: no port reported" >&2
  return 1
}

step() { printf '\n== %s\n' "$*"; }

step "setup"
bash "$root/scripts/setup.sh"

step "build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target Updater testkit_emulator >/dev/null
updater="$build/updater/Updater"

step "emulated device $serial (TCP/IP, UDP discovery)"
"$build/testkit/testkit_emulator" --serial "$serial" --discovery >"$work/emulator.out" 2>"$work/emulator.err" &
pids+=($!)
emulator_port=$(port_of "$work/emulator.out" "${pids[-1]}")
echo "listening on port $emulator_port"

step "update server with build $firmware_build"
python3 "$root/scripts/demo_server.py" --serial "$serial" --model Dravik --build "$firmware_build" \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
url="http://127.0.0.1:$(port_of "$work/server.out" "${pids[-1]}")/cgi/u"
echo "serving $url"

step "Updater -D -t TCP"
"$updater" -D -t TCP

step "Updater -G -U -d $serial -u $url -i $work/store"
status=0
"$updater" -G -U -d "$serial" -u "$url" -i "$work/store" || status=$?

step "result (exit $status)"
device_dir="$work/store/updater/$serial"
if [ -d "$device_dir" ]; then
  ls -l "$device_dir"
  echo "-- $device_dir/.settings"
  cat "$device_dir/.settings" 2>/dev/null || true
fi
exit "$status"
