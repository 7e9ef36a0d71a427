#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a set time each.
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS
# FUZZ_SEED, when set, fixes libFuzzer's random seed (CI: runs repeat).
# Seeds come from the library's writers (fuzz_seeds); the kept corpus of
# tests/fuzz/corpus/<target>/ is added (its "known" subfolders are not).
# New inputs go to BUILD_DIR/fuzz-corpus/<target>/, findings to
# BUILD_DIR/fuzz-findings/<target>/. Exits non-zero when a harness found a
# crash, a hang, an out-of-memory or a sanitizer report.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/fuzz"
# CTN is built without frame pointers, and every harness that reads a
# volume can reach it (a file is identified by its content): the leak
# reports need the slow unwinder to be matched by the suppressions.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$src/../lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

rm -rf "$build/fuzz-seeds"
"$bin/fuzz_seeds" "$build/fuzz-seeds" >/dev/null 2>&1 || { echo "fuzz_seeds failed"; exit 1; }

status=0
printf '%-14s %12s %8s  %s\n' harness executions seconds result
for h in "$bin"/fuzz_*; do
  name=$(basename "$h"); name=${name#fuzz_}
  [ "$name" = seeds ] && continue
  work="$build/fuzz-corpus/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  if [ -d "$src/corpus/$name" ]; then
    find "$src/corpus/$name" -maxdepth 1 -type f -exec cp {} "$work/" \;
  fi
  log="$findings/log.txt"
  "$h" ${FUZZ_SEED:+-seed=$FUZZ_SEED} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1024 \
    -max_len=16384 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$build/fuzz-seeds/$name" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (status $rc, see $log)"
    status=1
  fi
  printf '%-14s %12s %8s  %s\n' "$name" "${runs:-?}" "$seconds" "$result"
done
exit $status
