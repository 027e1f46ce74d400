#!/bin/sh
# Size and colour benchmark of vgif against the usual tools, which serve as
# references only: Debian's gifsicle, ImageMagick and ffmpeg (installed here
# when missing and allowed). Prints Markdown tables for the README:
#   (a) vgif optimize over the corpus's real animations against gifsicle -O3;
#   (b) colour: PSNR, 8x8 block-mean error and colour cast of generated
#       photographs and gradients against ImageMagick's default
#       `convert x.png x.gif` and ffmpeg's palettegen/paletteuse, and the
#       quantiser's time on the 1024x768 photograph;
#   (c) sample_big.gif exploded into PNG frames and created again.
# Usage: bench/quality.sh [BUILD_DIR]   (default: build; `make build` first)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
CORPUS=${CORPUS:-$ROOT/../shared/corpus}
WORK=$BUILD/quality
VGIF=$BUILD/bin/vgif
QUALITY=$BUILD/bin/vgif-quality
[ -x "$VGIF" ] && [ -x "$QUALITY" ] || { echo "quality.sh: build first (make build)" >&2; exit 1; }

if ! command -v gifsicle >/dev/null || ! command -v ffmpeg >/dev/null ||
   ! command -v convert-im6.q16 >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -qq gifsicle imagemagick ffmpeg >/dev/null
  else
    echo "quality.sh: needs gifsicle, imagemagick and ffmpeg: sudo apt-get install gifsicle imagemagick ffmpeg" >&2
    exit 1
  fi
fi
IM=$(command -v convert-im6.q16 || command -v convert)

rm -rf "$WORK"
mkdir -p "$WORK/anim" "$WORK/photo" "$WORK/big"

echo "## (a) Optimised size of the corpus's real animations"
echo
echo "Files of features.tsv with at least 2 frames, at least 1000 bytes, read cleanly, outside the fuzz folders."
echo "\`vgif optimize\` against \`gifsicle -O3\`; every optimised file is checked with \`vgif diff\` (same frames)."
echo
echo "| file | frames | original | gifsicle -O3 | vgif optimize | same frames |"
echo "|---|---:|---:|---:|---:|---|"
awk -F'\t' 'NR > 1 && $5 >= 2 && $24 == "ok" && $16 == 0 && $2 >= 1000 { print $1 "\t" $5 }' \
  "$CORPUS/features.tsv" | grep -v -e '^go-fuzz-corpus/' -e '/ns-afl-gif/' -e '/fail/' > "$WORK/anim/list"
total=0; totalGifsicle=0; totalOurs=0; allSame=yes
while IFS="$(printf '\t')" read -r file frames; do
  name=$(echo "$file" | tr / _)
  gifsicle -O3 "$CORPUS/$file" -o "$WORK/anim/g-$name" 2>/dev/null
  "$VGIF" optimize "$CORPUS/$file" -o "$WORK/anim/v-$name" >/dev/null 2>&1 || true
  original=$(stat -c %s "$CORPUS/$file")
  g=$(stat -c %s "$WORK/anim/g-$name")
  if [ -f "$WORK/anim/v-$name" ] && "$VGIF" diff "$CORPUS/$file" "$WORK/anim/v-$name" >/dev/null 2>&1; then
    v=$(stat -c %s "$WORK/anim/v-$name"); same=yes
  else
    v=$original; same="NO (kept as it was)"; allSame=no
  fi
  total=$((total + original)); totalGifsicle=$((totalGifsicle + g)); totalOurs=$((totalOurs + v))
  echo "| $file | $frames | $original | $g | $v | $same |"
done < "$WORK/anim/list"
echo "| **sum** | | **$total** | **$totalGifsicle** | **$totalOurs** | $allSame |"
echo
ratio=$(awk "BEGIN { printf \"%.4f\", $totalOurs / $totalGifsicle }")
if [ "$totalOurs" -le "$totalGifsicle" ]; then verdict=met; else verdict=MISSED; fi
echo "- $verdict: optimised sum $totalOurs bytes = ${ratio}x gifsicle -O3's $totalGifsicle (target: at most 1x)"
echo

