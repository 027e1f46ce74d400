#!/bin/sh
# The optimiser's benchmark: what optimising costs and saves against storing
# frames whole, how it scales with threads, and `vgif optimize` against
# `gifsicle -O3` (a reference only; its row is left out when it is missing).
#   (a) video-like frames (vgif-frames video: a fractal zoom, 150 frames of
#       480x270, every pixel changing a little): `create` optimised (the
#       default) against `--no-optimize`, time and bytes;
#   (b) 300 RGBA frames of 480x270 (vgif-frames sprites): `create`
#       optimised on 1 thread and on THREADS threads;
#   (c) `vgif optimize` and `gifsicle -O3` of the corpus's real animations
#       (as bench/quality.sh picks them; ../shared/corpus), time and bytes.
# Every command is pinned to the same cores (taskset -c 0-$((THREADS-1)))
# and timed as a whole process, best of RUNS runs taken in turns, so the
# ratios come from one run on a shared machine. Prints Markdown tables.
# Usage: bench/optimize.sh [BUILD_DIR]   (default: build; `make build` first)
#        THREADS=8 RUNS=3 CORPUS=../shared/corpus
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
FRAMES=$BUILD/bin/vgif-frames
CORPUS=${CORPUS:-$ROOT/../shared/corpus}
THREADS=${THREADS:-8}
RUNS=${RUNS:-3}
WORK=$BUILD/optimize-bench
[ -x "$VGIF" ] && [ -x "$FRAMES" ] || { echo "optimize.sh: build first (make build)" >&2; exit 1; }
PIN="taskset -c 0-$((THREADS - 1))"
command -v taskset >/dev/null || PIN=""

rm -rf "$WORK"
mkdir -p "$WORK/video" "$WORK/sprites" "$WORK/anim"
"$FRAMES" video "$WORK/video"
"$FRAMES" sprites "$WORK/sprites"

# seconds CMD...: the wall time of one run, in seconds.
seconds() {
  start=$(date +%s.%N)
  $PIN "$@" >/dev/null 2>&1 || { echo "optimize.sh: failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  awk "BEGIN { printf \"%.3f\", $end - $start }"
}
least() { awk "BEGIN { print ($1 < $2) ? $1 : $2 }"; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
size() { stat -c %s "$1"; }

echo "## (a) Video-like frames: optimised against stored whole"
echo
echo "150 frames of 480x270 (a fractal zoom, every pixel changing a little), \`vgif create\` with --threads $THREADS; best of $RUNS."
echo
opt=999999; whole=999999
for _ in $(seq "$RUNS"); do
  opt=$(least "$opt" "$(seconds "$VGIF" create "$WORK/v-opt.gif" "$WORK"/video/*.png --threads "$THREADS" --force)")
  whole=$(least "$whole" "$(seconds "$VGIF" create "$WORK/v-whole.gif" "$WORK"/video/*.png --threads "$THREADS" --no-optimize --force)")
done
echo "| create | seconds | bytes |"
echo "|---|---:|---:|"
echo "| --no-optimize | $whole | $(size "$WORK/v-whole.gif") |"
echo "| optimised (default) | $opt | $(size "$WORK/v-opt.gif") |"
echo
echo "- optimised: $(ratio "$opt" "$whole")x the time of --no-optimize (target: at most 1.5x), $(ratio "$(size "$WORK/v-opt.gif")" "$(size "$WORK/v-whole.gif")")x its bytes (target: at most 1x)"
echo

echo "## (b) 300 RGBA frames: optimised create on 1 and $THREADS threads"
echo
one=999999; many=999999
for _ in $(seq "$RUNS"); do
  one=$(least "$one" "$(seconds "$VGIF" create "$WORK/s-1.gif" "$WORK"/sprites/*.png --threads 1 --force)")
  many=$(least "$many" "$(seconds "$VGIF" create "$WORK/s-n.gif" "$WORK"/sprites/*.png --threads "$THREADS" --force)")
done
cmp -s "$WORK/s-1.gif" "$WORK/s-n.gif" && same=yes || same=NO
echo "| threads | seconds | bytes |"
echo "|---:|---:|---:|"
echo "| 1 | $one | $(size "$WORK/s-1.gif") |"
echo "| $THREADS | $many | $(size "$WORK/s-n.gif") |"
echo
echo "- $THREADS threads: $(ratio "$one" "$many")x the speed of one (target: at least 4x); the same bytes: $same"
echo

echo "## (c) vgif optimize against gifsicle -O3"
echo
if ! command -v gifsicle >/dev/null; then
  echo "gifsicle is not installed (bench/quality.sh installs it): this table is left out."
  exit 0
fi
if [ ! -f "$CORPUS/features.tsv" ]; then
  echo "No corpus at $CORPUS: this table is left out."
  exit 0
fi
echo "The corpus's real animations as bench/quality.sh picks them; vgif with its default threads, both pinned to $THREADS cores; best of $RUNS."
echo
echo "| file | gifsicle -O3 s | vgif s | time ratio | gifsicle bytes | vgif bytes |"
echo "|---|---:|---:|---:|---:|---:|"
awk -F'\t' 'NR > 1 && $5 >= 2 && $24 == "ok" && $16 == 0 && $2 >= 1000 { print $1 }' \
  "$CORPUS/features.tsv" | grep -v -e '^go-fuzz-corpus/' -e '/ns-afl-gif/' -e '/fail/' > "$WORK/anim/list"
sumG=0; sumV=0; bytesG=0; bytesV=0
while read -r file; do
  name=$(echo "$file" | tr / _)
  g=999999; v=999999
  for _ in $(seq "$RUNS"); do
    g=$(least "$g" "$(seconds gifsicle -O3 "$CORPUS/$file" -o "$WORK/anim/g-$name")")
    v=$(least "$v" "$(seconds "$VGIF" optimize "$CORPUS/$file" -o "$WORK/anim/v-$name")")
  done
  sumG=$(awk "BEGIN { print $sumG + $g }"); sumV=$(awk "BEGIN { print $sumV + $v }")
  bg=$(size "$WORK/anim/g-$name"); bv=$(size "$WORK/anim/v-$name")
  bytesG=$((bytesG + bg)); bytesV=$((bytesV + bv))
  echo "| $file | $g | $v | $(ratio "$v" "$g") | $bg | $bv |"
done < "$WORK/anim/list"
echo "| **sum** | **$sumG** | **$sumV** | **$(ratio "$sumV" "$sumG")** | **$bytesG** | **$bytesV** |"
echo
echo "- vgif optimize: $(ratio "$sumV" "$sumG")x gifsicle -O3's time (target: at most 1x) at $(ratio "$bytesV" "$bytesG")x its bytes (target: at most 1x)"
