#!/bin/sh
# vgif resize and vgif colors against gifsicle and ImageMagick (references
# only; `scripts/deps.sh --bench` installs them, a missing one is skipped
# with a line saying so) on the corpus's animations and the bench's
# 300-frame video-like animation. For each: bytes, PSNR and wall time.
#   resize: to half the width and height; gifsicle --resize at its default
#     method, `convert -coalesce -resize WxH! -layers Optimize`.
#   colors: 64 colours; gifsicle --colors 64, `convert -coalesce -colors 64
#     -layers Optimize`.
# PSNR is over every frame as a viewer shows it, against the original's
# composited frames resampled in linear light with a 3-lobe windowed sinc in
# floating point (vgif-quality resized; for colors at the original size,
# where that resample is the frame itself). Time is the best of three runs
# of each tool back to back, each on every core it uses (PIN=0-7 runs every
# tool on those cores alone, for ratios on a machine others share).
# Prints Markdown tables.
# Usage: bench/transform.sh [BUILD_DIR]   (default: build; `make build` first)
#   EXTRA="a.gif b.gif" adds files; FRAMES=N sizes the generated animation.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
QUALITY=$BUILD/bin/vgif-quality
CORPUS=$ROOT/tests/corpus
SHARED=${CORPUS_DIR:-$ROOT/../shared/corpus}
WORK=$BUILD/transform-bench
[ -x "$VGIF" ] && [ -x "$QUALITY" ] || { echo "transform.sh: build first (make build)" >&2; exit 1; }
rm -rf "$WORK" && mkdir -p "$WORK"

GIFSICLE=$(command -v gifsicle || true)
# Debian's ImageMagick 6 by its own name, then whatever `convert` is.
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert || true)
[ -n "$GIFSICLE" ] || echo "transform.sh: gifsicle is missing (scripts/deps.sh --bench); its columns are left out" >&2
[ -n "$IM" ] || echo "transform.sh: ImageMagick is missing (scripts/deps.sh --bench); its columns are left out" >&2

best_seconds() { # command...: runs it three times, prints the best wall time
  best=""
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    ${PIN:+taskset -c "$PIN"} "$@" >/dev/null 2>&1 || return 1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '%.2f' "$best"
}
bytes() { stat -c %s "$1"; }
psnr() { "$QUALITY" resized "$1" "$2" | awk '{ print $2 }'; }
# One cell: bytes, PSNR and time of a tool's output, or "-" when it failed.
cell() { # input output command...
  input=$1; output=$2; shift 2
  if t=$(best_seconds "$@") && [ -f "$output" ]; then
    echo "$(bytes "$output") B, $(psnr "$input" "$output") dB, $t s"
  else
    echo "-"
  fi
}

"$QUALITY" animation "${FRAMES:-300}" "$WORK/bench-animation.gif"
inputs="$CORPUS/giflib/original/pic/fire.gif $CORPUS/giflib/original/pic/welcome2.gif"
for f in "$SHARED/image-gif/tests/samples/sample_big.gif" $WORK/bench-animation.gif ${EXTRA:-}; do
  [ -f "$f" ] && inputs="$inputs $f"
done

header() { # title
  printf '| file | frames | screen | bytes | %s: vgif |' "$1"
  [ -n "$GIFSICLE" ] && printf ' gifsicle |'
  [ -n "$IM" ] && printf ' ImageMagick |'
  printf '\n|---|---:|---|---:|---|'
  [ -n "$GIFSICLE" ] && printf -- '---|'
  [ -n "$IM" ] && printf -- '---|'
  printf '\n'
}

for job in resize colors; do
  echo
  if [ $job = resize ]; then header "resize to half"; else header "colors 64"; fi
  for in in $inputs; do
    base=$WORK/$(basename "$in" .gif)
    frames=$("$VGIF" info "$in" --json | sed -n 's/.*"page_count": *\([0-9]*\).*/\1/p' | head -1)
    screen=$("$VGIF" info "$in" | head -1 | sed -n 's/.*screen \([0-9]*x[0-9]*\).*/\1/p')
    w=${screen%x*}; h=${screen#*x}
    nw=$(( (w + 1) / 2 )); nh=$(( (h + 1) / 2 ))
    if [ $job = resize ]; then
      row="| $(basename "$in") | $frames | $screen | $(bytes "$in") | $(cell "$in" "$base-v.gif" "$VGIF" resize "$in" --size "${nw}x$nh" -o "$base-v.gif") |"
      [ -n "$GIFSICLE" ] && row="$row $(cell "$in" "$base-g.gif" "$GIFSICLE" --resize "${nw}x$nh" "$in" -o "$base-g.gif") |"
      [ -n "$IM" ] && row="$row $(cell "$in" "$base-m.gif" "$IM" "$in" -coalesce -resize "${nw}x$nh!" -layers Optimize "$base-m.gif") |"
    else
      row="| $(basename "$in") | $frames | $screen | $(bytes "$in") | $(cell "$in" "$base-cv.gif" "$VGIF" colors "$in" 64 -o "$base-cv.gif") |"
      [ -n "$GIFSICLE" ] && row="$row $(cell "$in" "$base-cg.gif" "$GIFSICLE" --colors 64 "$in" -o "$base-cg.gif") |"
      [ -n "$IM" ] && row="$row $(cell "$in" "$base-cm.gif" "$IM" "$in" -coalesce -colors 64 -layers Optimize "$base-cm.gif") |"
    fi
    echo "$row"
  done
done
