#!/bin/sh
# Lossy compression of vgif against gifsicle --lossy (a reference only) on
# three generated clips: a drifting gradient, a pan over a photograph and a
# video clip with sensor noise (vgif-lossy generate). Each clip is made a GIF
# by vgif create; that file is the input of both tools: `gifsicle -O3
# --lossy=N` at several levels, and `vgif optimize --lossy L` at the level
# whose PSNR comes closest to gifsicle's from below (found by bisection, so
# that it is within 0.2 dB when such a level exists). PSNR is over every
# frame's RGB against the clip's own frames. Prints a Markdown table.
# Usage: bench/lossy.sh [BUILD_DIR]   (default: build; `make build` first)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
CLIPS=$BUILD/bin/vgif-lossy
WORK=$BUILD/lossy-bench
[ -x "$VGIF" ] && [ -x "$CLIPS" ] || { echo "lossy.sh: build first (make build)" >&2; exit 1; }
if ! command -v gifsicle >/dev/null; then
  echo "lossy.sh: gifsicle is not installed (scripts/deps.sh --bench installs it); no comparison made"
  exit 0
fi
rm -rf "$WORK" && mkdir -p "$WORK"
"$CLIPS" generate "$WORK"

bytes() { stat -c %s "$1"; }
# ours CLIP L: makes $WORK/CLIP-vL.gif once; prints "bytes psnr".
ours() {
  out=$WORK/$1-v$2.gif
  [ -f "$out" ] || "$VGIF" optimize "$WORK/$1.gif" --lossy "$2" -o "$out" >/dev/null
  echo "$(bytes "$out") $("$CLIPS" psnr "$WORK/$1" "$out")"
}
# above A B: whether PSNR A >= B (decimal).
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

echo "| clip | gifsicle --lossy | bytes | PSNR | vgif --lossy | bytes | PSNR | vgif / gifsicle |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for clip in gradient pan video; do
  "$VGIF" create "$WORK/$clip.gif" "$WORK/$clip"/frame-*.png >/dev/null
  set -- $(ours "$clip" 0)
  echo "| $clip (exact) | | | | 0 | $1 | $2 | |"
  for g in 20 40 80 140 200; do
    gifsicle -O3 --lossy=$g "$WORK/$clip.gif" -o "$WORK/$clip-g$g.gif" 2>/dev/null
    gb=$(bytes "$WORK/$clip-g$g.gif")
    gp=$("$CLIPS" psnr "$WORK/$clip" "$WORK/$clip-g$g.gif")
    floor=$(awk -v p="$gp" 'BEGIN { printf "%.2f", p - 0.2 }')
    # The highest level whose PSNR stays at or above gifsicle's less 0.2 dB.
    low=0 high=255
    while [ $((high - low)) -gt 1 ]; do
      mid=$(((low + high) / 2))
      set -- $(ours "$clip" $mid)
      if above "$2" "$floor"; then low=$mid; else high=$mid; fi
    done
    set -- $(ours "$clip" $low)
    ratio=$(awk -v a="$1" -v b="$gb" 'BEGIN { printf "%.2f", a / b }')
    echo "| $clip | $g | $gb | $gp | $low | $1 | $2 | $ratio |"
  done
done
