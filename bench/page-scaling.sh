#!/bin/sh
# How vgif's time grows with the page count: files of 10,000 and 40,000
# pages (one-pixel pages, and 32x32 pages of 16 colours; a control block on
# every page, a comment every 100 pages), each command timed as a whole
# process. Work that grows with the file takes about 4 times as long on the
# larger file; a walk of the file per page shows as about 16 times. The
# edits run on a fresh copy of the file each time (the copy is not timed);
# create --manifest rebuilds the file from what extract --all --raw wrote
# of it (not timed either), and also runs on 100,000 one-pixel pages.
# Prints a Markdown table. Needs python3 to write the files.
# Usage: bench/page-scaling.sh [BUILD_DIR]   (default: build; `make build` first)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
VGIF=$BUILD/bin/vgif
WORK=$BUILD/page-scaling
[ -x "$VGIF" ] || { echo "page-scaling.sh: build first (make build)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "page-scaling.sh: needs python3" >&2; exit 1; }
rm -rf "$WORK"
mkdir -p "$WORK"

# PAGES SIZE OUT: SIZE x SIZE pages over a 16-colour global table. The image
# data is coded with codes of one width, a clear code before the table grows.
make_file() {
  python3 - "$@" <<'EOF'
import struct, sys
pages, size, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def data(pixels, bits=4):
    clear = 1 << bits
    codes, run = [clear], 0
    for p in pixels:
        codes.append(p)
        run += 1
        if run >= (1 << (bits + 1)) - clear - 3:
            codes.append(clear)
            run = 0
    codes.append(clear + 1)
    packed, acc, n = bytearray(), 0, 0
    for c in codes:
        acc |= c << n
        n += bits + 1
        while n >= 8:
            packed.append(acc & 255)
            acc >>= 8
            n -= 8
    if n:
        packed.append(acc)
    blocks = bytearray([bits])
    for i in range(0, len(packed), 255):
        blocks += bytes([len(packed[i:i + 255])]) + packed[i:i + 255]
    return bytes(blocks) + b'\0'
gif = bytearray(b'GIF89a' + struct.pack('<HHBBB', size, size, 0x83, 0, 0))
for i in range(16):
    gif += bytes([i * 16, 255 - i * 16, i * 7 & 255])
gif += b'!\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
for k in range(pages):
    if k % 100 == 0:
        text = b'page %d' % (k + 1)
        gif += b'!\xfe' + bytes([len(text)]) + text + b'\0'
    gif += b'!\xf9\x04' + bytes([5 if k % 2 else 8]) + struct.pack('<H', k % 7) + bytes([k % 16, 0])
    gif += b',' + struct.pack('<HHHHB', 0, 0, size, size, 0)
    gif += data([(k + i) % 16 for i in range(size * size)])
gif += b';'
open(out, 'wb').write(gif)
EOF
}

# Seconds of one run of the command.
seconds() {
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "page-scaling.sh: failed: $*" >&2
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.2f", $2 - $1}'
}

# The extract --all --raw folder of $1, made once.
pages_of() {
  [ -d "$1.pages" ] || $VGIF extract --all --raw "$1" -o "$1.pages" >/dev/null 2>&1 ||
    echo "page-scaling.sh: failed: extract --all --raw $1" >&2
  echo "$1.pages/pages.json"
}

# Seconds of `vgif COMMAND` on the file $2 (a copy of it for the edits).
timed() {
  what=$1 gif=$2
  rm -rf "$WORK/out" "$WORK/out.gif" "$WORK/edit.gif"
  case $what in
    extract*) seconds $VGIF $what "$gif" -o "$WORK/out" ;;
    coalesce) seconds $VGIF coalesce "$gif" -o "$WORK/out.gif" ;;
    "set --loop") cp "$gif" "$WORK/edit.gif" && seconds $VGIF set "$WORK/edit.gif" --loop 3 ;;
    "set --all") cp "$gif" "$WORK/edit.gif" && seconds $VGIF set "$WORK/edit.gif" --all --delay 50 ;;
    "comment --set")
      cp "$gif" "$WORK/edit.gif" && seconds $VGIF comment "$WORK/edit.gif" --set "a new title" ;;
    "create --manifest")
      manifest=$(pages_of "$gif")
      seconds $VGIF create "$WORK/out.gif" --manifest "$manifest" ;;
    *) seconds $VGIF $what "$gif" ;;
  esac
}

echo "| command | pages | 10,000 pages (s) | 40,000 pages (s) | ratio | 100,000 pages (s) |"
echo "|---|---|---:|---:|---:|---:|"
for size in 1 32; do
  for n in 10000 40000; do make_file $n $size "$WORK/$size-$n.gif"; done
  [ $size = 1 ] && make_file 100000 1 "$WORK/1-100000.gif"
  for command in "info" "info --json" "extract --all --raw" "extract --all" "coalesce" \
                 "set --loop" "set --all" "comment --set" "create --manifest"; do
    row=""
    for n in 10000 40000; do row="$row $(timed "$command" "$WORK/$size-$n.gif")"; done
    more="-"
    [ $size = 1 ] && [ "$command" = "create --manifest" ] &&
      more=$(timed "$command" "$WORK/1-100000.gif")
    echo "$row" | awk -v c="$command" -v s="${size}x$size" -v m="$more" \
      '{printf "| %s | %s | %s | %s | %.1f | %s |\n", c, s, $1, $2, ($1 > 0 ? $2 / $1 : 0), m}'
  done
  rm -rf "$WORK"/*.pages
done
rm -rf "$WORK"
