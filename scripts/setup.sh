#!/usr/bin/env bash
# Installs the Debian packages this project builds and tests with. Safe to run again:
# it does nothing when everything is present, and refreshes the package lists only
# when something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libusb-1.0-0-dev libhidapi-dev libcurl4-openssl-dev
  libczmq-dev libzmq3-dev zlib1g-dev libxml2-dev libxml2-utils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang llvm libclang-rt-14-dev
  iproute2 util-linux
  # HTTP client and server tests and benchmarks: reference server, load generator, fetcher
  nginx wrk curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo_cmd=(sudo)
else
  echo "setup: these packages are missing and this user cannot install them." >&2
  echo "setup: run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
