#!/usr/bin/env bash
# Builds Updater (installing what is missing) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/rel" --target Updater >/dev/null
exec "$root/build/rel/updater/Updater" "$@"
