#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for FUZZ_SECONDS seconds (default 60), seeded from the repository's test
# files, the larger GIF collection beside it when present and the hostile
# test fixtures. Fails when any target finds something: the
# input is left in $BUILD/findings/.
#
#   fuzz/run.sh                  all targets
#   fuzz/run.sh fuzz_lzw ...     only these
# Environment: FUZZ_SECONDS, FUZZ_BUILD (build dir, default build-fuzzers),
# FUZZ_PARALLEL=1 runs the targets at the same time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzzers}"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
CORPUS_SRC="${VANTOR_CORPUS:-$ROOT/../shared/corpus}"
TARGETS=("$@")
# clang and its libFuzzer runtime are needed here only, not by the build.
"$ROOT/scripts/deps.sh" --fuzz
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(fuzz_info_load fuzz_comment fuzz_delete fuzz_save fuzz_lzw fuzz_lzw_encode fuzz_index)

# A build directory made by an older layout (the fuzz folder as a project of
# its own) is configured afresh; the grown corpus and findings stay.
if [ -f "$BUILD/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
log="$BUILD/build.log"
mkdir -p "$BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_FUZZ=ON \
         -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang &&
       cmake --build "$BUILD" --target fuzzers -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"; } >"$log" 2>&1; then
  cat "$log"; echo "!! the fuzz targets did not build (log $log)"; exit 1
fi

SEEDS="$BUILD/seeds"
# Findings of an earlier run are kept aside; this run judges only its own.
if compgen -G "$BUILD/findings/*" >/dev/null; then
  mkdir -p "$BUILD/findings.earlier" && mv "$BUILD"/findings/* "$BUILD/findings.earlier/"
fi
mkdir -p "$SEEDS/gif" "$SEEDS/lzw" "$BUILD/findings"
# Seeds are copied at run time: GIF files of at most 64 KiB from the corpus
# (the fuzz corpus files there have no extension) and the test fixtures; for
# the decoder target the first image's code stream of each of them.
python3 - "$ROOT/tests/corpus" "$CORPUS_SRC" "$ROOT/tests/fixtures/hostile" "$SEEDS" <<'PY'
import hashlib, os, sys
own, corpus, fixtures, seeds = sys.argv[1:5]
def candidates():
    for top in (own, corpus, fixtures):
        if not os.path.isdir(top):
            continue
        for d, _, files in os.walk(top):
            for f in files:
                p = os.path.join(d, f)
                try:
                    if os.path.getsize(p) <= 65536:
                        with open(p, 'rb') as fh:
                            data = fh.read()
                        if data[:3] == b'GIF' or top == fixtures:
                            yield data
                except OSError:
                    pass
def first_code_stream(data):
    # Walks the blocks to the first image; returns code size + sub-blocks.
    if len(data) < 13: return None
    at = 13
    if data[10] & 0x80: at += 3 * (2 << (data[10] & 7))
    while at < len(data):
        b = data[at]; at += 1
        if b == 0x21:
            at += 1
            while at < len(data) and data[at]: at += data[at] + 1
            at += 1
        elif b == 0x2C:
            if at + 9 > len(data): return None
            flags = data[at + 8]; at += 9
            if flags & 0x80: at += 3 * (2 << (flags & 7))
            if at >= len(data): return None
            return bytes([data[at], 0x40]) + data[at + 1:at + 1 + 16384]
        else:
            return None
    return None
n = 0
seen = set()
for data in candidates():
    name = hashlib.sha1(data).hexdigest()
    if name in seen: continue
    seen.add(name)
    with open(os.path.join(seeds, 'gif', name), 'wb') as fh: fh.write(data)
    stream = first_code_stream(data)
    if stream:
        with open(os.path.join(seeds, 'lzw', hashlib.sha1(stream).hexdigest()), 'wb') as fh:
            fh.write(stream)
    n += 1
print(f"seeds: {n} files")
PY

status=0
pids=()
run_target() {
  local target="$1"
  local corpus="$BUILD/corpus/$target"
  local seeds="$SEEDS/gif"
  [ "$target" = fuzz_lzw ] && seeds="$SEEDS/lzw"
  mkdir -p "$corpus"
  local log="$BUILD/$target.log"
  echo "== $target: ${SECONDS_EACH}s (log $log)"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$BUILD/bin/$target" "$corpus" "$seeds" \
    -dict="$ROOT/fuzz/gif.dict" -max_len=65536 -timeout=20 -rss_limit_mb=3072 \
    -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
    -artifact_prefix="$BUILD/findings/$target-" >"$log" 2>&1
}
for target in "${TARGETS[@]}"; do
  if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
    run_target "$target" &
    pids+=($!)
  elif ! run_target "$target"; then
    echo "!! $target found something:"; tail -n 40 "$BUILD/$target.log"; status=1
  fi
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    target="${TARGETS[$i]}"
    echo "!! $target found something:"; tail -n 40 "$BUILD/$target.log"; status=1
  fi
done
for target in "${TARGETS[@]}"; do
  grep -h -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$BUILD/$target.log" \
    | sed "s/^/   $target: /" || true
done
if compgen -G "$BUILD/findings/*" >/dev/null; then
  echo "!! findings in $BUILD/findings:"; ls -l "$BUILD/findings"; status=1
fi
exit $status
