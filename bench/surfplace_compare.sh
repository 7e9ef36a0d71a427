#!/bin/sh
# surfplace on a 256^3 head and a 163842-vertex surface, in one run of
# surfplace_bench: the vertex loop's speed-up at 8 and 15 threads (as the
# program runs it, and keeping the profile volumes for --dump), the whole
# program against reading its inputs and writing its output, 15 threads
# against 8, and the program's peak memory against the inputs' size in
# memory. Medians of several repetitions, wall clock.
#   bench/surfplace_compare.sh [path/to/surfplace_bench]
set -eu
bench=${1:-build-bench/bench/surfplace_bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" - "$bench" "$dir" "$here" <<'PY'
import sys
bench, d = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
sys.dont_write_bytecode = True
from bench_runs import collect, medians
times, counters = {}, {}
collect(bench, d, times, counters, repetitions=3)
ms = medians(times)
extra = {k: max(c.get(k, 0) for c in counters.values()) for k in ('inputs_MiB', 'peak_MiB')}
loop = {t: ms['BM_VertexLoop/%d/0' % t] for t in (1, 8, 15)}
dumps = {t: ms['BM_VertexLoop/%d/1' % t] for t in (1, 8, 15)}
whole = {t: ms['BM_WholeRun/%d' % t] for t in (1, 8, 15)}
io = ms['BM_ReadInputs'] + ms['BM_WriteOutput']
print('vertex loop: %.0f ms at 1, %.0f at 8 (%.1fx; goal >= 7x), %.0f at 15 (%.1fx)'
      % (loop[1], loop[8], loop[1] / loop[8], loop[15], loop[1] / loop[15]))
print('vertex loop keeping the profiles (--dump): %.0f ms at 1, %.0f at 8 (%.1fx), %.0f at 15 (%.1fx)'
      % (dumps[1], dumps[8], dumps[1] / dumps[8], dumps[15], dumps[1] / dumps[15]))
print('reading the inputs %.0f ms, writing the output %.0f ms' % (ms['BM_ReadInputs'], ms['BM_WriteOutput']))
print('whole run: %.0f ms at 1, %.0f at 8 (%.1fx), %.0f at 15' % (whole[1], whole[8], whole[1] / whole[8], whole[15]))
print('whole run at 8 threads: %.2fx reading and writing (goal <= 1.3x)' % (whole[8] / io))
print('15 threads against 8: %.2fx (goal <= 1.0x)' % (whole[15] / whole[8]))
print('peak memory %.0f MiB, inputs %.0f MiB in memory: %.1fx (goal <= 4x)'
      % (extra['peak_MiB'], extra['inputs_MiB'], extra['peak_MiB'] / extra['inputs_MiB']))
PY
