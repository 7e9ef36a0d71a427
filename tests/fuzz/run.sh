#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a set time each.
# Usage: tests/fuzz/run.sh BUILD_DIR SECONDS
# FUZZ_SEED, when set, fixes libFuzzer's random seed (CI: runs repeat).
# FUZZ_JOBS (default 1, at most 64) harnesses run at a time.
# Seeds come from the library's writers (fuzz_seeds) and from the outside
# tools that are installed (outside_seeds.py); the kept corpus of
# tests/fuzz/corpus/<target>/ is added (its "known" subfolders are not).
# New inputs go to BUILD_DIR/fuzz-corpus/<target>/, findings to
# BUILD_DIR/fuzz-findings/<target>/. Exits non-zero when a harness found a
# crash, a hang, an out-of-memory or a sanitizer report.
set -uo pipefail
build=${1:?build dir}
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
bin="$build/bin/fuzz"
# Each harness is single-threaded: FUZZ_JOBS of them share the machine.
parallel=${FUZZ_JOBS:-1}
[[ "$parallel" =~ ^[1-9][0-9]?$ ]] && [ "$parallel" -le 64 ] ||
  { echo "FUZZ_JOBS must be a number from 1 to 64, not '$parallel'" >&2; exit 2; }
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

row() { printf '%-14s %12s %8s %7s %8s  %s\n' "$@"; }

# One harness, run in the background: its row of the table goes to
# $findings/row.txt, and $findings/failed exists when it found something.
# A stopped campaign stops the harness too (it is a child of this subshell).
run_one() {
  local name=$1 h=$2 work=$3 findings=$4 log rc runs cov ft result child
  log="$findings/log.txt"
  rm -f "$findings/failed" "$findings/row.txt"
  "$h" ${FUZZ_SEED:+-seed=$FUZZ_SEED} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=1024 \
    -max_len="$(max_len_of "$name")" -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$build/fuzz-seeds/$name" >"$log" 2>&1 &
  child=$!
  trap 'kill "$child" 2>/dev/null; wait "$child"; exit 143' TERM
  wait "$child"
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # libFuzzer's last status line holds the final coverage and features.
  cov=$(grep -o ' cov: [0-9]*' "$log" | tail -1); cov=${cov# cov: }
  ft=$(grep -o ' ft: [0-9]*' "$log" | tail -1); ft=${ft# ft: }
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (status $rc, see $log)"
    : >"$findings/failed"
  fi
  row "$name" "${runs:-?}" "$seconds" "${cov:-?}" "${ft:-?}" "$result" >"$findings/row.txt.part"
  mv "$findings/row.txt.part" "$findings/row.txt"
}

# The rows come out in the harnesses' order, each as soon as it and the
# ones before it have ended.
names=()
for h in "$bin"/fuzz_*; do
  name=$(basename "$h"); name=${name#fuzz_}
  [ "$name" = seeds ] && continue
  names+=("$name")
done

status=0 printed=0
print_ended() {
  local f
  while [ $printed -lt ${#names[@]} ]; do
    f="$build/fuzz-findings/${names[$printed]}"
    [ -f "$f/row.txt" ] || break
    cat "$f/row.txt"
    [ -e "$f/failed" ] && status=1
    printed=$((printed + 1))
  done
}
# A stopped campaign stops its running harnesses before its folder goes.
stop() { kill $(jobs -rp) 2>/dev/null; wait; exit "$1"; }
trap 'stop 130' INT
trap 'stop 143' TERM

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $parallel harnesses at a time"
row harness executions seconds cov ft result
for name in "${names[@]}"; do
  work="$build/fuzz-corpus/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  rm -f "$findings/row.txt"
  if [ -d "$src/corpus/$name" ]; then
    find "$src/corpus/$name" -maxdepth 1 -type f -exec cp {} "$work/" \;
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n
    print_ended
  done
  run_one "$name" "$bin/fuzz_$name" "$work" "$findings" &
done
wait
print_ended
# A harness whose subshell ended without a row (killed) failed as well.
for name in "${names[@]:$printed}"; do
  row "$name" ? "$seconds" ? ? "FAILED (no result)"
  status=1
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
