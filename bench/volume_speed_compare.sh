#!/bin/sh
# Volume reads and writes of one 256^3 float volume against their floors, in
# one run of volume_speed_bench: uncompressed .nii and .qvx reads against
# read() of the same bytes into fresh memory, .nii.gz and .qvz reads against
# `gzip -dc` (files made by gzip, and files written here), and .nii.gz and
# .qvz writes against `pigz -6` at the same thread count (sizes against
# `gzip -6`). Medians of several repetitions, wall clock.
#   bench/volume_speed_compare.sh [path/to/volume_speed_bench]
set -eu
bench=${1:-build-bench/bench/volume_speed_bench}
py=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bench" ] || { echo "no benchmark at $bench (run: make bench)" >&2; exit 1; }
command -v pigz > /dev/null || { echo "pigz is needed for the write floors" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$py" - "$bench" "$dir" "$here" <<'PY'
import sys
bench, d = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
sys.dont_write_bytecode = True
from bench_runs import collect, medians
times, counters = {}, {}
collect(bench, d, times, counters, repetitions=5)
ms = medians(times)
size = {k: c['bytes'] for k, c in counters.items() if 'bytes' in c}
kinds = {0: '.nii', 1: '.qvx', 2: '.nii.gz', 3: '.qvz', 4: '.nii.gz', 5: '.qvz'}
threads = (1, 3, 8, 15)
def reads(title, files, floor, floorLabel):
    print(title)
    for f in files:
        base = ms['%s/file:%d' % (floor, f)]
        row = ', '.join('%d threads %.1f ms %.2fx' % (t, ms['BM_MRIread/file:%d/threads:%d' % (f, t)],
                                                      ms['BM_MRIread/file:%d/threads:%d' % (f, t)] / base)
                        for t in threads)
        print('  %-7s %s %.1f ms; MRIread %s' % (kinds[f], floorLabel, base, row))
reads('uncompressed reads against read() into fresh memory (goal <= 1.3x):', (0, 1), 'BM_FreshBufferRead', 'read()')
reads('compressed reads against gzip -dc (goal <= 0.5x), files made by gzip -6:', (2, 3), 'BM_GzipDc', 'gzip -dc')
reads('the same, files written here (members inflated side by side):', (4, 5), 'BM_GzipDc', 'gzip -dc')
print('compressed writes against pigz -6 at the same threads (goal <= 1.1x; size <= 1.01x gzip -6):')
for f in (0, 1):
    gz = size['BM_Gzip6/file:%d' % f]
    for t in threads:
        w = 'BM_MRIwriteGz/file:%d/threads:%d' % (f, t)
        p = 'BM_Pigz6/file:%d/threads:%d' % (f, t)
        print('  %-7s %2d threads: MRIwrite %.1f ms, pigz %.1f ms: %.2fx; size %.4fx gzip -6'
              % (kinds[f + 2], t, ms[w], ms[p], ms[w] / ms[p], size[w] / gz))
PY
