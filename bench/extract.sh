#!/bin/sh
# Time and bytes of `vgif extract --all` (every composited frame as a PNG,
# the folder synced before it is shown) and `vgif extract --all --raw` (each
# page's own rectangle and indices as a palette PNG) against `gifsicle
# --explode` (each page as a GIF of its own, not synced), a reference only,
# on animations of the corpus. Both are pinned with taskset to the same core for the one-thread
# figures and run back to back in each round, so that the ratio holds on a
# shared machine; vgif runs again on CORES cores with one thread per core.
# Each figure is the median of ROUNDS rounds. The load average is printed
# with the table, since the machine may be shared.
# Prints a Markdown table. Usage: bench/extract.sh [BUILD_DIR] [FILE.gif...]
# (default: build and three corpus animations, sample_big from ../shared
# when it is there; `make build` first; CORES=8 ROUNDS=3 by default)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
[ $# -gt 0 ] && shift
VGIF=$BUILD/bin/vgif
WORK=$BUILD/extract-bench
CORES=${CORES:-8}
ROUNDS=${ROUNDS:-3}
[ -x "$VGIF" ] || { echo "extract.sh: build first (make build)" >&2; exit 1; }
if ! command -v gifsicle >/dev/null; then
  echo "extract.sh: gifsicle is not installed (scripts/deps.sh --bench); only vgif is timed" >&2
fi
rm -rf "$WORK" && mkdir -p "$WORK"

if [ $# -eq 0 ]; then
  set -- "$ROOT/tests/corpus/libnsgif/test/data/waves.gif" \
    "$ROOT/tests/corpus/image-gif/tests/samples/moon_impact.gif" \
    "$ROOT/tests/corpus/pillow/Tests/images/iss634.gif"
  big=$ROOT/../shared/corpus/image-gif/tests/samples/sample_big.gif
  [ -f "$big" ] && set -- "$@" "$big"
fi

seconds() { # command...: runs it, prints its wall time
  start=$(date +%s.%N); "$@" >/dev/null 2>&1 || echo "extract.sh: failed: $*" >&2
  end=$(date +%s.%N)
  printf '%.3f' "$(echo "$end - $start" | bc)"
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
folder_bytes() { du -sb "$1" | cut -f1; }

echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo
echo "| file | frames | gifsicle --explode (s) | --all, 1 thread (s) | ratio | --all, $CORES threads (s) | ratio | --all --raw, 1 thread (s) | ratio | bytes: gifsicle | --all | --all --raw |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
ratio() { [ "$2" = "-" ] && echo "-" || echo "scale=2; $1 / $2" | bc; }
for in in "$@"; do
  [ -f "$in" ] || { echo "extract.sh: no file $in" >&2; continue; }
  one="" rival="" many="" raw=""
  for round in $(seq "$ROUNDS"); do
    rm -rf "$WORK/one" "$WORK/many" "$WORK/raw" "$WORK/gifsicle" && mkdir -p "$WORK/gifsicle"
    if command -v gifsicle >/dev/null; then
      rival="$rival $(cd "$WORK/gifsicle" && seconds taskset -c 0 gifsicle --explode "$in" -o frame)"
    fi
    one="$one $(seconds taskset -c 0 "$VGIF" extract "$in" --all --threads 1 -o "$WORK/one")"
    raw="$raw $(seconds taskset -c 0 "$VGIF" extract "$in" --all --raw --threads 1 -o "$WORK/raw")"
    many="$many $(seconds taskset -c 0-$((CORES - 1)) "$VGIF" extract "$in" --all \
      --threads "$CORES" -o "$WORK/many")"
  done
  one=$(echo "$one" | median) many=$(echo "$many" | median) raw=$(echo "$raw" | median)
  frames=$(ls "$WORK/one" | wc -l)
  if [ -n "$rival" ]; then
    rival=$(echo "$rival" | median) gbytes=$(folder_bytes "$WORK/gifsicle")
  else
    rival="-" gbytes="-"
  fi
  echo "| $(basename "$in") | $frames | $rival | $one | $(ratio "$one" "$rival") | $many |" \
    "$(ratio "$many" "$rival") | $raw | $(ratio "$raw" "$rival") | $gbytes |" \
    "$(folder_bytes "$WORK/one") | $(folder_bytes "$WORK/raw") |"
done
echo
echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$WORK"
