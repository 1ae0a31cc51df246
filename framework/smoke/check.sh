#!/usr/bin/env bash
# check.sh PREFIX: checks an install of aMorvellan2 under PREFIX (cmake --install ... --prefix
# PREFIX) the way a host meets it: builds main.cpp with g++ and `pkg-config --cflags --libs
# aMorvellan2` alone, runs it against the installed library, and checks the library's soname
# and exported names.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(cd "$1" && pwd)

pc=$(find "$prefix" -name aMorvellan2.pc -print -quit)
if [ -z "$pc" ]; then
  echo "smoke: no aMorvellan2.pc under $prefix" >&2
  exit 1
fi
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir aMorvellan2)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046 # the flags are meant to split
g++ -Wall -Wextra -Werror -o "$work/smoke" "$here/main.cpp" $(pkg-config --cflags --libs aMorvellan2)
LD_LIBRARY_PATH=$libdir "$work/smoke"

bash "$here/../check-exports.sh" "$libdir/libaMorvellan2.so.2" "$here/../exported-symbols.txt"
