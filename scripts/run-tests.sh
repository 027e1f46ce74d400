#!/usr/bin/env bash
# Runs the tests of a build directory with their output kept in
# BUILD/test.log, then prints the output of each failed test, the summary,
# and each skipped test with its reason.
#   scripts/run-tests.sh BUILD [ctest options...]
set -uo pipefail
build="$1"
shift
log="$build/test.log"
echo "Testing (log $log)"
ctest --test-dir "$build" "$@" >"$log" 2>&1
status=$?
details="$build/Testing/Temporary/LastTest.log"
if [ -f "$details" ]; then
  # One block per test: its name, its output between "Output:" and
  # "<end of output>", then how it ended.
  awk '
    function shown(name) { sub(/  # GetParam\(\).*/, "", name); return name }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
                               n = 0; reason = ""; collecting = 0; next }
    /^Output:$/ { collecting = 1; getline; next }
    /^<end of output>$/ { collecting = 0; next }
    collecting { lines[++n] = $0
                 if (reason == "" && n > 1 && lines[n - 1] ~ /: Skipped$/) reason = $0
                 next }
    /^Skip regular expression found/ { skipped[++s] = shown(name) (reason == "" ? "" : ": " reason) }
    /^Test Failed/ {
      printf "\n!! %s failed:\n", shown(name)
      for (i = (n > 40 ? n - 40 : 1); i <= n; ++i) print "   " lines[i]
    }
    END {
      if (s == 0) exit
      print s " skipped:" > "/dev/stderr"
      for (i = 1; i <= s; ++i) print "   " skipped[i] > "/dev/stderr"
    }' "$details" 2>"$build/skipped.txt"
fi
echo
grep -E '^[0-9]+% tests passed|^Total Test time' "$log" || tail -n 20 "$log"
sed -n '/^The following tests FAILED:/,$p' "$log"
if [ -s "$build/skipped.txt" ]; then cat "$build/skipped.txt"; else echo "Nothing skipped."; fi

# Which collections of real GIF files the tests read: the repository's own,
# and the larger one (VANTOR_CORPUS_DIR) only where it is present.
gifs() { find "$1" -type f -iname '*.gif' 2>/dev/null | wc -l; }
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
extra=$(sed -n 's/^VANTOR_CORPUS_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$extra" ] && extra=$(realpath -m "$extra")
if [ -n "$source_dir" ] && grep -Eq 'Test +#[0-9]+: [^ ]*Corpus' "$log"; then
  echo "Real files read: tests/corpus ($(gifs "$source_dir/tests/corpus") GIF files)"
  if [ -n "$extra" ] && [ -d "$extra" ]; then
    echo "                 $extra ($(gifs "$extra") GIF files)"
  else
    echo "                 not the larger collection: ${extra:-no folder named} is not present (VANTOR_CORPUS_DIR)"
  fi
else
  echo "Real files read: none (no corpus test ran)"
fi
exit $status
