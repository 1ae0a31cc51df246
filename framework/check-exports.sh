#!/usr/bin/env bash
# check-exports.sh LIBRARY EXPECTED: the library's soname is libaMorvellan2.so.2 and its
# dynamic table defines exactly the (demangled) names listed in EXPECTED, one a line.
set -euo pipefail
lib=$1
expected=$2

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libaMorvellan2.so.2" ]; then
  echo "exports: $lib has soname '$soname', not libaMorvellan2.so.2" >&2
  exit 1
fi

actual=$(mktemp)
want=$(mktemp)
trap 'rm -f "$actual" "$want"' EXIT
# Columns: address, type, name (the name may hold blanks).
nm -D --defined-only -C "$lib" | cut -d' ' -f3- | LC_ALL=C sort -u >"$actual"
grep -v '^[[:space:]]*$' "$expected" | LC_ALL=C sort -u >"$want"

extra=$(LC_ALL=C comm -23 "$actual" "$want")
missing=$(LC_ALL=C comm -13 "$actual" "$want")
if [ -n "$extra" ] || [ -n "$missing" ]; then
  [ -z "$extra" ] || printf 'exports: exported but not expected:\n%s\n' "$extra" >&2
  [ -z "$missing" ] || printf 'exports: expected but not exported:\n%s\n' "$missing" >&2
  exit 1
fi
echo "exports: $(wc -l <"$actual") names, as expected"
