#!/usr/bin/env bash
# check-layers.sh DEVICELINK_DIR: no file of a layer includes a header of a higher layer.
# The one tie allowed upwards: the link table (link/aLink.cpp) creates and destroys the
# sharing server (share/aServer.h).
set -euo pipefail
dir=$1
layers=(base transport link discovery share classes)
declare -A rank
for i in "${!layers[@]}"; do
  for f in "$dir/${layers[$i]}"/*; do rank[$(basename "$f")]=$i; done
done
status=0
for i in "${!layers[@]}"; do
  for f in "$dir/${layers[$i]}"/*; do
    while IFS= read -r header; do
      [ -n "${rank[$header]+set}" ] || continue
      if [ "${rank[$header]}" -gt "$i" ]; then
        if [ "$(basename "$f")" = aLink.cpp ] && [ "$header" = aServer.h ]; then continue; fi
        echo "layers: ${layers[$i]}/$(basename "$f") includes $header of ${layers[${rank[$header]}]}" >&2
        status=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
[ $status -eq 0 ] && echo "layers: every include points to its own or a lower layer"
exit $status
