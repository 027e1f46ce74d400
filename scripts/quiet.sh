#!/usr/bin/env bash
# Runs a command with its output kept in a log file, shown only when the
# command fails (or as it comes with V=1).
#   scripts/quiet.sh LOG command...
set -uo pipefail
log="$1"
shift
mkdir -p "$(dirname "$log")"
if [ "${V:-0}" = 1 ]; then
  "$@" 2>&1 | tee "$log"
  exit "${PIPESTATUS[0]}"
fi
if ! "$@" >"$log" 2>&1; then
  status=$?
  cat "$log"
  echo "!! failed: $* (log $log)" >&2
  exit $status
fi
