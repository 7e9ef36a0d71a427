#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a set time each.
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS
# FUZZ_SEED, when set, fixes libFuzzer's random seed (CI: runs repeat).
# Seeds come from the library's writers (fuzz_seeds) and from the outside
# tools that are installed (outside_seeds.sh); the kept corpus of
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

# Whole-file readers get inputs as large as their real seeds; the others
# read small files, where a small cap keeps the search dense.
max_len_of() {
  case "$1" in
    dicom | pixels | dicomread | volume | volume_pair | values | parrec) echo 262144 ;;
    *) echo 16384 ;;
  esac
}

# Scratch folders left by harness processes that ended by a crash or an
# exit (their names carry the process number), and by earlier campaigns.
shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm="$build"
for d in "$shm"/kortiq_fuzz_*; do
  [ -d "$d" ] || continue
  pid=${d##*/kortiq_fuzz_}; pid=${pid#campaign_}; pid=${pid%%_*}
  case "$pid" in '' | *[!0-9]*) continue ;; esac
  kill -0 "$pid" 2>/dev/null || rm -rf "$d"
done
# One folder for this campaign: every harness's scratch folder and the
# library's temporary files go below it, and it goes when the campaign ends.
campaign="$shm/kortiq_fuzz_campaign_$$"
mkdir -p "$campaign" || { echo "cannot make $campaign"; exit 1; }
trap 'rm -rf "$campaign"' EXIT
export TMPDIR="$campaign" KQ_TMPDIR="$campaign"

rm -rf "$build/fuzz-seeds"
"$bin/fuzz_seeds" "$build/fuzz-seeds" >/dev/null 2>&1 || { echo "fuzz_seeds failed"; exit 1; }
# Files written by the outside tools that speak the formats, where they are
# installed: they reach layouts the library's own writers never make.
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 "$src/outside_seeds.py" "$bin/fuzz_seeds" "$build/fuzz-seeds" 2>"$build/fuzz-seeds/outside.log" ||
    { echo "outside seeds failed, see $build/fuzz-seeds/outside.log"; exit 1; }
fi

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
    -max_len="$(max_len_of "$name")" -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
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