echo "## (b) Colour: generated photographs and gradients"
echo
echo "PSNR over the RGB channels, RMS error of 8x8 block means, and the largest mean error of one channel (cast)."
echo
echo "| picture | tool | bytes | PSNR dB | block error | cast |"
echo "|---|---|---:|---:|---:|---:|"
"$QUALITY" generate "$WORK/photo"
results=$WORK/photo/results
: > "$results"
for png in "$WORK"/photo/*.png; do
  base=$(basename "$png" .png)
  "$VGIF" create "$WORK/photo/$base-vgif.gif" "$png" >/dev/null
  "$IM" "$png" "$WORK/photo/$base-imagemagick.gif"
  ffmpeg -loglevel error -y -i "$png" -vf "split[a][b];[a]palettegen[p];[b][p]paletteuse" \
    "$WORK/photo/$base-ffmpeg.gif"
  for tool in vgif imagemagick ffmpeg; do
    gif=$WORK/photo/$base-$tool.gif
    set -- $("$QUALITY" measure "$png" "$gif")
    bytes=$(stat -c %s "$gif")
    cast=$(awk -v a="$6" -v b="$8" -v c="${10}" 'BEGIN {
      a += 0; b += 0; c += 0; if (a < 0) a = -a; if (b < 0) b = -b; if (c < 0) c = -c
      m = a > b ? a : b; if (c > m) m = c; printf "%.3f", m }')
    echo "| $base | $tool | $bytes | $2 | $4 | $cast |"
    echo "$base $tool $bytes $2 $4 $cast" >> "$results"
  done
done
echo
awk '
  $2 == "vgif" { vb[$1] = $3; vp[$1] = $4; ve[$1] = $5; vc[$1] = $6 }
  $2 == "imagemagick" { ib[$1] = $3; ip[$1] = $4; ie[$1] = $5 }
  END {
    for (p in vb) {
      if (vp[p] >= 99) {
        printf "- exact: %s has no more colours than a palette holds; kept exactly in %d bytes (ImageMagick reduces it: PSNR %.2f in %d bytes)\n", p, vb[p], ip[p], ib[p]
        continue
      }
      ok = vp[p] >= ip[p] && ve[p] <= ie[p] && vb[p] <= ib[p]
      printf "- %s: %s PSNR %.2f vs %.2f, block error %.3f vs %.3f, %d vs %d bytes (target: PSNR and block error at least ImageMagick'"'"'s at no more bytes)\n", ok ? "met" : "MISSED", p, vp[p], ip[p], ve[p], ie[p], vb[p], ib[p]
      printf "- %s: %s cast %.3f (target: under 0.5 per channel)\n", vc[p] < 0.5 ? "met" : "MISSED", p, vc[p]
    }
  }' "$results" | sort -k2
echo
echo "Quantiser time (vgif-quality time, one core): $("$QUALITY" time "$WORK/photo/gradient-noise.png")"
echo

echo "## (c) sample_big.gif exploded and created again"
echo
big=$(find "$CORPUS" -name sample_big.gif | head -n 1)
"$VGIF" extract "$big" --all -o "$WORK/big/frames" >/dev/null
"$VGIF" create "$WORK/big/made.gif" "$WORK/big/frames"/page-*.png >/dev/null
"$VGIF" create "$WORK/big/full.gif" "$WORK/big/frames"/page-*.png --no-optimize >/dev/null
original=$(stat -c %s "$big"); made=$(stat -c %s "$WORK/big/made.gif"); full=$(stat -c %s "$WORK/big/full.gif")
# The frames (delays and loop count are not in the PNG files): extracted again, byte for byte.
"$VGIF" extract "$WORK/big/made.gif" --all -o "$WORK/big/again" >/dev/null
same=yes
for png in "$WORK/big/frames"/page-*.png; do
  cmp -s "$png" "$WORK/big/again/$(basename "$png")" || same=no
done
[ "$(ls "$WORK/big/again" | wc -l)" = "$(ls "$WORK/big/frames" | wc -l)" ] || same=no
gifsicle -O3 "$WORK/big/full.gif" -o "$WORK/big/gifsicle.gif" 2>/dev/null
echo "| | bytes | x original |"
echo "|---|---:|---:|"
echo "| original | $original | 1.000 |"
echo "| vgif create (same frames: $same) | $made | $(awk "BEGIN { printf \"%.3f\", $made / $original }") |"
echo "| vgif create --no-optimize | $full | $(awk "BEGIN { printf \"%.3f\", $full / $original }") |"
echo "| gifsicle -O3 of the --no-optimize file | $(stat -c %s "$WORK/big/gifsicle.gif") | $(awk "BEGIN { printf \"%.3f\", $(stat -c %s "$WORK/big/gifsicle.gif") / $original }") |"
echo
if [ "$same" = yes ] && [ "$made" -le $((original * 11 / 10)) ]; then verdict=met; else verdict=MISSED; fi
echo "- $verdict: recreated sample_big.gif $(awk "BEGIN { printf \"%.3f\", $made / $original }")x its original size, same frames: $same (target: within 1.1x)"
echo
echo "References: $(gifsicle --version | head -n 1); $("$IM" -version | head -n 1 | sed 's/ https.*//'); $(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)"
