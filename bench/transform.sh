#!/bin/sh
# Bytes and time of vgif resize and vgif colors against gifsicle (a
# reference only) on animations of the corpus. Prints a Markdown table.
# Usage: bench/transform.sh [BUILD_DIR]   (default: build; `make build` first)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
CORPUS=$ROOT/tests/corpus
WORK=$BUILD/transform-bench
[ -x "$VGIF" ] || { echo "transform.sh: build first (make build)" >&2; exit 1; }
command -v gifsicle >/dev/null || { echo "transform.sh: needs gifsicle: sudo apt-get install gifsicle" >&2; exit 1; }
rm -rf "$WORK" && mkdir -p "$WORK"

seconds() { # command...: runs it, prints its wall time
  start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
  echo "$end - $start" | bc
}
bytes() { stat -c %s "$1"; }

echo "| file | bytes | resize 0.5: vgif | gifsicle --scale 0.5 | colors 64: vgif | gifsicle --colors 64 |"
echo "|---|---|---|---|---|---|"
for name in giflib/original/pic/fire.gif giflib/original/pic/welcome2.gif \
            ${EXTRA:-}; do
  in=$CORPUS/$name
  [ -f "$in" ] || in=$name
  [ -f "$in" ] || continue
  base=$WORK/$(basename "$name" .gif)
  tv=$(seconds "$VGIF" resize "$in" --scale 0.5 -o "$base-resize-vgif.gif")
  tg=$(seconds gifsicle --scale 0.5 "$in" -o "$base-resize-gifsicle.gif")
  cv=$(seconds "$VGIF" colors "$in" 64 -o "$base-colors-vgif.gif")
  cg=$(seconds gifsicle --colors 64 "$in" -o "$base-colors-gifsicle.gif")
  echo "| $(basename "$name") | $(bytes "$in") | $(bytes "$base-resize-vgif.gif") ($tv s) |" \
       "$(bytes "$base-resize-gifsicle.gif") ($tg s) | $(bytes "$base-colors-vgif.gif") ($cv s) |" \
       "$(bytes "$base-colors-gifsicle.gif") ($cg s) |"
done
