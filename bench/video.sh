#!/bin/sh
# Video frames made a GIF: vgif create against ffmpeg's palettegen and
# paletteuse (a reference only, installed by scripts/deps.sh --bench) on the
# 150 frames of 480x270 that `vgif-quality video` generates: a still sky
# with a zooming pattern of swirls in the middle, once clean and once under
# sensor noise of 1.5 levels. Measured by `vgif-quality measure-video`:
# PSNR over every frame, the mean change of the still background's pixels
# from frame to frame (flicker), dark spots in smooth areas, the error of
# 8x8 block means (banding and tone). Prints Markdown tables and verdicts.
# Usage: bench/video.sh [BUILD_DIR]   (default: build; `make build` first)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
QUALITY=$BUILD/bin/vgif-quality
WORK=$BUILD/video-bench
[ -x "$VGIF" ] && [ -x "$QUALITY" ] || { echo "video.sh: build first (make build)" >&2; exit 1; }
if command -v ffmpeg >/dev/null; then
  FFMPEG=yes
else
  FFMPEG=no
  echo "video.sh: ffmpeg is not installed (scripts/deps.sh --bench); vgif's figures only"
fi
rm -rf "$WORK" && mkdir -p "$WORK"

for clip in clean noisy; do
  dir=$WORK/$clip && mkdir -p "$dir"
  if [ "$clip" = clean ]; then "$QUALITY" video "$dir" 0; else "$QUALITY" video "$dir" 1.5; fi
  echo "## $clip clip (150 frames, 480x270, 25 fps)"
  echo
  echo "| tool | bytes | PSNR dB | still-background change | dark spots | block error | PSNR against the clean scene |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  : > "$WORK/$clip.results"
  "$VGIF" create "$WORK/$clip-vgif.gif" "$dir"/frame-*.png --fps 25 >/dev/null
  "$VGIF" create "$WORK/$clip-vgif-frame.gif" "$dir"/frame-*.png --fps 25 --palette frame >/dev/null
  tools="vgif vgif-frame"
  if [ "$FFMPEG" = yes ]; then
    ffmpeg -loglevel error -y -framerate 25 -i "$dir/frame-%03d.png" \
      -vf "split[a][b];[a]palettegen[p];[b][p]paletteuse" "$WORK/$clip-ffmpeg.gif"
    tools="$tools ffmpeg"
  fi
  for tool in $tools; do
    gif=$WORK/$clip-$tool.gif
    # The noisy clip's GIFs against the same scene without its noise too:
    # what a still background that keeps its indices gives up against the
    # noisy frames it wins back against the scene.
    scene=
    [ "$clip" = noisy ] && scene=$("$QUALITY" measure-video "$WORK/clean" "$gif" | cut -d' ' -f2)
    set -- $("$QUALITY" measure-video "$dir" "$gif")
    bytes=$(stat -c %s "$gif")
    case $tool in
      vgif) name="vgif create (clip palette, the default here)" ;;
      vgif-frame) name="vgif create --palette frame" ;;
      ffmpeg) name="ffmpeg palettegen/paletteuse" ;;
    esac
    echo "| $name | $bytes | $2 | $4 | $6 | $8 | $scene |"
    echo "$tool $bytes $2 $4 $6 $8 $scene" >> "$WORK/$clip.results"
  done
  echo
  if [ "$FFMPEG" = yes ]; then
    awk -v clip="$clip" '
      { b[$1] = $2; p[$1] = $3; c[$1] = $4; s[$1] = $7 }
      END {
        printf "- %s: %s clip PSNR %.2f vs %.2f dB at %d vs %d bytes (target: PSNR at least ffmpeg'"'"'s at no more bytes)\n", (p["vgif"] >= p["ffmpeg"] && b["vgif"] <= b["ffmpeg"]) ? "met" : "MISSED", clip, p["vgif"], p["ffmpeg"], b["vgif"], b["ffmpeg"]
        if (clip == "noisy")
          printf "- %s: %s clip PSNR against the clean scene %.2f vs %.2f dB at %d vs %d bytes (the same target measured against the scene)\n", (s["vgif"] >= s["ffmpeg"] && b["vgif"] <= b["ffmpeg"]) ? "met" : "MISSED", clip, s["vgif"], s["ffmpeg"], b["vgif"], b["ffmpeg"]
        printf "- %s: %s clip still-background change %.3f vs %.3f (target: no more than ffmpeg'"'"'s)\n", c["vgif"] <= c["ffmpeg"] ? "met" : "MISSED", clip, c["vgif"], c["ffmpeg"]
      }' "$WORK/$clip.results"
    echo
  fi
done
[ "$FFMPEG" = yes ] && echo "Reference: $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)"
exit 0
